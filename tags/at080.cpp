// at080 tags: the reader runs the tag protocol; each export is one exchange
// with a command code of its own (0x70..0x7E). Answers to commands that change
// the tag begin with the echo of the command code, and a missing echo has a
// code of its own per command. Arguments called parameters are passed through
// in argument order as their low 8 bits (16-bit ones low byte first); values
// travel as 4 bytes in memory order. Outputs come from fixed positions of the
// answer; one too short for its output is refused.
#include <cstring>

#include "link/bytes.h"
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/tags.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::at080;

namespace {

// One exchange whose answer must start with the command code; `no_echo` is
// the command's own code for an answer that does not (an empty one included).
int16_t echoed(ReaderHandle h, uint8_t command, std::span<const uint8_t> request, int16_t no_echo, trace::Mark = {}) {
  link::Scratch reply;
  if (int16_t r = link::exchange(h, command, request, reply); r != VKTL_OK) return r;
  return reply[0] == command ? VKTL_OK : no_echo;
}

// One exchange whose first `n` answer bytes go to out, only on success.
int16_t fetch(ReaderHandle h, uint8_t command, std::span<const uint8_t> request, void* out, size_t n,
              trace::Mark = {}) {
  return link::exchange_fixed(h, command, request, {static_cast<uint8_t*>(out), n});
}

// parameter 1, parameter 2, then the 4 value bytes.
struct ValueRequest {
  uint8_t bytes[6];
  ValueRequest(uint32_t p1, uint32_t p2, const uint32_t* value) : bytes{u8(p1), u8(p2)} {
    std::memcpy(bytes + 2, value, 4);
  }
  operator std::span<const uint8_t>() const { return bytes; }
};

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL at080_request(ReaderHandle h, uint32_t* serial) {
  return fetch(h, kRequest, {}, serial, 4);
}

VKTL_API int16_t VKTL_CALL at080_authen(ReaderHandle h, uint32_t param16, uint32_t param, unsigned char* operand) {
  uint8_t req[11] = {u8(param16), u8(param16 >> 8), u8(param)};
  std::memcpy(req + 3, operand, 8);
  return echoed(h, kAuthen, req, VKTL_ERR_AT080_AUTHEN);
}

VKTL_API int16_t VKTL_CALL at080_read(ReaderHandle h, uint32_t block, unsigned char* data) {
  const uint8_t req[] = {u8(block)};
  return fetch(h, kRead, req, data, 16);
}

VKTL_API int16_t VKTL_CALL at080_write(ReaderHandle h, uint32_t block, unsigned char* data) {
  uint8_t req[17] = {u8(block)};
  std::memcpy(req + 1, data, 16);
  return echoed(h, kWrite, req, VKTL_ERR_READBACK);
}

VKTL_API int16_t VKTL_CALL at080_write_val(ReaderHandle h, uint32_t p1, uint32_t p2, uint32_t* value) {
  return echoed(h, kWriteVal, ValueRequest(p1, p2, value), VKTL_ERR_AT080_WRITE_VAL);
}

VKTL_API int16_t VKTL_CALL at080_read_val(ReaderHandle h, uint32_t p1, uint32_t p2, uint32_t* value) {
  const uint8_t req[] = {u8(p1), u8(p2)};
  return fetch(h, kReadVal, req, value, 4);
}

VKTL_API int16_t VKTL_CALL at080_decrement(ReaderHandle h, uint32_t p1, uint32_t p2, uint32_t* amount) {
  return echoed(h, kDecrement, ValueRequest(p1, p2, amount), VKTL_ERR_AT080_DECREMENT);
}

VKTL_API int16_t VKTL_CALL at080_increment(ReaderHandle h, uint32_t p1, uint32_t p2, uint32_t* amount) {
  return echoed(h, kIncrement, ValueRequest(p1, p2, amount), VKTL_ERR_AT080_INCREMENT);
}

VKTL_API int16_t VKTL_CALL at080_common_decrement(ReaderHandle h, uint32_t p1, uint32_t p2, uint32_t* amount,
                                                 uint32_t* result) {
  return fetch(h, kCommonDecrement, ValueRequest(p1, p2, amount), result, 4);
}

VKTL_API int16_t VKTL_CALL at080_commit(ReaderHandle h) {
  return echoed(h, kCommit, {}, VKTL_ERR_AT080_COMMIT);
}

VKTL_API int16_t VKTL_CALL at080_halt(ReaderHandle h) {
  return echoed(h, kHalt, {}, VKTL_ERR_AT080_HALT);
}

VKTL_API int16_t VKTL_CALL at080_write_key(ReaderHandle h, uint32_t param, unsigned char* key) {
  uint8_t req[5] = {u8(param)};
  std::memcpy(req + 1, key, 4);
  return echoed(h, kWriteKey, req, VKTL_ERR_AT080_WRITE_KEY);
}

VKTL_API int16_t VKTL_CALL at080_write_afi(ReaderHandle h, uint32_t param16, uint32_t param1, uint32_t param2) {
  const uint8_t req[] = {u8(param16), u8(param16 >> 8), u8(param1), u8(param2)};
  return echoed(h, kWriteAfi, req, VKTL_ERR_AT080_WRITE_AFI);
}

}  // extern "C"
