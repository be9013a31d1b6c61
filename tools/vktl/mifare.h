// MIFARE Classic pieces the mf commands share: keys and key files
// (mf_keys.cpp), access bits in words (mf_access.cpp), the card's layout,
// and the dump image with its sidecars (mf_image.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/mifare_layout.h"
#include "tools/vktl/cli.h"

namespace vktl::cli::mf {

using Key = std::array<uint8_t, 6>;
inline constexpr Key kTransportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct KeyChoice {
  bool key_b = false;
  Key key{};
  int sector = -1;  // the one sector this key is for; -1: any
  bool applies_to(int s) const { return sector < 0 || sector == s; }
};

// ---- keys (mf_keys.cpp) -------------------------------------------------------

// 12 hex digits; where names the key in a message, which never shows it.
Key parse_key(const std::string& hex, const std::string& where);
// "A:HEX" or "B:HEX": that key type only; bare HEX: key A, then key B.
void add_key(std::vector<KeyChoice>& out, const std::string& text, const std::string& where, int sector = -1);
// The keys of a key file: one a line, "[SECTOR] KEY", '#' comments. A
// SECTOR (0 to 39) ties the key to that sector, as in a dump's key record.
std::vector<KeyChoice> read_key_file(const std::string& path, const std::string& what);
// --key in the order given, then the key file's keys; without either, the
// transport key as key A and as key B.
std::vector<KeyChoice> key_choices(const std::vector<std::string>& keys, const std::string& key_file);

// ---- the card's layout --------------------------------------------------------

// A card of `blocks` blocks (protocol/mifare_layout.h).
struct Layout {
  int blocks;
  int sectors() const { return mifare_layout::sectors_in(blocks); }
  int sector(int b) const { return mifare_layout::sector_of(b); }
  int first_block(int s) const { return mifare_layout::first_block(s); }
  int blocks_in(int s) const { return mifare_layout::blocks_in(s); }
  int trailer(int s) const { return mifare_layout::trailer_of(s); }
  bool is_trailer(int b) const { return mifare_layout::is_trailer(b); }
  // Which access condition rules block b: 0..2 for data, 3 for the trailer.
  int group(int b) const { return mifare_layout::group_of(b); }
  const char* name() const { return blocks == mifare_layout::kMaxBlocks ? "4K" : "1K"; }
};
// The largest card this tool knows: whatever the card, a block number is
// judged against it before anything is sent.
inline constexpr Layout kLargest{mifare_layout::kMaxBlocks};

// ---- access bits (mf_access.cpp) ------------------------------------------------

const char* data_rights(int condition);
const char* trailer_rights(int condition);
// Access conditions of groups 0..3 from bytes 6..8 of the 16-byte trailer t;
// nothing when malformed.
std::optional<std::array<int, 4>> decode_access(const uint8_t* t);
// Bytes 6..8 for these conditions.
std::array<uint8_t, 3> encode_access(const std::array<int, 4>& conditions);
// Under this trailer condition no key can change the access bits again.
bool locks_sector(int trailer_condition);
// Whether key B is readable data (and so no key) under this trailer
// condition, and whether key A or B may read the access bits.
bool key_b_is_data(int trailer_condition);
bool access_readable(int trailer_condition, bool with_key_b);

// ---- the image and its sidecars (mf_image.cpp) -----------------------------------

// IMAGE.unread: the blocks a dump could not read, one a line; restore
// leaves them alone.
std::string unread_list_of(const std::string& image);
std::vector<int> read_unread_list(const std::string& image, int blocks);
std::string unread_list_text(const std::string& uid, const std::vector<int>& blocks);

// IMAGE.keys: the keys the dump knew, "SECTOR A:HEX" / "SECTOR B:HEX", a key
// file of its own (mf restore --keys IMAGE.keys). A trailer key that is not
// listed is zeros in the image and unknown: restore never writes it.
struct KnownKeys {
  std::vector<std::optional<Key>> a, b;  // per sector
  explicit KnownKeys(int sectors = 0) : a(sectors), b(sectors) {}
};
std::string key_record_of(const std::string& image);
std::string key_record_text(const std::string& uid, const KnownKeys& keys, const std::vector<char>& opened_with);
// Nothing when the image has no record (an image from elsewhere).
std::optional<KnownKeys> read_key_record(const std::string& image, int sectors);

// What an image already at a path holds, to judge whether a new dump may
// replace it. Nothing when no dump image is there.
struct ImageOnDisk {
  int read_blocks = 0;
  std::optional<std::string> uid;  // from block 0, when it was read
};
std::optional<ImageOnDisk> image_on_disk(const std::string& path);

// A dump's three outputs at target, created at once so that a bad path
// fails before the card is read; each replaced only by commit() (the list of
// unread blocks first: should the image not follow, the old one stays and
// the list only makes a restore write less; an old key record is gone before
// the image changes). Dropped uncommitted, they leave no file behind.
struct OutputFiles {
  explicit OutputFiles(const std::string& target);
  void commit(std::span<const uint8_t> image, const std::vector<int>& unread_blocks, const std::string& key_record,
              const std::string& uid);
  std::string target;
  OutputFile image, unread, keys;
};

std::string uid_hex(uint32_t serial);

}  // namespace vktl::cli::mf
