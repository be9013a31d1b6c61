// AFI and DSFID of an ISO 15693 tag, and its EAS bit through the custom
// commands, which carry the IC manufacturer code and never a UID.
#include <cstring>

#include "iso15693/subcommand.h"
#include "link/bytes.h"
#include "link/fixed_reply.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::iso15693;

namespace {

constexpr size_t kEasAnswer = 32;

int16_t identifier(Handle h, uint8_t sub, uint8_t flags, std::span<const uint8_t> value, const uint8_t* uid,
                   trace::Mark = {}) {
  return tag_request_checked(h, sub, addressed(flags, kEveryCallerBit, kBaseAddressed, value, uid));
}

// Only the select bit is honoured.
Params eas(uint8_t flags) {
  Params p;
  p.byte(build_request_flags(flags, kSelectOrAfi, kBaseAddressed)).byte(kIcManufacturer);
  return p;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_write_AFI(ReaderHandle h, uint32_t flags, uint32_t afi, unsigned char* uid) {
  const uint8_t v[] = {u8(afi)};
  return identifier(h, tag::kWriteAfi, u8(flags), v, uid);
}

VKTL_API int16_t VKTL_CALL rf_write_DSFID(ReaderHandle h, uint32_t flags, uint32_t dsfid, unsigned char* uid) {
  const uint8_t v[] = {u8(dsfid)};
  return identifier(h, tag::kWriteDsfid, u8(flags), v, uid);
}

VKTL_API int16_t VKTL_CALL rf_lock_DSFID(ReaderHandle h, uint32_t flags, unsigned char* uid) {
  return identifier(h, tag::kLockDsfid, u8(flags), {}, uid);
}

VKTL_API int16_t VKTL_CALL rf_lock_AFI(ReaderHandle h, uint32_t flags, unsigned char* uid) {
  return identifier(h, tag::kLockAfi, u8(flags), {}, uid);
}

VKTL_API int16_t VKTL_CALL rf_set_EAS(ReaderHandle h, uint32_t flags) { return tag_request_checked(h, tag::kSetEas, eas(u8(flags))); }

VKTL_API int16_t VKTL_CALL rf_clear_EAS(ReaderHandle h, uint32_t flags) { return tag_request_checked(h, tag::kResetEas, eas(u8(flags))); }

VKTL_API int16_t VKTL_CALL rf_lock_EAS(ReaderHandle h, uint32_t flags) { return tag_request_checked(h, tag::kLockEas, eas(u8(flags))); }

VKTL_API int16_t VKTL_CALL rf_alarm_EAS(ReaderHandle h, uint32_t flags, unsigned char* out) {
  Scratch reply;
  if (int16_t r = tag_request(h, tag::kEasAlarm, eas(u8(flags)), reply); r != VKTL_OK) return r;
  if (int16_t r = reader_status(reply); r != VKTL_OK) return r;
  // Any flag bit stands for a failed alarm answer here, not only the error flag.
  if (reply[2] != 0) return tag_error(reply, 3);
  return link::take(reply, {out, kEasAnswer}, 3);
}

}  // extern "C"
