// Linux: the bridge's tty nodes come from sysfs. A bridge is a USB device
// under <sysfs>/bus/usb/devices whose idVendor and idProduct read 058f and
// 9720; its tty nodes sit in its interface folders, directly (usb-serial
// drivers: 1-2:1.0/ttyUSB0) or under tty/ (cdc-acm: 1-2:1.0/tty/ttyACM0),
// and open as <dev>/<name>. The list numbers them from 1 in the order of
// their node names: ttyACM before ttyUSB, numbers compared as numbers.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "link/discovery.h"

namespace vktl::discovery {
namespace {

constexpr size_t kPathBuffer = 512;
constexpr size_t kNodeName = 32;

struct Node {
  char name[kNodeName];
  int kind;  // 0 ttyACM, 1 ttyUSB
  unsigned long number;
};

// A node name the scan takes: ttyACM<digits> or ttyUSB<digits>.
bool parse_node(const char* name, Node& node) {
  const std::string_view n(name);
  int kind;
  if (n.starts_with("ttyACM")) kind = 0;
  else if (n.starts_with("ttyUSB")) kind = 1;
  else return false;
  const std::string_view digits = n.substr(6);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  std::memcpy(node.name, name, n.size() + 1);
  node.kind = kind;
  node.number = std::strtoul(digits.data(), nullptr, 10);
  return true;
}

bool before(const Node& a, const Node& b) {
  return a.kind != b.kind ? a.kind < b.kind : a.number < b.number;
}

// The first kMaxFoundPorts nodes in order, whatever order they are met in.
struct Best {
  Node nodes[kMaxFoundPorts];
  int count = 0;

  void offer(const Node& n) {
    for (int i = 0; i < count; ++i)
      if (std::strcmp(nodes[i].name, n.name) == 0) return;
    int at = count;
    while (at > 0 && before(n, nodes[at - 1])) --at;
    if (at >= kMaxFoundPorts) return;
    const int last = count < kMaxFoundPorts ? count : kMaxFoundPorts - 1;
    for (int i = last; i > at; --i) nodes[i] = nodes[i - 1];
    nodes[at] = n;
    if (count < kMaxFoundPorts) ++count;
  }
};

bool join(char (&out)[kPathBuffer], const char* a, const char* b, const char* c = nullptr) {
  const int n = c ? std::snprintf(out, sizeof out, "%s/%s/%s", a, b, c) : std::snprintf(out, sizeof out, "%s/%s", a, b);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// A small sysfs attribute, blanks and line end stripped.
bool read_attribute(const char* dir, const char* attr, char (&value)[16]) {
  char path[kPathBuffer];
  if (!join(path, dir, attr)) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, value, sizeof value - 1);
  ::close(fd);
  if (n <= 0) return false;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (value[len - 1] == '\n' || value[len - 1] == ' ')) --len;
  value[len] = '\0';
  return true;
}

bool attribute_is(const char* dir, const char* attr, const char* want) {
  char value[16];
  return read_attribute(dir, attr, value) && strcasecmp(value, want) == 0;
}

bool is_bridge(const char* device_dir) {
  return attribute_is(device_dir, "idVendor", "058f") && attribute_is(device_dir, "idProduct", "9720");
}

// Offers every tty node named in dir.
void collect_nodes(const char* dir, Best& best) {
  DIR* d = opendir(dir);
  if (!d) return;
  Node node;
  while (dirent* e = readdir(d))
    if (parse_node(e->d_name, node)) best.offer(node);
  closedir(d);
}

// Interface folders are named <device>:<config>.<interface>.
void collect_bridge(const char* device_dir, const char* device_name, Best& best) {
  DIR* d = opendir(device_dir);
  if (!d) return;
  const size_t prefix = std::strlen(device_name);
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, device_name, prefix) != 0 || e->d_name[prefix] != ':') continue;
    char interface_dir[kPathBuffer], tty_dir[kPathBuffer];
    if (!join(interface_dir, device_dir, e->d_name)) continue;
    collect_nodes(interface_dir, best);
    if (join(tty_dir, interface_dir, "tty")) collect_nodes(tty_dir, best);
  }
  closedir(d);
}

}  // namespace

int os_family() { return kSysfs; }

int find_usb_ports(int family, PortList& found, const Roots& roots) {
  found.clear();
  if (family != kSysfs || roots.sysfs == nullptr || roots.dev == nullptr) return 0;

  char devices[kPathBuffer];
  if (!join(devices, roots.sysfs, "bus/usb/devices")) return 0;
  DIR* d = opendir(devices);
  if (!d) return 0;

  Best best;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    // Interfaces (1-2:1.0) and the . entries are not devices.
    if (e->d_name[0] == '.' || std::strchr(e->d_name, ':')) continue;
    char device_dir[kPathBuffer];
    if (join(device_dir, devices, e->d_name) && is_bridge(device_dir)) collect_bridge(device_dir, e->d_name, best);
  }
  const bool complete = errno == 0;
  closedir(d);
  if (!complete) return 0;

  for (int i = 0; i < best.count; ++i) {
    char path[kPathBuffer];
    if (join(path, roots.dev, best.nodes[i].name)) found.add(found.count + 1, path);
  }
  return 1;
}

bool port_name(const PortList& found, int number, std::span<char> out) {
  if (number < 1 || number > found.count) return false;
  const char* path = found.names[static_cast<size_t>(number - 1)].data();
  const size_t n = std::strlen(path);
  if (n >= out.size()) return false;
  std::memcpy(out.data(), path, n + 1);
  return true;
}

}  // namespace vktl::discovery
