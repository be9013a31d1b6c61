// The terminal's two serial memories, at most 64 bytes per request. The
// library checks only the length; the terminal answers for addresses.
//   FM24C16     address 16 bits, length 8 bits:  [a15..8][a7..0][len]
//   AT45DB161B  address 32 bits, length 16 bits: [a31..24][a23..16][a15..8][a7..0][len hi][len lo]
// Both high byte first; a write adds the data bytes after this header.
#include <algorithm>
#include <cstring>

#include "link/bytes.h"
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/terminal.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::terminal;

namespace {
constexpr size_t kMaxTransfer = 64;
constexpr size_t kMaxHeader = 6;

struct Header {
  uint8_t bytes[kMaxHeader];
  size_t size;
};

Header fm24c16(uint32_t address, size_t length) {
  Header head{{}, 3};
  put_be16(head.bytes, address);
  head.bytes[2] = u8(static_cast<uint32_t>(length));
  return head;
}

Header at45db161b(uint32_t address, size_t length) {
  Header head{{}, 6};
  put_be32(head.bytes, address);
  put_be16(head.bytes + 4, static_cast<uint32_t>(length));
  return head;
}

// Exactly length bytes reach the destination, from a reply that carries them.
int16_t read_memory(ReaderHandle h, uint8_t command, const Header& head, size_t length, unsigned char* out,
                    trace::Mark = {}) {
  if (length > kMaxTransfer) return VKTL_ERR_ARG;
  return link::exchange_fixed(h, command, {head.bytes, head.size}, {out, length});
}

int16_t write_memory(ReaderHandle h, uint8_t command, const Header& head, size_t length, const unsigned char* data,
                     trace::Mark = {}) {
  if (length > kMaxTransfer) return VKTL_ERR_ARG;
  uint8_t req[kMaxHeader + kMaxTransfer];
  std::copy_n(head.bytes, head.size, req);
  if (length) std::memcpy(req + head.size, data, length);
  return link::exchange(h, command, {req, head.size + length});
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL FM24C16_Read(ReaderHandle h, uint32_t address, uint32_t length, unsigned char* data) {
  const size_t n = length & 0xFF;
  return read_memory(h, kFmRead, fm24c16(address, n), n, data);
}

VKTL_API int16_t VKTL_CALL FM24C16_Write(ReaderHandle h, uint32_t address, uint32_t length, unsigned char* data) {
  const size_t n = length & 0xFF;
  return write_memory(h, kFmWrite, fm24c16(address, n), n, data);
}

VKTL_API int16_t VKTL_CALL AT45DB161B_Read(ReaderHandle h, uint32_t address, uint32_t length, unsigned char* data) {
  const size_t n = length & 0xFFFF;
  return read_memory(h, kFlashRead, at45db161b(address, n), n, data);
}

VKTL_API int16_t VKTL_CALL AT45DB161B_Write(ReaderHandle h, uint32_t address, uint32_t length, unsigned char* data) {
  const size_t n = length & 0xFFFF;
  return write_memory(h, kFlashWrite, at45db161b(address, n), n, data);
}

}  // extern "C"
