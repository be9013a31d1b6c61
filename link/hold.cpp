#include "link/hold.h"

#include "link/port_handle.h"

namespace vktl::link {
namespace {

// The handle this thread holds outermost, so nested holds on it cost nothing.
struct Mine {
  port::Handle handle = 0;
  int depth = 0;
};
thread_local Mine mine;

}  // namespace

Hold::Hold(port::Handle h) {
  if (mine.depth > 0 && mine.handle == h) {
    ++mine.depth;
    nested_ = true;
    return;
  }
  state_ = use(h);
  if (!state_) return;
  state_->lock.lock();
  if (mine.depth == 0) {
    mine = {h, 1};
    first_ = true;
  }
}

Hold::~Hold() {
  if (nested_) --mine.depth;
  if (!state_) return;
  if (first_) mine = {};
  state_->lock.unlock();
  unuse(state_);
}

}  // namespace vktl::link
