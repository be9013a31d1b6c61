// What the two halves of the field slot share: field.cpp finds and follows
// the card, memory.cpp works memory cards through the pseudo-APDUs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vktl::pcsc::field_parts {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kIsoAddressed = 0x02;  // ISO 15693 caller flags: by UID

// A zeroed buffer of a reply's full size, for the library's outputs.
inline Bytes scratch() { return Bytes(256, 0); }

// Data, then the status word.
inline void finish(Bytes& response, std::span<const uint8_t> data, uint16_t sw) {
  response.assign(data.begin(), data.end());
  response.push_back(static_cast<uint8_t>(sw >> 8));
  response.push_back(static_cast<uint8_t>(sw));
}

// MIFARE Classic: 4-block sectors 0..31, then 16-block sectors from block 128.
inline int sector_of(unsigned block) {
  return block < 128 ? static_cast<int>(block / 4) : static_cast<int>(32 + (block - 128) / 16);
}
inline unsigned trailer_of(int sector) {
  return sector < 32 ? static_cast<unsigned>(sector) * 4 + 3 : 128 + static_cast<unsigned>(sector - 32) * 16 + 15;
}

}  // namespace vktl::pcsc::field_parts
