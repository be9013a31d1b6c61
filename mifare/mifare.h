// Shared pieces of the MIFARE Classic exports: sizes, the value block format
// and the load-key tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "link/bytes.h"
#include "link/exchange.h"

namespace vktl::mifare {

inline constexpr size_t kBlockSize = 16;
inline constexpr size_t kSerialSize = 4;
inline constexpr size_t kTagTypeSize = 2;
inline constexpr size_t kKeySize = 6;
inline constexpr uint8_t kMaxKeyMode = 7;
inline constexpr uint32_t kValueRefused = 0xFFFFFFFF;
inline constexpr uint8_t kCounterBlock = 4;  // the 16-bit counter of the _ml family

// Sector authenticated for a block: the block's group of four.
inline constexpr uint8_t sector_of(uint32_t block) { return u8(block) >> 2; }

// The rf_read request, its reply in `reply`.
int16_t read_request(int32_t handle, uint8_t block, link::Scratch& reply, trace::Mark = {});
// rf_read into a zeroed 16-byte buffer; *n is how many of the 16 bytes the
// card sent (0 on failure).
int16_t read_block(int32_t handle, uint8_t block, uint8_t* data, size_t* n, trace::Mark = {});

// Value block: value, its inverse, value again, then the address byte, its
// inverse, the address byte and its inverse.
void make_value_block(uint32_t value, uint8_t address, uint8_t* out);
// The checks the library makes before trusting a value block: the two plain
// copies of the value agree and so do the two copies of each address byte.
bool value_block_consistent(const uint8_t* block);

// Bytes 2..7 of the load-key request for this reader mode and sector: the
// table entry, or zeros past a table's end or for a mode without a table.
std::array<uint8_t, kKeySize> load_key_entry(uint8_t reader_mode, uint8_t sector);
inline constexpr size_t kLoadKeyTable0Entries = 17;
inline constexpr size_t kLoadKeyTable1Entries = 16;

}  // namespace vktl::mifare
