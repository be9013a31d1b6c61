// The reader's own DES operation: one block out, the reader's block back.
#include <cstring>

#include "crypto/commands.h"
#include "link/exchange.h"
#include "vktl32.h"

using namespace vktl;

extern "C" {

VKTL_API int16_t VKTL_CALL des_op(ReaderHandle h, uint32_t /*ignored*/, unsigned char* input, unsigned char* output) {
  uint8_t req[9] = {0x00};  // byte 0 is always 0; its meaning is the reader's
  std::memcpy(req + 1, input, 8);
  link::Scratch reply;
  if (int16_t r = link::exchange(h, cmd::crypto::kDes, req, reply); r != VKTL_OK) return r;
  std::memcpy(output, reply.data(), 8);
  return VKTL_OK;
}

}  // extern "C"
