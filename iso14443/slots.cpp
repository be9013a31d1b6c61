// SAM and contact CPU-card slots: reset with answer to reset, PPS, and the
// three request shapes (framed: two header bytes, L, data; counted: L, data;
// counted with the answer length wanted: L, R, data). The slot-selecting
// exports pick their command code from a per-slot table.
#include <algorithm>

#include "iso14443/transfer.h"
#include "vktl32.h"

using namespace vktl;
using iso14443::u8;

namespace {

constexpr uint8_t kSamReset = 0x3C;
constexpr uint8_t kSamTransfer = 0x3D;
constexpr uint8_t kSamOff = 0x3E;
constexpr uint8_t kCpuReset = 0x5D;
constexpr uint8_t kCpuTransfer = 0x5E;

// Two consecutive codes per slot, reset then exchange, from 0x08.
constexpr uint8_t kSelReset[] = {0x08, 0x0A, 0x0C, 0x0E};
constexpr uint8_t kSelTransfer[] = {0x09, 0x0B, 0x0D, 0x0F};
constexpr uint8_t kSelPps[] = {0x10, 0x11};  // slots 0 and 1 only
constexpr uint8_t kSelTrans[] = {0x20, 0x22, 0x24, 0x26};
// Three consecutive codes per slot, reset, exchange, PPS, from 0x08, 0x0B,
// 0x18 and 0x1B.
constexpr uint8_t kArmReset[] = {0x08, 0x0B, 0x18, 0x1B};
constexpr uint8_t kArmTransfer[] = {0x09, 0x0C, 0x19, 0x1C};
constexpr uint8_t kArmPps[] = {0x0A, 0x0D, 0x1A, 0x1D};

int16_t reset(ReaderHandle h, uint8_t command, uint32_t parameter, unsigned char* answer) {
  const uint8_t req[] = {u8(parameter)};
  return link::exchange(h, command, req, iso14443::reply_room(answer));
}

// Header byte 0, header byte 1, L, then L data bytes, all from the caller.
int16_t framed(ReaderHandle h, uint8_t command, const unsigned char* request, unsigned char* answer) {
  return iso14443::transfer(h, command, {request, 3}, {request + 3, request[2]}, iso14443::reply_room(answer));
}

int16_t pps(ReaderHandle h, std::optional<uint8_t> command, const uint16_t* value) {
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
