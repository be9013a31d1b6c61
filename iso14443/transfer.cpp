#include "iso14443/transfer.h"

#include <algorithm>
#include <array>

#include "protocol/iso14443.h"
#include "vktl32.h"

namespace vktl::iso14443 {
namespace {

// Out: a caller's span or a scratch, whichever exchange() the caller wants.
template <class Out>
int16_t send_joined(link::Handle h, uint8_t command, std::span<const uint8_t> head, std::span<const uint8_t> body,
                    Out& out) {
  // Must come before the copies, since the buffer holds exactly kMaxRequest bytes: a 4-byte head
  // with 247 body bytes just fits, with 248 it is refused.
  if (head.size() + body.size() > kMaxRequest) return VKTL_ERR_ARG;
  std::array<uint8_t, kMaxRequest> request{};
  std::copy(head.begin(), head.end(), request.begin());
  std::copy(body.begin(), body.end(), request.begin() + head.size());
  return link::exchange(h, command, {request.data(), head.size() + body.size()}, out);
}

template <class Out>
int16_t send_frame(link::Handle h, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length, const unsigned char* frame,
                   Out& out) {
  const uint8_t head[] = {u8(h0), u8(h1), u8(h2), u8(length)};
  // The body is sized by the truncated length byte, so the length announced and the bytes sent
  // agree: a length of 0x105 sends 5 bytes.
  return send_joined(h, cmd::iso14443::kFrame, head, {frame, head[3]}, out);
}

}  // namespace

int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, std::span<uint8_t> out, trace::Mark) {
  return send_joined(h, command, head, body, out);
}

int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, link::Scratch& reply, trace::Mark) {
  return send_joined(h, command, head, body, reply);
}

int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, trace::Mark) {
  link::Scratch scratch;
  return transfer(h, command, head, body, scratch);
}

int16_t frame_exchange(link::Handle h, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                       const unsigned char* frame, std::span<uint8_t> out, trace::Mark) {
  return send_frame(h, h0, h1, h2, length, frame, out);
}

int16_t frame_exchange(link::Handle h, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                       const unsigned char* frame, link::Scratch& reply, trace::Mark) {
  return send_frame(h, h0, h1, h2, length, frame, reply);
}

std::optional<uint8_t> slot_code(std::span<const uint8_t> table, uint32_t slot) {
  const uint8_t s = u8(slot);
  // Compares the slot after its cut to 8 bits: 0x101 picks entry 1, while slot 2 of a two-entry
  // table gives nothing.
  if (s >= table.size()) return std::nullopt;
  return table[s];
}

}  // namespace vktl::iso14443
