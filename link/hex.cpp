// Bytes to hex text and back; host only.
#include <cstdint>

#include "vktl32.h"

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL hex_a(unsigned char* bytes, char* text, int32_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const int n = count & 0xFF;
  for (int i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * n] = '\0';
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL a_hex(char* text, unsigned char* bytes, int32_t count) {
  const int n = count & 0xFF;
  for (int pos = 0; pos + 1 < n; pos += 2) {
    const int hi = nibble(text[pos]);
    if (hi < 0) return VKTL_ERR_HEX_CHAR;
    const int lo = nibble(text[pos + 1]);
    if (lo < 0) return VKTL_ERR_HEX_CHAR;
    bytes[pos / 2] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // The last character of an odd count is checked like the others but, half
  // a byte, not stored; nothing past the count is read.
  if (n % 2 != 0 && nibble(text[n - 1]) < 0) return VKTL_ERR_HEX_CHAR;
  bytes[n / 2] = 0;
  return VKTL_OK;
}

}  // extern "C"
