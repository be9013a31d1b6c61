// Command APDUs, and the reader's own commands among them: the class FF
// pseudo-APDUs that PC/SC readers take for contactless cards, decoded here
// into what to do, or into the status word that refuses them.
//
// Pseudo-APDUs (P1 P2 and data as PC/SC readers lay them out):
//   FF CA 00 00 Le           GET DATA: the card's UID
//   FF CA 01 00 Le           GET DATA: the historical bytes of a type A ATS
//   FF 82 00 NN 06 key       LOAD KEYS into volatile slot NN of the driver
//   FF 86 00 00 05 01 MSB LSB KT NN   GENERAL AUTHENTICATE block MSB LSB with
//                            the key in slot NN as key A (KT 60) or B (61)
//   FF 88 00 BB KT NN        the same in the older form, block BB
//   FF 20 00 00 Lc secret    VERIFY: the tag's password (AT88RF020)
//   FF B0 MSB LSB Le         READ BINARY from block MSB LSB
//   FF D6 MSB LSB Lc data    UPDATE BINARY from block MSB LSB
// Value blocks (MIFARE Classic), values most significant byte first:
//   FF B1 00 BB 04           read the value of block BB
//   FF D7 00 BB 05 OP VVVVVVVV  OP 00 store the value, 01 add it, 02 take it
//                            away (the result goes back into block BB)
//   FF D8 00 SS 02 03 TT     copy value block SS into block TT
// Le 00 asks for everything there is (one block for the block reads).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vktl::pcsc {

// Status words of the pseudo-APDUs.
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfData = 0x6282;    // fewer bytes than Le asked for
inline constexpr uint16_t kFailed = 0x6300;       // authentication failed, wrong password
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kIncompatible = 0x6981;  // the block does not take this command
inline constexpr uint16_t kSecurity = 0x6982;     // not authenticated, or refused by the card
inline constexpr uint16_t kReaderKey = 0x6983;    // reader keys are not supported
inline constexpr uint16_t kKeyUnusable = 0x6984;  // no key loaded in that slot
inline constexpr uint16_t kSecured = 0x6985;      // secured key transmission / a value out of range
inline constexpr uint16_t kKeyType = 0x6986;
inline constexpr uint16_t kNonVolatile = 0x6987;
inline constexpr uint16_t kKeyNumber = 0x6988;
inline constexpr uint16_t kKeyLength = 0x6989;
inline constexpr uint16_t kUnsupported = 0x6A81;
inline constexpr uint16_t kWrongParameter = 0x6B00;
inline constexpr uint16_t kWrongLe = 0x6C00;  // | the exact length
inline constexpr uint16_t kBadInstruction = 0x6D00;
inline constexpr uint16_t kBadClass = 0x6E00;
}  // namespace sw

// A short APDU. le is 1..256 (a coded 00 is 256) when the APDU carries one.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::span<const uint8_t> data;
  std::optional<unsigned> le;
};

// nullopt for bytes that are no short APDU (extended ones included).
std::optional<Apdu> parse_apdu(std::span<const uint8_t> bytes);

inline constexpr uint8_t kReaderClass = 0xFF;
inline constexpr unsigned kKeySlots = 32;  // volatile key slots 00..1F
inline constexpr size_t kKeySize = 6;

enum class Op { get_uid, get_historical, load_key, authenticate, verify, read, update, read_value, value, copy_value };
enum class ValueOp : uint8_t { store = 0, add = 1, take = 2 };

struct Pseudo {
  Op op{};
  unsigned address = 0;  // block; the source block for copy_value
  unsigned target = 0;   // copy_value
  unsigned le = 0;       // bytes asked for, 0 when the APDU gave none
  bool key_b = false;
  unsigned key_slot = 0;
  ValueOp value_op{};
  uint32_t value = 0;
  std::span<const uint8_t> data;  // key, secret or block data
};

// A pseudo-APDU decoded, or the status word refusing it (wrong length,
// parameter, instruction). Whether the card in the field takes it is for
// the caller to decide.
struct Decoded {
  std::optional<Pseudo> command;
  uint16_t refusal = 0;
};
Decoded decode_pseudo(const Apdu& apdu);
// The same from the bytes (which also takes the six-byte FF 88 form).
Decoded decode_pseudo(std::span<const uint8_t> bytes);

}  // namespace vktl::pcsc
