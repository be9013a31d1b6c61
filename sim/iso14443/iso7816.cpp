/*
 * Answers command APDUs for a simulated card. process takes the bytes apart, checks the class and
 * hands over to one method per instruction; errors come back as a bare status word. select sets
 * the current application and file, which later reads and updates depend on through locate. File
 * contents live in apps and outlast a reset, as does the state of the random generator.
 */
#include "sim/iso14443/iso7816.h"

#include <algorithm>

namespace vktl::sim::iso14443 {
namespace {

constexpr uint8_t kSelect = 0xA4, kReadBinary = 0xB0, kUpdateBinary = 0xD6, kGetChallenge = 0x84;
constexpr uint16_t kMasterFile = 0x3F00;

// One short APDU taken apart: header, command data, and the expected length
// (le_present false for cases 1 and 3).
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::span<const uint8_t> data;
  bool le_present = false;
  unsigned le = 0;  // 1..256 (00 stands for 256)
};

// The fifth byte is Le when it comes last and Lc when more follows: 00 B0 00 00 10 reads 16 bytes,
// while 00 A4 04 00 02 A0 00 00 has two data bytes and then Le 00, meaning 256. An Lc of zero is
// refused, which also rules out extended lengths. The data is a view into the input and must not
// outlive it.
bool parse(std::span<const uint8_t> in, Apdu& a) {
  if (in.size() < 4) return false;
  a.cla = in[0], a.ins = in[1], a.p1 = in[2], a.p2 = in[3];
  if (in.size() == 4) return true;
  if (in.size() == 5) {
    a.le_present = true;
    a.le = in[4] ? in[4] : 256;
    return true;
  }
  const size_t lc = in[4];
  if (lc == 0 || in.size() < 5 + lc || in.size() > 6 + lc) return false;
  a.data = in.subspan(5, lc);
  if (in.size() == 6 + lc) {
    a.le_present = true;
    a.le = in[5 + lc] ? in[5 + lc] : 256;
  }
  return true;
}

Bytes sw_only(uint16_t sw) { return with_status({}, sw); }

// The length is a single byte, so values must stay within 127 bytes to be valid BER-TLV.
void tlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// File control information: 6F { 84 AID, A5 { 50 label } }.
Bytes fci(const Application& app) {
  Bytes label(app.label.begin(), app.label.end()), prop, body, out;
  // Built from the inside out, since each length needs its finished content: an 11-byte label
  // gives 13 bytes of prop, and with a 7-byte AID the body is 9 + 15 = 24 bytes, so the result
  // starts 6F 18.
  tlv(prop, 0x50, label);
  tlv(body, 0x84, app.aid);
  tlv(body, 0xA5, prop);
  tlv(out, 0x6F, body);
  return out;
}

}  // namespace

Bytes with_status(Bytes data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

Bytes Iso7816Card::process(std::span<const uint8_t> in) {
  Apdu a;
  if (!parse(in, a)) return sw_only(kSwWrongLength);
  // Classes 00 to 03 pass here; the next check turns away 01 to 03, which name another logical
  // channel. So 80 gives 6E00 and 01 gives 6881.
  if ((a.cla & 0xFC) != 0x00) return sw_only(kSwBadClass);
  if ((a.cla & 0x03) != 0) return sw_only(kSwNoChannel);
  switch (a.ins) {
    case kSelect:
      return select(a.p1, a.p2, a.data);
    case kReadBinary:
      if (!a.data.empty()) return sw_only(kSwWrongLength);
      // A missing Le counts as 256, so such a read never ends in the end-of-file warning.
      return read_binary(a.p1, a.p2, a.le_present ? a.le : 256);
    case kUpdateBinary:
      if (a.data.empty() || a.le_present) return sw_only(kSwWrongLength);
      return update_binary(a.p1, a.p2, a.data);
    case kGetChallenge:
      if (!a.data.empty() || !a.le_present) return sw_only(kSwWrongLength);
      return get_challenge(a.p1, a.p2, a.le);
    default:
      return sw_only(kSwBadIns);
  }
}

Bytes Iso7816Card::select(uint8_t p1, uint8_t p2, std::span<const uint8_t> name) {
  if (p1 == 0x04) {
    if (p2 != 0x00 && p2 != 0x0C) return sw_only(kSwBadP1P2);
    if (name.empty() || name.size() > 16) return sw_only(kSwWrongLength);
    for (size_t i = 0; i < apps.size(); ++i) {
      const Bytes& aid = apps[i].aid;
      // The size test must come first, as std::equal reads as many AID bytes as the name has. With
      // a shared prefix the first application in apps wins.
      if (name.size() <= aid.size() && std::equal(name.begin(), name.end(), aid.begin())) {
        app_ = static_cast<int>(i);
        // The new application starts without a current file; a failed SELECT leaves the old
        // selection in place.
        file_selected_ = false;
        return with_status(p2 == 0x0C ? Bytes{} : fci(apps[i]), kSwOk);
      }
    }
    return sw_only(kSwNotFound);
  }
  if (p1 == 0x00 || p1 == 0x02) {
    if ((p2 & 0xF3) != 0x00) return sw_only(kSwBadP1P2);
    if (name.size() != 2) return sw_only(kSwWrongLength);
    const uint16_t fid = static_cast<uint16_t>(name[0] << 8 | name[1]);
    // With P1 02 the master file is not accepted and ends as not found.
    if (fid == kMasterFile && p1 == 0x00) {
      reset();
      return sw_only(kSwOk);
    }
    if (fid == kFileId && app_ >= 0) {
      file_selected_ = true;
      return sw_only(kSwOk);
    }
    return sw_only(kSwNotFound);
  }
  return sw_only(kSwBadP1P2);
}

// Keeps the rule that file_selected_ is true only while app_ is a valid index; the index into apps
// below depends on it.
uint16_t Iso7816Card::locate(uint8_t p1, uint8_t p2, Bytes*& file, size_t& offset) {
  if (p1 & 0x80) {
    if ((p1 & 0x60) != 0) return kSwBadP1P2;
    if ((p1 & 0x1F) != kShortFileId || app_ < 0) return kSwNotFound;
    // The file becomes current even if the offset then proves to be outside it.
    file_selected_ = true;
    offset = p2;
  } else {
    if (!file_selected_) return kSwNoCurrentEf;
    offset = static_cast<size_t>(p1 << 8 | p2);
  }
  file = &apps[static_cast<size_t>(app_)].file;
  // An offset equal to the size is already outside, so a successful caller has at least one byte
  // to work with.
  return offset < file->size() ? kSwOk : kSwOutsideFile;
}

Bytes Iso7816Card::read_binary(uint8_t p1, uint8_t p2, unsigned le) {
  Bytes* file = nullptr;
  size_t offset = 0;
  if (uint16_t sw = locate(p1, p2, file, offset); sw != kSwOk) return sw_only(sw);
  // In a 32-byte file, offset 30 with Le 4 yields two bytes and 6282; with Le 256 the same two
  // bytes come with 9000.
  const size_t n = std::min<size_t>(le, file->size() - offset);
  Bytes data(file->begin() + static_cast<long>(offset), file->begin() + static_cast<long>(offset + n));
  // Le 00 asks for whatever there is; a stated length that runs past the
  // end gets what there is with a warning.
  return with_status(std::move(data), n < le && le != 256 ? kSwEndOfFile : kSwOk);
}

Bytes Iso7816Card::update_binary(uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
  Bytes* file = nullptr;
  size_t offset = 0;
  if (uint16_t sw = locate(p1, p2, file, offset); sw != kSwOk) return sw_only(sw);
  // Checked before copying, so an update is written whole or not at all and the file never grows.
  if (offset + data.size() > file->size()) return sw_only(kSwWrongLength);
  std::copy(data.begin(), data.end(), file->begin() + static_cast<long>(offset));
  return sw_only(kSwOk);
}

Bytes Iso7816Card::get_challenge(uint8_t p1, uint8_t p2, unsigned le) {
  if (p1 != 0 || p2 != 0) return sw_only(kSwBadP1P2);
  if (le != 4 && le != 8) return sw_only(kSwWrongLength);
  Bytes out;
  for (unsigned i = 0; i < le; i += 4) {
    const uint32_t r = next_random();
    // Each draw supplies four bytes, lowest first; a challenge of 8 takes two draws.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(r >> (8 * b)));
  }
  return with_status(std::move(out), kSwOk);
}

// The state must not be zero, as xorshift would then return zero forever; the constructor replaces
// a zero seed with 1.
uint32_t Iso7816Card::next_random() {
  // xorshift32: repeatable runs, different challenges each time.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

}  // namespace vktl::sim::iso14443
