/*
 * Judges listen addresses, Host headers and page origins as plain text, and opens no socket.
 * Listen text and Host headers share split_host, loopback_name and port_of, so both accept the
 * same spellings of a loopback host. Origins are first brought to one normal spelling and then
 * looked up in the policy's lists. The lists are compared as they were stored, so an entry matches
 * only if it already has that normal spelling.
 */
#include "tools/vktl/serve_policy.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vktl::cli::serve {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Five characters at most keep the number within unsigned, and comparing end with the end of the
// text refuses trailing characters as in "80x". Empty text gives nothing, so callers see a missing
// port and a malformed one alike.
std::optional<unsigned> port_of(std::string_view text) {
  unsigned p = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
  if (ec != std::errc() || end != text.data() + text.size() || p > 65535) return std::nullopt;
  return p;
}

// 127.0.0.0/8 in dotted form.
bool loopback_v4(std::string_view a) {
  int parts = 0;
  unsigned first = 0;
  size_t at = 0;
  while (at <= a.size()) {
    const size_t dot = std::min(a.find('.', at), a.size());
    const auto n = port_of(a.substr(at, dot - at));
    if (!n || *n > 255) return false;
    if (parts == 0) first = *n;
    ++parts;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

bool loopback_name(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "[::1]" || loopback_v4(h);
}

// Splits "host:port" and "[v6]:port"; port empty when absent.
bool split_host(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    return true;
  }
  // Without a colon the whole text becomes the host. With several, the earlier ones stay in host
  // and the last test refuses them, so an IPv6 address needs its brackets.
  const size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  return host.find(':') == std::string_view::npos;
}

}  // namespace

std::optional<Endpoint> parse_listen(std::string_view text, std::string& why) {
  // A bare port has no colon, so it skips split_host and keeps this default host.
  std::string_view host = "127.0.0.1", port = text;
  if (text.find(':') != std::string_view::npos && !split_host(text, host, port)) {
    why = "give ADDRESS:PORT, for example 127.0.0.1:47811";
    return std::nullopt;
  }
  const auto p = port_of(port);
  if (!p) {
    why = "the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  if (!loopback_name(host)) {
    why = "the bridge listens only on a loopback address (127.0.0.1, [::1] or localhost), never on a network";
    return std::nullopt;
  }
  std::string address = lower(host);
  if (address == "localhost") address = "127.0.0.1";
  if (address == "[::1]") address = "::1";
  return Endpoint{address, *p};
}

std::optional<std::string> normal_origin(std::string_view text) {
  const std::string o = lower(text);
  const size_t sep = o.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = o.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(o).substr(sep + 3);
  // One closing slash is dropped; a second one or a path is caught by the search below.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host, port;
  if (rest.empty() || rest.find_first_of("/?#@*") != std::string_view::npos || !split_host(rest, host, port) ||
      host.empty())
    return std::nullopt;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':'))
      return std::nullopt;
  std::string out = scheme + "://" + std::string(host);
  if (!port.empty()) {
    const auto p = port_of(port);
    if (!p || *p == 0) return std::nullopt;
    // https with port 443 loses the port, while http with port 443 keeps it.
    if (!((scheme == "http" && *p == 80) || (scheme == "https" && *p == 443))) out += ":" + std::to_string(*p);
  }
  return out;
}

bool Policy::host_ok(std::string_view host_header) const {
  std::string_view host, port;
  if (!split_host(host_header, host, port) || !loopback_name(host)) return false;
  // A Host header without a port gives no number here and is refused.
  const auto p = port_of(port);
  return p && *p == port_;
}

bool Policy::origin_ok(std::string_view origin) const {
  const auto o = normal_origin(origin);
  return o && std::find(allowed_.begin(), allowed_.end(), *o) != allowed_.end();
}

bool Policy::may_write(std::string_view origin) const {
  const auto o = normal_origin(origin);
  // Being in writers_ alone grants nothing: the origin must be in allowed_ too.
  return o && origin_ok(*o) && std::find(writers_.begin(), writers_.end(), *o) != writers_.end();
}

}  // namespace vktl::cli::serve
