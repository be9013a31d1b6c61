#include "iso14443/transfer.h"

#include <algorithm>
#include <array>

#include "vktl32.h"

namespace vktl::iso14443 {

int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, std::span<uint8_t> out) {
  if (head.size() + body.size() > kMaxRequest) return VKTL_ERR_ARG;
  std::array<uint8_t, kMaxRequest> request{};
  std::copy(head.begin(), head.end(), request.begin());
  std::copy(body.begin(), body.end(), request.begin() + head.size());
  return link::exchange(h, command, {request.data(), head.size() + body.size()}, out);
}

int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body) {
  link::Scratch scratch;
  return transfer(h, command, head, body, scratch);
}

std::optional<uint8_t> slot_code(std::span<const uint8_t> table, uint32_t slot) {
  const uint8_t s = u8(slot);
  if (s >= table.size()) return std::nullopt;
  return table[s];
}

}  // namespace vktl::iso14443
