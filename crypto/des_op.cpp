// The reader's own DES operation: one block out, the reader's block back.
#include <cstring>

#include "protocol/crypto.h"
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "vktl32.h"

using namespace vktl;

extern "C" {

VKTL_API int16_t VKTL_CALL des_op(ReaderHandle h, uint32_t /*ignored*/, unsigned char* input, unsigned char* output) {
  uint8_t req[9] = {0x00};  // byte 0 is always 0; its meaning is the reader's
  std::memcpy(req + 1, input, 8);
  return link::exchange_fixed(h, cmd::crypto::kDes, req, {output, 8});
}

}  // extern "C"
