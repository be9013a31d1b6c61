// A USB device as pcscd's hotplug names it, to the serial port its bridge
// gives: the device under <sysfs>/bus/usb/devices whose busnum and devnum
// are those of /dev/bus/usb/BBB/DDD, its interface IFACE, and the tty node
// in that interface folder (usb-serial drivers: 1-2:1.0/ttyUSB0; cdc-acm:
// 1-2:1.0/tty/ttyACM0), opened as <dev>/<name>.
#pragma once

#include <string>

#include "pcsc/settings.h"

namespace vktl::pcsc {

struct SysRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
};

// The tty's path, or empty with a message. A device that is there but has
// no tty yet (its serial driver still binding, the node not yet made) is
// looked at again every 50 ms for up to wait_ms.
std::string find_usb_tty(const UsbDevice& usb, std::string& error, const SysRoots& roots = {}, int wait_ms = 3000);

}  // namespace vktl::pcsc
