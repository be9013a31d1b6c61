// The simulated reader's buzzer and numeric LED display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"

namespace vktl::sim::reader {

// Two builds of the display exist. Readers whose status text starts with
// the family tag "VKTL" take the 4-digit BCD format of command 0x35; all
// others the 8-position digit format. Digit values 0..15 show in the usual
// 7-segment driver font: 0-9, then '-', 'E', 'H', 'L', 'P' and blank; the
// digit format's bits 6..4 are unused.
struct Display {
  enum class Format { none, digits, bcd };
  Format format = Format::none;      // format of the last accepted command
  std::vector<uint8_t> last;         // its data bytes
  std::string shown;                 // what the display shows, leading blanks dropped
  uint16_t last_beep = 0;            // buzzer value, taken as milliseconds
  int beeps = 0;

  // A BCD-format reader that still passes the library's open: its status
  // text gains the family tag in front, except in answer to the second of
  // two status requests in a row, which is how the library's open asks
  // (probe, then identity check). Every other status request, such as a
  // display call's, sees the tag.
  bool family_tag_after_open = false;
  uint8_t previous_command = 0;
};

inline Display& display(Device& dev) { return dev.state<Display>(); }

// Whether this reader takes the BCD format.
bool takes_bcd(Device& dev);

}  // namespace vktl::sim::reader
