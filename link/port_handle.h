// One object per open reader handle, holding everything the link keeps for
// it: the port backend behind it (a table of functions and the backend's own
// state), the lock that keeps its exchanges apart, what a failed exchange
// left on its line, and the shapes of its last replies. port_handle.cpp
// keeps the table of them and implements port.h on it; Close_USB clears all
// of a handle's state there, in one place.
//
// At most kMaxHandles are open at once; one more open is refused with
// VKTL_ERR_TOO_MANY_OPEN, as is one for which the process has no file
// descriptor left.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "link/port.h"

namespace vktl::port {

inline constexpr int kMaxHandles = 64;

// What a platform's kind of port does, on the state it made when it opened
// (as libusb's backends do for its devices). Every entry is given.
struct Backend {
  bool (*close)(void* state);  // true when it closed cleanly; frees the state
  void (*setup_queues)(void* state);
  void (*set_timeouts)(void* state, Timeouts t);
  void (*clear_and_purge)(void* state, bool settled);
  void (*drain)(void* state);
  void (*set_deadline)(void* state, int ms);
  bool (*write)(void* state, std::span<const uint8_t> bytes);
  int (*read_byte)(void* state);
  int (*read)(void* state, std::span<uint8_t> out, size_t coming);
  int32_t (*refusal)(void* state);
};

// An opened port: its backend and state, and the handle value it asks for
// (0: any; the Windows port keeps its Win32 handle as the reader handle).
struct Opened {
  const Backend* backend = nullptr;
  void* state = nullptr;
  Handle wanted = 0;
};

// The platform's part (port_dispatch_posix.cpp, port_win32.cpp): opens
// `name` with the backend it needs. VKTL_OK with `out` filled, or a code as
// port::open gives them.
int32_t open_backend(const char* name, int32_t baud, Opened& out);
bool probe_backend(const char* name);

}  // namespace vktl::port

namespace vktl::link {

// What a failed exchange may have left on the line of its handle.
enum class Leftover : uint8_t {
  none,
  late_reply,       // the reader took the request but its reply never began
  unread_reply,     // a reply began and was not taken: its rest, or a resend
  unanswered_wake,  // the reader may have taken the STX as the start of a request
};

// How the last reply to a command came: its line bytes, and whether its STX
// came with the acknowledgement, so that the next one can be waited for in
// as few wake-ups. A guess, never relied on.
struct ReplyShape {
  uint16_t bytes = 0;
  bool prompt = false;
};

// The link's own part of an open handle. Read and written only by the
// thread holding the handle (link::Hold).
struct LinkState {
  Leftover left = Leftover::none;
  std::chrono::steady_clock::time_point left_at{};  // when the exchange failed
  // The last exchange ended with its reply taken and acknowledged: nothing
  // of it is left beyond the host.
  bool settled = true;
  std::array<ReplyShape, 256> shapes{};  // by command code
};

struct HandleState {
  std::atomic<port::Handle> handle{0};  // 0: not open; set last on open
  port::Opened port;
  LinkState link;
  // Holds and waiters: the object is not used for another handle until the
  // last of them has let go.
  int users = 0;
  std::recursive_mutex lock;
};

// The object of an open handle, or null. Found without a lock: calls on
// different handles run side by side.
HandleState* find(port::Handle h);

// Counts a hold on h (null when h is not open) / lets it go.
HandleState* use(port::Handle h);
void unuse(HandleState* s);

}  // namespace vktl::link
