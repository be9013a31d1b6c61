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

#include "protocol/iso15693.h"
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

// One request: the device, the field and the request's data.
struct Ctx {
  Device& dev;
  IcodeField& field;
  const Bytes& d;
};

// The parameter byte of the slot-based requests: the slot code in bits 7..5
// (kSlotsOf), the wake bit of the anticollision in bit 0.
constexpr uint8_t kWake = 0x01;
int slots_in(uint8_t parameter) { return kSlotsOf[parameter >> 5]; }

// Configuration value A = B.
Reply configure(Ctx& x) {
  const uint8_t number = x.d[1], value = x.d[2];
  x.field.config[number] = value;
  return Reply::ok({0});
}

Reply get_info(Ctx& x) {
  const auto n = std::count_if(x.field.tags.begin(), x.field.tags.end(), [](const IcodeTag& t) { return t.in_field; });
  return Reply::ok({0x01, x.field.config[2], static_cast<uint8_t>(std::min<long>(n, 255))});
}

Reply set_port(Ctx& x) {  // echoed
  const uint8_t value = x.d[1];
  x.field.port = value;
  x.dev.event("I-CODE port " + std::to_string(value));
  return Reply::ok({value});
}

Reply get_port(Ctx& x) { return Reply::ok({x.field.port}); }

// Slot code, block, count: halted tags answer too, in this read's own slots.
Reply read_unselected(Ctx& x) {
  const uint8_t parameter = x.d[1], block = x.d[2], count = x.d[3];
  return read(x.field, slots_in(parameter), block, count, true);
}

Reply anticollision(Ctx& x) {
  const uint8_t parameter = x.d[1];
  x.field.slots = slots_in(parameter);
  const bool wake = parameter & kWake;
  if (wake)
    for (auto& t : x.field.tags) t.halted = false;
  Bytes serials;
  std::vector<std::vector<IcodeTag*>> slots(static_cast<size_t>(x.field.slots));
  for (auto& t : x.field.tags)
    if (t.in_field && !t.halted && (wake || !t.quiet()))
      slots[static_cast<size_t>(t.slot(x.field.slots))].push_back(&t);
  for (const auto& here : slots) {
    if (here.size() != 1 || serials.size() + 8 > kMaxReplyData) continue;
    const auto s = here[0]->serial();
    serials.insert(serials.end(), s.begin(), s.end());
  }
  return Reply::ok(std::move(serials));
}

// Block, count, in the slots of the last anticollision.
Reply read_blocks(Ctx& x) {
  const uint8_t block = x.d[1], count = x.d[2];
  return read(x.field, x.field.slots, block, count, false);
}

// Mode (not used), block, 4 data bytes, the slot mask.
Reply write_block(Ctx& x) {
  const unsigned block = x.d[2];
  const auto data = x.d.begin() + 3;
  const uint8_t* mask = x.d.data() + 7;
  const size_t mask_size = x.d.size() - 7;
  return per_slot(x.field, [&](IcodeTag& t, int slot) -> uint8_t {
    if (!bit(mask, mask_size, slot)) return kNoTag;
    if (block >= IcodeTag::kBlocks || t.read_only(static_cast<int>(block))) return kRefused;
    std::copy_n(data, 4, t.blocks[block].begin());
    x.dev.event("I-CODE1 tag " + serial_text(t) + ": block " + std::to_string(block) + " written");
    return kDone;
  });
}

// Mode (0: every answering tag), the 4 bytes of slots to halt.
Reply halt(Ctx& x) {
  const bool all = x.d[1] == 0;
  const uint8_t* slots = x.d.data() + 2;
  return per_slot(x.field, [&](IcodeTag& t, int slot) -> uint8_t {
    if (!all && !bit(slots, 4, slot)) return kNoTag;
    t.halted = true;
    return kDone;
  });
}

Reply reset_quiet(Ctx& x) {  // every tag answers again
  for (auto& t : x.field.tags) {
    t.halted = false;
    t.blocks[3][0] &= static_cast<uint8_t>(~IcodeTag::kQuietBit);
  }
  return Reply::ok({0});
}

Reply eas(Ctx& x) {
  const auto n =
      std::count_if(x.field.tags.begin(), x.field.tags.end(), [](const IcodeTag& t) { return t.in_field && t.eas(); });
  if (n) x.dev.event("I-CODE1 EAS alarm: " + std::to_string(n) + " tag(s)");
  return Reply::ok({static_cast<uint8_t>(std::min<long>(n, 255))});
}

// Every sub-command in the one layout this reader takes it in: data bytes
// (sub-command included) from `shortest` to `longest`, and the bits of the
// parameter byte d[1] under `mask` equal to `bits`.
struct Command {
  uint8_t sub;
  size_t shortest, longest;
  uint8_t mask, bits;
  Reply (*run)(Ctx&);
};

constexpr Command kCommands[] = {
    {kConfig, 3, 3, 0, 0, configure},
    {kGetInfo, 1, 1, 0, 0, get_info},
    {kGetPort, 1, 1, 0, 0, get_port},
    {kResetQuiet, 1, 1, 0, 0, reset_quiet},
    {kEas, 1, 1, 0, 0, eas},
    {kSetPort, 2, 2, 0, 0, set_port},
    {kReadUnselected, 4, 4, 0x1F, 0x01, read_unselected},
    {kAnticoll, 2, 2, 0x1E, 0x00, anticollision},
    {kRead, 3, 3, 0, 0, read_blocks},
    {kWrite, 7, 7 + 32, 0, 0, write_block},
    {kHalt, 6, 6, 0, 0, halt},
};

const Command* recognised(const Bytes& d) {
  if (d.empty()) return nullptr;
  for (const Command& c : kCommands)
    if (c.sub == d[0])
      return d.size() >= c.shortest && d.size() <= c.longest && (!c.mask || (d[1] & c.mask) == c.bits) ? &c : nullptr;
  return nullptr;
}

bool icode(Device& dev, const Request& req, Reply& out) {
  if (req.command != kIcode) return false;
  const Command* c = recognised(req.data);
  if (!c) return false;
  Ctx x{dev, dev.state<IcodeField>(), req.data};
  out = c->run(x);
  return true;
}

}  // namespace

VKTL_SIM_MODULE(icode, icode);

}  // namespace vktl::sim
