// Block and value operations, and the 16-bit counter family (_ml).
#include <algorithm>
#include <cstring>

#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/mifare.h"
#include "mifare/mifare.h"
#include "vktl32.h"

using namespace vktl;
using mifare::kBlockSize;

namespace vktl::mifare {

// Reads and writes 16-byte card blocks, and keeps two number formats in them: a 32-bit value block
// and a 16-bit counter in a fixed block. Reads go through read_request, and read_block adds the
// length that lets the number readers reject short replies. A value block must be written by
// rf_initval before rf_increment or rf_decrement can work, because both read and check it first.
// Those two then send the card command and finish with rf_transfer.
void make_value_block(uint32_t value, uint8_t address, uint8_t* out) {
  // Value 5 at address 4 gives 05 00 00 00, FA FF FF FF, 05 00 00 00, then 04 FB 04 FB.
  put_le32(out, value);
  put_le32(out + 4, ~value);
  put_le32(out + 8, value);
  out[12] = address;
  out[13] = u8(~address);
  out[14] = address;
  out[15] = u8(~address);
}

int16_t read_request(int32_t h, uint8_t block, link::Scratch& reply, trace::Mark) {
  const uint8_t req[] = {block};
  return link::exchange(h, cmd::mifare::kRead, req, reply);
}

// The caller's buffer must hold 16 bytes, as all of them are written even when the read fails.
// Only *n tells how many came from the card, and it is 0 on failure.
int16_t read_block(int32_t h, uint8_t block, uint8_t* data, size_t* n, trace::Mark) {
  link::Scratch reply;
  const int16_t r = read_request(h, block, reply);
  *n = r == VKTL_OK ? std::min(reply.received(), kBlockSize) : 0;
  std::memcpy(data, reply.data(), kBlockSize);  // zeros past what the card sent
  return r;
}

bool value_block_consistent(const uint8_t* b) {
  return std::memcmp(b, b + 8, 4) == 0 && b[12] == b[14] && b[13] == b[15];
}

}  // namespace vktl::mifare

namespace {

// The amount travels low byte first behind the block number: block 4 and amount 10 give 04 0A 00
// 00 00.
int16_t value_command(ReaderHandle h, uint8_t command, uint32_t block, uint32_t amount, trace::Mark = {}) {
  uint8_t req[5] = {u8(block)};
  put_le32(req + 1, amount);
  return link::exchange(h, command, req);
}

// rf_read of a block that is then checked as a whole: false when the read
// failed or the reply fell short of 16 bytes.
bool read_whole_block(ReaderHandle h, uint32_t block, uint8_t* data, trace::Mark = {}) {
  size_t n = 0;
  return mifare::read_block(h, u8(block), data, &n) == VKTL_OK && n == kBlockSize;
}

// A counter copy is two bytes followed by their inverse.
bool counter_copy_valid(const uint8_t* c) { return c[2] == u8(~c[0]) && c[3] == u8(~c[1]); }

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_read(ReaderHandle h, uint32_t block, unsigned char* data) {
  link::Scratch reply;
  if (int16_t r = mifare::read_request(h, u8(block), reply); r != VKTL_OK) return r;
  return link::take(reply, {data, kBlockSize});
}

VKTL_API int16_t VKTL_CALL rf_read_hex(ReaderHandle h, uint32_t block, char* text) {
  uint8_t data[kBlockSize];
  size_t n = 0;
  if (int16_t r = mifare::read_block(h, u8(block), data, &n); r != VKTL_OK) return r;
  if (n < kBlockSize) return VKTL_ERR_SHORT_REPLY;
  return hex_a(data, text, kBlockSize);
}

VKTL_API int16_t VKTL_CALL rf_write(ReaderHandle h, uint32_t block, unsigned char* data) {
  uint8_t req[1 + kBlockSize] = {u8(block)};
  std::memcpy(req + 1, data, kBlockSize);
  return link::exchange(h, cmd::mifare::kWrite, req);
}

VKTL_API int16_t VKTL_CALL rf_write_hex(ReaderHandle h, uint32_t block, char* text) {
  unsigned char data[kBlockSize + 1];
  // Text that does not convert ends here, before anything is sent to the card.
  if (a_hex(text, data, 2 * kBlockSize) != VKTL_OK) return VKTL_ERR_ARG;
  return rf_write(h, block, data);
}

VKTL_API int16_t VKTL_CALL rf_restore(ReaderHandle h, uint32_t block) {
  const uint8_t req[] = {u8(block)};
  return link::exchange(h, cmd::mifare::kRestore, req);
}

VKTL_API int16_t VKTL_CALL rf_transfer(ReaderHandle h, uint32_t block) {
  const uint8_t req[] = {u8(block)};
  return link::exchange(h, cmd::mifare::kTransfer, req);
}

VKTL_API int16_t VKTL_CALL rf_readval(ReaderHandle h, uint32_t block, uint32_t* value) {
  uint8_t data[kBlockSize];
  // A value is never made from bytes the card did not send.
  if (!read_whole_block(h, block, data)) return VKTL_ERR_VALUE_READ;
  // Both value copies and both address pairs must agree, so an ordinary data block is normally
  // refused rather than read as a number.
  if (!mifare::value_block_consistent(data)) return VKTL_ERR_VALUE;
  *value = le32(data);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_initval(ReaderHandle h, uint32_t block, uint32_t value) {
  // Refused before the write, so the block keeps its old content.
  if (value == mifare::kValueRefused) return VKTL_ERR_VALUE;
  uint8_t data[kBlockSize];
  mifare::make_value_block(value, u8(block), data);
  return rf_write(h, block, data);
}

VKTL_API int16_t VKTL_CALL rf_increment(ReaderHandle h, uint32_t block, uint32_t amount) {
  link::Hold hold(h);
  uint32_t value = 0;
  // Any failure of the check, including an inconsistent block, is reported as VKTL_ERR_VALUE_READ.
  if (rf_readval(h, block, &value) != VKTL_OK) return VKTL_ERR_VALUE_READ;
  if (value + amount == mifare::kValueRefused) return VKTL_ERR_OVERFLOW;  // a sum that wraps is allowed
  if (int16_t r = value_command(h, cmd::mifare::kIncrement, block, amount); r != VKTL_OK) return r;
  // The increment leaves its result in the card's transfer buffer, and the block changes only with
  // this transfer.
  return rf_transfer(h, block);
}

VKTL_API int16_t VKTL_CALL rf_decrement(ReaderHandle h, uint32_t block, uint32_t amount) {
  link::Hold hold(h);
  uint32_t value = 0;
  if (rf_readval(h, block, &value) != VKTL_OK) return VKTL_ERR_VALUE_READ;
  // An amount equal to the value passes and leaves 0.
  if (amount > value) return VKTL_ERR_UNDERFLOW;
  if (int16_t r = value_command(h, cmd::mifare::kDecrement, block, amount); r != VKTL_OK) return r;
  return rf_transfer(h, block);
}

VKTL_API int16_t VKTL_CALL rf_decrement_transfer(ReaderHandle h, uint32_t block, uint32_t amount) {
  return value_command(h, cmd::mifare::kDecrementTransfer, block, amount);
}

VKTL_API int16_t VKTL_CALL rf_readval_ml(ReaderHandle h, uint16_t* value) {
  uint8_t data[kBlockSize];
  if (!read_whole_block(h, mifare::kCounterBlock, data)) return VKTL_ERR_VALUE_READ;
  // The first valid copy wins, so bytes 4 to 7 count only when bytes 0 to 3 fail their inverse
  // check.
  const uint8_t* copy = counter_copy_valid(data) ? data : counter_copy_valid(data + 4) ? data + 4 : nullptr;
  if (!copy) return VKTL_ERR_ARG;
  *value = static_cast<uint16_t>(copy[0] | copy[1] << 8);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_initval_ml(ReaderHandle h, uint32_t counter) {
  uint8_t data[kBlockSize];
  // The fill also makes the second copy invalid, as FF is not the inverse of FF, so readers can
  // accept only the copy written below.
  std::memset(data, 0xFF, sizeof data);
  // Only the low 16 bits are stored: 0x1234 becomes 34 12 CB ED.
  data[0] = u8(counter);
  data[1] = u8(counter >> 8);
  data[2] = u8(~data[0]);
  data[3] = u8(~data[1]);
  return rf_write(h, mifare::kCounterBlock, data);
}

VKTL_API int16_t VKTL_CALL rf_decrement_ml(ReaderHandle h, uint32_t amount) {
  // Higher bits are dropped, so 0x10001 decrements by 1.
  const uint16_t amount16 = static_cast<uint16_t>(amount);
  link::Hold hold(h);
  // A reader that answers the port request decrements the counter itself.
  link::Scratch port;
  if (rf_getport(h, port.data()) == VKTL_OK) return rf_decrement_transfer(h, mifare::kCounterBlock, amount16);

  uint8_t data[kBlockSize];
  if (!read_whole_block(h, mifare::kCounterBlock, data)) return VKTL_ERR_VALUE_READ;
  uint8_t which;
  // The request names the copy that passed the check, 4 for the first and 5 for the second, where
  // other decrements carry a block number.
  if (counter_copy_valid(data)) which = 4;
  else if (counter_copy_valid(data + 4)) which = 5;
  else return VKTL_ERR_ARG;
  const uint8_t req[] = {which, u8(amount16), u8(amount16 >> 8), 0, 0};
  return link::exchange(h, cmd::mifare::kDecrement, req);
}

}  // extern "C"
