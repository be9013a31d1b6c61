#include "pcsc/field.h"

#include <algorithm>
#include <cstring>

#include "protocol/iso14443.h"
#include "pcsc/atr.h"
#include "pcsc/field_parts.h"
#include "pcsc/log.h"

namespace vktl::pcsc {

using namespace field_parts;

namespace {

constexpr uint8_t kWakeUp = 0x01;      // request mode: halted cards answer too
constexpr uint8_t kCascadeTag = 0x88;  // first serial byte of a 7-byte UID's level 1
constexpr uint8_t kSakIso14443_4 = 0x20;
constexpr uint8_t kSakMifare1k = 0x08, kSakMifare4k = 0x18, kSakUltralight = 0x00;
constexpr uint8_t kAtqbStart = 0x50;
constexpr size_t kAtqbSize = 12;
// REQB's three parameters as rf_requestb(h, kWakeUp, 0, 0) sends them.
constexpr uint8_t kReqbWakeUp[] = {kWakeUp, 0, 0};
constexpr uint8_t kRatsParameter = 0x80;  // FSDI 8 (256 bytes), CID 0
// ATTRIB parameters 1 to 4: default timing, FSDI 8 at 106 kbit/s, ISO
// 14443-4, CID 0.
constexpr uint8_t kAttribParams[] = {0x00, 0x08, 0x01, 0x00};
constexpr size_t kTclShortLimit = 247;  // the reader's own T=CL exchange: L + 4 <= 251

// Least significant byte first: 01 02 03 04 gives 0x04030201. The casts come before the shifts so
// that a high top byte is not shifted into the sign of an int.
uint32_t le32(const uint8_t* b) {
  return b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The card's answer behind the 4-byte header a transfer's reply repeats, its
// last byte the answer's length; nothing when the reply is shorter than that.
Bytes behind_header(const Bytes& reply) {
  if (reply.size() < 4 || reply[3] + 4u > reply.size()) return {};
  return Bytes(reply.begin() + 4, reply.begin() + 4 + reply[3]);
}

// For log lines. The switch has no default label, so a compiler can warn when a new kind is not
// handled; none leaves the switch and takes the last return.
const char* kind_name(FieldSlot::Kind k) {
  using K = FieldSlot::Kind;
  switch (k) {
    case K::tcl_a: return "ISO 14443-4 type A card";
    case K::tcl_b: return "ISO 14443-4 type B card";
    case K::mifare_1k: return "MIFARE Classic 1K";
    case K::mifare_4k: return "MIFARE Classic 4K";
    case K::ultralight: return "MIFARE Ultralight";
    case K::type_a_other: return "ISO 14443 type A card";
    case K::type_b_other: return "ISO 14443 type B card";
    case K::iso15693: return "ISO 15693 tag";
    case K::icode1: return "I-CODE1 tag";
    case K::srix4k: return "SRIX4K tag";
    case K::at88rf020: return "AT88RF020 tag";
    case K::none: break;
  }
  return "no card";
}

}  // namespace

// On a failed line the card is forgotten here, before the caller sees lost: card_.kind is none
// from then on, and the next presence poll starts with detection. A refusal leaves card_ as it
// was, and the caller decides what it means.
FieldSlot::Step FieldSlot::step(int code) {
  if (code == VKTL_OK) return Step::done;
  if (line_.failed(code)) {
    forget();
    return Step::lost;
  }
  return Step::refused;
}

// tcl_ keeps its old state here; activate_tcl_a() and activate_tcl_b() reset it before blocks go
// to another card.
void FieldSlot::forget() {
  card_ = {};
  atr_.clear();
}

// An upper bound on block numbers, not a promise that the card has them all. An ISO 15693 tag of
// unknown size gets 256, and kinds without block access here get 0.
unsigned FieldSlot::block_count() const {
  switch (card_.kind) {
    case Kind::mifare_1k: return 64;
    case Kind::mifare_4k: return 256;
    case Kind::ultralight: return 16;
    case Kind::iso15693: return card_.blocks ? card_.blocks : 256;
    case Kind::icode1: return 16;
    case Kind::srix4k: return 256;  // 0..127 and the system block 255; the tag refuses the rest
    case Kind::at88rf020: return 32;
    default: return 0;
  }
}

// ---- Finding the card -------------------------------------------------------

FieldSlot::Step FieldSlot::detect() {
  forget();
  // The first finder that succeeds wins, so the order settles which card is taken when several
  // kinds lie in the field.
  for (auto finder : {&FieldSlot::detect_type_a, &FieldSlot::detect_type_b, &FieldSlot::detect_iso15693,
                      &FieldSlot::detect_icode1, &FieldSlot::detect_srix4k, &FieldSlot::detect_at88rf020}) {
    const Step s = (this->*finder)();
    // The remaining finders would need the same line, and step() has already cleared the card.
    if (s == Step::lost) return s;
    if (s == Step::done && card_.kind != Kind::none) {
      log(Level::info, "%s in the field", kind_name(card_.kind));
      return s;
    }
    // A finder can fail halfway with fields already set: a type A card that refuses its ATS has a
    // UID and kind tcl_a by then. The next finder must not inherit them.
    card_ = {};
  }
  return Step::refused;
}

FieldSlot::Step FieldSlot::detect_type_a() {
  const ReaderHandle h = line_.handle();
  Bytes atqa = scratch(), s1 = scratch(), answer = scratch();
  if (Step s = step(rf_request(h, kWakeUp, atqa.data())); s != Step::done) return s;
  if (Step s = step(rf_anticoll(h, 0, s1.data())); s != Step::done) return s;
  // Kept apart from the UID because select_type_a() needs these four bytes as the anticollision
  // gave them, cascade tag included.
  std::copy_n(s1.begin(), 4, card_.level1.begin());
  if (s1[0] == kCascadeTag) {  // 7-byte UID: select level 1, then find and select level 2
    Bytes s2 = scratch();
    if (Step s = step(rf_select_2(h, s1.data(), answer.data())); s != Step::done) return s;
    if (Step s = step(rf_anticoll_level(h, 2, s2.data())); s != Step::done) return s;
    if (Step s = step(rf_select_2(h, s2.data(), answer.data())); s != Step::done) return s;
    // The cascade tag is dropped: level 1 of 88 04 11 22 and level 2 of 33 44 55 66 give the UID
    // 04 11 22 33 44 55 66.
    card_.uid = {s1[1], s1[2], s1[3], s2[0], s2[1], s2[2], s2[3]};
  } else {
    if (Step s = step(rf_select(h, le32(s1.data()), answer.data())); s != Step::done) return s;
    card_.uid.assign(s1.begin(), s1.begin() + 4);
  }
  // Both branches leave the reply to their last select in answer, so for a 7-byte UID this is the
  // SAK of level 2, the one that describes the card.
  const uint8_t sak = answer[0];
  card_.active = true;
  // Tested before the whole-byte comparisons: a card with SAK 0x28 supports ISO 14443-4 as well as
  // having the 0x08 bit, and is worked with APDUs.
  if (sak & kSakIso14443_4) {
    card_.kind = Kind::tcl_a;
    return activate_tcl_a();
  }
  // These need an exact match. A SAK of 0x00 says little alone, so Ultralight also requires the
  // 7-byte UID; with a 4-byte UID the card becomes type_a_other.
  if (sak == kSakMifare1k) card_.kind = Kind::mifare_1k;
  else if (sak == kSakMifare4k) card_.kind = Kind::mifare_4k;
  else if (sak == kSakUltralight && card_.uid.size() == 7) card_.kind = Kind::ultralight;
  else card_.kind = Kind::type_a_other;
  const uint16_t name = card_.kind == Kind::mifare_1k   ? card_name::kMifare1k
                        : card_.kind == Kind::mifare_4k ? card_name::kMifare4k
                        : card_.kind == Kind::ultralight ? card_name::kMifareUltralight
                                                         : card_name::kNone;
  atr_ = storage_atr(standard::kIso14443A3, name);
  return Step::done;
}

FieldSlot::Step FieldSlot::activate_tcl_a() {
  // The ATS request through the door: the ATS comes with its length. (The
  // driver makes no PPS, which would need the parameter rf_desfile_ats keeps.)
  Bytes ats;
  const uint8_t rats[] = {kRatsParameter};
  if (Step s = step(line_.command(cmd::iso14443::kAts, rats, ats)); s != Step::done) return s;
  const auto parsed = parse_ats(ats);
  if (!parsed) {
    log(Level::error, "the type A card's ATS is malformed (%zu bytes)", ats.size());
    return Step::refused;
  }
  card_.historical = parsed->historical;
  atr_ = tcl_atr(card_.historical);
  tcl_.reset(parsed->fsc);
  tcl_.link_limit = 251;  // the block command: PCB and data, L + 1 <= 251
  card_.active = true;
  return Step::done;
}

FieldSlot::Step FieldSlot::detect_type_b() {
  Bytes atqb;
  if (Step s = step(line_.command(cmd::iso14443::kRequestB, kReqbWakeUp, atqb)); s != Step::done) return s;
  if (atqb.size() < kAtqbSize || atqb[0] != kAtqbStart) return Step::refused;
  card_.atqb = atqb;
  card_.uid.assign(atqb.begin() + 1, atqb.begin() + 5);
  if (!(atqb[10] & 0x01)) {  // protocol type: not ISO 14443-4
    card_.kind = Kind::type_b_other;
    atr_ = storage_atr(standard::kIso14443B3, card_name::kNone);
    return Step::done;
  }
  card_.kind = Kind::tcl_b;
  return activate_tcl_b();
}

FieldSlot::Step FieldSlot::activate_tcl_b() {
  // rf_attrib drops the card's answer, whose MBLI belongs in the ATR: the
  // same request through the door keeps it.
  uint8_t request[8];
  std::copy_n(card_.uid.begin(), 4, request);
  std::copy(std::begin(kAttribParams), std::end(kAttribParams), request + 4);
  Bytes answer;
  if (Step s = step(line_.command(cmd::iso14443::kAttrib, request, answer)); s != Step::done) return s;
  atr_ = tcl_b_atr(card_.atqb, answer.empty() ? 0 : answer[0]);
  tcl_.reset(frame_size(card_.atqb[10] >> 4));
  tcl_.link_limit = 247;  // the frame exchange: L + 4 <= 251
  card_.active = true;
  return Step::done;
}

FieldSlot::Step FieldSlot::detect_iso15693() {
  const ReaderHandle h = line_.handle();
  Bytes found = scratch(), info = scratch();
  if (Step s = step(rf_inventory(h, 0, 0, found.data())); s != Step::done) return s;
  // Byte 0 counts 1 plus 9 per tag, so 10 is the least that holds one tag. With several tags the
  // first in the answer is taken.
  if (found[0] < 10) return Step::refused;
  card_.uid.assign(found.begin() + 2, found.begin() + 10);  // DSFID, then the UID (E0 last)
  card_.kind = Kind::iso15693;
  // The block count bounds reads and writes; a tag without system
  // information leaves that to the tag.
  if (rf_get_sysinfo(h, kIsoAddressed, card_.uid.data(), info.data()) == VKTL_OK && info[0] >= 9) {
    // Byte 1 holds the flags and bytes 2 to 9 the UID, so optional fields start at 10. With DSFID
    // and AFI both present the size is at 12, and a value of 0x1B there means 28 blocks, as the
    // tag sends the count less one.
    const uint8_t flags = info[1];
    size_t at = 10;
    if (flags & 0x01) ++at;  // DSFID
    if (flags & 0x02) ++at;  // AFI
    if ((flags & 0x04) && at <= info[0]) card_.blocks = info[at] + 1u;
  }
  // The UID is stored least significant byte first: byte 7 is E0 and byte 6 the manufacturer code,
  // which picks the card name in the ATR.
  const uint8_t maker = card_.uid[6];
  atr_ = storage_atr(standard::kIso15693_3, maker == 0x04 ? card_name::kIcodeSli
                                            : maker == 0x07 ? card_name::kTagIt
                                                            : card_name::kNone);
  return Step::done;
}

FieldSlot::Step FieldSlot::detect_icode1() {
  Bytes serials = scratch();
  // One time slot: one tag answers, several collide and none is taken. The
  // export, not the door: it also keeps the slot count that sizes the slot
  // mask of rf_icode_write, so the serials' length comes from rf_get_datalen.
  if (Step s = step(rf_icode_anticoll(line_.handle(), 1, 0, serials.data())); s != Step::done) return s;
  // The length tells whether a whole 8-byte serial came; the zeroed buffer alone would pass for
  // one.
  if (rf_get_datalen() < 8) return Step::refused;
  card_.uid.assign(serials.begin(), serials.begin() + 8);
  card_.kind = Kind::icode1;
  atr_ = storage_atr(standard::kIso15693_2, card_name::kIcode1);
  return Step::done;
}

FieldSlot::Step FieldSlot::detect_srix4k() {
  const ReaderHandle h = line_.handle();
  uint8_t chip = 0;
  Bytes uid = scratch();
  // The order matters: the poll yields the chip number, the select takes it, and the tag gives its
  // UID only once selected.
  if (Step s = step(srix4k_poll(h, &chip)); s != Step::done) return s;
  if (Step s = step(srix4k_select(h, chip)); s != Step::done) return s;
  if (Step s = step(srix4k_getuid(h, uid.data())); s != Step::done) return s;
  card_.uid.assign(uid.begin(), uid.begin() + 8);
  card_.kind = Kind::srix4k;
  atr_ = storage_atr(standard::kIso14443B3, card_name::kSrix4k);
  return Step::done;
}

FieldSlot::Step FieldSlot::detect_at88rf020() {
  Bytes page = scratch();
  // The read succeeds only with a whole page.
  if (Step s = step(at88rf020_read(line_.handle(), 0, 0, page.data())); s != Step::done) return s;
  card_.uid.assign(page.begin(), page.begin() + 4);  // page 0 starts with the PUPI
  card_.kind = Kind::at88rf020;
  atr_ = storage_atr(standard::kIso14443B3, card_name::kAt88rf020);
  return Step::done;
}

// ---- Keeping track of it ----------------------------------------------------

FieldSlot::Step FieldSlot::select_type_a() {
  const ReaderHandle h = line_.handle();
  Bytes atqa = scratch(), answer = scratch();
  // Cleared before the first command, so a failure on the way leaves the card inactive. The
  // wake-up and select also end any MIFARE Classic authentication.
  card_.active = false;
  card_.auth_sector = -1;
  if (Step s = step(rf_request(h, kWakeUp, atqa.data())); s != Step::done) return s;
  if (Step s = step(rf_select(h, le32(card_.level1.data()), answer.data())); s != Step::done) return s;
  card_.active = card_.kind != Kind::tcl_a;  // a CPU card is active once its layer 4 is up
  return Step::done;
}

// Done means the same card is still there, refused that it is gone or another one answered. How it
// asks depends on the card's state, since the wrong command would end a session in use.
FieldSlot::Step FieldSlot::check() {
  const ReaderHandle h = line_.handle();
  Bytes buf = scratch();
  switch (card_.kind) {
    case Kind::tcl_a:
    case Kind::tcl_b: {
      // A card that is powered down has no block protocol to ask through, so it is woken instead.
      // That does not make it active: power() still has to activate it.
      if (!card_.active) {
        if (card_.kind == Kind::tcl_a) return select_type_a();
        if (Step s = step(rf_requestb(h, kWakeUp, 0, 0, buf.data())); s != Step::done) return s;
        return std::equal(card_.uid.begin(), card_.uid.end(), buf.begin() + 1) ? Step::done : Step::refused;
      }
      const Exchange e = tcl_.presence(card_.kind == Kind::tcl_a ? type_a_blocks() : type_b_blocks());
      if (e.outcome == Outcome::lost) return step(e.code);
      return e.outcome == Outcome::ok ? Step::done : Step::refused;
    }
    case Kind::mifare_1k:
    case Kind::mifare_4k:
      // With sector 1 authenticated this reads block 7. Selecting the card again would also prove
      // its presence, but would throw the authentication away.
      if (card_.active && card_.auth_sector >= 0)
        return step(rf_read(h, trailer_of(card_.auth_sector), buf.data()));
      return select_type_a();
    case Kind::ultralight:
    case Kind::type_a_other:
      return select_type_a();
    case Kind::type_b_other:
      if (Step s = step(rf_requestb(h, kWakeUp, 0, 0, buf.data())); s != Step::done) return s;
      return std::equal(card_.uid.begin(), card_.uid.end(), buf.begin() + 1) ? Step::done : Step::refused;
    case Kind::iso15693: {
      // Inventory, which every tag answers, and the UID among the answers.
      if (Step s = step(rf_inventory(h, 0, 0, buf.data())); s != Step::done) return s;
      // The first UID is at 2, behind the count and its DSFID. Two tags give a count of 19: the
      // UIDs at 2 and 11 both pass the bound, and 20 stops the loop.
      for (size_t at = 2; at + 8 <= buf[0]; at += 9)  // byte 0: 1 + 9 per tag (DSFID, UID)
        if (std::equal(card_.uid.begin(), card_.uid.end(), buf.begin() + static_cast<long>(at))) return Step::done;
      return Step::refused;
    }
    case Kind::icode1:
      if (Step s = step(rf_icode_anticoll(h, 1, 0, buf.data())); s != Step::done) return s;
      return rf_get_datalen() >= 8 && std::equal(card_.uid.begin(), card_.uid.end(), buf.begin()) ? Step::done
                                                                                                  : Step::refused;
    // No new poll or select: the tag answers while it is still selected from detect_srix4k(), and
    // a replacement tag would not be.
    case Kind::srix4k:
      if (Step s = step(srix4k_getuid(h, buf.data())); s != Step::done) return s;
      return std::equal(card_.uid.begin(), card_.uid.end(), buf.begin()) ? Step::done : Step::refused;
    case Kind::at88rf020:
      if (Step s = step(at88rf020_read(h, 0, 0, buf.data())); s != Step::done) return s;
      return std::equal(card_.uid.begin(), card_.uid.end(), buf.begin()) ? Step::done : Step::refused;
    case Kind::none:
      break;
  }
  return Step::refused;
}

RESPONSECODE FieldSlot::presence() {
  if (card_.kind != Kind::none) {
    const Step s = check();
    if (s == Step::lost) return line_code();
    if (s == Step::done) return IFD_ICC_PRESENT;
    log(Level::info, "%s left the field", kind_name(card_.kind));
    forget();
    return IFD_ICC_NOT_PRESENT;  // this poll reports the removal; the next looks for a new card
  }
  const Step s = detect();
  if (s == Step::lost) return line_code();
  return s == Step::done ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

// Brings a known card back into use after deactivate(). Unlike detect() it keeps the kind and UID,
// and a card that does not answer is left to power() to forget.
FieldSlot::Step FieldSlot::activate() {
  switch (card_.kind) {
    case Kind::tcl_a:
      if (Step s = select_type_a(); s != Step::done) return s;
      return activate_tcl_a();
    case Kind::tcl_b: {
      Bytes atqb = scratch();
      if (Step s = step(rf_requestb(line_.handle(), kWakeUp, 0, 0, atqb.data())); s != Step::done) return s;
      return activate_tcl_b();
    }
    case Kind::mifare_1k:
    case Kind::mifare_4k:
    case Kind::ultralight:
    case Kind::type_a_other:
      return select_type_a();
    default:
      // These kinds have no activation of their own and detection leaves the flag unset, so their
      // first power up after a poll comes through here.
      card_.active = true;
      return Step::done;
  }
}

// The halt results are not returned: the card counts as inactive whether or not it answered.
// step() is still called for its side effect, forgetting the card when the line fails.
void FieldSlot::deactivate() {
  const ReaderHandle h = line_.handle();
  if (card_.active) {
    switch (card_.kind) {
      case Kind::tcl_a: step(rf_pro_halt(h)); break;
      case Kind::tcl_b: tcl_.deselect(type_b_blocks()); break;
      case Kind::mifare_1k:
      case Kind::mifare_4k:
      case Kind::ultralight:
      case Kind::type_a_other: step(rf_halt(h)); break;
      default: break;
    }
  }
  card_.active = false;
  card_.auth_sector = -1;
}

RESPONSECODE FieldSlot::power(DWORD action) {
  if (action != IFD_POWER_UP && action != IFD_POWER_DOWN && action != IFD_RESET) return IFD_NOT_SUPPORTED;
  if (card_.kind == Kind::none) {
    if (action == IFD_POWER_DOWN) return IFD_SUCCESS;
    const Step s = detect();
    if (s == Step::lost) return line_code();
    if (s != Step::done) return IFD_ERROR_POWER_ACTION;
    return IFD_SUCCESS;  // found just now, and active
  }
  if (action == IFD_POWER_UP && card_.active) return IFD_SUCCESS;  // powered already: its session goes on
  deactivate();
  // deactivate() reports nothing, so the line is asked here. Were a lost line to pass, card_.kind
  // would be none and activate() would take its default branch and report success without a card.
  if (!line_.up()) return line_code();
  if (action == IFD_POWER_DOWN) return IFD_SUCCESS;
  const Step s = activate();
  if (s == Step::lost) return line_code();
  if (s != Step::done) {
    log(Level::error, "%s did not answer its activation", kind_name(card_.kind));
    // Forgetting the card makes the next poll or power up search the field anew.
    forget();
    return IFD_ERROR_POWER_ACTION;
  }
  return IFD_SUCCESS;
}

RESPONSECODE FieldSlot::set_protocol(DWORD protocol, UCHAR, UCHAR) {
  // Contactless cards are worked the same whichever of the two the ATR
  // offers the application.
  if (card_.kind == Kind::none) return IFD_ERROR_PTS_FAILURE;
  return protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

// ---- Blocks to ISO 14443-4 cards ---------------------------------------------

BlockIo FieldSlot::type_a_blocks() {
  // The block command as rf_desfile_trn sends it (the PCB, then the rest of
  // the block), through the door, which gives the answer's length with it.
  return [this](std::span<const uint8_t> block) -> BlockAnswer {
    Bytes answer;
    const int16_t r = line_.command(cmd::iso14443::kBlock, block, answer);
    if (r != VKTL_OK) return {r, {}};
    // Only an answer with the PCB sent is the card's block.
    if (answer.empty() || answer[0] != block[0]) return {kUnseen, Bytes(answer.size(), 0)};
    return {0, answer};
  };
}

BlockIo FieldSlot::type_b_blocks() {
  // The frame exchange as rf_apdu_trn(h, 0, 0, 0, length, block) sends it:
  // three header bytes for the reader, the length, the block.
  return [this](std::span<const uint8_t> block) -> BlockAnswer {
    Bytes request = {0, 0, 0, static_cast<uint8_t>(block.size())}, reply;
    request.insert(request.end(), block.begin(), block.end());
    const int16_t r = line_.command(cmd::iso14443::kFrame, request, reply);
    if (r != VKTL_OK) return {r, {}};
    return {0, behind_header(reply)};
  };
}

FieldSlot::Step FieldSlot::apdu(std::span<const uint8_t> command, Bytes& response) {
  if (card_.kind == Kind::tcl_a && command.size() <= kTclShortLimit) {
    // As rf_pro_trn sends it: four header bytes, the last the length.
    Bytes request = {0, 0, 0, static_cast<uint8_t>(command.size())}, reply;
    request.insert(request.end(), command.begin(), command.end());
    if (Step s = step(line_.command(cmd::iso14443::kProTransfer, request, reply)); s != Step::done) return s;
    tcl_.carried_by_reader();
    if (reply.size() < 4 || reply[3] + 4u > reply.size()) return Step::refused;
    response = behind_header(reply);
    return Step::done;
  }
  const Exchange e = tcl_.transceive(card_.kind == Kind::tcl_a ? type_a_blocks() : type_b_blocks(), command, response);
  if (e.outcome == Outcome::lost) return step(e.code);
  return e.outcome == Outcome::ok ? Step::done : Step::refused;
}

RESPONSECODE FieldSlot::transmit(std::span<const uint8_t> command, Bytes& response) {
  response.clear();
  if (card_.kind == Kind::none) return IFD_ICC_NOT_PRESENT;
  Step s;
  // Checked before the card's kind, so commands of this class go to pseudo() for ISO 14443-4 cards
  // too, even when the card is not active.
  if (!command.empty() && command[0] == kReaderClass) {
    s = pseudo(command, response);
  } else if (card_.kind == Kind::tcl_a || card_.kind == Kind::tcl_b) {
    if (!card_.active) return IFD_COMMUNICATION_ERROR;
    s = apdu(command, response);
    if (s == Step::refused) log(Level::error, "%s: the exchange failed; the card may have left", kind_name(card_.kind));
  } else {
    finish(response, {}, sw::kBadClass);  // a memory card takes the reader's commands only
    s = Step::done;
  }
  if (s == Step::lost) return line_code();
  if (s == Step::refused) {
    // An exchange that failed partway may have left data in the response, which must not reach the
    // caller beside an error code.
    response.clear();
    return IFD_COMMUNICATION_ERROR;
  }
  return IFD_SUCCESS;
}

}  // namespace vktl::pcsc
