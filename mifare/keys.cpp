// Keys and authentication: load keys into the reader, authenticate a
// sector, rewrite a sector trailer.
#include <cstring>

#include "link/exchange.h"
#include "link/state.h"
#include "protocol/mifare.h"
#include "mifare/mifare.h"
#include "vktl32.h"

// The two load-key tables are build settings (cmake/settings.cmake): one
// string of 12 hex digits per entry, entries back to back.
#if !defined(VKTL_LOAD_KEY_TABLE_0) || !defined(VKTL_LOAD_KEY_TABLE_1)
#error "VKTL_LOAD_KEY_TABLE_0 and VKTL_LOAD_KEY_TABLE_1 come from cmake/settings.cmake"
#endif

using namespace vktl;

namespace vktl::mifare {
// Never defined and not constexpr: reaching it while the tables are parsed
// stops the build.
void load_key_table_is_malformed();
}  // namespace vktl::mifare

namespace {

using mifare::load_key_table_is_malformed;

template <size_t N>
using Table = std::array<std::array<uint8_t, mifare::kKeySize>, N>;

consteval uint8_t nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  load_key_table_is_malformed();
  return 0;
}

template <size_t N, size_t L>
consteval Table<N> parse_table(const char (&text)[L]) {
  if (L - 1 != N * 2 * mifare::kKeySize) load_key_table_is_malformed();
  Table<N> t{};
  for (size_t i = 0; i < N * mifare::kKeySize; ++i)
    t[i / mifare::kKeySize][i % mifare::kKeySize] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return t;
}

constexpr auto kTable0 = parse_table<mifare::kLoadKeyTable0Entries>(VKTL_LOAD_KEY_TABLE_0);
constexpr auto kTable1 = parse_table<mifare::kLoadKeyTable1Entries>(VKTL_LOAD_KEY_TABLE_1);

// Access bits of a trailer: C1, C2, C3 of blocks 0..3 spread over three
// bytes, each bit once plain and once inverted.
void pack_access_bits(const uint8_t cond[4], uint8_t* out) {
  uint8_t c1 = 0, c2 = 0, c3 = 0;
  for (int i = 0; i < 4; ++i) {
    c1 |= ((cond[i] >> 2) & 1) << i;
    c2 |= ((cond[i] >> 1) & 1) << i;
    c3 |= (cond[i] & 1) << i;
  }
  out[0] = u8((~c2 & 0x0F) << 4 | (~c1 & 0x0F));
  out[1] = u8(c1 << 4 | (~c3 & 0x0F));
  out[2] = u8(c3 << 4 | c2);
}

}  // namespace

namespace vktl::mifare {

std::array<uint8_t, kKeySize> load_key_entry(uint8_t reader_mode, uint8_t sector) {
  if (reader_mode == 1 && sector < kTable1.size()) return kTable1[sector];
  if (reader_mode == 0 && sector < kTable0.size()) return kTable0[sector];
  return {};
}

}  // namespace vktl::mifare

extern "C" {

VKTL_API int16_t VKTL_CALL rf_load_key(ReaderHandle h, uint32_t key_mode, uint32_t sector, unsigned char* key) {
  // key mode, sector, table entry, 2 unassigned, the key, 2 unassigned
  uint8_t req[18] = {u8(key_mode), u8(sector)};
  const auto entry = mifare::load_key_entry(state::reader_mode, u8(sector));
  std::memcpy(req + 2, entry.data(), entry.size());
  std::memcpy(req + 10, key, mifare::kKeySize);
  return link::exchange(h, cmd::mifare::kLoadKey, req);
}

VKTL_API int16_t VKTL_CALL rf_load_key_hex(ReaderHandle h, uint32_t key_mode, uint32_t sector, char* key_text) {
  unsigned char key[mifare::kKeySize + 1];
  if (a_hex(key_text, key, 2 * mifare::kKeySize) != VKTL_OK) return VKTL_ERR_ARG;
  return rf_load_key(h, key_mode, sector, key);
}

VKTL_API int16_t VKTL_CALL rf_authentication(ReaderHandle h, uint32_t key_mode, uint32_t sector) {
  if (u8(key_mode) > mifare::kMaxKeyMode) return VKTL_ERR_ARG;
  const uint8_t req[] = {u8(key_mode), u8(sector)};
  return link::exchange(h, cmd::mifare::kAuthenticate, req);
}

VKTL_API int16_t VKTL_CALL rf_authentication_key(ReaderHandle h, uint32_t key_mode, uint32_t sector, unsigned char* key) {
  if (u8(key_mode) > mifare::kMaxKeyMode) return VKTL_ERR_ARG;
  uint8_t req[2 + mifare::kKeySize] = {u8(key_mode), u8(sector)};
  std::memcpy(req + 2, key, mifare::kKeySize);
  return link::exchange(h, cmd::mifare::kAuthenticateKey, req);
}

VKTL_API int16_t VKTL_CALL rf_authentication_2(ReaderHandle h, uint32_t first, uint32_t second, uint32_t third) {
  const uint8_t req[] = {u8(first), u8(second), u8(third)};
  return link::exchange(h, cmd::mifare::kAuthenticateSlot, req);
}

VKTL_API int16_t VKTL_CALL rf_changeb3(ReaderHandle h, uint32_t sector, unsigned char* key_a, uint32_t access0,
                                       uint32_t access1, uint32_t access2, uint32_t access3, uint32_t user_byte,
                                       unsigned char* key_b) {
  uint8_t trailer[mifare::kBlockSize];
  const uint8_t cond[4] = {u8(access0 & 7), u8(access1 & 7), u8(access2 & 7), u8(access3 & 7)};
  std::memcpy(trailer, key_a, mifare::kKeySize);
  pack_access_bits(cond, trailer + 6);
  trailer[9] = u8(user_byte);
  std::memcpy(trailer + 10, key_b, mifare::kKeySize);
  return rf_write(h, u8(u8(sector) * 4 + 3), trailer);
}

}  // extern "C"
