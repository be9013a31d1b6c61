// ISO 15693 block memory: 4-byte blocks, read with or without their
// security status, written, locked, and written with a read-back proof.
#include <algorithm>
#include <cstring>

#include "iso15693/subcommand.h"
#include "link/bytes.h"
#include "link/frame.h"
#include "link/state.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::iso15693;

namespace {

constexpr size_t kBlockSize = 4;

// Reads answer [status][status][per block data]; the output is the data's
// length and the data. An answer too short for its status bytes, or longer
// than the blocks asked for (the most the caller's output is sized for), is
// broken.
int16_t read_output(const Scratch& reply, size_t most, unsigned char* out) {
  if (int16_t r = reader_status(reply); r != VKTL_OK) return r;
  const size_t length = reply.received();
  if (length < 2 || length - 2 > most) return VKTL_ERR_TIMEOUT;
  out[0] = static_cast<uint8_t>(length - 2);
  std::memcpy(out + 1, reply.bytes.data() + 2, length - 2);
  return VKTL_OK;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_read_mulblock(ReaderHandle h, uint32_t flags32, uint32_t first, uint32_t count32,
                                            unsigned char* uid, unsigned char* out) {
  const uint8_t flags = u8(flags32), count = u8(count32);
  const uint8_t fields[] = {u8(first), count};
  const Params p = addressed(flags, kEveryCallerBit, kBaseAddressed, fields, uid);
  Scratch reply;
  if (int16_t r = tag_request(h, tag::kReadBlocks, p, reply); r != VKTL_OK) return r;
  // With the option flag each block comes behind its security status byte.
  return read_output(reply, count * ((flags & kOption) ? kBlockSize + 1 : kBlockSize), out);
}

VKTL_API int16_t VKTL_CALL rf_write_mulblock(ReaderHandle h, uint32_t flags32, uint32_t first, uint32_t count32,
                                             unsigned char* uid, unsigned char* data) {
  const uint8_t flags = u8(flags32), count = u8(count32);
  const uint8_t fields[] = {u8(first), count};
  Params p = addressed(flags, kEveryCallerBit, kBaseAddressed, fields, uid);
  // Refused before anything is sent when the data cannot share the frame.
  if (p.view().size() + 1 + kBlockSize * count > frame::max_request_data(state::host_check_mode))
    return VKTL_ERR_ARG;
  p.bytes({data, kBlockSize * count});
  return tag_request_checked(h, tag::kWriteBlocks, p);
}

VKTL_API int16_t VKTL_CALL rf_lock_block(ReaderHandle h, uint32_t flags, uint32_t block, unsigned char* uid) {
  const uint8_t fields[] = {u8(block)};
  return tag_request_checked(h, tag::kLockBlock, addressed(u8(flags), kEveryCallerBit, kBaseAddressed, fields, uid));
}

VKTL_API int16_t VKTL_CALL rf_get_mulblock_security(ReaderHandle h, uint32_t flags, uint32_t first, uint32_t count32,
                                                    unsigned char* uid, unsigned char* out) {
  const uint8_t count = u8(count32);
  const uint8_t fields[] = {u8(first), count};
  const Params p = addressed(u8(flags), kNoOption, kBaseAddressed, fields, uid);
  Scratch reply;
  if (int16_t r = tag_request(h, tag::kBlockSecurity, p, reply); r != VKTL_OK) return r;
  return read_output(reply, count, out);  // one status byte per block
}

VKTL_API int16_t VKTL_CALL rf_write_2_blocks(ReaderHandle h, uint32_t flags, uint32_t block, unsigned char* uid,
                                             unsigned char* data) {
  if (u8(block) & 1) return VKTL_ERR_VALUE;
  const uint8_t fields[] = {u8(block)};
  Params p = addressed(u8(flags), kNoOption, kBaseTwoBlocks, fields, uid);
  p.bytes({data, 2 * kBlockSize});
  return tag_request_checked(h, tag::kWriteTwoBlocks, p);
}

VKTL_API int16_t VKTL_CALL rf_lock_2_blocks(ReaderHandle h, uint32_t flags, uint32_t block, unsigned char* uid) {
  const uint8_t fields[] = {u8(block)};
  return tag_request_checked(h, tag::kLockTwoBlocks, addressed(u8(flags), kNoOption, kBaseTwoBlocks, fields, uid));
}

VKTL_API int16_t VKTL_CALL rf_write_single_block(ReaderHandle h, uint32_t flags, uint32_t block, unsigned char* uid,
                                                 unsigned char* data) {
  const uint32_t with_option = u8(flags) | kOption;
  link::Hold hold(h);
  // Only the read-back tells: a write that failed on a block that already
  // held the data still succeeds.
  rf_write_mulblock(h, with_option, block, 1, uid, data);
  Scratch read;  // length, security status, the 4 data bytes
  if (int16_t r = rf_read_mulblock(h, with_option, block, 1, uid, read.data()); r != VKTL_OK) return r;
  const size_t length = read[0];
  if (length < kBlockSize) return VKTL_ERR_READBACK;
  return std::memcmp(read.bytes.data() + length - 3, data, kBlockSize) == 0 ? VKTL_OK : VKTL_ERR_READBACK;
}

}  // extern "C"
