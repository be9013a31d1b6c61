// I-CODE1 commands (under command kIcode). The reader answers these in time slots;
// the library keeps the slot count of the last anticollision to size the
// requests that follow it, and hands the reply data through unparsed.
#include <cstring>

#include "iso15693/subcommand.h"
#include "link/bytes.h"
#include "link/fixed_reply.h"
#include "link/state.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::iso15693;
using namespace vktl::cmd::iso15693::icode;

namespace {

constexpr uint8_t kMaxTimeslotCode = 7;
constexpr uint8_t kMaxBlock = 15;
constexpr uint8_t kMaxCount = 16;
constexpr size_t kBlockSize = 4;

// Slots per time-slot code; 256 wraps to 0 where it is kept in a byte.
constexpr uint16_t kSlots[kMaxTimeslotCode + 1] = {1, 4, 8, 16, 32, 64, 128, 256};

// Time-slot code in bits 7..5, the flag in bit 0.
uint8_t slot_byte(uint8_t code, bool flag) { return static_cast<uint8_t>((code << 5) | (flag ? 1 : 0)); }

// The caller's buffer holds any reply (256 bytes).
int16_t icode(Handle h, uint8_t sub, std::span<const uint8_t> params, unsigned char* out, trace::Mark = {}) {
  return command_with_subcode(h, kIcode, sub, params, {out, link::kReplyBuffer});
}

// Requests answered by one status byte; no data means all is well.
int16_t icode_status(Handle h, uint8_t sub, std::span<const uint8_t> params, trace::Mark = {}) {
  Scratch reply;
  if (int16_t r = command_with_subcode(h, kIcode, sub, params, reply); r != VKTL_OK) return r;
  return reply[0];
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_icode_config(ReaderHandle h, uint32_t a, uint32_t b) {
  const uint8_t p[] = {u8(a), u8(b)};
  return icode_status(h, kConfig, p);
}

VKTL_API int16_t VKTL_CALL rf_icode_get_info(ReaderHandle h, unsigned char* info) { return icode(h, kGetInfo, {}, info); }

VKTL_API int16_t VKTL_CALL rf_icode_set_port(ReaderHandle h, uint32_t value) {
  const uint8_t p[] = {u8(value)};
  Scratch reply;
  if (int16_t r = command_with_subcode(h, kIcode, kSetPort, p, reply); r != VKTL_OK) return r;
  // A reply without a byte to compare confirms nothing.
  if (reply.received() == 0 || reply[0] != p[0]) return VKTL_ERR_PORT_READBACK;
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_icode_get_port(ReaderHandle h, unsigned char* value) {
  Scratch reply;
  if (int16_t r = command_with_subcode(h, kIcode, kGetPort, {}, reply); r != VKTL_OK) return r;
  return link::take(reply, {value, 1});
}

VKTL_API int16_t VKTL_CALL rf_icode_read_unselected(ReaderHandle h, uint32_t /*ignored*/, uint32_t timeslot_code,
                                                    uint32_t block, uint32_t count, unsigned char* data) {
  // A code above 7 does not fit its three bits and would go out as another.
  if (u8(timeslot_code) > kMaxTimeslotCode) return VKTL_ERR_ARG;
  const uint8_t p[] = {slot_byte(u8(timeslot_code), true), u8(block), u8(count)};
  return icode(h, kReadUnselected, p, data);
}

VKTL_API int16_t VKTL_CALL rf_icode_anticoll(ReaderHandle h, uint32_t flag, uint32_t timeslot_code,
                                             unsigned char* serials) {
  const uint8_t code = u8(timeslot_code);
  if (code > kMaxTimeslotCode) return VKTL_ERR_ARG;
  // Kept whatever the exchange gives: the reader has switched already.
  state::icode_timeslots = static_cast<uint8_t>(kSlots[code]);
  const uint8_t p[] = {slot_byte(code, u8(flag) != 0)};
  return icode(h, kAnticoll, p, serials);
}

VKTL_API int16_t VKTL_CALL rf_icode_read(ReaderHandle h, uint32_t block, uint32_t count, unsigned char* data) {
  if (u8(block) > kMaxBlock || u8(count) > kMaxCount) return VKTL_ERR_ARG;
  const uint8_t p[] = {u8(block), u8(count)};
  return icode(h, kRead, p, data);
}

VKTL_API int16_t VKTL_CALL rf_icode_write(ReaderHandle h, uint32_t mode, uint32_t block, unsigned char* block_data,
                                          unsigned char* slot_mask, unsigned char* result) {
  if (u8(block) > kMaxBlock) return VKTL_ERR_ARG;
  // One mask bit per time slot of the last anticollision; room for any count the byte can hold.
  const size_t mask_bytes = (state::icode_timeslots + 7u) / 8u;
  uint8_t p[2 + kBlockSize + (0xFF + 7) / 8] = {static_cast<uint8_t>(u8(mode) & 0x1F), u8(block)};
  std::memcpy(p + 2, block_data, kBlockSize);
  if (mask_bytes) std::memcpy(p + 2 + kBlockSize, slot_mask, mask_bytes);
  return icode(h, kWrite, {p, 2 + kBlockSize + mask_bytes}, result);
}

VKTL_API int16_t VKTL_CALL rf_icode_halt(ReaderHandle h, uint32_t mode, unsigned char* parameter,
                                         unsigned char* result) {
  uint8_t p[1 + 4] = {u8(mode)};
  std::memcpy(p + 1, parameter, 4);
  return icode(h, kHalt, p, result);
}

VKTL_API int16_t VKTL_CALL rf_reset_quiet_bit(ReaderHandle h) { return icode_status(h, kResetQuiet, {}); }

VKTL_API int16_t VKTL_CALL rf_eas(ReaderHandle h, unsigned char* result) { return icode(h, kEas, {}, result); }

VKTL_API int32_t VKTL_CALL rf_get_timeslots(void) { return state::icode_timeslots; }

}  // extern "C"
