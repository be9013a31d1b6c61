// Outputs of a fixed size: written only from a reply that fills them, so a
// short reply never hands the caller's old bytes (or zeros standing in for
// bytes the reader never sent) back as data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "link/exchange.h"
#include "vktl32.h"

namespace vktl::link {

// Reply bytes from..from+out.size() to out: 0, or VKTL_ERR_SHORT_REPLY with
// out untouched when the reply did not reach that far.
inline int16_t take(const Scratch& reply, std::span<uint8_t> out, size_t from = 0) {
  if (reply.received() < from + out.size()) return VKTL_ERR_SHORT_REPLY;
  std::copy_n(reply.bytes.begin() + static_cast<std::ptrdiff_t>(from), out.size(), out.begin());
  return VKTL_OK;
}

// One exchange whose reply fills out (its first out.size() bytes; more are
// cut), as take().
inline int16_t exchange_fixed(Handle h, uint8_t command, std::span<const uint8_t> request, std::span<uint8_t> out,
                              trace::Mark = {}) {
  Scratch reply;
  if (int16_t r = exchange(h, command, request, reply); r != VKTL_OK) return r;
  return take(reply, out);
}

}  // namespace vktl::link
