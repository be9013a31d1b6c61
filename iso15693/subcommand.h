// The one exchange step of every vicinity-tag export: command 0x10 (I-CODE1)
// or 0x20 (ISO 15693), its data led by a sub-command byte. For ISO 15693 the
// reply data is [reader status][reader status][the tag's answer ...].
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/iso15693.h"
#include "link/exchange.h"

namespace vktl::iso15693 {

using link::Handle;
using link::Scratch;
using cmd::iso15693::kIcode;
using cmd::iso15693::kIso;
namespace tag = cmd::iso15693::tag;

// Request flags of ISO 15693 and the bases the exports put under the caller's bits.
inline constexpr uint8_t kBaseAddressed = 0x02;  // data rate
inline constexpr uint8_t kBaseInventory = 0x06;  // data rate, inventory
inline constexpr uint8_t kBaseTwoBlocks = 0x42;  // data rate, option
inline constexpr uint8_t kFlagsByUid = 0x22;     // data rate, address

// Caller flag bits, and the sets of them a request honours.
inline constexpr uint8_t kSelectOrAfi = 0x01;
inline constexpr uint8_t kAddressOrOneSlot = 0x02;
inline constexpr uint8_t kOption = 0x04;
inline constexpr uint8_t kEveryCallerBit = kSelectOrAfi | kAddressOrOneSlot | kOption;
inline constexpr uint8_t kNoOption = kSelectOrAfi | kAddressOrOneSlot;

inline constexpr uint8_t kIcManufacturer = 0x04;  // carried by the custom commands
inline constexpr size_t kUidSize = 8;
// The sub-command byte and its parameters share the frame's one length byte.
inline constexpr size_t kMaxParams = 254;

// Sends [sub][params] under command and receives the reply into `reply`.
// VKTL_ERR_ARG when the parameters do not fit the length byte; else the
// link's code or the reader's status.
int16_t command_with_subcode(Handle h, uint8_t command, uint8_t sub, std::span<const uint8_t> params,
                             Scratch& reply, trace::Mark = {});
// The same, on 0 copying the reply's own length of data to out, at most
// out.size() bytes.
int16_t command_with_subcode(Handle h, uint8_t command, uint8_t sub, std::span<const uint8_t> params,
                             std::span<uint8_t> out, trace::Mark = {});

// ((caller AND mask) << 4) OR base.
inline uint8_t build_request_flags(uint8_t caller, uint8_t mask, uint8_t base) {
  return static_cast<uint8_t>(((caller & mask) << 4) | base);
}

// The reader's two status bytes that lead an ISO 15693 reply: byte 0 when it
// is nonzero, else byte 1.
inline int16_t reader_status(const Scratch& reply) { return reply[0] != 0 ? reply[0] : reply[1]; }

// The reader's status, then, when the tag set its error flag, the tag's
// error code; 0 when all is well.
int16_t check_tag_reply(const Scratch& reply);

// ISO 15693 "error with no information given": the tag flagged an error but
// the reply holds no code for it, which must not read as success.
inline constexpr uint8_t kTagErrorUnknown = 0x0F;
// Byte `code_at` as the tag's error code, never 0.
inline int16_t tag_error(const Scratch& reply, size_t code_at) {
  return reply[code_at] != 0 ? reply[code_at] : kTagErrorUnknown;
}

// Parameter bytes of one request, built front to back.
class Params {
 public:
  Params& byte(uint8_t b) { return bytes({&b, 1}); }
  Params& bytes(std::span<const uint8_t> b);
  // The 8-byte UID field: the caller's UID when the address bit is honoured
  // and set, else zeros. The UID is not read otherwise and may be null then.
  Params& uid_field(uint8_t caller_flags, const uint8_t* uid);
  std::span<const uint8_t> view() const { return {buf_.data(), len_}; }
  // False once more bytes were given than a request can carry.
  bool fits() const { return !overflow_; }

 private:
  std::array<uint8_t, kMaxParams> buf_{};
  size_t len_ = 0;
  bool overflow_ = false;
};

// The shape of the addressed requests: the request flags (the caller's bits
// in `mask`, over `base`), the fields, the UID field.
Params addressed(uint8_t flags, uint8_t mask, uint8_t base, std::span<const uint8_t> fields, const uint8_t* uid);

// An ISO 15693 request (command 0x20) with the reply kept in `reply`.
int16_t tag_request(Handle h, uint8_t sub, const Params& p, Scratch& reply, trace::Mark = {});
// The same, answered through check_tag_reply.
int16_t tag_request_checked(Handle h, uint8_t sub, const Params& p, trace::Mark = {});

}  // namespace vktl::iso15693
