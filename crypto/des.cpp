// DES from the FIPS 46-3 tables, run through lookup tables derived from them
// at compile time.
//
// Representation: the halves L and R are kept rotated right by one bit, so
// that the expansion E needs no bit moves at all. In rotr(R, 1) the 6-bit E
// groups of S-boxes 1, 3, 5, 7 sit at bits 31..26, 23..18, 15..10, 7..2, and
// in rotl(rotr(R, 1), 4) those of S-boxes 2, 4, 6, 8 sit at the same places.
// A subkey is stored as the two words to XOR there, and each S-box table
// holds P of its output, already rotated the same way. IP and its inverse
// are byte-indexed tables that also apply (and undo) the rotation.
#include "crypto/des.h"

#include <array>
#include <utility>

namespace vktl::des {
namespace {

// ---- The standard's tables, as published (bit 1 = most significant) -------
// Laid out as published.
// clang-format off

constexpr uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kIPInverse[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};
// clang-format on

// ---- Derived tables ---------------------------------------------------------

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }

// Bit n (1-based, 1 = most significant) of a width-bit word.
constexpr uint64_t bit(int n, int width) { return uint64_t{1} << (width - n); }

// Applies (or undoes) the one-bit rotation to both 32-bit halves.
constexpr uint64_t halves_rotr1(uint64_t x) {
  return (uint64_t{rotr(static_cast<uint32_t>(x >> 32), 1)} << 32) | rotr(static_cast<uint32_t>(x), 1);
}
constexpr uint64_t halves_rotl1(uint64_t x) {
  return (uint64_t{rotl(static_cast<uint32_t>(x >> 32), 1)} << 32) | rotl(static_cast<uint32_t>(x), 1);
}

// Where the six E bits of S-box s (0-based) land in the rotated half: word 0
// for S-boxes 1, 3, 5, 7 (the half itself), word 1 for 2, 4, 6, 8 (the half
// rotated left by 4), at this shift.
constexpr int group_word(int s) { return s & 1; }
constexpr int group_shift(int s) { return 26 - 8 * (s >> 1); }

struct Tables {
  std::array<std::array<uint64_t, 256>, 8> ip{};   // input byte i -> rotated (L << 32 | R)
  std::array<std::array<uint64_t, 256>, 8> fp{};   // rotated (R << 32 | L) byte i -> output
  std::array<std::array<uint32_t, 64>, 8> sp{};    // S-box s, E group value -> rotated P(S)
  std::array<std::array<uint64_t, 128>, 8> pc1{};  // key byte i >> 1 -> C << 32 | D
  std::array<std::array<uint64_t, 128>, 8> pc2{};  // 7-bit slice j of C, D -> subkey words
};

constexpr Tables build_tables() {
  Tables t;

  // IP: output bit o takes input bit kIP[o - 1].
  for (int i = 0; i < 8; ++i)
    for (int v = 0; v < 256; ++v) {
      uint64_t out = 0;
      for (int o = 1; o <= 64; ++o) {
        const int in = kIP[o - 1];
        if ((in - 1) / 8 == i && (v & (0x80 >> ((in - 1) % 8)))) out |= bit(o, 64);
      }
      t.ip[i][v] = halves_rotr1(out);
    }

  // Inverse IP on the pre-output R16 L16, which arrives rotated.
  for (int i = 0; i < 8; ++i)
    for (int v = 0; v < 256; ++v) {
      const uint64_t pre = halves_rotl1(static_cast<uint64_t>(v) << (56 - 8 * i));
      uint64_t out = 0;
      for (int o = 1; o <= 64; ++o)
        if (pre & bit(kIPInverse[o - 1], 64)) out |= bit(o, 64);
      t.fp[i][v] = out;
    }

  // S-box s reads E bits 6s+1..6s+6; their first and last bit pick the row.
  for (int s = 0; s < 8; ++s)
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
      const uint32_t sbox_out = static_cast<uint32_t>(kS[s][row][col]) << (28 - 4 * s);
      uint32_t p = 0;
      for (int o = 1; o <= 32; ++o)
        if (sbox_out & bit(kP[o - 1], 32)) p |= static_cast<uint32_t>(bit(o, 32));
      t.sp[s][v] = rotr(p, 1);
    }

  // PC-1 drops each key byte's parity bit: byte i contributes key bits
  // 8i+1..8i+7. C is output bits 1..28, D bits 29..56, each 28 bits wide.
  for (int i = 0; i < 8; ++i)
    for (int v = 0; v < 128; ++v) {
      uint64_t out = 0;
      for (int o = 1; o <= 56; ++o) {
        const int in = kPC1[o - 1];
        if ((in - 1) / 8 != i || !(v & (0x40 >> ((in - 1) % 8)))) continue;
        out |= o <= 28 ? bit(o, 28) << 32 : bit(o - 28, 28);
      }
      t.pc1[i][v] = out;
    }

  // PC-2 from 7-bit slices: slices 0..3 are C bits 1..28, slices 4..7 are D
  // bits 1..28 (PC-1 output bits 29..56). The subkey bit for S-box s, place
  // m (0 = most significant) goes to group_word(s) at group_shift(s) + 5 - m.
  for (int j = 0; j < 8; ++j)
    for (int v = 0; v < 128; ++v) {
      uint32_t word[2] = {0, 0};
      for (int n = 1; n <= 48; ++n) {
        const int cd = kPC2[n - 1] - 1;  // 0..55
        if (cd / 7 != j || !(v & (0x40 >> (cd % 7)))) continue;
        const int s = (n - 1) / 6, m = (n - 1) % 6;
        word[group_word(s)] |= uint32_t{1} << (group_shift(s) + 5 - m);
      }
      t.pc2[j][v] = (uint64_t{word[0]} << 32) | word[1];
    }
  return t;
}

constexpr Tables kT = build_tables();

// The E groups really are where the representation puts them.
constexpr bool e_groups_match() {
  for (int s = 0; s < 8; ++s)
    for (int m = 0; m < 6; ++m) {
      const uint32_t r = static_cast<uint32_t>(bit(kE[6 * s + m], 32));
      const uint32_t rep = rotr(r, 1);
      const uint32_t word = group_word(s) ? rotl(rep, 4) : rep;
      if (!(word & (uint32_t{1} << (group_shift(s) + 5 - m)))) return false;
    }
  return true;
}
static_assert(e_groups_match());

constexpr uint32_t rot28(uint32_t x, int n) { return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFF; }

inline uint32_t f(uint32_t r, const uint32_t k[2]) {
  const auto& sp = kT.sp;
  const uint32_t u = r ^ k[0];
  const uint32_t t = rotl(r, 4) ^ k[1];
  return sp[0][(u >> 26) & 63] ^ sp[2][(u >> 18) & 63] ^ sp[4][(u >> 10) & 63] ^ sp[6][(u >> 2) & 63] ^
         sp[1][(t >> 26) & 63] ^ sp[3][(t >> 18) & 63] ^ sp[5][(t >> 10) & 63] ^ sp[7][(t >> 2) & 63];
}

struct Halves {
  uint32_t l, r;
};

inline Halves initial(const uint8_t* in) {
  const auto& ip = kT.ip;
  const uint64_t x = ip[0][in[0]] | ip[1][in[1]] | ip[2][in[2]] | ip[3][in[3]] | ip[4][in[4]] |
                     ip[5][in[5]] | ip[6][in[6]] | ip[7][in[7]];
  return {static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(x)};
}

// The halves after round 16 go out as R16 L16.
inline void output(Halves h, uint8_t* out) {
  const auto& fp = kT.fp;
  const uint64_t y = fp[0][h.r >> 24] | fp[1][(h.r >> 16) & 0xFF] | fp[2][(h.r >> 8) & 0xFF] | fp[3][h.r & 0xFF] |
                     fp[4][h.l >> 24] | fp[5][(h.l >> 16) & 0xFF] | fp[6][(h.l >> 8) & 0xFF] | fp[7][h.l & 0xFF];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(y >> (56 - 8 * i));
}

}  // namespace

void make_schedule(const uint8_t key[8], Direction dir, Schedule& out) {
  const auto& pc1 = kT.pc1;
  const auto& pc2 = kT.pc2;
  const uint64_t cd = pc1[0][key[0] >> 1] | pc1[1][key[1] >> 1] | pc1[2][key[2] >> 1] | pc1[3][key[3] >> 1] |
                      pc1[4][key[4] >> 1] | pc1[5][key[5] >> 1] | pc1[6][key[6] >> 1] | pc1[7][key[7] >> 1];
  uint32_t c = static_cast<uint32_t>(cd >> 32), d = static_cast<uint32_t>(cd);
  // Deciphering is enciphering with the subkeys in reverse order.
  const bool reverse = dir == Direction::decrypt;
  // Unrolled, so that every rotation is by a constant.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ([&] {
      c = rot28(c, kShifts[I]);
      d = rot28(d, kShifts[I]);
      const uint64_t k = pc2[0][c >> 21] | pc2[1][(c >> 14) & 127] | pc2[2][(c >> 7) & 127] | pc2[3][c & 127] |
                         pc2[4][d >> 21] | pc2[5][(d >> 14) & 127] | pc2[6][(d >> 7) & 127] | pc2[7][d & 127];
      uint32_t* slot = out.k[reverse ? 15 - I : I];
      slot[0] = static_cast<uint32_t>(k >> 32);
      slot[1] = static_cast<uint32_t>(k);
    }(), ...);
  }(std::make_index_sequence<16>{});
}

void crypt_blocks(const Schedule& ks, const uint8_t* in, uint8_t* out, size_t blocks) {
  // Two blocks at a time: the rounds of one block are a chain of dependent
  // table lookups, so a second, independent chain fills the gaps.
  for (; blocks >= 2; blocks -= 2, in += 16, out += 16) {
    Halves a = initial(in), b = initial(in + 8);
    for (int i = 0; i < 16; i += 2) {
      a.l ^= f(a.r, ks.k[i]);
      b.l ^= f(b.r, ks.k[i]);
      a.r ^= f(a.l, ks.k[i + 1]);
      b.r ^= f(b.l, ks.k[i + 1]);
    }
    output(a, out);
    output(b, out + 8);
  }
  if (blocks) {
    Halves a = initial(in);
    for (int i = 0; i < 16; i += 2) {
      a.l ^= f(a.r, ks.k[i]);
      a.r ^= f(a.l, ks.k[i + 1]);
    }
    output(a, out);
  }
}

}  // namespace vktl::des
