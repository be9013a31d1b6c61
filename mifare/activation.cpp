// Card activation: request, anticollision, select, halt.
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/mifare.h"
#include "mifare/mifare.h"
#include "vktl32.h"

using namespace vktl;

namespace {
constexpr uint8_t kRequestMask = 0x81;  // the reader knows only bits 0 and 7
}  // namespace

extern "C" {

// The tag type (ATQA) and serial outputs have fixed sizes; a longer reply is
// cut to them, a shorter one is refused.
VKTL_API int16_t VKTL_CALL rf_request(ReaderHandle h, uint32_t mode, unsigned char* tag_type) {
  const uint8_t req[] = {u8(mode & kRequestMask)};
  return link::exchange_fixed(h, cmd::mifare::kRequest, req, {tag_type, mifare::kTagTypeSize});
}

VKTL_API int16_t VKTL_CALL rf_request_std(ReaderHandle h, uint32_t mode, unsigned char* tag_type) {
  const uint8_t req[] = {u8(mode & kRequestMask)};
  return link::exchange_fixed(h, cmd::mifare::kRequestStd, req, {tag_type, mifare::kTagTypeSize});
}

VKTL_API int16_t VKTL_CALL rf_anticoll(ReaderHandle h, uint32_t bit_count, unsigned char* serial) {
  const uint8_t req[] = {u8(bit_count), 0, 0, 0, 0};
  return link::exchange_fixed(h, cmd::mifare::kAnticoll, req, {serial, mifare::kSerialSize});
}

VKTL_API int16_t VKTL_CALL rf_select(ReaderHandle h, uint32_t serial, unsigned char* answer) {
  uint8_t req[4];
  put_le32(req, serial);  // low byte first: the bytes as the card gave them
  return link::exchange(h, cmd::mifare::kSelect, req, {answer, link::kReplyBuffer});
}

VKTL_API int16_t VKTL_CALL rf_halt(ReaderHandle h) { return link::exchange(h, cmd::mifare::kHalt); }

VKTL_API int16_t VKTL_CALL rf_anticoll_level(ReaderHandle h, uint32_t level, unsigned char* serial) {
  const uint8_t req[] = {u8(level)};
  return link::exchange_fixed(h, cmd::mifare::kAnticollLevel, req, {serial, mifare::kSerialSize});
}

VKTL_API int16_t VKTL_CALL rf_select_2(ReaderHandle h, unsigned char* serial, unsigned char* answer) {
  return link::exchange(h, cmd::mifare::kSelectLevel, {serial, mifare::kSerialSize}, {answer, link::kReplyBuffer});
}

VKTL_API int16_t VKTL_CALL rf_card(ReaderHandle h, uint32_t mode, uint32_t* serial) {
  link::Hold hold(h);
  link::Scratch tag_type, answer;
  uint8_t found[mifare::kSerialSize] = {};
  if (int16_t r = rf_request(h, mode, tag_type.data()); r != VKTL_OK) return r;
  if (int16_t r = rf_anticoll(h, 0, found); r != VKTL_OK) return r;
  const uint32_t value = le32(found);
  if (int16_t r = rf_select(h, value, answer.data()); r != VKTL_OK) return r;
  *serial = value;
  return VKTL_OK;
}

}  // extern "C"
