/*
 * Builds simulated cards as plain byte images and interprets the bytes that govern access to them.
 * The factories fix the UID length, size the memory and fill in the identity bytes, so the serial
 * and block accessors index without further checks. Sector geometry comes from mifare_layout.
 * Rights are not enforced here: access_condition() only decodes a trailer, and the command
 * handlers apply the result. The value block helpers form a pair, one writing the redundant format
 * that the other verifies.
 */
#include "sim/mifare/card.h"

#include <algorithm>
#include <cstring>

#include "sim/catalogue.h"
#include "protocol/mifare_layout.h"

namespace vktl::sim::mifare {
namespace {

uint8_t bcc(const uint8_t* b, size_t n, uint8_t start = 0) {
  for (size_t i = 0; i < n; ++i) start ^= b[i];
  return start;
}

}  // namespace

Card Card::classic(Kind kind, std::vector<uint8_t> uid4) {
  Card c;
  c.kind = kind;
  c.uid = std::move(uid4);
  // Forces exactly four bytes, padding with zeros or truncating, because level1() and the copy
  // into block 0 rely on that length.
  c.uid.resize(4);
  c.memory.assign(kind == Kind::classic_4k ? 256 * 16 : 64 * 16, 0);
  // Manufacturer block: UID, BCC, SAK, ATQA, manufacturer data.
  uint8_t* b0 = c.block(0);
  std::copy(c.uid.begin(), c.uid.end(), b0);
  b0[4] = bcc(b0, 4);
  b0[5] = c.sak();
  b0[6] = c.atqa()[0];
  b0[7] = c.atqa()[1];
  const uint8_t maker[8] = {'V', 'K', 'T', 'L', 'S', 'I', 'M', 0x26};
  std::memcpy(b0 + 8, maker, 8);
  // Needs kind and memory already set, since both the sector count and the trailer offsets depend
  // on them.
  for (int s = 0; s < c.sector_count(); ++s) {
    uint8_t* t = c.block(c.trailer(s));
    std::copy(kTransportKey.begin(), kTransportKey.end(), t);
    std::memcpy(t + 6, kTransportAccess, 3);
    t[9] = kTransportUserByte;
    std::copy(kTransportKey.begin(), kTransportKey.end(), t + 10);
  }
  return c;
}

Card Card::pages(std::vector<uint8_t> uid7) {
  Card c;
  c.kind = Kind::pages_7uid;
  c.uid = std::move(uid7);
  c.uid.resize(7);
  c.memory.assign(16 * 4, 0);
  const uint8_t* u = c.uid.data();
  uint8_t* m = c.memory.data();
  // Page 0: UID 0..2 and the check byte with the cascade tag; page 1: UID
  // 3..6; page 2: their check byte, then internal and lock bytes.
  std::memcpy(m, u, 3);
  m[3] = bcc(u, 3, 0x88);
  std::memcpy(m + 4, u + 3, 4);
  m[8] = bcc(u + 3, 4);
  m[9] = 0x48;
  return c;
}

// A request ORs these over the answering cards, so a 1K and a 4K card together read as 06 00.
std::array<uint8_t, 2> Card::atqa() const {
  switch (kind) {
    case Kind::classic_1k: return {0x04, 0x00};
    case Kind::classic_4k: return {0x02, 0x00};
    case Kind::iso14443_4: return {0x04, 0x00};
    default: return {0x44, 0x00};
  }
}

uint8_t Card::sak() const {
  switch (kind) {
    case Kind::classic_1k: return 0x08;
    case Kind::classic_4k: return 0x18;
    case Kind::iso14443_4: return 0x20;
    default: return 0x00;
  }
}

std::array<uint8_t, 4> Card::level1() const {
  if (is_classic()) return {uid[0], uid[1], uid[2], uid[3]};
  return {0x88, uid[0], uid[1], uid[2]};
}

std::array<uint8_t, 4> Card::level2() const {
  if (is_classic()) return {};
  return {uid[3], uid[4], uid[5], uid[6]};
}

int Card::sector_count() const {
  switch (kind) {
    case Kind::classic_1k: return 16;
    case Kind::classic_4k: return 40;
    default: return 0;
  }
}

int Card::sector_of(int b) const { return mifare_layout::sector_of(b); }
int Card::first_block(int s) const { return mifare_layout::first_block(s); }
int Card::blocks_in(int s) const { return mifare_layout::blocks_in(s); }

Block Card::block_copy(int b) const {
  Block out;
  std::memcpy(out.data(), block(b), 16);
  return out;
}

// Checks neither range nor rights; the command handlers go through block_target() first.
void Card::set_block(int b, const Block& data) { std::memcpy(block(b), data.data(), 16); }

// Each condition nibble is stored twice, once inverted, and any mismatch yields nothing. Transport
// bytes FF 07 80 give c1 = 0, c2 = 0, c3 = 8, so group 3 is 001 and groups 0 to 2 are 000.
std::optional<uint8_t> access_condition(const uint8_t* t, int group) {
  const uint8_t c1 = t[7] >> 4, c2 = t[8] & 0x0F, c3 = t[8] >> 4;
  const bool formed = (t[6] & 0x0F) == (~c1 & 0x0F) && (t[6] >> 4) == (~c2 & 0x0F) && (t[7] & 0x0F) == (~c3 & 0x0F);
  if (!formed) return std::nullopt;
  return static_cast<uint8_t>(((c1 >> group) & 1) << 2 | ((c2 >> group) & 1) << 1 | ((c3 >> group) & 1));
}

Field::Field() {
  for (auto& mode : keys) mode.fill(kTransportKey);
  // One 1K card in transport configuration, as from the box.
  const auto uid = sim_uid<4>("mifare1k");
  cards.push_back(Card::classic(Kind::classic_1k, {uid.begin(), uid.end()}));
}

// The casts matter: ~ promotes to int, so an uncast inverse would never equal a byte.
bool value_block_valid(const uint8_t* b) {
  for (int i = 0; i < 4; ++i)
    if (b[i] != b[8 + i] || b[i] != static_cast<uint8_t>(~b[4 + i])) return false;
  return b[12] == b[14] && b[13] == b[15] && b[12] == static_cast<uint8_t>(~b[13]);
}

// Value 1 with address 4 becomes 01 00 00 00, FE FF FF FF, 01 00 00 00, 04 FB 04 FB.
Block value_block(uint32_t value, uint8_t address) {
  Block b{};
  for (int i = 0; i < 4; ++i) {
    b[i] = b[8 + i] = static_cast<uint8_t>(value >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(~b[i]);
  }
  b[12] = b[14] = address;
  b[13] = b[15] = static_cast<uint8_t>(~address);
  return b;
}

}  // namespace vktl::sim::mifare
