// SRIX4K tags: ISO 14443 type B tags with 32-bit blocks and a command set
// of their own. The reader finds a tag with command 0x67; every other tag
// command goes through the pass-through command 0x68 as
//   [tag command code][operands...]
// and the reply data is the tag's answer. Outputs come from fixed positions
// of the answer; one too short for its output is refused.
#include <cstring>

#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/tags.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::srix4k;
using namespace vktl::cmd::srix4k::tag;

namespace {

int16_t tag_command(ReaderHandle h, std::span<const uint8_t> request, link::Scratch& reply, trace::Mark = {}) {
  return link::exchange(h, kPassThrough, request, reply);
}

int16_t tag_command(ReaderHandle h, std::span<const uint8_t> request, trace::Mark = {}) {
  link::Scratch reply;
  return tag_command(h, request, reply);
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL srix4k_poll(ReaderHandle h, unsigned char* chip_id) {
  return link::exchange_fixed(h, kPoll, {}, {chip_id, 1});
}

VKTL_API int16_t VKTL_CALL srix4k_select(ReaderHandle h, uint32_t chip_id) {
  const auto id = static_cast<uint8_t>(chip_id);
  const uint8_t req[] = {kSelect, id};
  link::Scratch reply;
  if (int16_t r = tag_command(h, req, reply); r != VKTL_OK) return r;
  // An empty answer echoes nothing, not even identifier 0.
  return reply.received() >= 1 && reply[0] == id ? VKTL_OK : VKTL_ERR_CHIP_ID;
}

VKTL_API int16_t VKTL_CALL srix4k_completion(ReaderHandle h) {
  const uint8_t req[] = {kCompletion};
  return tag_command(h, req);
}

VKTL_API int16_t VKTL_CALL srix4k_reset_to_inventory(ReaderHandle h) {
  const uint8_t req[] = {kResetToInventory};
  return tag_command(h, req);
}

VKTL_API int16_t VKTL_CALL srix4k_read(ReaderHandle h, uint32_t block, uint32_t* value) {
  const uint8_t req[] = {kReadBlock, static_cast<uint8_t>(block)};
  link::Scratch reply;
  if (int16_t r = tag_command(h, req, reply); r != VKTL_OK) return r;
  return link::take(reply, {reinterpret_cast<uint8_t*>(value), 4});  // memory order, as the tag sent them
}

VKTL_API int16_t VKTL_CALL srix4k_write(ReaderHandle h, uint32_t block, uint32_t* value) {
  uint8_t req[6] = {kWriteBlock, static_cast<uint8_t>(block)};
  std::memcpy(req + 2, value, 4);
  return tag_command(h, req);
}

VKTL_API int16_t VKTL_CALL srix4k_getuid(ReaderHandle h, unsigned char* uid) {
  const uint8_t req[] = {kGetUid};
  link::Scratch reply;
  if (int16_t r = tag_command(h, req, reply); r != VKTL_OK) return r;
  return link::take(reply, {uid, 8});
}

}  // extern "C"
