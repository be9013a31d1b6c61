#include "pcsc/usb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace vktl::pcsc {
namespace {

// A small sysfs attribute, blanks and line end stripped; empty when unread.
std::string attribute(const std::string& dir, const char* name) {
  const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string_view v(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return std::string(v);
}

long number(const std::string& text, int base) {
  if (text.empty()) return -1;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, base);
  return *end == '\0' ? v : -1;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

bool tty_name(std::string_view n) {
  for (std::string_view p : {"ttyUSB", "ttyACM"})
    if (n.starts_with(p) && n.size() > p.size() &&
        n.find_first_not_of("0123456789", p.size()) == std::string_view::npos)
      return true;
  return false;
}

enum class Found { no_device, no_interface, no_tty, tty };

Found look(const UsbDevice& usb, const SysRoots& roots, std::string& path, std::string& device_dir) {
  const std::string devices = roots.sysfs + "/bus/usb/devices";
  for (const std::string& name : entries(devices)) {
    if (name.find(':') != std::string::npos) continue;  // an interface
    const std::string dir = devices + "/" + name;
    if (number(attribute(dir, "busnum"), 10) != usb.bus || number(attribute(dir, "devnum"), 10) != usb.address)
      continue;
    device_dir = dir;
    if (number(attribute(dir, "idVendor"), 16) != usb.vendor || number(attribute(dir, "idProduct"), 16) != usb.product)
      return Found::no_device;  // that address now belongs to another device
    for (const std::string& entry : entries(dir)) {
      // <device>:<configuration>.<interface>, the numbers in decimal.
      const size_t dot = entry.rfind('.');
      if (!entry.starts_with(name + ":") || dot == std::string::npos ||
          number(entry.substr(dot + 1), 10) != usb.interface)
        continue;
      const std::string iface = dir + "/" + entry;
      std::vector<std::string> nodes = entries(iface);
      for (const std::string& n : entries(iface + "/tty")) nodes.push_back(n);
      for (const std::string& n : nodes) {
        if (!tty_name(n)) continue;
        path = roots.dev + "/" + n;
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? Found::tty : Found::no_tty;
      }
      return Found::no_tty;
    }
    return Found::no_interface;
  }
  return Found::no_device;
}

}  // namespace

std::string find_usb_tty(const UsbDevice& usb, std::string& error, const SysRoots& roots, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::string path, dir;
  Found f;
  while ((f = look(usb, roots, path, dir)) != Found::tty && f != Found::no_device &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char where[96];
  std::snprintf(where, sizeof where, "USB device %03d/%03d (%04x:%04x) interface %d", usb.bus, usb.address, usb.vendor,
                usb.product, usb.interface);
  switch (f) {
    case Found::tty:
      return path;
    case Found::no_device:
      error = std::string(where) + " is not in " + roots.sysfs + "/bus/usb/devices (unplugged again?)";
      break;
    case Found::no_interface:
      error = std::string(where) + ": no such interface in " + dir;
      break;
    case Found::no_tty: {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%.1f s", wait_ms / 1000.0);
      error = std::string(where) + ": no serial port came up within " + waited +
              (path.empty() ? " (is its USB-serial kernel driver loaded?)" : " (" + path + " is missing)");
      break;
    }
  }
  return {};
}

}  // namespace vktl::pcsc
