// The simulated terminal model's peripherals: card slot, 2 x 16 LCD with a
// cursor, keypad, input and output lines, and two serial memories that keep
// what is written to them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/device.h"

namespace vktl::sim::terminal {

// Card slot. FNK_CheckCard reports the state byte; open_card answers
// [1][serial, low byte first] for a seated card and status kStatusNoCard for
// anything else; pushing a seated card out leaves it in the slot's mouth.
enum class Slot : uint8_t { empty = 0, seated = 1, in_mouth = 2 };

struct Lcd {
  static constexpr int kColumns = 16;
  std::array<std::string, 2> lines{std::string(kColumns, ' '), std::string(kColumns, ' ')};
  uint8_t cursor = 0x00;  // 0x00..0x0F line 1, 0x40..0x4F line 2
  bool on = true;
};

// FM24C16: 2 KiB; AT45DB161B: 2 MiB as one linear range, erased (0xFF)
// until written. Requests that reach past the end are refused with
// kStatusBadParameter.
struct Memories {
  static constexpr size_t kFmSize = 2048;
  static constexpr size_t kFlashSize = 2 * 1024 * 1024;
  std::vector<uint8_t> fm24c16 = std::vector<uint8_t>(kFmSize, 0x00);
  std::vector<uint8_t> at45db161b;  // grown to kFlashSize on first write
  uint8_t flash(size_t at) const { return at < at45db161b.size() ? at45db161b[at] : 0xFF; }
};

struct Terminal {
  Slot slot = Slot::seated;
  uint32_t card_serial = 0x78563412;
  uint8_t work_mode = 0;  // the request is the radio's protocol request; noted here
  Lcd lcd;
  // Key codes in the order they were pressed: ASCII of the key ('0'..'9',
  // '*', '#'), 0x0D Enter, 0x1B Cancel. An empty queue answers 0.
  std::deque<uint16_t> keys{'1', '2', '3', '4', 0x0D};
  uint8_t inputs = 0x05;
  uint8_t outputs = 0x00;
  Memories memories;
};

inline Terminal& terminal(Device& dev) { return dev.state<Terminal>(); }

}  // namespace vktl::sim::terminal
