// Readers behind a network serial server (ser2net, serial device servers):
// rfc2217://HOST:PORT speaks Telnet with the COM port option and sets the
// line as a local port would; tcp://HOST:PORT carries the bytes unchanged and
// the server fixes the line settings. HOST is a name, an IPv4 address or an
// IPv6 address in brackets; `?rtt_ms=N` sets the round-trip allowance.
//
// The allowance is added to every time-out of the port, so the wake-up
// window becomes 20 ms + allowance. Without rtt_ms it is twice the round trip
// measured while connecting plus 30 ms (the server's own turnaround, which
// one sample at connect does not show), at most kMaxRttMs. A generous
// allowance costs only when no reader answers at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "link/port.h"
#include "link/port_handle.h"

namespace vktl::port::net {

inline constexpr int kMaxRttMs = 2000;
inline constexpr int kAllowanceFloorMs = 30;
// Connecting and negotiating together take at most this, plus an rtt_ms given.
inline constexpr int kOpenTimeoutMs = 2000;

struct Address {
  bool telnet = true;  // rfc2217:// (else tcp://)
  std::string host;
  std::string port;    // decimal, 1..65535
  int rtt_ms = -1;     // -1: measure
};

enum class Url { not_url, ok, malformed };
// Whether `name` is one of the two URL forms, and its parts when it is.
Url parse_url(std::string_view name, Address& out);

// The allowance for a round trip of `measured_us` microseconds.
int allowance_ms(int64_t measured_us);

// The port itself (port_net_posix.cpp): a backend of port_handle.h. Same
// contract as port.h.
int32_t open(const Address& address, int32_t baud, Opened& out);
bool probe(const Address& address);

}  // namespace vktl::port::net

// The serial port of this platform (port_posix.cpp), under the dispatcher.
namespace vktl::port::serial {
int32_t open(const char* name, int32_t baud, Opened& out);
bool probe(const char* name);
}  // namespace vktl::port::serial
