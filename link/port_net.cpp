// The network port's addresses and allowance: pure, shared by every platform.
#include "link/port_net.h"

#include <algorithm>

namespace vktl::port::net {
namespace {

constexpr std::string_view kTelnetScheme = "rfc2217://";
constexpr std::string_view kRawScheme = "tcp://";
constexpr std::string_view kRttParameter = "rtt_ms=";

// Decimal digits only (no sign, no spaces), at most six of them. Written out
// rather than std::from_chars, whose templates a build without inlining
// would export from the shared library.
bool number(std::string_view s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Schemes compare without regard to case, as in any URL.
bool has_scheme(std::string_view name, std::string_view scheme) {
  if (name.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
bool ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '%' || host_char(c);  // host_char for a zone name after '%'
}

}  // namespace

Url parse_url(std::string_view name, Address& out) {
  Address a;
  if (has_scheme(name, kTelnetScheme)) {
    name.remove_prefix(kTelnetScheme.size());
  } else if (has_scheme(name, kRawScheme)) {
    a.telnet = false;
    name.remove_prefix(kRawScheme.size());
  } else {
    return Url::not_url;
  }

  std::string_view query;
  const size_t q = name.find('?');
  const bool has_query = q != std::string_view::npos;
  if (has_query) {
    query = name.substr(q + 1);
    name = name.substr(0, q);
  }

  std::string_view host, port;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close + 1 >= name.size() || name[close + 1] != ':')
      return Url::malformed;
    host = name.substr(1, close - 1);
    port = name.substr(close + 2);
    if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6_char)) return Url::malformed;
  } else {
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return Url::malformed;
    host = name.substr(0, colon);
    port = name.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return Url::malformed;
  }
  int port_number = 0;
  if (!number(port, 1, 65535, port_number)) return Url::malformed;

  if (has_query) {
    if (!query.starts_with(kRttParameter)) return Url::malformed;
    if (!number(query.substr(kRttParameter.size()), 0, kMaxRttMs, a.rtt_ms)) return Url::malformed;
  }
  a.host = std::string(host);
  // The digits as given, without leading zeros (std::to_string would export
  // a table of libstdc++'s from the shared library).
  a.port = std::string(port.substr(std::min(port.find_first_not_of('0'), port.size() - 1)));
  out = std::move(a);
  return Url::ok;
}

int allowance_ms(int64_t measured_us) {
  if (measured_us < 0) measured_us = 0;
  const int64_t ms = (2 * measured_us + 999) / 1000 + kAllowanceFloorMs;
  return static_cast<int>(std::min<int64_t>(ms, kMaxRttMs));
}

}  // namespace vktl::port::net
