/*
 * Turns the bytes of a reader command into a Pseudo the driver can carry out, or into the status
 * word that refuses it. The byte form of decode_pseudo first picks out the six-byte FF 88 form,
 * then lets parse_apdu split the rest into header, data and Le, and passes that to the other
 * decode_pseudo, which switches on INS. Nothing here talks to a card or keeps state. The data
 * spans in Apdu and Pseudo point into the caller's bytes, which must outlive them.
 */
#include "pcsc/apdu.h"

namespace vktl::pcsc {
namespace {

constexpr uint8_t kGetData = 0xCA, kLoadKeys = 0x82, kGeneralAuthenticate = 0x86, kAuthenticate = 0x88,
                  kVerify = 0x20, kReadBinary = 0xB0, kUpdateBinary = 0xD6, kReadValue = 0xB1, kValue = 0xD7,
                  kCopyValue = 0xD8;
constexpr uint8_t kKeyA = 0x60, kKeyB = 0x61;

// LOAD KEYS P1: reader key (b8), secured transmission (b7), non-volatile (b6).
constexpr uint8_t kReaderKeyBit = 0x80, kSecuredBit = 0x40, kNonVolatileBit = 0x20;

Decoded refuse(uint16_t sw) { return {std::nullopt, sw}; }
Decoded accept(Pseudo p) { return {p, 0}; }

// P1 is the high byte: P1 01 with P2 2C gives block 300.
unsigned address(const Apdu& a) { return static_cast<unsigned>(a.p1) << 8 | a.p2; }

// Key type and slot as both authenticate forms give them.
std::optional<uint16_t> key_reference(uint8_t type, uint8_t slot, Pseudo& p) {
  // The return value is the refusal, so nullopt means success. Both checks come before the first
  // write to p.
  if (type != kKeyA && type != kKeyB) return sw::kKeyType;
  if (slot >= kKeySlots) return sw::kKeyNumber;
  p.key_b = type == kKeyB;
  p.key_slot = slot;
  return std::nullopt;
}

}  // namespace

std::optional<Apdu> parse_apdu(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  Apdu a{b[0], b[1], b[2], b[3], {}, std::nullopt};
  const auto body = b.subspan(4);
  if (body.empty()) return a;                 // case 1
  if (body.size() == 1) {                     // case 2
    a.le = body[0] ? body[0] : 256u;
    return a;
  }
  // With two or more bytes after the header the first is Lc, and the total length tells the cases
  // apart: for Lc 5, six bytes are case 3 and seven are case 4, the last one being Le. Any other
  // length falls through to nullopt.
  const size_t lc = body[0];
  if (lc == 0) return std::nullopt;           // extended length, or malformed
  if (body.size() == 1 + lc) {                // case 3
    a.data = body.subspan(1, lc);
    return a;
  }
  if (body.size() == 2 + lc) {                // case 4
    a.data = body.subspan(1, lc);
    a.le = body[1 + lc] ? body[1 + lc] : 256u;
    return a;
  }
  return std::nullopt;
}

// The class byte is not compared here, so the caller has to tell reader commands from the card's
// own before calling.
Decoded decode_pseudo(const Apdu& a) {
  Pseudo p;
  // parse_apdu has turned a coded Le 00 into 256, so 0 is free to mean that no Le was given.
  p.le = a.le.value_or(0);
  switch (a.ins) {
    case kGetData:
      if (!a.data.empty()) return refuse(sw::kWrongLength);
      if (a.p2 != 0) return refuse(sw::kWrongParameter);
      if (a.p1 > 0x01) return refuse(sw::kUnsupported);
      p.op = a.p1 == 0 ? Op::get_uid : Op::get_historical;
      return accept(p);
    case kLoadKeys:
      // The order of the checks decides which status word is reported: P1 flags, then slot, then
      // key length. Slot 20 (hex) with a five-byte key is refused with kKeyNumber, not kKeyLength.
      if (a.data.empty()) return refuse(sw::kWrongLength);
      if (a.p1 & kReaderKeyBit) return refuse(sw::kReaderKey);
      if (a.p1 & kSecuredBit) return refuse(sw::kSecured);
      if (a.p1 & kNonVolatileBit) return refuse(sw::kNonVolatile);
      if (a.p2 >= kKeySlots) return refuse(sw::kKeyNumber);
      if (a.data.size() != kKeySize) return refuse(sw::kKeyLength);
      p.op = Op::load_key;
      p.key_slot = a.p2;
      p.data = a.data;
      return accept(p);
    case kGeneralAuthenticate:
      if (a.p1 != 0 || a.p2 != 0) return refuse(sw::kWrongParameter);
      if (a.data.size() != 5) return refuse(sw::kWrongLength);
      if (a.data[0] != 0x01) return refuse(sw::kWrongParameter);  // version of the data layout
      if (auto r = key_reference(a.data[3], a.data[4], p)) return refuse(*r);
      p.op = Op::authenticate;
      p.address = static_cast<unsigned>(a.data[1]) << 8 | a.data[2];
      return accept(p);
    case kAuthenticate:  // its six bytes are no APDU: see decode_pseudo(bytes)
      return refuse(sw::kWrongLength);
    case kVerify:
      if (a.p1 != 0 || a.p2 != 0) return refuse(sw::kWrongParameter);
      if (a.data.empty()) return refuse(sw::kWrongLength);
      p.op = Op::verify;
      p.data = a.data;
      return accept(p);
    case kReadBinary:
      if (!a.data.empty()) return refuse(sw::kWrongLength);
      p.op = Op::read;
      p.address = address(a);
      return accept(p);
    case kUpdateBinary:
      // Only an empty command is refused here; whether the data fits the card's blocks is left to
      // the caller.
      if (a.data.empty()) return refuse(sw::kWrongLength);
      p.op = Op::update;
      p.address = address(a);
      p.data = a.data;
      return accept(p);
    case kReadValue:
      if (a.p1 != 0) return refuse(sw::kWrongParameter);
      // Le may be missing, 4, or a coded 00, which arrives here as 256.
      if (!a.data.empty() || (a.le && *a.le != 4 && *a.le != 256)) return refuse(sw::kWrongLength);
      p.op = Op::read_value;
      p.address = a.p2;
      return accept(p);
    case kValue:
      if (a.p1 != 0) return refuse(sw::kWrongParameter);
      if (a.data.size() != 5) return refuse(sw::kWrongLength);
      // take is the highest enumerator, so this bound ensures that the cast to ValueOp below
      // yields a named value.
      if (a.data[0] > static_cast<uint8_t>(ValueOp::take)) return refuse(sw::kWrongParameter);
      p.op = Op::value;
      p.address = a.p2;
      p.value_op = static_cast<ValueOp>(a.data[0]);
      // The bytes are widened before shifting, because a first byte of 80 or more shifted by 24
      // would not fit an int. Data 01 00 00 01 2C adds 300.
      p.value = static_cast<uint32_t>(a.data[1]) << 24 | static_cast<uint32_t>(a.data[2]) << 16 |
                static_cast<uint32_t>(a.data[3]) << 8 | a.data[4];
      return accept(p);
    case kCopyValue:
      if (a.p1 != 0) return refuse(sw::kWrongParameter);
      if (a.data.size() != 2) return refuse(sw::kWrongLength);
      if (a.data[0] != 0x03) return refuse(sw::kWrongParameter);
      p.op = Op::copy_value;
      p.address = a.p2;
      p.target = a.data[1];
      return accept(p);
    default:
      return refuse(sw::kBadInstruction);
  }
}

// The six-byte form has to be tested before parse_apdu: in FF 88 00 04 60 00 the key type 60 would
// be taken for an Lc of 96 with one byte behind it, and the command would be refused for its
// length.
Decoded decode_pseudo(std::span<const uint8_t> bytes) {
  // FF 88 00 BB KT NN: key type and slot stand where an APDU has Lc.
  if (bytes.size() == 6 && bytes[1] == kAuthenticate) {
    Pseudo p;
    if (bytes[2] != 0) return refuse(sw::kWrongParameter);
    if (auto r = key_reference(bytes[4], bytes[5], p)) return refuse(*r);
    p.op = Op::authenticate;
    p.address = bytes[3];
    return accept(p);
  }
  const auto apdu = parse_apdu(bytes);
  if (!apdu) return refuse(sw::kWrongLength);
  return decode_pseudo(*apdu);
}

}  // namespace vktl::pcsc
