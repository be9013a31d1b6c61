// ISO 14443 type B: protocol switch, REQB, ATTRIB, frame exchange and HLTB.
// The reader adds the radio framing; the exchange carries the caller's frame
// behind a 4-byte header (three bytes for the reader, then the length).
#include "protocol/iso14443.h"
#include "iso14443/transfer.h"
#include "link/bytes.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::iso14443;

namespace {

constexpr uint8_t kHltb = 0x50;  // the type B halt command, inside the frame
// The reply repeats the 4-byte header; the card's answer starts behind it.
constexpr size_t kAnswerOffset = 4;

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_select_protocal(ReaderHandle h, uint32_t protocol) {
  const uint8_t req[] = {u8(protocol)};
  return link::exchange(h, kSelectProtocol, req);
}

VKTL_API int16_t VKTL_CALL rf_requestb(ReaderHandle h, uint32_t p1, uint32_t p2, uint32_t p3, unsigned char* reply) {
  const uint8_t req[] = {u8(p1), u8(p2), u8(p3)};
  return link::exchange(h, kRequestB, req, iso14443::reply_room(reply));
}

VKTL_API int16_t VKTL_CALL rf_attrib(ReaderHandle h, uint32_t pupi, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  // The PUPI low byte first; the first parameter travels last.
  uint8_t req[] = {0, 0, 0, 0, u8(p2), u8(p3), u8(p4), u8(p1)};
  put_le32(req, pupi);
  return link::exchange(h, kAttrib, req);
}

VKTL_API int16_t VKTL_CALL rf_apdu_trn(ReaderHandle h, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                                       unsigned char* data, unsigned char* reply) {
  return iso14443::frame_exchange(h, h0, h1, h2, length, data, iso14443::reply_room(reply));
}

VKTL_API int16_t VKTL_CALL rf_haltb(ReaderHandle h, uint32_t pupi) {
  uint8_t req[5] = {kHltb};
  put_le32(req + 1, pupi);
  link::Scratch reply;
  if (int16_t r = iso14443::frame_exchange(h, 0, 0, 0, sizeof req, req, reply); r != VKTL_OK) return r;
  // Without the card's answer byte the halt is unconfirmed: reported as the
  // missing answer it is, never as success.
  if (reply.received() <= kAnswerOffset) return VKTL_ERR_TIMEOUT;
  return reply[kAnswerOffset];
}

}  // extern "C"
