// One reader command with its reply, for programs that speak to the reader
// in its own commands (the PC/SC driver's pass-through, tools): the same
// exchange every export makes, with the reply's length handed back instead
// of left in rf_get_datalen. Linux-only, like Open_Device: the DLL keeps
// exactly its 176 exports.
#include <algorithm>
#include <cstring>

#include "link/exchange.h"
#include "vktl32.h"

using namespace vktl;

extern "C" {

VKTL_API int16_t VKTL_CALL vktl_command(ReaderHandle h, uint32_t command, unsigned char* data, uint32_t length,
                                        unsigned char* reply, uint32_t reply_size, uint32_t* received) {
  if (received) *received = 0;
  // Refused, not narrowed: a code or a length cut to 8 bits would send
  // another request than the one asked for.
  if (command > 0xFF || length > 0xFF) return VKTL_ERR_ARG;
  if ((data == nullptr && length != 0) || (reply == nullptr && reply_size != 0)) return VKTL_ERR_ARG;
  // The exchange refuses (VKTL_ERR_ARG) data that the frame of the check
  // mode in force cannot carry, before anything is sent.
  link::Scratch answer;
  const int16_t r = link::exchange(h, static_cast<uint8_t>(command), {data, length}, answer);
  if (r != VKTL_OK) return r;
  const size_t n = answer.received();
  if (reply_size != 0) std::memcpy(reply, answer.data(), std::min<size_t>(n, reply_size));
  if (received) *received = static_cast<uint32_t>(n);
  return VKTL_OK;
}

}  // extern "C"
