// Checked write (does a block hold these bytes?) and the 7-byte serial
// number read from a card's first two pages.
#include <cstring>

#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "mifare/mifare.h"
#include "vktl32.h"

using namespace vktl;
using mifare::kBlockSize;

extern "C" {

VKTL_API int16_t VKTL_CALL rf_check_write(ReaderHandle h, uint32_t serial, uint32_t key_mode, uint32_t block32,
                                          unsigned char* expected) {
  const uint8_t block = u8(block32);
  link::Hold hold(h);
  link::Scratch tag_type, answer;
  if (int16_t r = rf_request(h, 1, tag_type.data()); r != VKTL_OK) return r;
  if (int16_t r = rf_select(h, serial, answer.data()); r != VKTL_OK) return r;
  if (int16_t r = rf_authentication(h, key_mode, mifare::sector_of(block)); r != VKTL_OK) return r;
  uint8_t data[kBlockSize];
  size_t n = 0;
  if (int16_t r = mifare::read_block(h, block, data, &n); r != VKTL_OK) return r;
  return n == kBlockSize && std::memcmp(data, expected, kBlockSize) == 0 ? VKTL_OK : VKTL_ERR_COMPARE;
}

VKTL_API int16_t VKTL_CALL rf_check_writehex(ReaderHandle h, uint32_t serial, uint32_t key_mode, uint32_t block,
                                             char* text) {
  unsigned char data[kBlockSize + 1];
  if (a_hex(text, data, 2 * kBlockSize) != VKTL_OK) return VKTL_ERR_ARG;
  return rf_check_write(h, serial, key_mode, block, data);
}

VKTL_API int16_t VKTL_CALL rf_get_snr(ReaderHandle h, unsigned char* snr) {
  link::Hold hold(h);
  uint32_t serial = 0;
  if (int16_t r = rf_card(h, 1, &serial); r != VKTL_OK) return r;
  // Page 0 holds serial bytes 0..2 (and a check byte), page 1 bytes 3..6;
  // a page reply short of its bytes fails the call as a failed read does.
  link::Scratch page;
  if (int16_t r = mifare::read_request(h, 0, page); r != VKTL_OK) return r;
  if (int16_t r = link::take(page, {snr, 3}); r != VKTL_OK) return r;
  if (int16_t r = mifare::read_request(h, 1, page); r != VKTL_OK) return r;
  return link::take(page, {snr + 3, 4});
}

}  // extern "C"
