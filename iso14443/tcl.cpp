// Contactless CPU cards (ISO 14443-4, T=CL): the pass-through set, which
// looks at none of the bytes it carries, and the tested set, which checks the
// card's PPS answer and protocol control byte.
#include <algorithm>

#include "protocol/iso14443.h"
#include "iso14443/transfer.h"
#include "link/bytes.h"
#include "link/fixed_reply.h"
#include "link/state.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::iso14443;

namespace {

constexpr uint8_t kPpsStart = 0xD0;  // PPSS, with the card identifier in its low bits
constexpr size_t kMf2MaxData = 17;   // the request buffer holds 20 bytes

// One PPS request; the answer's first byte must be `expected`.
int16_t pps(ReaderHandle h, uint8_t command, uint32_t parameter, uint8_t expected, int16_t mismatch, trace::Mark = {}) {
  const uint8_t req[] = {u8(parameter)};
  link::Scratch reply;
  if (int16_t r = link::exchange(h, command, req, reply); r != VKTL_OK) return r;
  // An empty answer reads as a zero first byte and so fails too.
  return reply[0] == expected ? VKTL_OK : mismatch;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_pro_rst(ReaderHandle h, unsigned char* reply) {
  return link::exchange(h, kProReset, {}, iso14443::reply_room(reply));
}

VKTL_API int16_t VKTL_CALL rf_pro_trn(ReaderHandle h, unsigned char* request, unsigned char* reply) {
  // Four header bytes, the last of them the length of the data behind.
  const size_t length = request[3];
  return iso14443::transfer(h, kProTransfer, {request, 4}, {request + 4, length}, iso14443::reply_room(reply));
}

VKTL_API int16_t VKTL_CALL rf_pro_halt(ReaderHandle h) { return link::exchange(h, kProHalt); }

VKTL_API int16_t VKTL_CALL SeekCard(ReaderHandle h, uint32_t* value) {
  uint8_t answer[4];
  if (int16_t r = link::exchange_fixed(h, kSeekOrMf2, {}, answer); r != VKTL_OK) return r;
  *value = le32(answer);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL mf2_protocol(ReaderHandle h, uint32_t parameter, uint32_t length, unsigned char* data) {
  const uint8_t n = u8(length);
  if (n > kMf2MaxData) return VKTL_ERR_ARG;
  const uint8_t head[] = {u8(parameter), u8(parameter >> 8), n};
  return iso14443::transfer(h, kSeekOrMf2, head, {data, n});
}

VKTL_API int16_t VKTL_CALL rf_desfile_ats(ReaderHandle h, uint32_t parameter, unsigned char* reply) {
  const uint8_t req[] = {u8(parameter)};
  link::Hold hold(h);
  if (int16_t r = link::send_command(h, kAts, sizeof req, req); r != VKTL_OK) return r;
  // Kept once the request is out, so a later PPS expects it even if this
  // answer is lost.
  state::ats_parameter = req[0];
  return link::receive_reply(h, iso14443::reply_room(reply));
}

VKTL_API int16_t VKTL_CALL rf_desfile_pps(ReaderHandle h, uint32_t parameter) {
  return pps(h, kPps, parameter, kPpsStart | state::ats_parameter, VKTL_ERR_PPS);
}

VKTL_API int16_t VKTL_CALL TCL_Command_PPS(ReaderHandle h, uint32_t parameter) {
  return pps(h, kTclPps, parameter, kPpsStart, VKTL_ERR_TCL_PPS);
}

VKTL_API int16_t VKTL_CALL rf_desfile_trn(ReaderHandle h, uint32_t control, unsigned char* data, uint32_t length,
                                          unsigned char* out, unsigned char* out_length) {
  const uint8_t pcb = u8(control);
  link::Scratch reply;
  if (int16_t r = iso14443::transfer(h, kBlock, {&pcb, 1}, {data, u8(length)}, reply); r != VKTL_OK) return r;
  // No answer byte at all is no protocol control byte: a mismatch, not an
  // empty success.
  const size_t received = reply.received();
  if (received == 0 || reply[0] != pcb) return VKTL_ERR_PCB;
  *out_length = static_cast<uint8_t>(received - 1);
  std::copy_n(reply.bytes.begin() + 1, received - 1, out);
  return VKTL_OK;
}

}  // extern "C"
