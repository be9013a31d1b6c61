// SAM and contact CPU-card slots: reset with answer to reset, PPS, and the
// three request shapes (framed: two header bytes, L, data; counted: L, data;
// counted with the answer length wanted: L, R, data). The slot-selecting
// exports pick their command code from a per-slot table.
#include <algorithm>

#include "protocol/iso14443.h"
#include "iso14443/transfer.h"
#include "link/bytes.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::iso14443;

namespace {

int16_t reset(ReaderHandle h, uint8_t command, uint32_t parameter, unsigned char* answer, trace::Mark = {}) {
  const uint8_t req[] = {u8(parameter)};
  return link::exchange(h, command, req, iso14443::reply_room(answer));
}

// Header byte 0, header byte 1, L, then L data bytes, all from the caller.
int16_t framed(ReaderHandle h, uint8_t command, const unsigned char* request, unsigned char* answer, trace::Mark = {}) {
  return iso14443::transfer(h, command, {request, 3}, {request + 3, request[2]}, iso14443::reply_room(answer));
}

int16_t pps(ReaderHandle h, std::optional<uint8_t> command, const uint16_t* value, trace::Mark = {}) {
  if (!command) return VKTL_ERR_ARG;
  const uint8_t req[] = {u8(*value), u8(*value >> 8)};
  return link::exchange(h, *command, req);
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_sam_rst(ReaderHandle h, uint32_t parameter, unsigned char* answer) {
  return reset(h, kSamReset, parameter, answer);
}

VKTL_API int16_t VKTL_CALL rf_sam_trn(ReaderHandle h, unsigned char* request, unsigned char* answer) {
  return framed(h, kSamTransfer, request, answer);
}

VKTL_API int16_t VKTL_CALL rf_sam_off(ReaderHandle h) { return link::exchange(h, kSamOff); }

VKTL_API int16_t VKTL_CALL rf_cpu_rst(ReaderHandle h, uint32_t parameter, unsigned char* answer) {
  return reset(h, kCpuReset, parameter, answer);
}

VKTL_API int16_t VKTL_CALL rf_cpu_trn(ReaderHandle h, unsigned char* request, unsigned char* answer) {
  return framed(h, kCpuTransfer, request, answer);
}

VKTL_API int16_t VKTL_CALL rf_sam_sel_rst(ReaderHandle h, uint32_t slot, uint32_t parameter, unsigned char* answer) {
  const auto code = iso14443::slot_code(kSelReset, slot);
  if (!code) return VKTL_ERR_ARG;
  return reset(h, *code, parameter, answer);
}

VKTL_API int16_t VKTL_CALL rf_sam_sel_trn(ReaderHandle h, uint32_t slot, unsigned char* request, unsigned char* answer) {
  const auto code = iso14443::slot_code(kSelTransfer, slot);
  if (!code) return VKTL_ERR_ARG;
  return framed(h, *code, request, answer);
}

VKTL_API int16_t VKTL_CALL rf_sam_sel_pps(ReaderHandle h, uint32_t slot, uint16_t* value) {
  return pps(h, iso14443::slot_code(kSelPps, slot), value);
}

VKTL_API int16_t VKTL_CALL rf_sam_sel_trans(ReaderHandle h, uint32_t slot, uint32_t length, unsigned char* data,
                                            uint32_t answer_length, unsigned char* answer) {
  const auto code = iso14443::slot_code(kSelTrans, slot);
  if (!code) return VKTL_ERR_ARG;
  const uint8_t wanted = u8(answer_length);
  const uint8_t head[] = {u8(length), wanted};
  link::Scratch reply;
  if (int16_t r = iso14443::transfer(h, *code, head, {data, head[0]}, reply); r != VKTL_OK) return r;
  // Exactly the length the caller asked for: a short answer is padded with
  // the scratch's zeros, a long one cut.
  std::copy_n(reply.bytes.begin(), wanted, answer);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL ARM_sam_sel_rst(ReaderHandle h, uint32_t slot, uint32_t parameter, unsigned char* answer) {
  const auto code = iso14443::slot_code(kArmReset, slot);
  if (!code) return VKTL_ERR_ARG;
  return reset(h, *code, parameter, answer);
}

VKTL_API int16_t VKTL_CALL ARM_sam_sel_pps(ReaderHandle h, uint32_t slot, uint16_t* value) {
  return pps(h, iso14443::slot_code(kArmPps, slot), value);
}

VKTL_API int16_t VKTL_CALL ARM_sam_sel_trn(ReaderHandle h, uint32_t slot, uint32_t length, unsigned char* data,
                                           unsigned char* answer) {
  const auto code = iso14443::slot_code(kArmTransfer, slot);
  if (!code) return VKTL_ERR_ARG;
  const uint8_t head[] = {u8(length)};
  return iso14443::transfer(h, *code, head, {data, head[0]}, iso14443::reply_room(answer));
}

}  // extern "C"
