// The lock of a reader handle. Calls on different handles run side by side;
// calls on one handle take its lock, so their exchanges never interleave on
// the line. Every exchange holds it, and a call made of several exchanges
// (activate, authenticate, read, halt) holds it across all of them. Holds
// nest on one thread. A handle that is not open has nothing to hold: calls
// on it fail at the port.
#pragma once

#include "link/port.h"

namespace vktl::link {

struct HandleState;

class Hold {
 public:
  explicit Hold(port::Handle h);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  HandleState* state_ = nullptr;  // null: held already by this thread, or not open
  bool nested_ = false;           // held already by this thread
  bool first_ = false;            // the thread's outermost hold
};

}  // namespace vktl::link
