/*
 * Builds the ATRs that stand in for contactless cards and takes apart the ATS and ATR that cards
 * send. The builders assemble TS, T0, TD1, TD2 and up to 15 historical bytes, and with_tck closes
 * each of them with the checksum. tcl_a_atr gets its historical bytes through parse_ats, and
 * tcl_b_atr packs ATQB fields into eight bytes; both end in tcl_atr. The functions share no state,
 * and the parsers return copies, so their input may be released afterwards.
 */
#include "pcsc/atr.h"

#include <algorithm>

namespace vktl::pcsc {
namespace {

constexpr uint8_t kTs = 0x3B;             // direct convention
constexpr uint8_t kTd1 = 0x80, kTd2 = 0x01;  // T=0, then T=1
constexpr size_t kMaxHistorical = 15;

Bytes with_tck(Bytes atr) {
  atr.push_back(tck(atr));
  return atr;
}

}  // namespace

uint8_t tck(std::span<const uint8_t> atr) {
  uint8_t x = 0;
  // Starts at 1 because TS is not part of the checksum. For 3B 80 80 01 the result is 80 ^ 80 ^ 01
  // = 01.
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  return x;
}

Bytes tcl_atr(std::span<const uint8_t> historical) {
  // T0 holds the count in its low nibble, hence the limit of 15. Five bytes give T0 85, where the
  // 8 announces TD1 and no TA1, TB1 or TC1.
  const size_t n = std::min(historical.size(), kMaxHistorical);
  Bytes atr{kTs, static_cast<uint8_t>(0x80 | n), kTd1, kTd2};
  atr.insert(atr.end(), historical.begin(), historical.begin() + static_cast<long>(n));
  return with_tck(std::move(atr));
}

Bytes tcl_a_atr(std::span<const uint8_t> ats) {
  const auto parsed = parse_ats(ats);
  // A malformed ATS still yields a valid ATR, just without historical bytes: 3B 80 80 01 01. The
  // span points into parsed, which lives until tcl_atr has copied from it.
  return tcl_atr(parsed ? std::span<const uint8_t>(parsed->historical) : std::span<const uint8_t>{});
}

Bytes tcl_b_atr(std::span<const uint8_t> atqb, uint8_t attrib_answer) {
  // 50, PUPI (4), application data (4), protocol info (3).
  Bytes h(8, 0);
  // Skips the 50 and the PUPI and copies bytes 5 to 11 into h[0..6]. A shorter ATQB leaves these
  // seven bytes zero.
  if (atqb.size() >= 12) std::copy(atqb.begin() + 5, atqb.begin() + 12, h.begin());
  h[7] = attrib_answer & 0xF0;
  return tcl_atr(h);
}

Bytes storage_atr(uint8_t ss, uint16_t name) {
  // T0 8F promises 15 historical bytes: the category, two bytes of tag and length, and the 12 of
  // the identifier (5 + SS + 2 for the name + 4 zeros). Changing one part means adjusting 8F and
  // 0C too.
  return with_tck({kTs, 0x8F, kTd1, kTd2,
                   0x80,                          // category: status in a TLV
                   0x4F, 0x0C,                    // application identifier, 12 bytes
                   0xA0, 0x00, 0x00, 0x03, 0x06,  // registered identifier of PC/SC
                   ss, static_cast<uint8_t>(name >> 8), static_cast<uint8_t>(name), 0x00, 0x00, 0x00, 0x00});
}

size_t frame_size(uint8_t fsci) {
  static constexpr size_t kSizes[] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
  return fsci < 9 ? kSizes[fsci] : 256;  // higher codes are reserved: the largest known
}

std::optional<Ats> parse_ats(std::span<const uint8_t> ats) {
  // TL counts itself and may be smaller than the buffer; bytes beyond it are ignored.
  if (ats.empty() || ats[0] == 0 || ats[0] > ats.size()) return std::nullopt;
  const size_t tl = ats[0];
  Ats out;
  if (tl == 1) return out;  // no T0: defaults
  const uint8_t t0 = ats[1];
  out.fsc = frame_size(t0 & 0x0F);
  // at walks over the interface bytes T0 announces. For 06 75 77 81 02 80, T0 75 gives FSCI 5 (64
  // bytes) and TA, TB and TC; TC 02 sets cid, and the one historical byte is 80.
  size_t at = 2;
  if (t0 & 0x10) ++at;  // TA: bit rates
  if (t0 & 0x20) ++at;  // TB: FWI, SFGI
  if (t0 & 0x40) {      // TC: NAD, CID
    if (at >= tl) return std::nullopt;
    out.nad = ats[at] & 0x01;
    out.cid = ats[at] & 0x02;
    ++at;
  }
  // TA and TB were skipped without a bounds check, so a TL too short for them is caught here,
  // before the range is copied.
  if (at > tl) return std::nullopt;
  out.historical.assign(ats.begin() + static_cast<long>(at), ats.begin() + static_cast<long>(tl));
  return out;
}

std::optional<AtrInfo> parse_atr(std::span<const uint8_t> atr) {
  if (atr.size() < 2) return std::nullopt;
  AtrInfo info;
  size_t at = 2;
  uint8_t y = atr[1] >> 4;
  const size_t k = atr[1] & 0x0F;
  int level = 1;
  int protocol = 0;  // of the TD that led to this level
  bool any_td = false, ifsc_seen = false;
  // Each round reads one level of interface bytes, in the order TA, TB, TC, TD given by the bits
  // of y. A bit set with no byte left means a cut ATR. TD supplies y for the next level, and a
  // level without TD ends the chain: 3B 80 80 01 01 sets t0 from TD1, then t1 from TD2.
  for (;;) {
    auto next = [&]() -> std::optional<uint8_t> {
      if (at >= atr.size()) return std::nullopt;
      return atr[at++];
    };
    std::optional<uint8_t> ta, td;
    if (y & 1 && !(ta = next())) return std::nullopt;
    if (y & 2 && !next()) return std::nullopt;
    if (y & 4 && !next()) return std::nullopt;
    if (y & 8 && !(td = next())) return std::nullopt;
    if (level == 1 && ta) info.ta1 = ta;
    // The first TA after a TD naming T=1 (level 3 on) is the IFSC.
    if (level >= 3 && protocol == 1 && ta && !ifsc_seen) {
      info.ifsc = *ta;
      ifsc_seen = true;
    }
    if (!td) break;
    any_td = true;
    protocol = *td & 0x0F;
    if (protocol == 0) info.t0 = true;
    if (protocol == 1) info.t1 = true;
    y = *td >> 4;
    ++level;
  }
  if (!any_td) info.t0 = true;  // no TD1: T=0 alone
  // at now stands on the first historical byte. Whatever follows the k bytes, TCK included, is
  // neither required nor checked.
  if (at + k > atr.size()) return std::nullopt;
  info.historical.assign(atr.begin() + static_cast<long>(at), atr.begin() + static_cast<long>(at + k));
  return info;
}

}  // namespace vktl::pcsc
