// Single DES (FIPS 46-3) on 8-byte blocks, bit 1 of a block or key being the
// most significant bit of its first byte. Pure code over bytes: no state
// outside the caller's Schedule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vktl::des {

enum class Direction { encrypt, decrypt };

// The 16 round subkeys in the order the rounds use them, each as the two
// 32-bit words the round function XORs in (see des.cpp).
struct Schedule {
  uint32_t k[16][2];
};

// Derives the subkeys of an 8-byte key; the parity bits are ignored.
void make_schedule(const uint8_t key[8], Direction dir, Schedule& out);

// Enciphers or deciphers `blocks` whole blocks from in to out. in and out may
// be the same buffer; partial overlap is not allowed.
void crypt_blocks(const Schedule& ks, const uint8_t* in, uint8_t* out, size_t blocks);

}  // namespace vktl::des
