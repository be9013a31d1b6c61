// The ports of POSIX systems: a device path goes to the serial port
// (port_posix.cpp), an rfc2217:// or tcp:// URL to the network port
// (port_net_posix.cpp), each a backend under port_handle.cpp.
#include "link/port_handle.h"
#include "link/port_net.h"
#include "vktl32.h"

namespace vktl::port {

int32_t open_backend(const char* name, int32_t baud, Opened& out) {
  net::Address address;
  switch (net::parse_url(name, address)) {
    case net::Url::not_url:
      return serial::open(name, baud, out);
    case net::Url::ok:
      return net::open(address, baud, out);
    case net::Url::malformed: break;
  }
  return VKTL_ERR_ARG;
}

bool probe_backend(const char* name) {
  net::Address address;
  switch (net::parse_url(name, address)) {
    case net::Url::not_url: return serial::probe(name);
    case net::Url::ok: return net::probe(address);
    case net::Url::malformed: break;
  }
  return false;
}

}  // namespace vktl::port
