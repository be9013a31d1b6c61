// AT88RF020 tags: 8-byte pages behind the type B frame exchange.
//
// Each export builds one 10-byte tag command and sends it through
// the type B frame exchange (rf_apdu_trn) with header 00 00 00 and length 10:
//   [0] selector (low 4 bits) << 4 | command code
//   [1] page address (read, write) or 0
//   [2..9] operand, zero where the command has none
// The reader answers with its own 4-byte header, whose last byte is the
// length of the tag's answer, then the answer itself:
//   [4] echo of command byte 0   [5] tag status (read: the page address)
//   [6..] answer data
#include <array>
#include <cstring>

#include "iso14443/transfer.h"
#include "protocol/tags.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::at88rf020;

namespace {

constexpr size_t kCommandSize = 10;
constexpr size_t kAnswerAt = 4;  // reader header before the tag's answer
constexpr size_t kPageSize = 8;

using Command = std::array<uint8_t, kCommandSize>;

Command command(uint32_t selector, uint8_t code, uint8_t page = 0) {
  Command c{};
  c[0] = static_cast<uint8_t>((selector & 0x0F) << 4 | code);
  c[1] = page;
  return c;
}

// What came back from the tag, once the answer is known to hold at least its
// echo and status bytes inside the received reply.
struct Answer {
  uint8_t status = 0;
  size_t data_length = 0;  // answer bytes after echo and status
  const uint8_t* data = nullptr;
};

// Sends the command and checks the answer's frame: a link or reader code
// unchanged; -65 when the answer is missing, claims more than was received,
// or does not echo the command byte.
int16_t transact(ReaderHandle h, const Command& c, link::Scratch& reply, Answer& out, trace::Mark = {}) {
  if (int16_t r = iso14443::frame_exchange(h, 0, 0, 0, kCommandSize, c.data(), reply); r != VKTL_OK) return r;
  const size_t received = reply.received();
  const size_t length = reply[kAnswerAt - 1];
  if (length < 2 || kAnswerAt + length > received) return VKTL_ERR_READBACK;
  if (reply[kAnswerAt] != c[0]) return VKTL_ERR_READBACK;
  out = {reply[kAnswerAt + 1], length - 2, reply.data() + kAnswerAt + 2};
  return VKTL_OK;
}

// The five commands that answer with a status only: its low nibble is the
// error, the high bits are the tag's flags.
int16_t status_command(ReaderHandle h, Command c, trace::Mark = {}) {
  link::Scratch reply;
  Answer a;
  if (int16_t r = transact(h, c, reply, a); r != VKTL_OK) return r;
  return (a.status & 0x0F) != 0 ? a.status : VKTL_OK;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL at88rf020_read(ReaderHandle h, uint32_t selector, uint32_t page, unsigned char* data) {
  const auto address = static_cast<uint8_t>(page);
  Command c = command(selector, kRead, address);
  link::Scratch reply;
  Answer a;
  if (int16_t r = transact(h, c, reply, a); r != VKTL_OK) return r;
  if (a.status != address) return a.status != 0 ? a.status : VKTL_ERR_READBACK;
  // A page is 8 bytes; any other amount is not a page and is not handed out.
  if (a.data_length != kPageSize) return VKTL_ERR_READBACK;
  std::memcpy(data, a.data, kPageSize);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL at88rf020_write(ReaderHandle h, uint32_t selector, uint32_t page, unsigned char* data) {
  Command c = command(selector, kWrite, static_cast<uint8_t>(page));
  std::memcpy(&c[2], data, kPageSize);
  return status_command(h, c);
}

VKTL_API int16_t VKTL_CALL at88rf020_lock(ReaderHandle h, uint32_t selector, unsigned char* bits) {
  Command c = command(selector, kLock);
  std::memcpy(&c[6], bits, 4);
  return status_command(h, c);
}

VKTL_API int16_t VKTL_CALL at88rf020_check(ReaderHandle h, uint32_t selector, unsigned char* password) {
  Command c = command(selector, kCheck);
  std::memcpy(&c[2], password, 8);
  return status_command(h, c);
}

VKTL_API int16_t VKTL_CALL at88rf020_deselect(ReaderHandle h, uint32_t selector) {
  return status_command(h, command(selector, kDeselect));
}

VKTL_API int16_t VKTL_CALL at88rf020_count(ReaderHandle h, uint32_t selector, unsigned char* signature) {
  Command c = command(selector, kCount);
  std::memcpy(&c[4], signature, 6);
  return status_command(h, c);
}

}  // extern "C"
