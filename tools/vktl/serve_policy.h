// What the local bridge lets in: where it may listen, which pages may talk
// to it, and which may change cards. Pure functions over text, so that every
// rule is tested without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vktl::cli::serve {

struct Endpoint {
  std::string address;  // a loopback address, as the socket takes it
  unsigned port = 0;    // 0: the system picks one
};

// "127.0.0.1:PORT", "[::1]:PORT", "localhost:PORT" or a bare PORT; nothing
// when the address is not a loopback one (the bridge never listens on a
// network) or the text is malformed. why says which.
std::optional<Endpoint> parse_listen(std::string_view text, std::string& why);

// An origin as browsers send it: scheme "://" host [":" port], lower case,
// without a default port or a path. Nothing for "*", "null", a path, or a
// scheme other than http and https.
std::optional<std::string> normal_origin(std::string_view text);

class Policy {
 public:
  Policy(std::vector<std::string> allowed, std::vector<std::string> writers, unsigned port)
      : allowed_(std::move(allowed)), writers_(std::move(writers)), port_(port) {}

  // The Host header must name this port on a loopback name, so that a page
  // whose own name was rebound to 127.0.0.1 cannot reach the bridge.
  bool host_ok(std::string_view host) const;
  bool origin_ok(std::string_view origin) const;
  bool may_write(std::string_view origin) const;
  void set_port(unsigned port) { port_ = port; }
  unsigned port() const { return port_; }
  const std::vector<std::string>& allowed() const { return allowed_; }
  const std::vector<std::string>& writers() const { return writers_; }
  void allow(std::string origin) { allowed_.push_back(std::move(origin)); }

 private:
  std::vector<std::string> allowed_, writers_;
  unsigned port_;
};

}  // namespace vktl::cli::serve
