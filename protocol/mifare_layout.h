// The layout of a MIFARE Classic card, which the library's trace, the PC/SC
// driver, the simulated card, the tools and the Python package all need:
// sectors 0..31 of four blocks, then (4K cards) sectors 32..39 of sixteen
// from block 128. The last block of a sector is its trailer (key A, access
// bits, key B); the access bits give one condition to each of three groups
// of data blocks and one to the trailer, a 16-block sector's groups being
// five blocks each.
#pragma once

namespace vktl::mifare_layout {

inline constexpr int kBlockSize = 16;
inline constexpr int kSmallSectors = 32;
inline constexpr int kSmallSectorBlocks = 4;
inline constexpr int kLargeSectorBlocks = 16;
inline constexpr int kLargeFrom = kSmallSectors * kSmallSectorBlocks;  // block 128
inline constexpr int kLargeGroupBlocks = 5;
inline constexpr int kTrailerGroup = 3;
inline constexpr int kMaxBlocks = 256;  // 4K
inline constexpr int kMaxSectors = kSmallSectors + (kMaxBlocks - kLargeFrom) / kLargeSectorBlocks;

constexpr int sector_of(int block) {
  return block < kLargeFrom ? block / kSmallSectorBlocks : kSmallSectors + (block - kLargeFrom) / kLargeSectorBlocks;
}
constexpr int first_block(int sector) {
  return sector < kSmallSectors ? sector * kSmallSectorBlocks
                                : kLargeFrom + (sector - kSmallSectors) * kLargeSectorBlocks;
}
constexpr int blocks_in(int sector) { return sector < kSmallSectors ? kSmallSectorBlocks : kLargeSectorBlocks; }
constexpr int trailer_of(int sector) { return first_block(sector) + blocks_in(sector) - 1; }
constexpr bool is_trailer(int block) { return block == trailer_of(sector_of(block)); }
// Sectors of a card of `blocks` blocks.
constexpr int sectors_in(int blocks) {
  return blocks > kLargeFrom ? kSmallSectors + (blocks - kLargeFrom) / kLargeSectorBlocks : blocks / kSmallSectorBlocks;
}
// The sector number the reader's key commands take: the group of four
// blocks the block lies in, so that any of a 16-block sector's four groups
// names it.
constexpr int key_group_of(int block) { return block / kSmallSectorBlocks; }
// Which access condition rules the block: 0..2 for data, kTrailerGroup for
// the trailer.
constexpr int group_of(int block) {
  const int sector = sector_of(block), at = block - first_block(sector);
  if (block == trailer_of(sector)) return kTrailerGroup;
  return blocks_in(sector) == kSmallSectorBlocks ? at : at / kLargeGroupBlocks;
}

static_assert(sectors_in(64) == 16 && sectors_in(kMaxBlocks) == 40 && kMaxSectors == 40);
static_assert(trailer_of(0) == 3 && trailer_of(31) == 127 && trailer_of(32) == 143 && trailer_of(39) == 255);
static_assert(group_of(128) == 0 && group_of(133) == 1 && group_of(142) == 2 && group_of(143) == 3);

}  // namespace vktl::mifare_layout
