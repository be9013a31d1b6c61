// One-call card transactions: activate, authenticate, operate, verify by
// reading back, halt. Each is a fixed chain of the primitive exports.
#include <cstring>

#include "link/exchange.h"
#include "mifare/mifare.h"
#include "vktl32.h"

using namespace vktl;
using mifare::kBlockSize;

namespace {

// Mode byte: bits 0 and 7 the request mode (rf_request keeps only those),
// bit 1 or 7 "select the given serial, no anticollision", bits 2..4 the key
// mode.
constexpr uint8_t kSelectGivenSerial = 0x82;
uint8_t key_mode_of(uint8_t mode) { return (mode >> 2) & 7; }
bool wants_anticollision(uint8_t mode) { return (mode & kSelectGivenSerial) == 0; }

// Request, anticollision (unless the mode says otherwise) into *serial,
// select, authenticate. Stops at the first failure and returns its code.
int16_t activate(ReaderHandle h, uint8_t mode, uint32_t* serial, uint32_t key_mode, uint8_t sector, trace::Mark = {}) {
  link::Hold hold(h);
  link::Scratch tag_type, answer;
  if (int16_t r = rf_request(h, mode, tag_type.data()); r != VKTL_OK) return r;
  if (wants_anticollision(mode)) {
    uint8_t found[mifare::kSerialSize] = {};
    if (int16_t r = rf_anticoll(h, 0, found); r != VKTL_OK) return r;
    *serial = le32(found);
  }
  if (int16_t r = rf_select(h, *serial, answer.data()); r != VKTL_OK) return r;
  return rf_authentication(h, key_mode, sector);
}

// rf_HL_decrement and rf_HL_increment: value block B1, its backup B2.
int16_t change_value(ReaderHandle h, uint32_t mode32, uint32_t sector32, uint32_t amount, uint32_t serial,
                     uint32_t* new_value, uint32_t* serial_out, bool increment, trace::Mark = {}) {
  link::Hold hold(h);
  const uint8_t mode = u8(mode32), sector = u8(sector32);
  const uint8_t b1 = u8(sector * 4 + 1), b2 = u8(sector * 4 + 2);
  if (int16_t r = activate(h, mode, &serial, key_mode_of(mode), sector); r != VKTL_OK) return r;

  uint32_t v1 = 0, v2 = 0;
  if (int16_t r = rf_readval(h, b1, &v1); r != VKTL_OK) return r;
  if (increment ? v1 + amount == mifare::kValueRefused : v1 < amount)
    return increment ? VKTL_ERR_OVERFLOW : VKTL_ERR_UNDERFLOW;
  if (int16_t r = rf_readval(h, b2, &v2); r != VKTL_OK) return r;
  if (v1 != v2) return VKTL_ERR_COMPARE;  // backup disagrees: change nothing

  if (int16_t r = increment ? rf_increment(h, b1, amount) : rf_decrement(h, b1, amount); r != VKTL_OK) return r;
  // Copy the new value of B1 into B2 through the card's transfer buffer.
  if (int16_t r = rf_restore(h, b1); r != VKTL_OK) return r;
  if (int16_t r = rf_transfer(h, b2); r != VKTL_OK) return r;
  if (int16_t r = rf_readval(h, b1, new_value); r != VKTL_OK) return r;
  if (int16_t r = rf_readval(h, b2, &v2); r != VKTL_OK) return r;
  if (*new_value != v2) return VKTL_ERR_COMPARE;
  if (int16_t r = rf_halt(h); r != VKTL_OK) return r;
  *serial_out = serial;
  return VKTL_OK;
}

// rf_HL_read up to the halt: two whole reads that must agree. The caller's
// buffers are written only afterwards.
int16_t read_twice(ReaderHandle h, uint32_t mode32, uint32_t block32, uint32_t* serial, uint8_t* data,
                   trace::Mark = {}) {
  link::Hold hold(h);
  const uint8_t mode = u8(mode32), block = u8(block32);
  if (int16_t r = activate(h, mode, serial, key_mode_of(mode), mifare::sector_of(block)); r != VKTL_OK)
    return r;
  uint8_t again[kBlockSize];
  size_t n = 0, n_again = 0;
  if (int16_t r = mifare::read_block(h, block, data, &n); r != VKTL_OK) return r;
  if (int16_t r = mifare::read_block(h, block, again, &n_again); r != VKTL_OK) return r;
  // A short read does not give the block, so it cannot match it.
  if (n != kBlockSize || n_again != kBlockSize || std::memcmp(data, again, kBlockSize) != 0) return VKTL_ERR_COMPARE;
  return rf_halt(h);
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_HL_decrement(ReaderHandle h, uint32_t mode, uint32_t sector, uint32_t amount,
                                           uint32_t serial, uint32_t* new_value, uint32_t* serial_out) {
  return change_value(h, mode, sector, amount, serial, new_value, serial_out, false);
}

VKTL_API int16_t VKTL_CALL rf_HL_increment(ReaderHandle h, uint32_t mode, uint32_t sector, uint32_t amount,
                                           uint32_t serial, uint32_t* new_value, uint32_t* serial_out) {
  return change_value(h, mode, sector, amount, serial, new_value, serial_out, true);
}

VKTL_API int16_t VKTL_CALL rf_HL_write(ReaderHandle h, uint32_t mode32, uint32_t block32, uint32_t* serial,
                                       unsigned char* data) {
  link::Hold hold(h);
  const uint8_t mode = u8(mode32), block = u8(block32);
  if (int16_t r = activate(h, mode, serial, key_mode_of(mode), mifare::sector_of(block)); r != VKTL_OK)
    return r;
  if (int16_t r = rf_write(h, block, data); r != VKTL_OK) return r;
  uint8_t back[kBlockSize];
  size_t n = 0;
  if (int16_t r = mifare::read_block(h, block, back, &n); r != VKTL_OK) return r;
  if (n != kBlockSize || std::memcmp(back, data, kBlockSize) != 0) return VKTL_ERR_COMPARE;
  return rf_halt(h);
}

VKTL_API int16_t VKTL_CALL rf_HL_writehex(ReaderHandle h, uint32_t mode, uint32_t block, uint32_t* serial,
                                          char* text) {
  unsigned char data[kBlockSize + 1];
  if (a_hex(text, data, 2 * kBlockSize) != VKTL_OK) return VKTL_ERR_ARG;
  return rf_HL_write(h, mode, block, serial, data);
}

VKTL_API int16_t VKTL_CALL rf_HL_read(ReaderHandle h, uint32_t mode, uint32_t block, uint32_t serial,
                                      unsigned char* out, uint32_t* serial_out) {
  uint8_t data[kBlockSize];
  if (int16_t r = read_twice(h, mode, block, &serial, data); r != VKTL_OK) return r;
  std::memcpy(out, data, kBlockSize);
  std::memcpy(out + kBlockSize, &serial, sizeof serial);
  *serial_out = serial;
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_HL_readhex(ReaderHandle h, uint32_t mode, uint32_t block, uint32_t serial,
                                         char* text, uint32_t* serial_out) {
  uint8_t out[kBlockSize + mifare::kSerialSize];
  if (int16_t r = rf_HL_read(h, mode, block, serial, out, serial_out); r != VKTL_OK) return r;
  return hex_a(out, text, kBlockSize);  // the serial behind the data stays out of the text
}

VKTL_API int16_t VKTL_CALL rf_HL_initval(ReaderHandle h, uint32_t mode32, uint32_t sector32, uint32_t value,
                                         uint32_t* serial) {
  if (value == mifare::kValueRefused) return VKTL_ERR_VALUE;
  link::Hold hold(h);
  const uint8_t mode = u8(mode32), sector = u8(sector32);
  const uint8_t b1 = u8(sector * 4 + 1), b2 = u8(sector * 4 + 2);
  if (int16_t r = activate(h, mode, serial, key_mode_of(mode), sector); r != VKTL_OK) return r;
  if (int16_t r = rf_initval(h, b1, value); r != VKTL_OK) return r;
  if (int16_t r = rf_initval(h, b2, value); r != VKTL_OK) return r;
  uint32_t v1 = 0, v2 = 0;
  if (int16_t r = rf_readval(h, b1, &v1); r != VKTL_OK) return r;
  if (int16_t r = rf_readval(h, b2, &v2); r != VKTL_OK) return r;
  if (v1 != v2) return VKTL_ERR_COMPARE;
  return rf_halt(h);
}

VKTL_API int16_t VKTL_CALL rf_HL_authentication(ReaderHandle h, uint32_t mode32, uint32_t serial, uint32_t key_mode,
                                                uint32_t sector) {
  const uint8_t mode = u8(mode32);
  return activate(h, mode, &serial, key_mode, u8(sector));
}

}  // extern "C"
