// Finding the ports behind which the reader's USB bridge (vendor 058f,
// product 9720) sits. One implementation per platform: discovery_win32.cpp
// reads the registry, discovery_posix.cpp scans sysfs. Both fill the
// found-port table of state.h with port numbers (1-based) that port_name
// turns into something port::open takes.
#pragma once

#include <cstdint>
#include <span>

namespace vktl::discovery {

// What os_family reports.
inline constexpr int kUnknownFamily = 0;
inline constexpr int kWindows9x = 1;  // VER_PLATFORM_WIN32_WINDOWS
inline constexpr int kWindowsNT = 2;  // VER_PLATFORM_WIN32_NT
inline constexpr int kSysfs = 3;      // Linux: USB devices in sysfs

// Where the sysfs scan looks. The library scans the system's own trees;
// tests give a tree of their own. The registry scan ignores it.
struct Roots {
  const char* sysfs = "/sys";
  const char* dev = "/dev";
};

int os_family();

// Empties the found-port table and fills it with the bridge ports met, in
// order, at most state::kMaxFoundPorts. 1 when the scan ran to its end, 0
// when it could not start or was broken off (the table is then empty).
int find_usb_ports(int family, const Roots& roots = {});

// The name port `number` opens under ("COM3", "\\.\COM12", "/dev/ttyUSB0"),
// zero-terminated in out. false when there is no such port or it does not fit.
bool port_name(int number, std::span<char> out);

}  // namespace vktl::discovery
