/*
 * Appends ports to a fixed-size list; a refused entry leaves it unchanged.
 */
#include "link/discovery.h"

#include <cstring>

namespace vktl::discovery {

bool PortList::add(int number, const char* name) {
  if (count >= kMaxFoundPorts) return false;
  const size_t n = std::strlen(name);
  // n leaves out the terminating zero, which needs a byte too.
  if (n >= kPortNameBuffer) return false;
  std::memcpy(names[static_cast<size_t>(count)].data(), name, n + 1);
  numbers[static_cast<size_t>(count)] = number;
  ++count;
  return true;
}

}  // namespace vktl::discovery
