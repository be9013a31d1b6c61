// What the two halves of the field slot share: field.cpp finds and follows
// the card, memory.cpp works memory cards through the pseudo-APDUs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/mifare_layout.h"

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

inline int sector_of(unsigned block) { return mifare_layout::sector_of(static_cast<int>(block)); }
inline unsigned trailer_of(int sector) { return static_cast<unsigned>(mifare_layout::trailer_of(sector)); }

}  // namespace vktl::pcsc::field_parts
