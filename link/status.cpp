// Reader status, link settings and the host-only setters.
#include <cstring>

#include "link/bytes.h"
#include "protocol/commands.h"
#include "link/eeprom.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "link/state.h"
#include "vktl32.h"

using namespace vktl;

namespace {
constexpr char kVersion[] = "RF###DRVSFT-V8.2BJ";
// Eighteen characters and the terminating zero; lib_ver copies all 19 bytes, so its caller's
// buffer must hold that many.
static_assert(sizeof kVersion == 19);
constexpr uint16_t kRs485Address = 396;

}  // namespace

extern "C" {

// The first 11 bytes are cleared before the request goes out, so those no reply fills read as
// zero. The exchange is given a span of link::kReplyBuffer bytes, and status needs that room.
VKTL_API int16_t VKTL_CALL rf_get_status(ReaderHandle h, unsigned char* status) {
  std::memset(status, 0, 11);
  return link::exchange(h, cmd::core::kStatus, {}, {status, link::kReplyBuffer});
}

// Only the low 16 bits travel, low byte first: 0x1234 goes out as 34 12.
VKTL_API int16_t VKTL_CALL rf_reset(ReaderHandle h, uint32_t value) {
  const uint8_t req[] = {u8(value), u8(value >> 8)};
  return link::exchange(h, cmd::core::kReset, req);
}

VKTL_API int16_t VKTL_CALL rf_set_control_bit(ReaderHandle h, uint32_t bit) {
  const uint8_t req[] = {u8(bit)};
  return link::exchange(h, cmd::core::kSetControlBit, req);
}

VKTL_API int16_t VKTL_CALL rf_clr_control_bit(ReaderHandle h, uint32_t bit) {
  const uint8_t req[] = {u8(bit)};
  return link::exchange(h, cmd::core::kClearControlBit, req);
}

VKTL_API int16_t VKTL_CALL rf_config(ReaderHandle h, uint32_t first, uint32_t second) {
  const uint8_t req[] = {u8(first), u8(second)};
  link::Hold hold(h);
  // Sending apart from receiving lets a failed send come back as VKTL_ERR_SEND, whatever code
  // send_command gave.
  if (link::send_command(h, cmd::core::kConfig, sizeof req, req) != VKTL_OK) return VKTL_ERR_SEND;
  link::Scratch scratch;
  return link::receive_reply(h, scratch);
}

VKTL_API int16_t VKTL_CALL rf_comm_check(ReaderHandle h, uint32_t mode) {
  const uint8_t m = u8(mode);
  // Tested after the cut to one byte, so 0x101 passes as mode 1.
  if (!frame::valid_check_mode(m)) return VKTL_ERR_ARG;
  const uint8_t req[] = {m};
  // The reader answers in the old mode and switches after it.
  int16_t r = link::exchange(h, cmd::core::kCheckMode, req);
  // Stored only after a good reply; on failure the host stays in the old mode.
  if (r == VKTL_OK) state::host_check_mode = m;
  return r;
}

// Writes the reader's setting and leaves state::rs485_mode, which set_host_485 stores, as it was.
VKTL_API int16_t VKTL_CALL rf_set_485(ReaderHandle h, uint32_t value) {
  return link::write_setting_byte(h, kRs485Address, u8(value));
}

VKTL_API int16_t VKTL_CALL set_host_check(uint32_t mode) {
  const uint8_t m = u8(mode);
  if (!frame::valid_check_mode(m)) return VKTL_ERR_ARG;
  // Nothing is sent to the reader, so both sides agree only if it already uses this mode.
  state::host_check_mode = m;
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL set_host_485(uint32_t flag) {
  // Only the low byte counts: 0x100 stores 0.
  state::rs485_mode = u8(flag) != 0 ? 1 : 0;
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL Set_Reader_Mode(uint32_t mode) {
  state::reader_mode = u8(mode);
  // The result is the stored mode, 0 to 255, not a status code.
  return state::reader_mode;
}

VKTL_API int16_t VKTL_CALL lib_ver(unsigned char* version) {
  std::memcpy(version, kVersion, sizeof kVersion);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_get_datalen(void) { return state::last_reply_length; }

}  // extern "C"
