// The simulated reader's own DES unit, for command 0xF0.
#pragma once

#include <array>
#include <cstdint>

#include "sim/device.h"

namespace vktl::sim::crypto {

// The key lives in the reader and never crosses the line. Request byte 0
// picks the direction: 0x00 enciphers (the only value the library sends),
// 0x01 deciphers; any other value is refused.
struct ReaderDes {
  std::array<uint8_t, 8> key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  int operations = 0;
};

inline ReaderDes& reader_des(Device& dev) { return dev.state<ReaderDes>(); }

// Single DES of one block, computed bit by bit straight from the standard's
// tables: slow, plain, and independent of the library's table-driven cipher.
std::array<uint8_t, 8> des_block(const std::array<uint8_t, 8>& key, const std::array<uint8_t, 8>& block,
                                 bool decrypt);

}  // namespace vktl::sim::crypto
