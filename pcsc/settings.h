// What the reader's configuration says: DEVICENAME of reader.conf is
//   PATH[:BAUD][:passthrough]
// PATH the serial device (it may contain colons itself, as the names under
// /dev/serial/by-path do), BAUD one of the line speeds the library takes
// (default 115200), and passthrough the switch that lets IFDHControl carry
// raw reader commands (off unless given).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vktl::pcsc {

struct Settings {
  std::string path;
  int baud = 115200;
  bool passthrough = false;
};

// nullopt with a message that says what to write instead.
std::optional<Settings> parse_device_name(std::string_view text, std::string& error);

}  // namespace vktl::pcsc
