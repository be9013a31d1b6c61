#include "link/hold.h"

#include <condition_variable>
#include <mutex>

namespace vktl::link {

// One per handle in use, for as long as a thread holds it or waits for it;
// handles are told apart by value.
struct HoldSlot {
  port::Handle handle = 0;
  int users = 0;  // holders and waiters; 0: free
  std::recursive_mutex lock;
};

namespace {

constexpr int kSlots = 64;
HoldSlot slots[kSlots];
std::mutex table_mutex;
std::condition_variable slot_freed;

// The handle this thread holds outermost, so nested holds on it cost nothing.
struct Mine {
  port::Handle handle = 0;
  int depth = 0;
};
thread_local Mine mine;

HoldSlot* claim(port::Handle h) {
  std::unique_lock lock(table_mutex);
  for (;;) {
    HoldSlot* free = nullptr;
    for (HoldSlot& s : slots) {
      if (s.users > 0 && s.handle == h) {
        ++s.users;
        return &s;
      }
      if (s.users == 0 && !free) free = &s;
    }
    if (free) {
      free->handle = h;
      free->users = 1;
      return free;
    }
    // More threads than slots at once, each on its own handle.
    slot_freed.wait(lock);
  }
}

void release(HoldSlot* s) {
  {
    std::lock_guard lock(table_mutex);
    if (--s->users > 0) return;
    s->handle = 0;
  }
  slot_freed.notify_one();
}

}  // namespace

Hold::Hold(port::Handle h) {
  if (mine.depth > 0 && mine.handle == h) {
    ++mine.depth;
    return;
  }
  slot_ = claim(h);
  slot_->lock.lock();
  if (mine.depth == 0) {
    mine = {h, 1};
    first_ = true;
  }
}

Hold::~Hold() {
  if (!slot_) {
    --mine.depth;
    return;
  }
  if (first_) mine = {};
  slot_->lock.unlock();
  release(slot_);
}

}  // namespace vktl::link
