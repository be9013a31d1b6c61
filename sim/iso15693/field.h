// Vicinity tags in the simulated reader's field: ISO 15693 tags (command
// 0x20) and I-CODE1 tags (command 0x10). Each family lives in the device as
// one field (dev.state<T>()) holding its tags; a tag with in_field false
// answers nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vktl::sim {

// ISO 15693 tag. UID least significant byte first, as the air interface
// sends it, so uid[7] is 0xE0 and uid[6] the IC manufacturer code.
struct Iso15693Tag {
  enum class State { ready, selected, quiet };

  // ISO 15693 error codes the tags answer with.
  static constexpr uint8_t kNotSupported = 0x01;
  static constexpr uint8_t kBlockMissing = 0x10;
  static constexpr uint8_t kAlreadyLocked = 0x11;
  static constexpr uint8_t kLocked = 0x12;

  std::array<uint8_t, 8> uid{};
  uint8_t dsfid = 0;
  uint8_t afi = 0;
  bool dsfid_locked = false;
  bool afi_locked = false;
  uint8_t ic_reference = 0x01;
  std::vector<std::array<uint8_t, 4>> blocks;
  std::vector<bool> block_locked;
  bool eas = false;
  bool eas_locked = false;
  std::array<uint8_t, 32> eas_sequence{};  // the EAS alarm answer
  State state = State::ready;
  bool in_field = true;

  Iso15693Tag() = default;
  Iso15693Tag(std::array<uint8_t, 8> id, uint8_t dsfid, uint8_t afi, int block_count);

  // The slot of a sixteen-slot inventory with no mask: the UID's low nibble.
  int slot() const { return uid[0] & 0x0F; }
};

struct Iso15693Field {
  std::vector<Iso15693Tag> tags;
  // The reader's vicinity setting of command 0x1A (01, value): kept, with no
  // effect on how the tags answer.
  uint8_t reader_setting = 0;
  Iso15693Field();  // three tags in separate slots
  Iso15693Tag* find(const uint8_t* uid);
};

// I-CODE1 tag: 16 blocks of 4 bytes. Blocks 0 and 1 hold the serial number,
// block 2 the write protection (bit n of bytes 0..1, little-endian: block n
// read-only), block 3 the special functions (byte 0 bit 0: EAS, bit 1:
// quiet), blocks 4..15 the user data. Serial numbers are kept in the order
// the reader reports them.
struct IcodeTag {
  static constexpr int kBlocks = 16;
  static constexpr uint8_t kEasBit = 0x01;
  static constexpr uint8_t kQuietBit = 0x02;

  std::array<std::array<uint8_t, 4>, kBlocks> blocks{};
  bool halted = false;
  bool in_field = true;

  explicit IcodeTag(std::array<uint8_t, 8> serial);
  std::array<uint8_t, 8> serial() const;
  bool read_only(int block) const;
  bool eas() const { return blocks[3][0] & kEasBit; }
  bool quiet() const { return blocks[3][0] & kQuietBit; }
  // The time slot the tag answers in among `slots`.
  int slot(int slots) const;
};

struct IcodeField {
  std::vector<IcodeTag> tags;
  int slots = 1;                   // of the last anticollision, as the reader keeps it
  std::array<uint8_t, 256> config{};  // I-CODE configuration values by number
  uint8_t port = 0;
  IcodeField();  // two tags in separate slots of a 4-slot anticollision
};

}  // namespace vktl::sim
