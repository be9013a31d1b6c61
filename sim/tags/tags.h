// Memory tags of the simulated reader's field: an AT88RF020, an SRIX4K and an
// at080 tag. Each lives in the device as its own state (dev.state<T>()); a
// tag with in_field false answers nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/catalogue.h"

namespace vktl::sim {

// AT88RF020: 32 pages of 8 bytes behind the type B frame exchange (0x64).
// Page 0 holds the PUPI (bytes 0-3) and is read-only; page 31 is the count
// page (bytes 0-5 the last count signature, 6-7 the count, little-endian),
// changed only by the count command. Writes and locks need a successful
// check (password) since the tag was last powered or selected.
//
// The frame exchange also carries other type B cards' frames, and a 10-byte
// AT88RF020 command cannot always be told from them by its bytes. So the tag
// answers only while it is the type B tag being worked: it powers up active,
// steps aside when an ATTRIB (0x63) names another PUPI, comes back when an
// ATTRIB names its own (which it answers), and after a deselect stays silent
// until the field is reset (0x4E) or it is selected again. It does not answer
// REQB: the type B card in the field does. The selector (the high nibble of
// each command byte) is echoed, not checked.
//
// Status byte: low nibble an error (kAt88*), high nibble flags (bit 4: check
// passed). Read answers with the page address instead on success.
struct At88rf020Tag {
  static constexpr int kPages = 32;
  static constexpr int kCountPage = 31;

  static constexpr uint8_t kBadPage = 0x1;
  static constexpr uint8_t kReadOnly = 0x2;  // page 0, count page, or locked
  static constexpr uint8_t kBadPassword = 0x3;
  static constexpr uint8_t kNotChecked = 0x4;
  static constexpr uint8_t kCountSpent = 0x5;
  static constexpr uint8_t kCheckedFlag = 0x10;

  bool in_field = true;
  bool active = true;      // the type B tag being worked
  bool deselected = false;
  bool checked = false;
  std::array<uint8_t, 4> pupi = sim_uid<4>("at88rf020");
  std::array<uint8_t, 8> password{0x41, 0x54, 0x38, 0x38, 0x52, 0x46, 0x32, 0x30};  // "AT88RF20"
  uint32_t locked = 0;     // bit n: page n locked for good
  std::array<std::array<uint8_t, 8>, kPages> pages{};

  At88rf020Tag();
  bool answers() const { return in_field && active && !deselected; }
  void power_up() { active = true; deselected = false; checked = false; }
};

// SRIX4K: 128 blocks of 32 bits and the system block 255, an 8-byte UID and a
// chip identifier drawn anew at each poll. States as on the real tag: ready
// (powered), inventory (polled), selected, deactivated (after completion,
// until the field is reset). A poll reaches every tag but a deactivated one.
struct Srix4kTag {
  enum class Phase { ready, inventory, selected, deactivated };
  static constexpr int kBlocks = 128;
  static constexpr uint8_t kSystemBlock = 0xFF;

  bool in_field = true;
  Phase phase = Phase::ready;
  uint8_t chip_id = 0;
  uint8_t next_seed = 0x5A;  // chip identifiers follow a fixed sequence from here
  std::array<uint8_t, 8> uid = sim_uid_lsb_first<8>("srix4k");  // as Get_UID sends it
  std::array<std::array<uint8_t, 4>, kBlocks> blocks{};
  std::array<uint8_t, 4> system{0xFF, 0xFF, 0xFF, 0xFF};

  Srix4kTag();
  uint8_t draw_chip_id();
  // The block's bytes, or nullptr for an address the tag does not have.
  std::array<uint8_t, 4>* block(uint8_t address);
};

// at080: 32 blocks of 16 bytes, 4 keys of 4 bytes, 4 values of 32 bits and a
// 16-bit AFI. Meanings this reader gives the library's parameters:
//   request: answers the 4-byte serial (least significant byte first) and
//     wakes a halted tag; every other command needs a requested tag. A field
//     reset (0x4E) leaves the tag as a halt does.
//   authen (param16, key number, 8 bytes): param16 addresses the tag by the
//     low 16 bits of its serial; the first 4 operand bytes must be the key,
//     the last 4 are the host's random and are not checked.
//   values (param1 = value slot 0-3, param2 = key number): changes need
//     param2 to be the authenticated key; reads need none. Changes work on a
//     working copy; commit makes it the stored value, halt drops it.
//   write, write_key (key number = param), write_afi (AFI = param16,
//     param1 = key number, param2 nonzero locks the AFI): need authentication
//     (write_key and write_afi under that key number).
// Block 0 is the read-only manufacturer block: serial (bytes 0-3), AFI (4-5),
// AFI lock flag (6). Refusals come back as reader status bytes.
struct At080Tag {
  static constexpr int kBlocks = 32;
  static constexpr int kKeys = 4;
  static constexpr int kValues = 4;

  bool in_field = true;
  bool requested = false;
  std::optional<uint8_t> authenticated;  // key number
  uint32_t serial = 0x08A0C35E;
  uint16_t afi = 0;
  bool afi_locked = false;
  std::array<std::array<uint8_t, 4>, kKeys> keys{};
  std::array<uint32_t, kValues> values{};   // stored
  std::array<uint32_t, kValues> working{};  // changed since the last commit
  std::array<std::array<uint8_t, 16>, kBlocks> blocks{};

  At080Tag();
  void halt() { requested = false; authenticated.reset(); working = values; }
};

}  // namespace vktl::sim
