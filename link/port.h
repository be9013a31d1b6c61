// The port under the link. port_handle.cpp implements it on the table of
// open handles, each with its backend: port_win32.cpp on Windows; on POSIX
// port_dispatch_posix.cpp hands a device path to the serial port
// (port_posix.cpp) and an rfc2217:// or tcp:// URL to the network port
// (port_net_posix.cpp). Nothing above this interface knows which one it
// talks to. Errors come back as library codes.
#pragma once

#include <cstdint>
#include <span>

namespace vktl::port {

using Handle = int32_t;

enum class Timeouts {
  wake,    // the wake-up STX and its answer
  normal,  // everything else
};

// How long one read or one write may take under a set of time-outs.
struct Limits {
  int read_ms;
  int write_ms;
};
inline constexpr Limits kWakeLimits = {20, 20};
inline constexpr Limits kNormalLimits = {2000, 700};
inline constexpr Limits limits(Timeouts t) { return t == Timeouts::wake ? kWakeLimits : kNormalLimits; }

// Opens a port without sharing and configures it: 1024-byte queues, the
// normal time-outs, raw 8N1 at `baud` (an unaccepted rate becomes 9600),
// DTR and RTS on, no flow control. Returns a handle > 0, or
// VKTL_ERR_PORT_IN_USE, VKTL_ERR_OPEN (cannot open), VKTL_ERR_GET_STATE
// (settings unreadable), VKTL_ERR_SET_STATE (settings refused); a platform
// that can tell more gives VKTL_ERR_PERMISSION, VKTL_ERR_NO_DEVICE,
// VKTL_ERR_IS_DIRECTORY or VKTL_ERR_NOT_TTY where it would give VKTL_ERR_OPEN
// or VKTL_ERR_PORT_IN_USE (see usb_open_code in open.h). VKTL_ERR_ARG for an
// rfc2217:// or tcp:// name that does not parse (port_net.h);
// VKTL_ERR_TOO_MANY_OPEN when kMaxHandles (port_handle.h) are open already or
// the process has no file descriptor left.
int32_t open(const char* name, int32_t baud);

// Opens the port without sharing and closes it again at once: whether it is
// usable now.
bool probe(const char* name);

// true when the handle was open and is now closed.
bool close(Handle h);

void setup_queues(Handle h);
void set_timeouts(Handle h, Timeouts t);
// Clears the port's error state and discards what is queued (both queues,
// or the input only where output is never left half-sent). `settled`: the
// last exchange on h ended with its reply taken and acknowledged, so nothing
// of it is left beyond the host, and a network port need not ask its server
// to purge nor look for bytes that came since.
void clear_and_purge(Handle h, bool settled = false);
// Makes sure everything written is past the reach of a later
// clear_and_purge: waits until it has left the host where the purge
// discards output too, returns at once where it does not.
void drain(Handle h);

// Bounds every later wait on h: no read or write waits past `ms`
// milliseconds from this call, whatever its time-out set. 0 lifts the bound.
void set_deadline(Handle h, int ms);

// true when every byte was written within the write time-out.
bool write(Handle h, std::span<const uint8_t> bytes);
inline bool write_byte(Handle h, uint8_t b) { return write(h, {&b, 1}); }

inline constexpr int kTimedOut = -1;  // no byte within the time-out or by the deadline
inline constexpr int kLineGone = -2;  // end of file or an error: no byte will come
// The next byte (0..255), kTimedOut or kLineGone.
int read_byte(Handle h);

// Up to out.size() bytes, of which the caller knows the first `coming` are
// on their way (1 <= coming <= out.size()) and the others may follow at
// once. Waits for the first as read_byte does; a port may then wait as long
// as the rest take on its line before it takes what has come, so that a run
// costs one wake-up rather than one per byte. The time-outs count from the
// last byte taken, as for read_byte. Bytes that came beyond out.size() are
// kept for the next read, never dropped. Returns the count (at least 1),
// kTimedOut or kLineGone.
int read(Handle h, std::span<uint8_t> out, size_t coming);

// Why a port just opened cannot be used, once its first exchange failed:
// VKTL_ERR_PORT_IN_USE when a network server hung up saying the port is in
// use, VKTL_ERR_OPEN when it hung up without saying so, 0 otherwise (a local
// port, or a connection still up). May wait out the rest of a wake-up window
// from the connection for the server to hang up.
int32_t refusal(Handle h);

// Accepted line rates; any other becomes 9600.
inline int32_t accepted_baud(int32_t baud) {
  switch (baud) {
    case 1200: case 9600: case 14400: case 19200: case 28800: case 38400: case 57600: case 115200:
      return baud;
    default:
      return 9600;
  }
}

}  // namespace vktl::port
