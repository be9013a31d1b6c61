// ISO 15693 tags behind command 0x20: data [sub-command][request flags][...].
//
// The reader runs the air command and answers with reply data
//   [air status][tag status][the tag's answer ...]
// air status: 0 an answer came, 0x01 no tag answered, 0x02 several answered
// (collision). For the requests whose answer the reader unpacks (block reads,
// security status, system information) it drops the tag's flags byte: the
// payload follows at byte 2, and a tag error shows as its ISO 15693 code in
// byte 1. For every other request byte 2 is the tag's response flags byte
// and byte 3, when its error bit is set, the error code.
//
// Sixteen-slot inventories come back slot by slot: one byte for a slot
// without a usable answer (0x01 silent, 0x02 collision, 0x03 the tag answered
// with an error), or 00 00 00 and the slot's record. A tag takes the slot of
// its UID's low nibble (mask length 0). An answer that cannot fit one reply
// frame is refused with frame status kStatusBadParameter; a slot record that
// would overflow it is reported as a collision, as the reader has no room.
//
// Requests are taken only in the layouts this reader knows (length and flags
// pattern per sub-command), since command 0x20 also carries other requests.
// Command 0x1A with data 01 and one value byte is the reader's vicinity
// setting, stored in the field.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/iso15693.h"
#include "sim/catalogue.h"
#include "sim/device.h"
#include "sim/iso15693/field.h"

namespace vktl::sim {

Iso15693Tag::Iso15693Tag(std::array<uint8_t, 8> id, uint8_t dsfid_, uint8_t afi_, int block_count)
    : uid(id), dsfid(dsfid_), afi(afi_), blocks(static_cast<size_t>(block_count)),
      block_locked(static_cast<size_t>(block_count), false) {
  for (size_t i = 0; i < eas_sequence.size(); ++i) eas_sequence[i] = static_cast<uint8_t>(0xA5 ^ (i * 7) ^ uid[0]);
}

Iso15693Field::Iso15693Field() {
  tags.emplace_back(sim_uid_lsb_first<8>("iso15693"), 0x00, 0x00, 28);
  tags.emplace_back(std::array<uint8_t, 8>{0xA4, 0x23, 0x91, 0x2E, 0x09, 0x01, 0x04, 0xE0}, 0x01, 0x07, 28);
  tags.emplace_back(std::array<uint8_t, 8>{0x5C, 0x66, 0x10, 0x9B, 0x0A, 0x02, 0x04, 0xE0}, 0x02, 0x31, 16);
  const char* texts[] = {"BOOK", "COAT", "CASE"};
  for (size_t t = 0; t < tags.size(); ++t) std::memcpy(tags[t].blocks[0].data(), texts[t], 4);
  tags[0].block_locked[0] = true;
  tags[1].eas = true;
}

Iso15693Tag* Iso15693Field::find(const uint8_t* id) {
  for (auto& t : tags)
    if (t.in_field && std::equal(t.uid.begin(), t.uid.end(), id)) return &t;
  return nullptr;
}

namespace {

using Bytes = std::vector<uint8_t>;
using Tag = Iso15693Tag;

using ::vktl::cmd::iso15693::kConfigMode;  // with 01 first; other layouts belong to a slot's PPS
using ::vktl::cmd::iso15693::kIso;
using namespace ::vktl::cmd::iso15693::tag;
constexpr size_t kMaxReplyData = 154;  // fits a reply frame in every check mode

constexpr uint8_t kSilent = 0x01;
constexpr uint8_t kCollision = 0x02;
constexpr uint8_t kSlotError = 0x03;

// Request flags.
constexpr uint8_t kFlagSelect = 0x10;   // inventory: AFI present
constexpr uint8_t kFlagAddress = 0x20;  // inventory: one slot
constexpr uint8_t kFlagOption = 0x40;

enum class Pattern { addressed, inventory, two_blocks, eas, by_uid };

bool fits(Pattern p, uint8_t f) {
  switch (p) {
    case Pattern::addressed: return (f & 0x8F) == 0x02;
    case Pattern::inventory: return (f & 0x8F) == 0x06;
    case Pattern::two_blocks: return (f & 0xCF) == 0x42;
    case Pattern::eas: return f == 0x02 || f == 0x12;
    case Pattern::by_uid: return f == 0x22;
  }
  return false;
}

Reply air(uint8_t status) { return Reply::ok({status, 0}); }
Reply answer(const Bytes& payload = {}) {
  Bytes d{0, 0, 0};
  d.insert(d.end(), payload.begin(), payload.end());
  return Reply::ok(std::move(d));
}
Reply tag_error(uint8_t code) { return Reply::ok({0, 0, 0x01, code}); }
Reply unpacked(const Bytes& payload) {
  Bytes d{0, 0};
  d.insert(d.end(), payload.begin(), payload.end());
  return Reply::ok(std::move(d));
}
Reply unpacked_error(uint8_t code) { return Reply::ok({0, code}); }
Reply too_long() { return Reply::error(kStatusBadParameter); }

std::string uid_text(const Tag& t) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 7; i >= 0; --i) {
    s += hex[t.uid[static_cast<size_t>(i)] >> 4];
    s += hex[t.uid[static_cast<size_t>(i)] & 15];
  }
  return s;
}

// Tags that process a non-inventory request with these flags: the addressed
// one (quiet or not), the selected one, or every tag not quiet.
std::vector<Tag*> targets(Iso15693Field& f, uint8_t flags, const uint8_t* uid) {
  std::vector<Tag*> out;
  if ((flags & kFlagAddress) && (flags & kFlagSelect)) return out;  // not a valid request: no tag answers
  if (flags & kFlagAddress) {
    if (Tag* t = f.find(uid)) out.push_back(t);
    return out;
  }
  for (auto& t : f.tags)
    if (t.in_field && ((flags & kFlagSelect) ? t.state == Tag::State::selected : t.state != Tag::State::quiet))
      out.push_back(&t);
  return out;
}

bool afi_matches(uint8_t wanted, uint8_t afi) {
  const bool family = (wanted >> 4) == 0 || (wanted >> 4) == (afi >> 4);
  const bool sub = (wanted & 0x0F) == 0 || (wanted & 0x0F) == (afi & 0x0F);
  return family && sub;
}

std::vector<Tag*> inventory_tags(Iso15693Field& f, uint8_t flags, uint8_t afi) {
  std::vector<Tag*> out;
  for (auto& t : f.tags)
    if (t.in_field && t.state != Tag::State::quiet && (!(flags & kFlagSelect) || afi_matches(afi, t.afi)))
      out.push_back(&t);
  return out;
}

// A state-changing request: op returns the tag's error code or 0.
template <class Op>
Reply each(const std::vector<Tag*>& tags, Op op) {
  if (tags.empty()) return air(kSilent);
  uint8_t code = 0;
  for (Tag* t : tags) code = op(*t);
  if (tags.size() > 1) return air(kCollision);
  return code ? tag_error(code) : answer();
}

// A request with one answering tag whose payload the reader unpacks.
template <class Op>
Reply one(const std::vector<Tag*>& tags, Op op) {
  if (tags.empty()) return air(kSilent);
  if (tags.size() > 1) return air(kCollision);
  return op(*tags[0]);
}

bool in_range(const Tag& t, unsigned first, unsigned count) { return first + count <= t.blocks.size(); }

// Per-slot answer of one tag to an inventory: its record, or nullopt for an error.
using Record = std::optional<Bytes>;

Reply inventory_reply(const std::vector<Tag*>& tags, bool one_slot, const auto& record_of) {
  if (one_slot) {
    if (tags.empty()) return air(kSilent);
    if (tags.size() > 1) return air(kCollision);
    const Record r = record_of(*tags[0]);
    if (!r) return tag_error(Tag::kBlockMissing);
    if (3 + r->size() > kMaxReplyData) return too_long();
    return answer(*r);
  }
  Bytes d;
  for (int slot = 0; slot < 16; ++slot) {
    std::vector<Tag*> here;
    for (Tag* t : tags)
      if (t->slot() == slot) here.push_back(t);
    if (here.size() != 1) {
      d.push_back(here.empty() ? kSilent : kCollision);
      continue;
    }
    const Record r = record_of(*here[0]);
    if (!r) {
      d.push_back(kSlotError);
      continue;
    }
    const size_t later = static_cast<size_t>(15 - slot);  // one byte at least for each slot behind
    if (d.size() + 3 + r->size() + later > kMaxReplyData) {
      d.push_back(kCollision);
      continue;
    }
    d.insert(d.end(), {0, 0, 0});
    d.insert(d.end(), r->begin(), r->end());
  }
  return Reply::ok(std::move(d));
}

Reply read_blocks(Tag& t, unsigned first, unsigned count, bool with_status, bool status_only) {
  if (!in_range(t, first, count)) return unpacked_error(Tag::kBlockMissing);
  const size_t per = status_only ? 1 : (with_status ? 5 : 4);
  if (2 + per * count > kMaxReplyData) return too_long();
  Bytes d;
  for (unsigned b = first; b < first + count; ++b) {
    if (status_only || with_status) d.push_back(t.block_locked[b] ? 0x01 : 0x00);
    if (!status_only) d.insert(d.end(), t.blocks[b].begin(), t.blocks[b].end());
  }
  return unpacked(d);
}

// One request: its data [sub-command][request flags][fields ...] and where
// it acts.
struct Ctx {
  Device& dev;
  Iso15693Field& field;
  const Bytes& d;
  uint8_t sub() const { return d[0]; }
  uint8_t flags() const { return d[1]; }
  // The UID field at byte `at`, read only for an addressed request.
  const uint8_t* uid_at(size_t at) const { return d.data() + at; }
  // The tags an addressed-pattern request with its UID field at `at` reaches.
  std::vector<Tag*> reached(size_t uid_field) const { return targets(field, flags(), uid_at(uid_field)); }
  void note(const Tag& t, const std::string& what) const {
    dev.event("ISO 15693 tag " + uid_text(t) + ": " + what);
  }
};

// The custom commands reach only tags of the IC maker in byte 2.
std::vector<Tag*> of_maker(std::vector<Tag*> tags, uint8_t maker) {
  std::erase_if(tags, [&](const Tag* t) { return t->uid[6] != maker; });
  return tags;
}

// AFI, mask length.
Reply inventory(Ctx& x) {
  if (x.d[3] != 0) return Reply::error(kStatusBadParameter);  // no mask value in this layout
  return inventory_reply(inventory_tags(x.field, x.flags(), x.d[2]), x.flags() & kFlagAddress,
                         [](const Tag& t) -> Record {
                           Bytes r{t.dsfid};
                           r.insert(r.end(), t.uid.begin(), t.uid.end());
                           return r;
                         });
}

Reply select(Ctx& x) {
  Tag* t = x.field.find(x.uid_at(2));
  if (!t) return air(kSilent);
  for (auto& other : x.field.tags)
    if (other.state == Tag::State::selected) other.state = Tag::State::ready;
  t->state = Tag::State::selected;
  return answer();
}

Reply reset_to_ready(Ctx& x) {
  return each(x.reached(2), [](Tag& t) -> uint8_t {
    t.state = Tag::State::ready;
    return 0;
  });
}

// The tag does not answer; the reader reports only its own status.
Reply stay_quiet(Ctx& x) {
  if (Tag* t = x.field.find(x.uid_at(2))) t->state = Tag::State::quiet;
  return Reply::ok({0, 0});
}

// Information flags, UID, DSFID, AFI, memory size (blocks - 1), IC reference.
Reply system_info(Ctx& x) {
  return one(x.reached(2), [](Tag& t) {
    Bytes r{0x0F};
    r.insert(r.end(), t.uid.begin(), t.uid.end());
    r.insert(r.end(), {t.dsfid, t.afi, static_cast<uint8_t>(t.blocks.size() - 1), t.ic_reference});
    return unpacked(r);
  });
}

// First, count; with the option flag each block behind its security status.
Reply read_multiple_blocks(Ctx& x) {
  return one(x.reached(4), [&](Tag& t) { return read_blocks(t, x.d[2], x.d[3], x.flags() & kFlagOption, false); });
}

// First, count: one security status byte per block.
Reply block_security(Ctx& x) {
  return one(x.reached(4), [&](Tag& t) { return read_blocks(t, x.d[2], x.d[3], false, true); });
}

// First, count, then 4 bytes per block behind the UID field.
Reply write_multiple_blocks(Ctx& x) {
  const unsigned first = x.d[2], count = x.d[3];
  return each(x.reached(4), [&](Tag& t) -> uint8_t {
    if (!in_range(t, first, count)) return Tag::kBlockMissing;
    for (unsigned b = first; b < first + count; ++b)
      if (t.block_locked[b]) return Tag::kLocked;
    for (unsigned i = 0; i < count; ++i) std::copy_n(x.d.begin() + 12 + 4 * i, 4, t.blocks[first + i].begin());
    x.note(t, "blocks " + std::to_string(first) + ".." + std::to_string(first + count - 1) + " written");
    return 0;
  });
}

Reply lock_block(Ctx& x) {
  const unsigned b = x.d[2];
  return each(x.reached(3), [&](Tag& t) -> uint8_t {
    if (!in_range(t, b, 1)) return Tag::kBlockMissing;
    if (t.block_locked[b]) return Tag::kAlreadyLocked;
    t.block_locked[b] = true;
    x.note(t, "block " + std::to_string(b) + " locked");
    return 0;
  });
}

// The AFI or the DSFID, with its lock.
Reply write_identifier(Ctx& x, uint8_t Tag::*value, bool Tag::*locked) {
  return each(x.reached(3), [&](Tag& t) -> uint8_t {
    if (t.*locked) return Tag::kLocked;
    t.*value = x.d[2];
    return 0;
  });
}
Reply write_afi(Ctx& x) { return write_identifier(x, &Tag::afi, &Tag::afi_locked); }
Reply write_dsfid(Ctx& x) { return write_identifier(x, &Tag::dsfid, &Tag::dsfid_locked); }

Reply lock_identifier(Ctx& x, bool Tag::*locked) {
  return each(x.reached(2), [&](Tag& t) -> uint8_t {
    if (t.*locked) return Tag::kAlreadyLocked;
    t.*locked = true;
    return 0;
  });
}
Reply lock_afi(Ctx& x) { return lock_identifier(x, &Tag::afi_locked); }
Reply lock_dsfid(Ctx& x) { return lock_identifier(x, &Tag::dsfid_locked); }

// IC maker, AFI, mask length, first, count. The fast form gives the same
// answer at the faster rate.
Reply inventory_read(Ctx& x) {
  if (x.d[4] != 0) return Reply::error(kStatusBadParameter);
  const unsigned first = x.d[5], count = x.d[6];
  const bool with_uid = x.flags() & kFlagOption;
  return inventory_reply(of_maker(inventory_tags(x.field, x.flags(), x.d[3]), x.d[2]), x.flags() & kFlagAddress,
                         [&](const Tag& t) -> Record {
                           if (!in_range(t, first, count)) return std::nullopt;
                           Bytes r;
                           if (with_uid) r.insert(r.end(), t.uid.begin(), t.uid.end());
                           for (unsigned b = first; b < first + count; ++b)
                             r.insert(r.end(), t.blocks[b].begin(), t.blocks[b].end());
                           return r;
                         });
}

// The EAS bit: set or cleared unless locked. IC maker in byte 2.
Reply change_eas(Ctx& x, bool on) {
  return each(of_maker(targets(x.field, x.flags(), nullptr), x.d[2]), [&](Tag& t) -> uint8_t {
    if (t.eas_locked) return Tag::kLocked;
    t.eas = on;
    x.note(t, on ? "EAS set" : "EAS cleared");
    return 0;
  });
}
Reply set_eas(Ctx& x) { return change_eas(x, true); }
Reply reset_eas(Ctx& x) { return change_eas(x, false); }

Reply lock_eas(Ctx& x) {
  return each(of_maker(targets(x.field, x.flags(), nullptr), x.d[2]), [](Tag& t) -> uint8_t {
    if (t.eas_locked) return Tag::kAlreadyLocked;
    t.eas_locked = true;
    return 0;
  });
}

// Only tags with the bit set answer, with their alarm sequence.
Reply eas_alarm(Ctx& x) {
  std::vector<Tag*> tags = of_maker(targets(x.field, x.flags(), nullptr), x.d[2]);
  std::erase_if(tags, [](const Tag* t) { return !t->eas; });
  return one(tags, [&](Tag& t) {
    x.note(t, "EAS alarm");
    return answer({t.eas_sequence.begin(), t.eas_sequence.end()});
  });
}

// Block, UID field, 8 bytes.
Reply write_two_blocks(Ctx& x) {
  const unsigned b = x.d[2];
  return each(x.reached(3), [&](Tag& t) -> uint8_t {
    if ((b & 1) || !in_range(t, b, 2)) return Tag::kBlockMissing;
    if (t.block_locked[b] || t.block_locked[b + 1]) return Tag::kLocked;
    std::copy_n(x.d.begin() + 11, 4, t.blocks[b].begin());
    std::copy_n(x.d.begin() + 15, 4, t.blocks[b + 1].begin());
    x.note(t, "blocks " + std::to_string(b) + " and " + std::to_string(b + 1) + " written");
    return 0;
  });
}

Reply lock_two_blocks(Ctx& x) {
  const unsigned b = x.d[2];
  return each(x.reached(3), [&](Tag& t) -> uint8_t {
    if (!in_range(t, b, 2)) return Tag::kBlockMissing;
    if (t.block_locked[b] || t.block_locked[b + 1]) return Tag::kAlreadyLocked;
    t.block_locked[b] = t.block_locked[b + 1] = true;
    return 0;
  });
}

// Every sub-command in the one layout this reader takes it in.
struct Command {
  uint8_t sub;
  size_t length;  // data bytes, sub-command included; 0: block write, by its count
  Pattern flags;
  Reply (*run)(Ctx&);
};

constexpr Command kCommands[] = {
    {kInventory, 4, Pattern::inventory, inventory},
    {kSelect, 10, Pattern::by_uid, select},
    {kResetToReady, 10, Pattern::addressed, reset_to_ready},
    {kStayQuiet, 10, Pattern::by_uid, stay_quiet},
    {kSystemInfo, 10, Pattern::addressed, system_info},
    {kReadBlocks, 12, Pattern::addressed, read_multiple_blocks},
    {kWriteBlocks, 0, Pattern::addressed, write_multiple_blocks},
    {kLockBlock, 11, Pattern::addressed, lock_block},
    {kWriteAfi, 11, Pattern::addressed, write_afi},
    {kWriteDsfid, 11, Pattern::addressed, write_dsfid},
    {kLockDsfid, 10, Pattern::addressed, lock_dsfid},
    {kBlockSecurity, 12, Pattern::addressed, block_security},
    {kInventoryRead, 7, Pattern::inventory, inventory_read},
    {kFastInventoryRead, 7, Pattern::inventory, inventory_read},
    {kLockAfi, 10, Pattern::addressed, lock_afi},
    {kSetEas, 3, Pattern::eas, set_eas},
    {kResetEas, 3, Pattern::eas, reset_eas},
    {kEasAlarm, 3, Pattern::eas, eas_alarm},
    {kLockEas, 3, Pattern::eas, lock_eas},
    {kWriteTwoBlocks, 19, Pattern::two_blocks, write_two_blocks},
    {kLockTwoBlocks, 11, Pattern::two_blocks, lock_two_blocks},
};

// The command whose layout the data has, or nullptr.
const Command* recognised(const Bytes& d) {
  if (d.size() < 2) return nullptr;
  for (const Command& c : kCommands) {
    if (c.sub != d[0] || !fits(c.flags, d[1])) continue;
    if (c.length) return d.size() == c.length ? &c : nullptr;
    return d.size() >= 12 && d.size() == 12 + 4u * d[3] ? &c : nullptr;  // write: 4 bytes per block
  }
  return nullptr;
}

bool iso15693(Device& dev, const Request& req, Reply& out) {
  auto& field = dev.state<Iso15693Field>();
  if (req.command == kConfigMode && req.data.size() == 2 && req.data[0] == 0x01) {
    field.reader_setting = req.data[1];
    out = Reply::ok();
    return true;
  }
  if (req.command != kIso) return false;
  const Command* c = recognised(req.data);
  if (!c) return false;
  Ctx x{dev, field, req.data};
  out = c->run(x);
  return true;
}

}  // namespace

VKTL_SIM_MODULE(iso15693, iso15693);

}  // namespace vktl::sim
