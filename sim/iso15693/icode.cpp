// I-CODE1 tags behind command 0x10: data [sub-command][parameters].
//
// The reader keeps the slot count of the last anticollision and answers the
// reads, writes and halts that follow slot by slot, in the tags' time slots:
// a tag answers in slot serial[0] mod slots. Per-slot status bytes: 0 done,
// 0x01 no tag (or a slot left out of the mask), 0x02 collision, 0x03 the tag
// refused (block out of range or read-only).
//   anticollision      the 8-byte serial of each slot with exactly one tag,
//                      in slot order; parameter bit 0 set wakes halted and
//                      quiet tags so that they answer too
//   read, unselected   per slot: status, then 4 x count data bytes (zeros
//                      unless the status is 0); the unselected read reaches
//                      halted tags as well and uses its own slot count
//   write              per slot: status; the slot mask holds one bit per
//                      slot (bit s % 8 of byte s / 8); the mode is not used
//   halt               per slot: status; mode 0 halts every answering tag,
//                      any other mode those in the slots set in the 4
//                      parameter bytes (bit s % 8 of byte s / 8)
//   EAS                one byte: how many tags in the field have EAS set
//   configuration      stored by number; answered with 0
//   information        module version, configuration 2 (the vicinity mode
//                      that rf_config_mode sets), number of tags in the field
// An answer that cannot fit one reply frame is refused with status
// kStatusBadParameter.
//
// Command 0x10 also carries a slot's PPS request, two bytes like the port
// and anticollision requests here; those two are taken only in their exact
// layouts (port: sub-command 0x03; anticollision: 0x06 with bits 4..1 clear).
#include <algorithm>
#include <numeric>
#include <string>

#include "iso15693/commands.h"
#include "sim/device.h"
#include "sim/iso15693/field.h"

namespace vktl::sim {

IcodeTag::IcodeTag(std::array<uint8_t, 8> serial) {
  std::copy_n(serial.begin(), 4, blocks[0].begin());
  std::copy_n(serial.begin() + 4, 4, blocks[1].begin());
  blocks[2] = {0x03, 0x00, 0x00, 0x00};  // serial blocks read-only
}

std::array<uint8_t, 8> IcodeTag::serial() const {
  std::array<uint8_t, 8> s{};
  std::copy_n(blocks[0].begin(), 4, s.begin());
  std::copy_n(blocks[1].begin(), 4, s.begin() + 4);
  return s;
}

bool IcodeTag::read_only(int block) const {
  if (block < 2) return true;
  return ((blocks[2][0] | (blocks[2][1] << 8)) >> block) & 1;
}

int IcodeTag::slot(int slots) const { return slots > 0 ? blocks[0][0] % slots : 0; }

IcodeField::IcodeField() {
  tags.emplace_back(std::array<uint8_t, 8>{0x21, 0x7E, 0x3A, 0x90, 0x00, 0x00, 0x01, 0xE0});
  tags.emplace_back(std::array<uint8_t, 8>{0x46, 0x12, 0xB8, 0x05, 0x00, 0x00, 0x01, 0xE0});
  tags[0].blocks[4] = {'I', 'C', 'D', '1'};
  tags[1].blocks[4] = {'P', 'A', 'C', 'K'};
  tags[1].blocks[3][0] = IcodeTag::kEasBit;
}

namespace {

using Bytes = std::vector<uint8_t>;
using ::vktl::cmd::iso15693::kIcode;
using namespace ::vktl::cmd::iso15693::icode;
constexpr size_t kMaxReplyData = 154;
constexpr int kSlotsOf[8] = {1, 4, 8, 16, 32, 64, 128, 256};

constexpr uint8_t kDone = 0x00;
constexpr uint8_t kNoTag = 0x01;
constexpr uint8_t kCollision = 0x02;
constexpr uint8_t kRefused = 0x03;

bool recognised(const Bytes& d) {
  if (d.empty()) return false;
  switch (d[0]) {
    case kConfig: return d.size() == 3;
    case kGetInfo: case kGetPort: case kResetQuiet: case kEas: return d.size() == 1;
    case kSetPort: return d.size() == 2;
    case kReadUnselected: return d.size() == 4 && (d[1] & 0x1F) == 0x01;
    case kAnticoll: return d.size() == 2 && (d[1] & 0x1E) == 0;
    case kRead: return d.size() == 3;
    case kWrite: return d.size() >= 7 && d.size() <= 7 + 32;
    case kHalt: return d.size() == 6;
    default: return false;
  }
}

bool bit(const uint8_t* bits, size_t size, int slot) {
  const size_t byte = static_cast<size_t>(slot) / 8;
  return byte < size && ((bits[byte] >> (slot % 8)) & 1);
}

// The tags in each slot.
std::vector<std::vector<IcodeTag*>> by_slot(IcodeField& f, int slots, bool reach_halted) {
  std::vector<std::vector<IcodeTag*>> out(static_cast<size_t>(slots));
  for (auto& t : f.tags)
    if (t.in_field && (reach_halted || !t.halted)) out[static_cast<size_t>(t.slot(slots))].push_back(&t);
  return out;
}

Reply read(IcodeField& f, int slots, unsigned block, unsigned count, bool reach_halted) {
  const size_t per = 1 + 4 * count;
  if (per * static_cast<size_t>(slots) > kMaxReplyData) return Reply::error(kStatusBadParameter);
  Bytes d;
  for (const auto& here : by_slot(f, slots, reach_halted)) {
    const size_t at = d.size();
    d.resize(at + per, 0);
    if (here.size() != 1) {
      d[at] = here.empty() ? kNoTag : kCollision;
    } else if (block + count > IcodeTag::kBlocks) {
      d[at] = kRefused;
    } else {
      for (unsigned i = 0; i < count; ++i) std::copy_n(here[0]->blocks[block + i].begin(), 4, d.begin() + static_cast<long>(at + 1 + 4 * i));
    }
  }
  return Reply::ok(std::move(d));
}

// One status byte per slot; op acts on the slot's single tag.
template <class Op>
Reply per_slot(IcodeField& f, Op op) {
  if (static_cast<size_t>(f.slots) > kMaxReplyData) return Reply::error(kStatusBadParameter);
  Bytes d;
  int slot = 0;
  for (const auto& here : by_slot(f, f.slots, false)) {
    d.push_back(here.size() == 1 ? op(*here[0], slot) : here.empty() ? kNoTag : kCollision);
    ++slot;
  }
  return Reply::ok(std::move(d));
}

std::string serial_text(const IcodeTag& t) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : t.serial()) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

bool icode(Device& dev, const Request& req, Reply& out) {
  if (req.command != kIcode || !recognised(req.data)) return false;
  auto& field = dev.state<IcodeField>();
  const Bytes& d = req.data;
  switch (d[0]) {
    case kConfig:  // configuration value A = B
      field.config[d[1]] = d[2];
      out = Reply::ok({0});
      return true;
    case kGetInfo: {
      const auto n = std::count_if(field.tags.begin(), field.tags.end(), [](const IcodeTag& t) { return t.in_field; });
      out = Reply::ok({0x01, field.config[2], static_cast<uint8_t>(std::min<long>(n, 255))});
      return true;
    }
    case kSetPort:  // echoed
      field.port = d[1];
      dev.event("I-CODE port " + std::to_string(d[1]));
      out = Reply::ok({d[1]});
      return true;
    case kGetPort:
      out = Reply::ok({field.port});
      return true;
    case kReadUnselected:  // slot code << 5 | 1, block, count
      out = read(field, kSlotsOf[d[1] >> 5], d[2], d[3], true);
      return true;
    case kAnticoll: {  // slot code << 5 | wake
      field.slots = kSlotsOf[d[1] >> 5];
      const bool wake = d[1] & 0x01;
      if (wake)
        for (auto& t : field.tags) t.halted = false;
      Bytes serials;
      std::vector<std::vector<IcodeTag*>> slots(static_cast<size_t>(field.slots));
      for (auto& t : field.tags)
        if (t.in_field && !t.halted && (wake || !t.quiet())) slots[static_cast<size_t>(t.slot(field.slots))].push_back(&t);
      for (const auto& here : slots) {
        if (here.size() != 1 || serials.size() + 8 > kMaxReplyData) continue;
        const auto s = here[0]->serial();
        serials.insert(serials.end(), s.begin(), s.end());
      }
      out = Reply::ok(std::move(serials));
      return true;
    }
    case kRead:  // block, count
      out = read(field, field.slots, d[1], d[2], false);
      return true;
    case kWrite: {  // mode, block, 4 bytes, slot mask
      const unsigned block = d[2];
      const uint8_t* mask = d.data() + 7;
      const size_t mask_size = d.size() - 7;
      out = per_slot(field, [&](IcodeTag& t, int slot) -> uint8_t {
        if (!bit(mask, mask_size, slot)) return kNoTag;
        if (block >= IcodeTag::kBlocks || t.read_only(static_cast<int>(block))) return kRefused;
        std::copy_n(d.begin() + 3, 4, t.blocks[block].begin());
        dev.event("I-CODE1 tag " + serial_text(t) + ": block " + std::to_string(block) + " written");
        return kDone;
      });
      return true;
    }
    case kHalt: {  // mode, 4 slot bytes
      const bool all = d[1] == 0;
      out = per_slot(field, [&](IcodeTag& t, int slot) -> uint8_t {
        if (!all && !bit(d.data() + 2, 4, slot)) return kNoTag;
        t.halted = true;
        return kDone;
      });
      return true;
    }
    case kResetQuiet:  // every tag answers again
      for (auto& t : field.tags) {
        t.halted = false;
        t.blocks[3][0] &= static_cast<uint8_t>(~IcodeTag::kQuietBit);
      }
      out = Reply::ok({0});
      return true;
    case kEas: {
      const auto n = std::count_if(field.tags.begin(), field.tags.end(),
                                   [](const IcodeTag& t) { return t.in_field && t.eas(); });
      if (n) dev.event("I-CODE1 EAS alarm: " + std::to_string(n) + " tag(s)");
      out = Reply::ok({static_cast<uint8_t>(std::min<long>(n, 255))});
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

VKTL_SIM_MODULE(icode, icode);

}  // namespace vktl::sim
