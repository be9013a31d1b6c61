// ISO 15693 inventory, addressing and system information. The sixteen-slot
// replies are walked slot by slot: a single nonzero byte stands for a slot
// without a usable answer, a record starts with three zero bytes (the reader's
// two status bytes and the tag's response flags).
#include <algorithm>
#include <bit>
#include <cstring>

#include "iso15693/subcommand.h"
#include "link/bytes.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::iso15693;

namespace {

constexpr int kSlots = 16;
constexpr size_t kInventoryRecord = 1 + kUidSize;  // DSFID, UID
constexpr uint8_t kUidLastByte = 0xE0;

// Reply byte i, zero past the data that arrived.
struct Received {
  const Scratch& reply;
  size_t length = reply.received();
  uint8_t operator[](size_t i) const { return i < length ? reply[i] : 0; }
};

// Reader status, then the one-slot answer's flags byte with its error code.
int16_t one_slot_status(const Scratch& reply) {
  if (int16_t r = reader_status(reply); r != VKTL_OK) return r;
  if (reply[2] != 0) return tag_error(reply, 3);
  return VKTL_OK;
}

int16_t inventory_read(Handle h, uint8_t sub, uint8_t flags, uint8_t afi, uint8_t first, uint8_t count,
                       unsigned char* out, trace::Mark = {}) {
  Params p;
  p.byte(build_request_flags(flags, kEveryCallerBit, kBaseInventory))
      .byte(kIcManufacturer)
      .byte((flags & kSelectOrAfi) ? afi : 0)
      .byte(0)  // mask length
      .byte(first)
      .byte(count);
  Scratch reply;
  if (int16_t r = tag_request(h, sub, p, reply); r != VKTL_OK) return r;
  const Received got{reply};
  const size_t record = 4u * count + ((flags & kOption) ? kUidSize : 0);

  if (flags & kAddressOrOneSlot) {
    if (int16_t r = one_slot_status(reply); r != VKTL_OK) return r;
    if (3 + record > got.length) return VKTL_ERR_TIMEOUT;  // answer cut short
    std::memcpy(out + 1, reply.bytes.data() + 3, record);
    out[0] = static_cast<uint8_t>(record);
    return VKTL_OK;
  }

  // Find every record first, so that a reply broken inside one writes nothing.
  size_t starts[kSlots];
  size_t n = 0, k = 0;
  for (int step = 0; step < kSlots && k < got.length; ++step) {
    if (got[k] || got[k + 1] || got[k + 2]) {
      ++k;
      continue;
    }
    if (k + 3 + record > got.length) return VKTL_ERR_TIMEOUT;
    starts[n++] = k + 3;
    k += 3 + record;
  }
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 1 + i * record, reply.bytes.data() + starts[i], record);
  out[0] = static_cast<uint8_t>(n * record);
  return VKTL_OK;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_config_mode(ReaderHandle h, uint32_t mode, uint32_t value) {
  switch (u8(mode)) {
    case 0:
      return rf_icode_config(h, 2, value);
    case 1: {
      const uint8_t req[] = {0x01, u8(value)};
      return link::exchange(h, cmd::iso15693::kConfigMode, req);
    }
    default:
      return VKTL_ERR_VALUE;
  }
}

VKTL_API int16_t VKTL_CALL rf_inventory(ReaderHandle h, uint32_t flags32, uint32_t afi, unsigned char* out) {
  const uint8_t flags = u8(flags32);
  Params p;
  p.byte(build_request_flags(flags, kNoOption, kBaseInventory)).byte((flags & kSelectOrAfi) ? u8(afi) : 0).byte(0);
  Scratch reply;
  if (int16_t r = tag_request(h, tag::kInventory, p, reply); r != VKTL_OK) return r;
  const Received got{reply};

  if (flags & kAddressOrOneSlot) {
    if (int16_t r = one_slot_status(reply); r != VKTL_OK) return r;
    if (3 + kInventoryRecord > got.length) return VKTL_ERR_TIMEOUT;  // answer cut short
    std::memcpy(out + 1, reply.bytes.data() + 3, kInventoryRecord);
    out[0] = kInventoryRecord;
    return VKTL_OK;
  }

  size_t k = 0, w = 1;
  for (int step = 0; step < kSlots; ++step) {
    if (got[k] || got[k + 1]) {
      ++k;
    } else if (got[k + 2] == 0 && got[k + 11] == kUidLastByte) {
      std::memcpy(out + w, reply.bytes.data() + k + 3, kInventoryRecord);
      w += kInventoryRecord;
      k += 3 + kInventoryRecord;
    } else {
      break;
    }
  }
  if (w == 1) return 1;  // no tag
  out[0] = static_cast<uint8_t>(w);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_select_uid(ReaderHandle h, unsigned char* uid) {
  Params p;
  p.byte(kFlagsByUid).bytes({uid, kUidSize});
  return tag_request_checked(h, tag::kSelect, p);
}

VKTL_API int16_t VKTL_CALL rf_reset_to_ready(ReaderHandle h, uint32_t flags, unsigned char* uid) {
  return tag_request_checked(h, tag::kResetToReady, addressed(u8(flags), kNoOption, kBaseAddressed, {}, uid));
}

VKTL_API int16_t VKTL_CALL rf_stay_quiet(ReaderHandle h, unsigned char* uid) {
  Params p;
  p.byte(kFlagsByUid).bytes({uid, kUidSize});
  Scratch reply;
  if (int16_t r = tag_request(h, tag::kStayQuiet, p, reply); r != VKTL_OK) return r;
  // A quiet tag does not answer: only the reader's status counts.
  return reader_status(reply);
}

VKTL_API int16_t VKTL_CALL rf_get_sysinfo(ReaderHandle h, uint32_t flags, unsigned char* uid, unsigned char* out) {
  const Params p = addressed(u8(flags), kNoOption, kBaseAddressed, {}, uid);
  Scratch reply;
  if (int16_t r = tag_request(h, tag::kSystemInfo, p, reply); r != VKTL_OK) return r;
  if (int16_t r = reader_status(reply); r != VKTL_OK) return r;
  // Information flags and UID, then one byte per field the low four flags announce.
  const size_t length = 1 + kUidSize + static_cast<size_t>(std::popcount(static_cast<unsigned>(reply[2] & 0x0F)));
  if (2 + length > reply.received()) return VKTL_ERR_TIMEOUT;  // answer cut short
  out[0] = static_cast<uint8_t>(length);
  std::memcpy(out + 1, reply.bytes.data() + 2, length);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_inventory_read(ReaderHandle h, uint32_t flags, uint32_t afi, uint32_t first,
                                             uint32_t count, unsigned char* out) {
  return inventory_read(h, tag::kInventoryRead, u8(flags), u8(afi), u8(first), u8(count), out);
}

VKTL_API int16_t VKTL_CALL rf_fast_inventory_read(ReaderHandle h, uint32_t flags, uint32_t afi, uint32_t first,
                                                  uint32_t count, unsigned char* out) {
  return inventory_read(h, tag::kFastInventoryRead, u8(flags), u8(afi), u8(first), u8(count), out);
}

}  // extern "C"
