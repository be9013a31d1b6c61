// Finding the ports behind which the reader's USB bridge (vendor 058f,
// product 9720) sits. One implementation per platform: discovery_win32.cpp
// reads the registry, discovery_posix.cpp scans sysfs. Both hand back the
// list of what they found: port numbers (1-based) that port_name turns into
// something port::open takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vktl::discovery {

// What os_family reports.
inline constexpr int kUnknownFamily = 0;
inline constexpr int kWindows9x = 1;  // VER_PLATFORM_WIN32_WINDOWS
inline constexpr int kWindowsNT = 2;  // VER_PLATFORM_WIN32_NT
inline constexpr int kSysfs = 3;      // Linux: USB devices in sysfs

inline constexpr int kMaxFoundPorts = 7;
inline constexpr size_t kPortNameBuffer = 512;

// The bridge ports of one scan, in the order met.
struct PortList {
  int count = 0;
  std::array<int, kMaxFoundPorts> numbers{};
  // Where each port opens, zero-terminated.
  std::array<std::array<char, kPortNameBuffer>, kMaxFoundPorts> names{};

  void clear() { count = 0; }
  // false (and nothing kept) once the list is full or the name does not fit.
  bool add(int number, const char* name);
};

// Where the sysfs scan looks. The library scans the system's own trees;
// tests give a tree of their own. The registry scan ignores it.
struct Roots {
  const char* sysfs = "/sys";
  const char* dev = "/dev";
};

int os_family();

// Empties found and fills it with the bridge ports met, in order, at most
// kMaxFoundPorts. 1 when the scan ran to its end, 0 when it could not start
// or was broken off (found is then empty).
int find_usb_ports(int family, PortList& found, const Roots& roots = {});

// The name port `number` opens under ("COM3", "\\.\COM12", "/dev/ttyUSB0"),
// zero-terminated in out: on Windows any usable COM number, elsewhere a
// number in found. false when there is no such port or it does not fit.
bool port_name(const PortList& found, int number, std::span<char> out);

}  // namespace vktl::discovery
