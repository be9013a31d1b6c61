// The simulated reader's real-time clock and I/O port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "sim/device.h"

namespace vktl::sim::reader {

// The clock holds 7 BCD bytes: year (00..99 of 20xx), month, day, hour,
// minute, second, weekday (1 Monday .. 7 Sunday). Set to a valid date and
// time it runs; set to anything else it holds the bytes as they were set.
struct Clock {
  Clock();
  std::array<uint8_t, 7> set_value{};
  std::chrono::steady_clock::time_point set_at;
  bool running = true;  // tests stop it to read back exactly what was set

  void set(const std::array<uint8_t, 7>& bcd);
  std::array<uint8_t, 7> now() const;
};

// An 8-line port: the lines read back as the reader drives them. A reader
// built without the port does not know its commands.
struct Port {
  uint8_t lines = 0;
  bool fitted = true;
};

struct ClockPort {
  Clock clock;
  Port port;
};

inline ClockPort& clock_port(Device& dev) { return dev.state<ClockPort>(); }

}  // namespace vktl::sim::reader
