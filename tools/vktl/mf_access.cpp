// MIFARE Classic access conditions: bytes 6..8 of a sector trailer, and what
// each condition lets key A and key B do (the words in mf_access_words.def).
#include "tools/vktl/mifare.h"

namespace vktl::cli::mf {

const char* data_rights(int c) {
  static const char* const words[8] = {
#define DATA(n, text) text,
#define TRAILER(n, text)
#include "tools/vktl/mf_access_words.def"
#undef DATA
#undef TRAILER
  };
  return words[c & 7];
}

const char* trailer_rights(int c) {
  static const char* const words[8] = {
#define DATA(n, text)
#define TRAILER(n, text) text,
#include "tools/vktl/mf_access_words.def"
#undef DATA
#undef TRAILER
  };
  return words[c & 7];
}

std::optional<std::array<int, 4>> decode_access(const uint8_t* t) {
  const int c1 = t[7] >> 4, c2 = t[8] & 0x0F, c3 = t[8] >> 4;
  if ((t[6] & 0x0F) != (~c1 & 0x0F) || (t[6] >> 4) != (~c2 & 0x0F) || (t[7] & 0x0F) != (~c3 & 0x0F))
    return std::nullopt;
  std::array<int, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = ((c1 >> i) & 1) << 2 | ((c2 >> i) & 1) << 1 | ((c3 >> i) & 1);
  return out;
}

std::array<uint8_t, 3> encode_access(const std::array<int, 4>& c) {
  int c1 = 0, c2 = 0, c3 = 0;
  for (int i = 0; i < 4; ++i) {
    c1 |= ((c[i] >> 2) & 1) << i;
    c2 |= ((c[i] >> 1) & 1) << i;
    c3 |= (c[i] & 1) << i;
  }
  return {static_cast<uint8_t>((~c2 & 0xF) << 4 | (~c1 & 0xF)), static_cast<uint8_t>(c1 << 4 | (~c3 & 0xF)),
          static_cast<uint8_t>(c3 << 4 | c2)};
}

bool locks_sector(int trailer_condition) {
  switch (trailer_condition) {
    case 1:
    case 3:
    case 5:
      return false;
    default:
      return true;
  }
}

bool key_b_is_data(int trailer_condition) { return trailer_condition <= 2; }

// Conditions 000..010 let only key A read them; the others either key.
bool access_readable(int trailer_condition, bool with_key_b) { return !with_key_b || trailer_condition > 2; }

}  // namespace vktl::cli::mf
