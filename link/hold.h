// The lock of a reader handle. Calls on different handles run side by side;
// calls on one handle take its lock, so their exchanges never interleave on
// the line. Every exchange holds it, and a call made of several exchanges
// (activate, authenticate, read, halt) holds it across all of them. Holds
// nest on one thread.
#pragma once

#include "link/port.h"

namespace vktl::link {

struct HoldSlot;

class Hold {
 public:
  explicit Hold(port::Handle h);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  HoldSlot* slot_ = nullptr;  // null: this thread held the handle already
  bool first_ = false;           // the thread's outermost hold
};

}  // namespace vktl::link
