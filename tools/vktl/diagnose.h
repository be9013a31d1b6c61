// Why no reader could be opened, in words that say what to do about it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vktl::cli {

// The message for Open_Device(device) (or Open_USB when device is empty)
// having returned code; explain gives the words of other codes.
std::string diagnose_open(const std::string& device, int code, const std::function<std::string(int)>& explain);

// A USB serial port found in sysfs, and why the search passed it over.
struct SeenPort {
  std::string path;    // <dev>/ttyUSB0
  std::string usb_id;  // "0403:6001"
  bool bridge = false; // the reader's own bridge, 058f:9720
  std::string why;
};
std::vector<SeenPort> seen_ports(const std::string& sysfs = "/sys", const std::string& dev = "/dev");

// What to do about a port this user may not open: the group that owns it.
std::string permission_hint(const std::string& path);

}  // namespace vktl::cli
