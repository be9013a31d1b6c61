/*
 * Splits a DEVICENAME into path, baud rate and passthrough switch by peeling fields off its end,
 * so colons inside the path survive.
 */
#include "pcsc/settings.h"

#include <algorithm>
#include <charconv>

namespace vktl::pcsc {
namespace {

// The error text in parse_device_name() repeats this list, so change both together.
constexpr int kBauds[] = {1200, 9600, 14400, 19200, 28800, 38400, 57600, 115200};
constexpr std::string_view kPassthrough = "passthrough";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Settings> parse_device_name(std::string_view text, std::string& error) {
  Settings s;
  bool baud_seen = false;
  // Options are taken from the end; the first field that is none is the
  // path's last part.
  for (;;) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) break;
    const std::string_view field = text.substr(colon + 1);
    // Each option is taken once and in either order; a repeated one ends the loop and stays in the
    // path. So "/dev/x:1:9600" gives 9600 baud and the path "/dev/x:1".
    if (field == kPassthrough && !s.passthrough) {
      s.passthrough = true;
    } else if (all_digits(field) && !baud_seen) {
      int baud = 0;
      // A number too large for int leaves baud at 0, which is not in the table and so is refused.
      std::from_chars(field.data(), field.data() + field.size(), baud);
      if (std::find(std::begin(kBauds), std::end(kBauds), baud) == std::end(kBauds)) {
        error = "unsupported baud rate " + std::string(field) +
                " in DEVICENAME (1200, 9600, 14400, 19200, 28800, 38400, 57600 or 115200)";
        return std::nullopt;
      }
      s.baud = baud;
      baud_seen = true;
    } else {
      break;
    }
    text = text.substr(0, colon);
  }
  if (text.empty()) {
    error = "DEVICENAME names no serial device (write, for example, /dev/ttyUSB0:115200)";
    return std::nullopt;
  }
  s.path = std::string(text);
  return s;
}

}  // namespace vktl::pcsc
