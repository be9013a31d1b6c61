/*
 * Finds a reader on the USB ports in stages: scan, trial open, real open, status request and, for
 * open_usb, the identity check. Each stage passes on a positive handle or ends with a code of 0 or
 * less.
 */
#include "link/open_usb.h"

#include "link/open.h"
#include "link/port.h"
#include "vktl32.h"

namespace vktl::link {

using discovery::kPortNameBuffer;

int probe_ports(std::span<int, discovery::kMaxFoundPorts> listed, discovery::PortList& found,
                const discovery::Roots& roots) {
  found.clear();
  const int family = discovery::os_family();
  if (family == discovery::kUnknownFamily) return -1;
  if (discovery::find_usb_ports(family, found, roots) == 0) return 0;

  int count = 0;
  for (int i = 0; i < found.count; ++i) {
    char name[kPortNameBuffer];
    const int number = found.numbers[static_cast<size_t>(i)];
    if (discovery::port_name(found, number, name) && port::probe(name)) listed[count++] = number - 1;
  }
  return count;
}

int32_t open_port(int index, int32_t baud, const discovery::Roots& roots, trace::Mark) {
  int listed[discovery::kMaxFoundPorts] = {};
  discovery::PortList found;
  const int usable = probe_ports(listed, found, roots);
  // A failed scan is final only without an index; a caller's own index is still tried.
  if (index == -1 && usable <= 0) return VKTL_ERR_NO_PORT;
  // A usable port overrides the caller's index and baud alike.
  if (usable > 0) {
    index = listed[0];
    baud = 115200;
  }

  char name[kPortNameBuffer];
  // Undoes the - 1 of probe_ports: port number 3 is listed as 2.
  if (!discovery::port_name(found, index + 1, name)) return VKTL_ERR_OPEN;
  const int32_t h = port::open(name, baud);
  if (h <= 0) return usb_open_code(h);
  return probe_reader(h);
}

int32_t open_usb(const discovery::Roots& roots, trace::Mark) {
  const int32_t h = open_port(-1, 115200, roots);
  // Nothing to close here: probe_reader has already closed a silent port.
  if (h <= 0) return h;
  return identify_reader(h);
}

}  // namespace vktl::link

extern "C" {

VKTL_API int32_t VKTL_CALL Open_USB(void) { return vktl::link::open_usb(); }

}  // extern "C"
