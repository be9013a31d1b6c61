#include "sim/iso14443/cards.h"

#include <algorithm>

namespace vktl::sim::iso14443 {
namespace {

Bytes text(const std::string& s, size_t size) {
  Bytes out(s.begin(), s.end());
  out.resize(size, 0x00);
  return out;
}

Application app(Bytes aid, std::string label, const std::string& content) {
  return {std::move(aid), std::move(label), text(content, 32)};
}

constexpr uint8_t kIBlock = 0x02, kRAck = 0xA2, kRNak = 0xB2, kDeselect = 0xC2;
constexpr uint8_t kCidFollows = 0x08, kNadFollows = 0x04, kChaining = 0x10, kBlockNumber = 0x01;

}  // namespace

void TclLayer::activate(uint8_t new_cid) {
  active = true;
  cid = new_cid;
  card_block = 1;
  last_.clear();
  chained_.clear();
  app.reset();
}

std::optional<Bytes> TclLayer::block(std::span<const uint8_t> in) {
  if (!active || in.empty()) return std::nullopt;
  const uint8_t pcb = in[0];
  const bool with_cid = pcb & kCidFollows;
  size_t pos = 1;
  // A card with a CID answers only blocks that name it; one without answers
  // only blocks without a CID.
  if (with_cid) {
    if (in.size() < 2 || (in[1] & 0x0F) != cid) return std::nullopt;
    pos = 2;
  } else if (cid != 0) {
    return std::nullopt;
  }
  auto answer = [&](uint8_t out_pcb, std::span<const uint8_t> inf = {}) {
    Bytes a{static_cast<uint8_t>(out_pcb | (with_cid ? kCidFollows : 0))};
    if (with_cid) a.push_back(cid);
    a.insert(a.end(), inf.begin(), inf.end());
    return a;
  };

  if ((pcb & 0xE2) == kIBlock) {
    if (pcb & kNadFollows) return std::nullopt;  // the ATS says: no NAD
    card_block ^= 1;
    chained_.insert(chained_.end(), in.begin() + static_cast<long>(pos), in.end());
    if (pcb & kChaining) {
      last_ = answer(kRAck | card_block);
      return last_;
    }
    const Bytes response = app.process(chained_);
    chained_.clear();
    last_ = answer(kIBlock | card_block, response);
    return last_;
  }
  if ((pcb & 0xE6) == kRAck) {
    if ((pcb & kBlockNumber) == card_block) {
      if (last_.empty()) return std::nullopt;
      return last_;
    }
    if ((pcb & kRNak) == kRNak) return answer(kRAck | card_block);
    return std::nullopt;  // an acknowledgement of a chain the card is not sending
  }
  if ((pcb & 0xF7) == kDeselect) {
    const Bytes a = answer(kDeselect);
    active = false;
    ++deselects;
    return a;
  }
  return std::nullopt;
}

TypeACard::TypeACard()
    // TL, T0 (TA TB TC follow, FSCI 8), TA (212/424/848 kbit/s both ways),
    // TB (FWI 8, SFGI 1), TC (CID supported, no NAD), historical "VKTL".
    : ats{0x09, 0x78, 0x77, 0x81, 0x02, 'V', 'K', 'T', 'L'},
      tcl(Iso7816Card({app({0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}, "SIM PAYMENT", "VKTL SIM PAYMENT FILE 0001"),
                       app({'2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}, "PPSE",
                           "PROXIMITY PAYMENT DIRECTORY")},
                      0x14443A)) {}

TypeBCard::TypeBCard()
    : tcl(Iso7816Card({app({0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01}, "SIM ID CARD", "VKTL TYPE B ID FILE 0001")},
                      0x14443B)) {}

Bytes TypeBCard::atqb() const {
  // 50, PUPI, application data (AFI, CRC_B of the AID, one application),
  // protocol info (106 kbit/s only, FSCI 8 with ISO 14443-4, FWI 7).
  Bytes a{0x50};
  a.insert(a.end(), pupi.begin(), pupi.end());
  a.insert(a.end(), {afi, 0x3C, 0x5A, 0x01, 0x00, 0x81, 0x71});
  return a;
}

SlotCard::SlotCard(std::string card_name, Bytes historical, std::vector<Application> apps, uint32_t seed)
    : name(std::move(card_name)), app(std::move(apps), seed) {
  // TS (direct), T0 (TA1, TD1, K historical bytes), TA1 (Fi 372, Di 4),
  // TD1 (T=1, TD2 follows), TD2 (T=1, TA3 TB3 follow), TA3 (IFSC 254),
  // TB3 (BWI 4, CWI 5), historical bytes, TCK.
  atr = {0x3B, static_cast<uint8_t>(0x90 | historical.size()), 0x13, 0x81, 0x31, 0xFE, 0x45};
  // Byte by byte: GCC 12 warns falsely on a range insert after the list.
  atr.reserve(atr.size() + historical.size() + 1);
  for (uint8_t b : historical) atr.push_back(b);
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
}

void SlotCard::power_up() {
  powered = true;
  ++resets;
  card_ns_ = 0;
  last_.clear();
  chained_.clear();
  app.reset();
}

Bytes SlotCard::t1_block(std::span<const uint8_t> in) {
  // NAD: the card answers with source and destination swapped.
  const uint8_t nad = static_cast<uint8_t>((in[0] << 4) | (in[0] >> 4));
  const uint8_t pcb = in[1];
  const auto inf = in.subspan(3);
  auto block = [&](uint8_t out_pcb, std::span<const uint8_t> out_inf) {
    Bytes b{nad, out_pcb, static_cast<uint8_t>(out_inf.size())};
    b.insert(b.end(), out_inf.begin(), out_inf.end());
    return b;
  };

  if ((pcb & 0x80) == 0) {  // I-block: N(S) in bit 6, more data in bit 5
    chained_.insert(chained_.end(), inf.begin(), inf.end());
    if (pcb & 0x20) {
      const uint8_t nr = static_cast<uint8_t>(((pcb >> 6) & 1) ^ 1);
      last_ = block(static_cast<uint8_t>(0x80 | nr << 4), {});
      return last_;
    }
    const Bytes response = app.process(chained_);
    chained_.clear();
    last_ = block(static_cast<uint8_t>(card_ns_ << 6), response);
    card_ns_ ^= 1;
    return last_;
  }
  if ((pcb & 0xC0) == 0x80) return last_.empty() ? block(0x81, {}) : last_;  // R-block: send again
  if ((pcb & 0x20) == 0) {  // S request: RESYNCH, IFS, ABORT, WTX answered in kind
    if ((pcb & 0x1F) == 0) card_ns_ = 0;
    last_ = block(static_cast<uint8_t>(pcb | 0x20), inf);
    return last_;
  }
  return block(0x82, {});  // an S response out of the blue: R-block, other error
}

Cards::Cards()
    : sams{SlotCard("SAM 0", text("VKTLSAM0", 8),
                    {app({0xA0, 0x00, 0x00, 0x00, 0x99, 'S', 'A', 'M', '0'}, "SAM 0", "SAM 0 KEY STORE")}, 0x5A30),
           SlotCard("SAM 1", text("VKTLSAM1", 8),
                    {app({0xA0, 0x00, 0x00, 0x00, 0x99, 'S', 'A', 'M', '1'}, "SAM 1", "SAM 1 KEY STORE")}, 0x5A31),
           SlotCard("SAM 2", text("VKTLSAM2", 8),
                    {app({0xA0, 0x00, 0x00, 0x00, 0x99, 'S', 'A', 'M', '2'}, "SAM 2", "SAM 2 KEY STORE")}, 0x5A32),
           SlotCard("SAM 3", text("VKTLSAM3", 8),
                    {app({0xA0, 0x00, 0x00, 0x00, 0x99, 'S', 'A', 'M', '3'}, "SAM 3", "SAM 3 KEY STORE")}, 0x5A33)},
      contact("contact card", text("VKTLCPU", 7),
              {app({0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10}, "SIM DEBIT", "VKTL CONTACT CARD FILE 0001")}, 0xC0C0) {}

}  // namespace vktl::sim::iso14443
