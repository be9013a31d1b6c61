/*
 * Builds vicinity requests and runs each as one send and one receive. ISO 15693 parameters gather
 * in a Params, whose overflow surfaces only when tag_request asks fits(); command_with_subcode
 * then puts the sub-command byte in front, and check_tag_reply reduces the reply to one result
 * code.
 */
#include "iso15693/subcommand.h"

#include <algorithm>
#include <cstring>

#include "vktl32.h"

namespace vktl::iso15693 {

int16_t command_with_subcode(Handle h, uint8_t command, uint8_t sub, std::span<const uint8_t> params,
                             Scratch& reply, trace::Mark) {
  if (params.size() > kMaxParams) return VKTL_ERR_ARG;
  std::array<uint8_t, 1 + kMaxParams> request{};
  request[0] = sub;
  std::copy(params.begin(), params.end(), request.begin() + 1);
  link::Hold hold(h);
  // The count includes the sub-command byte: 254 parameters give 255, the most one length byte
  // holds.
  if (int16_t r = link::send_command(h, command, static_cast<int>(params.size() + 1), request.data()); r != VKTL_OK)
    return r;
  return link::receive_reply(h, reply);
}

int16_t command_with_subcode(Handle h, uint8_t command, uint8_t sub, std::span<const uint8_t> params,
                             std::span<uint8_t> out, trace::Mark) {
  // The reader decides the length of its reply; the scratch holds any.
  Scratch reply;
  if (int16_t r = command_with_subcode(h, command, sub, params, reply); r != VKTL_OK) return r;
  // A reply longer than out is cut without an error; after a shorter one the rest of out keeps its
  // old bytes.
  std::copy_n(reply.bytes.begin(), std::min(reply.received(), out.size()), out.begin());
  return VKTL_OK;
}

int16_t check_tag_reply(const Scratch& reply) {
  if (int16_t r = reader_status(reply); r != VKTL_OK) return r;
  // Reply 00 00 01 10 gives 0x10, while 00 00 01 00 gives kTagErrorUnknown.
  if (reply[2] & 0x01) return tag_error(reply, 3);
  return VKTL_OK;
}

Params& Params::bytes(std::span<const uint8_t> b) {
  // len_ never passes the buffer's size, so the subtraction cannot wrap. A refused piece adds
  // nothing, yet a later shorter one may, so overflow_ stays set.
  if (b.size() > buf_.size() - len_) {
    overflow_ = true;
    return *this;
  }
  std::copy(b.begin(), b.end(), buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  len_ += b.size();
  return *this;
}

Params& Params::uid_field(uint8_t caller_flags, const uint8_t* uid) {
  static constexpr uint8_t kZeros[kUidSize] = {};
  return bytes({(caller_flags & kAddressOrOneSlot) ? uid : kZeros, kUidSize});
}

Params addressed(uint8_t flags, uint8_t mask, uint8_t base, std::span<const uint8_t> fields, const uint8_t* uid) {
  Params p;
  // Caller flags 0x02 over base 0x02 give 0x22, and uid is read.
  p.byte(build_request_flags(flags, mask, base)).bytes(fields).uid_field(flags, uid);
  return p;
}

int16_t tag_request(Handle h, uint8_t sub, const Params& p, Scratch& reply, trace::Mark) {
  if (!p.fits()) return VKTL_ERR_ARG;
  return command_with_subcode(h, kIso, sub, p.view(), reply);
}

int16_t tag_request_checked(Handle h, uint8_t sub, const Params& p, trace::Mark) {
  Scratch reply;
  if (int16_t r = tag_request(h, sub, p, reply); r != VKTL_OK) return r;
  return check_tag_reply(reply);
}

}  // namespace vktl::iso15693
