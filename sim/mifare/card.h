// MIFARE Classic cards (and one 7-byte-UID page card) in the simulated
// reader's field, with the memory, keys and access rules of the real ones.
//
// The field lives in the device (field(dev)); tests and other modules may
// put cards in it, take them out, or look at their memory between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device.h"

namespace vktl::sim::mifare {

using Block = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 6>;

inline constexpr Key kTransportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Access bytes 6..8 of the transport trailer (data blocks 000, trailer 001)
// and its user byte.
inline constexpr uint8_t kTransportAccess[3] = {0xFF, 0x07, 0x80};
inline constexpr uint8_t kTransportUserByte = 0x69;

enum class Kind {
  classic_1k,  // 16 sectors of 4 blocks
  classic_4k,  // 32 sectors of 4 blocks, then 8 of 16
  pages_7uid,  // 7-byte UID, 16 pages of 4 bytes, no authentication
  // The anticollision side of a type A CPU card (iso14443::TypeACard holds
  // its ISO 14443-4 side): 4-byte UID, SAK 0x20, no memory, so every block
  // command is refused. Taken as a 4-byte-UID card where is_classic() asks.
  iso14443_4,
};

struct Card {
  enum class State { idle, ready, active, halted };

  Kind kind = Kind::classic_1k;
  std::vector<uint8_t> uid;     // 4 bytes, or 7 for pages_7uid
  std::vector<uint8_t> memory;  // 16 bytes per block, or 4 per page
  State state = State::idle;
  bool first_level_selected = false;  // 7-byte UID: cascade level 1 done

  // A card as it leaves the factory: block 0 with UID and BCC, data blocks
  // zero, every trailer in the transport configuration.
  static Card classic(Kind kind, std::vector<uint8_t> uid4);
  static Card pages(std::vector<uint8_t> uid7);

  bool is_classic() const { return kind != Kind::pages_7uid; }
  std::array<uint8_t, 2> atqa() const;
  uint8_t sak() const;
  // The serial of cascade level 1 (the whole UID, or 88 and its first three
  // bytes) and of level 2 (the last four bytes of a 7-byte UID).
  std::array<uint8_t, 4> level1() const;
  std::array<uint8_t, 4> level2() const;

  int block_count() const { return static_cast<int>(memory.size() / 16); }
  int sector_count() const;
  int sector_of(int block) const;
  int first_block(int sector) const;
  int blocks_in(int sector) const;
  int trailer(int sector) const { return first_block(sector) + blocks_in(sector) - 1; }
  uint8_t* block(int b) { return memory.data() + 16 * b; }
  const uint8_t* block(int b) const { return memory.data() + 16 * b; }
  Block block_copy(int b) const;
  void set_block(int b, const Block& data);
};

// Access condition (C1 C2 C3 as bits 2, 1, 0) of group 0..3 of a sector
// (group 3 the trailer), or nothing when the access bytes are malformed,
// which blocks the sector for good.
std::optional<uint8_t> access_condition(const uint8_t* trailer, int group);

struct Field {
  Field();

  std::vector<Card> cards;
  // The reader's side of the transaction.
  int active = -1;          // index of the selected card
  int resolving = -1;       // card found by the last anticollision
  int auth_sector = -1;     // sector authenticated on the active card
  bool auth_key_b = false;
  struct Transfer {
    uint32_t value;
    uint8_t address;
  };
  std::optional<Transfer> transfer;  // loaded by increment, decrement, restore
  // Reader key memory: 8 key modes x 64 sector slots, factory-filled with the
  // transport key.
  std::array<std::array<Key, 64>, 8> keys;

  Card* active_card() { return active >= 0 && active < static_cast<int>(cards.size()) ? &cards[active] : nullptr; }
  void drop_transaction() {
    active = -1;
    auth_sector = -1;
    transfer.reset();
  }
};

inline Field& field(Device& dev) { return dev.state<Field>(); }

// Value block helpers (value, inverse, value, address bytes).
bool value_block_valid(const uint8_t* b);
Block value_block(uint32_t value, uint8_t address);

}  // namespace vktl::sim::mifare
