// Values as the wire carries them: the exports take 32-bit arguments of
// which a request keeps the low byte or bytes, little-endian unless a
// command says otherwise.
#pragma once

#include <cstdint>

namespace vktl {

// The low 8 bits.
inline constexpr uint8_t u8(uint32_t v) { return static_cast<uint8_t>(v); }

inline constexpr uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
inline constexpr uint32_t le32(const uint8_t* b) {
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

inline constexpr void put_le16(uint8_t* b, uint32_t v) {
  b[0] = u8(v);
  b[1] = u8(v >> 8);
}
inline constexpr void put_le32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = u8(v >> (8 * i));
}
inline constexpr void put_be16(uint8_t* b, uint32_t v) {
  b[0] = u8(v >> 8);
  b[1] = u8(v);
}
inline constexpr void put_be32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = u8(v >> (24 - 8 * i));
}

}  // namespace vktl
