// The reader's MIFARE commands over the cards of the field.
//
// Meanings this firmware gives to what the library passes through:
// - Request mode (0x41, 0x2F; the library sends only bits 0 and 7): bit 0 set
//   asks all cards, halted ones included (wake-up); bit 0 clear asks only
//   cards that are not halted. Bit 7 is not used by this firmware. Before
//   answering, a request ends any transaction: the selected card drops back
//   to idle, as a real card does on an unexpected request. 0x2F is the same
//   request under the name of the standard.
// - Anticollision bit count (0x42): the number of leading serial bits (byte 0
//   first, each byte from bit 0) that are known; they are the zeros the
//   library sends, so only cards whose serial starts with that many zero bits
//   take part. On a collision the reader follows the card with the 0 bit.
// - Cascade level (0x58): 1 gives the level-1 serial (the 4-byte UID, or 88
//   and the first three bytes of a 7-byte UID), 2 the last four bytes of the
//   7-byte UID whose level 1 rf_select_2 has selected. rf_select (0x43)
//   finishes every cascade level itself; rf_select_2 (0x59) selects one level
//   and answers 04 while a level is still to come.
// - Key mode (0..7): bit 2 clear uses key A, set key B; each mode has its own
//   key memory of 64 slots, one per sector number, factory-filled with
//   FFFFFFFFFFFF.
// - Sector number (0x44, 0x5F, 0x4C): a group of four blocks, block / 4. It
//   is the sector itself on a 1K card and in the first 32 sectors of a 4K
//   card; groups 32 + 4k to 35 + 4k all name the 16-block sector 32 + k.
// - Load key (0x4C, 18 bytes): key mode, sector slot, six bytes of the
//   library's table, two bytes, the key, two bytes. The key goes into the
//   slot; the table bytes and the unassigned bytes are not used here.
// - 0x56 (three bytes): key mode, key-memory slot, block: authenticates the
//   sector holding that block (its real sector, also in a 4K card's upper
//   area) with the key stored in that slot.
// - 0x49 and 0x57 on the 16-bit counter block (block 4 not in value format
//   but holding a counter copy): 0x57 block 4 decrements the first valid copy;
//   0x49 with 4 or 5 decrements the first or the second copy and writes it at
//   once, no transfer needed. The counter does not go below zero.
#include <algorithm>
#include <cstring>

#include "link/bytes.h"
#include "protocol/mifare.h"
#include "protocol/mifare_layout.h"
#include "sim/mifare/card.h"

namespace vktl::sim::mifare {
namespace {

using namespace ::vktl::cmd::mifare;

enum : uint8_t { kA = 1, kB = 2, kAB = 3 };

// Datasheet access rules of a data block, by condition C1C2C3.
struct DataRights {
  uint8_t read, write, increment, decrement;  // decrement also covers transfer, restore
};
constexpr DataRights kData[8] = {
    {kAB, kAB, kAB, kAB},  // 000 transport
    {kAB, 0, 0, kAB},      // 001 value block, decrement only
    {kAB, 0, 0, 0},        // 010 read only
    {kB, kB, 0, 0},        // 011
    {kAB, kB, 0, 0},       // 100
    {kB, 0, 0, 0},         // 101
    {kAB, kB, kB, kAB},    // 110 value block, B recharges
    {0, 0, 0, 0},          // 111 locked
};

// ... and of the trailer. Key A is never readable.
struct TrailerRights {
  uint8_t key_a_write, access_read, access_write, key_b_read, key_b_write;
};
constexpr TrailerRights kTrailer[8] = {
    {kA, kA, 0, kA, kA},    // 000
    {kA, kA, kA, kA, kA},   // 001 transport
    {0, kA, 0, kA, 0},      // 010
    {kB, kAB, kB, 0, kB},   // 011
    {kB, kAB, 0, 0, kB},    // 100
    {0, kAB, kB, 0, 0},     // 101
    {0, kAB, 0, 0, 0},      // 110
    {0, kAB, 0, 0, 0},      // 111
};

struct Ctx {
  Device& dev;
  Field& f;
  const std::vector<uint8_t>& d;
  Reply& out;
  bool error(uint8_t status) {
    out = Reply::error(status);
    return true;
  }
  bool ok(std::vector<uint8_t> data = {}) {
    out = Reply::ok(std::move(data));
    return true;
  }
};

int group_to_sector(const Card& c, int group) {
  if (c.kind == Kind::classic_1k) return group < 16 ? group : -1;
  if (group < 32) return group;
  return group < 64 ? 32 + (group - 32) / 4 : -1;
}


bool key_b_readable(const uint8_t* trailer) {
  auto cond = access_condition(trailer, 3);
  return cond && (kTrailer[*cond].key_b_read & kA);
}

bool authenticate(Ctx& x, int sector, bool key_b, const Key& key) {
  Card* c = x.f.active_card();
  if (!c) return x.error(kStatusNoCard);
  if (!c->is_classic()) return x.error(kStatusAuthFailed);
  if (sector < 0 || sector >= c->sector_count()) return x.error(kStatusBadParameter);
  const uint8_t* t = c->block(c->trailer(sector));
  const uint8_t* expected = key_b ? t + 10 : t;
  // A blocked sector, a wrong key, or key B where it is readable data.
  const bool ok = access_condition(t, 3) && std::equal(key.begin(), key.end(), expected) &&
                  !(key_b && key_b_readable(t));
  if (!ok) {
    c->state = Card::State::idle;  // the card leaves the transaction
    x.f.drop_transaction();
    return x.error(kStatusAuthFailed);
  }
  x.f.auth_sector = sector;
  x.f.auth_key_b = key_b;
  return x.ok();
}

// The card and block for a block command, after the authentication and
// range checks; nullptr when an error reply has been set.
Card* block_target(Ctx& x, int b) {
  Card* c = x.f.active_card();
  if (!c) {
    x.error(kStatusNoCard);
    return nullptr;
  }
  if (!c->is_classic()) return c;
  if (b >= c->block_count()) {
    x.error(kStatusBadParameter);
    return nullptr;
  }
  // Also refused once the sector's own trailer write has blocked it.
  if (x.f.auth_sector != c->sector_of(b) || !access_condition(c->block(c->trailer(c->sector_of(b))), 3)) {
    x.error(kStatusNotAllowed);
    return nullptr;
  }
  return c;
}

uint8_t key_bit(const Field& f) { return f.auth_key_b ? kB : kA; }

std::optional<uint8_t> data_condition(const Card& c, int b) {
  return access_condition(c.block(c.trailer(c.sector_of(b))), mifare_layout::group_of(b));
}

bool read(Ctx& x) {
  if (x.d.size() != 1) return false;
  const int b = x.d[0];
  Card* c = block_target(x, b);
  if (!c) return true;
  if (!c->is_classic()) {  // 16 bytes from the page on, wrapping round
    if (b >= 16) return x.error(kStatusBadParameter);
    std::vector<uint8_t> data(16);
    for (int i = 0; i < 16; ++i) data[i] = c->memory[(b * 4 + i) % c->memory.size()];
    return x.ok(data);
  }
  const uint8_t* src = c->block(b);
  std::vector<uint8_t> data(src, src + 16);
  const uint8_t* t = c->block(c->trailer(c->sector_of(b)));
  auto cond = access_condition(t, 3);
  if (mifare_layout::group_of(b) == mifare_layout::kTrailerGroup) {
    std::fill_n(data.begin(), 6, 0);  // key A never reads back
    if (!(kTrailer[*cond].access_read & key_bit(x.f))) std::fill_n(data.begin() + 6, 4, 0);
    if (!(kTrailer[*cond].key_b_read & key_bit(x.f))) std::fill_n(data.begin() + 10, 6, 0);
    return x.ok(data);
  }
  if (!(kData[*data_condition(*c, b)].read & key_bit(x.f))) return x.error(kStatusNotAllowed);
  return x.ok(data);
}

bool write(Ctx& x) {
  if (x.d.size() != 17) return false;
  const int b = x.d[0];
  Card* c = block_target(x, b);
  if (!c) return true;
  const uint8_t* in = x.d.data() + 1;
  if (!c->is_classic()) {  // a compatibility write: the first 4 bytes to the page
    if (b < 4 || b >= 16) return x.error(kStatusNotAllowed);
    std::memcpy(c->memory.data() + 4 * b, in, 4);
    return x.ok();
  }
  if (b == 0) return x.error(kStatusNotAllowed);  // manufacturer block
  uint8_t* dst = c->block(b);
  const uint8_t k = key_bit(x.f);
  if (mifare_layout::group_of(b) == mifare_layout::kTrailerGroup) {
    const TrailerRights& r = kTrailer[*access_condition(dst, 3)];
    if (!((r.key_a_write | r.access_write | r.key_b_write) & k)) return x.error(kStatusNotAllowed);
    // Parts the key may not change keep their old bytes. Malformed access
    // bytes are taken as given and block the sector, as on a real card.
    if (r.key_a_write & k) std::memcpy(dst, in, 6);
    if (r.access_write & k) std::memcpy(dst + 6, in + 6, 4);
    if (r.key_b_write & k) std::memcpy(dst + 10, in + 10, 6);
    return x.ok();
  }
  if (!(kData[*data_condition(*c, b)].write & k)) return x.error(kStatusNotAllowed);
  std::memcpy(dst, in, 16);
  return x.ok();
}

bool counter_valid(const uint8_t* c) { return c[2] == static_cast<uint8_t>(~c[0]) && c[3] == static_cast<uint8_t>(~c[1]); }

// The 16-bit counter of block 4, copy 0 (bytes 0..3) or 1 (bytes 4..7).
bool counter_decrement(Ctx& x, Card& c, int copy, uint32_t amount) {
  if (!(kData[*data_condition(c, 4)].write & key_bit(x.f))) return x.error(kStatusNotAllowed);
  uint8_t* p = c.block(4) + 4 * copy;
  const unsigned value = p[0] | p[1] << 8, by = amount & 0xFFFF;
  if (by > value) return x.error(kStatusNotAllowed);
  const unsigned now = value - by;
  p[0] = static_cast<uint8_t>(now);
  p[1] = static_cast<uint8_t>(now >> 8);
  p[2] = static_cast<uint8_t>(~p[0]);
  p[3] = static_cast<uint8_t>(~p[1]);
  return x.ok();
}

// Increment, decrement, restore into the transfer buffer;
// decrement-and-transfer straight into the block.
bool value_op(Ctx& x, uint8_t command) {
  const bool with_amount = command != kRestore;
  if (x.d.size() != (with_amount ? 5u : 1u)) return false;
  const int b = x.d[0];
  const uint32_t amount = with_amount ? le32(x.d.data() + 1) : 0;
  Card* c = block_target(x, b);
  if (!c) return true;
  if (!c->is_classic() || mifare_layout::group_of(b) == mifare_layout::kTrailerGroup) return x.error(kStatusNotAllowed);
  const uint8_t* src = c->block(b);
  if (!value_block_valid(src)) {
    Card& card = *c;
    if (command == kDecrementTransfer && b == 4) {
      if (counter_valid(card.block(4))) return counter_decrement(x, card, 0, amount);
      if (counter_valid(card.block(4) + 4)) return counter_decrement(x, card, 1, amount);
    }
    if (command == kDecrement && (b == 4 || b == 5) && counter_valid(card.block(4) + 4 * (b - 4)))
      return counter_decrement(x, card, b - 4, amount);
    return x.error(kStatusCardError);
  }
  const DataRights& r = kData[*data_condition(*c, b)];
  const uint8_t k = key_bit(x.f);
  if (!((command == kIncrement ? r.increment : r.decrement) & k)) return x.error(kStatusNotAllowed);
  const uint32_t value = le32(src);
  Field::Transfer t{command == kIncrement ? value + amount : command == kRestore ? value : value - amount, src[12]};
  if (command == kDecrementTransfer) {
    c->set_block(b, value_block(t.value, t.address));
    return x.ok();
  }
  x.f.transfer = t;
  return x.ok();
}

bool transfer(Ctx& x) {
  if (x.d.size() != 1) return false;
  const int b = x.d[0];
  const auto t = x.f.transfer;
  Card* c = block_target(x, b);
  if (!c) return true;
  if (!t || !c->is_classic() || b == 0 || mifare_layout::group_of(b) == mifare_layout::kTrailerGroup) return x.error(kStatusNotAllowed);
  if (!(kData[*data_condition(*c, b)].decrement & key_bit(x.f))) return x.error(kStatusNotAllowed);
  c->set_block(b, value_block(t->value, t->address));
  return x.ok();
}

bool request(Ctx& x) {
  if (x.d.size() != 1) return false;
  const bool wake_all = x.d[0] & 0x01;
  x.f.drop_transaction();
  x.f.resolving = -1;
  std::array<uint8_t, 2> atqa{};
  bool any = false;
  for (Card& c : x.f.cards) {
    if (c.state != Card::State::halted) c.state = Card::State::idle;
    c.first_level_selected = false;
    if (c.state == Card::State::idle || wake_all) {
      c.state = Card::State::ready;
      // Several answers overlap on the air; the reader sees their OR.
      atqa[0] |= c.atqa()[0];
      atqa[1] |= c.atqa()[1];
      any = true;
    }
  }
  if (!any) return x.error(kStatusNoCard);
  return x.ok({atqa.begin(), atqa.end()});
}

bool bit_of(const std::array<uint8_t, 4>& s, int i) { return (s[i / 8] >> (i % 8)) & 1; }

int resolve(Field& f, int known_bits) {
  std::vector<int> cands;
  for (int i = 0; i < static_cast<int>(f.cards.size()); ++i) {
    if (f.cards[i].state != Card::State::ready) continue;
    const auto s = f.cards[i].level1();
    bool zeros = true;
    for (int b = 0; b < known_bits; ++b) zeros = zeros && !bit_of(s, b);
    if (zeros) cands.push_back(i);
  }
  for (int b = known_bits; b < 32 && cands.size() > 1; ++b) {
    const bool some_zero = std::any_of(cands.begin(), cands.end(), [&](int i) { return !bit_of(f.cards[i].level1(), b); });
    if (some_zero) std::erase_if(cands, [&](int i) { return bit_of(f.cards[i].level1(), b); });
  }
  return cands.empty() ? -1 : cands.front();
}

bool anticoll(Ctx& x) {
  if (x.d.size() != 5) return false;
  if (x.d[0] > 32) return x.error(kStatusBadParameter);
  const int i = resolve(x.f, x.d[0]);
  if (i < 0) return x.error(kStatusNoCard);
  x.f.resolving = i;
  const auto s = x.f.cards[i].level1();
  return x.ok({s.begin(), s.end()});
}

bool anticoll_level(Ctx& x) {
  if (x.d.size() != 1) return false;
  if (x.d[0] == 1) {
    const int i = resolve(x.f, 0);
    if (i < 0) return x.error(kStatusNoCard);
    x.f.resolving = i;
    const auto s = x.f.cards[i].level1();
    return x.ok({s.begin(), s.end()});
  }
  if (x.d[0] != 2) return x.error(kStatusBadParameter);
  for (Card& c : x.f.cards)
    if (c.state == Card::State::ready && c.first_level_selected) {
      const auto s = c.level2();
      return x.ok({s.begin(), s.end()});
    }
  return x.error(kStatusNoCard);
}

void make_active(Field& f, int i) {
  for (int j = 0; j < static_cast<int>(f.cards.size()); ++j) {
    Card& c = f.cards[j];
    if (j == i) c.state = Card::State::active;
    else if (c.state == Card::State::ready || c.state == Card::State::active) c.state = Card::State::idle;
  }
  f.drop_transaction();
  f.active = i;
}

bool select(Ctx& x, bool one_level) {
  if (x.d.size() != 4) return false;
  const std::array<uint8_t, 4> s = {x.d[0], x.d[1], x.d[2], x.d[3]};
  for (int i = 0; i < static_cast<int>(x.f.cards.size()); ++i) {
    Card& c = x.f.cards[i];
    if (c.state != Card::State::ready) continue;
    if (one_level && !c.is_classic()) {
      if (!c.first_level_selected && c.level1() == s) {
        c.first_level_selected = true;
        return x.ok({0x04});  // cascade bit: another level follows
      }
      if (c.first_level_selected && c.level2() == s) {
        make_active(x.f, i);
        return x.ok({c.sak()});
      }
      continue;
    }
    if (c.level1() == s) {
      make_active(x.f, i);
      return x.ok({c.sak()});
    }
  }
  return x.error(kStatusNoCard);
}

bool halt(Ctx& x) {
  if (!x.d.empty()) return false;
  Card* c = x.f.active_card();
  if (!c) return x.error(kStatusNoCard);
  c->state = Card::State::halted;
  x.f.drop_transaction();
  return x.ok();
}

// The key modes 0..7 of the stored-key requests: 4..7 take key B, each mode
// with its own 64 key slots.
constexpr uint8_t kKeyModes = 8, kKeyBModes = 0x04;
constexpr unsigned kKeySlots = 64;
bool is_key_b(uint8_t mode) { return mode & kKeyBModes; }
bool stored_key(uint8_t mode, uint8_t slot) { return mode < kKeyModes && slot < kKeySlots; }

// Key mode, slot, 8 bytes the reader does not use, the 6-byte key.
bool load_key(Ctx& x) {
  if (x.d.size() != 18) return false;
  const uint8_t mode = x.d[0], slot = x.d[1];
  if (!stored_key(mode, slot)) return x.error(kStatusBadParameter);
  std::copy_n(x.d.begin() + 10, 6, x.f.keys[mode][slot].begin());
  return x.ok();
}

// Key mode, the slot of the stored key, which is also the sector's group.
bool authenticate_stored(Ctx& x) {
  if (x.d.size() != 2) return false;
  const uint8_t mode = x.d[0], slot = x.d[1];
  if (!stored_key(mode, slot)) return x.error(kStatusBadParameter);
  Card* c = x.f.active_card();
  return authenticate(x, c ? group_to_sector(*c, slot) : -1, is_key_b(mode), x.f.keys[mode][slot]);
}

// Key mode, the sector's group, the 6-byte key.
bool authenticate_given(Ctx& x) {
  if (x.d.size() != 8) return false;
  const uint8_t mode = x.d[0], group = x.d[1];
  if (mode >= kKeyModes) return x.error(kStatusBadParameter);
  Card* c = x.f.active_card();
  Key key;
  std::copy_n(x.d.begin() + 2, 6, key.begin());
  return authenticate(x, c ? group_to_sector(*c, group) : -1, is_key_b(mode), key);
}

// Key mode, slot of the stored key, a block of the sector.
bool authenticate_slot(Ctx& x) {
  if (x.d.size() != 3) return false;
  const uint8_t mode = x.d[0], slot = x.d[1], block = x.d[2];
  if (!stored_key(mode, slot)) return x.error(kStatusBadParameter);
  Card* c = x.f.active_card();
  const int sector = c && block < c->block_count() ? c->sector_of(block) : -1;
  return authenticate(x, sector, is_key_b(mode), x.f.keys[mode][slot]);
}

bool select_card(Ctx& x) { return select(x, false); }
bool select_level(Ctx& x) { return select(x, true); }
bool increment(Ctx& x) { return value_op(x, kIncrement); }
bool decrement(Ctx& x) { return value_op(x, kDecrement); }
bool restore(Ctx& x) { return value_op(x, kRestore); }
bool decrement_transfer(Ctx& x) { return value_op(x, kDecrementTransfer); }

// One named handler per command; a handler that finds the data in no layout
// it knows returns false, leaving the request to the next module.
struct Command {
  uint8_t code;
  bool (*run)(Ctx&);
};

constexpr Command kCommands[] = {
    {kRequest, request},
    {kRequestStd, request},
    {kAnticoll, anticoll},
    {kSelect, select_card},
    {kHalt, halt},
    {kAnticollLevel, anticoll_level},
    {kSelectLevel, select_level},
    {kLoadKey, load_key},
    {kAuthenticate, authenticate_stored},
    {kAuthenticateKey, authenticate_given},
    {kAuthenticateSlot, authenticate_slot},
    {kRead, read},
    {kWrite, write},
    {kIncrement, increment},
    {kDecrement, decrement},
    {kRestore, restore},
    {kDecrementTransfer, decrement_transfer},
    {kTransfer, transfer},
};

bool dispatch(Ctx& x, uint8_t command) {
  for (const Command& c : kCommands)
    if (c.code == command) return c.run(x);
  return false;
}

bool handler(Device& dev, const Request& req, Reply& out) {
  Field& f = field(dev);
  Ctx x{dev, f, req.data, out};
  if (!dispatch(x, req.command)) return false;
  // A transfer must follow the increment, decrement or restore that loaded
  // the buffer; any other card command ends it.
  const uint8_t c = req.command;
  if (c != kIncrement && c != kDecrement && c != kRestore) f.transfer.reset();
  return true;
}

}  // namespace

VKTL_SIM_MODULE(mifare, handler);

}  // namespace vktl::sim::mifare
