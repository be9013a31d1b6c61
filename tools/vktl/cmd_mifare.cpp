// MIFARE Classic commands: card, mf read/write/value/trailer/dump/restore.
//
// Keys come from --key A:HEX / B:HEX and from a key file (--keys): one key
// per line, A:HEX or B:HEX for that key type only, or bare HEX to be tried as
// key A and then key B; '#' starts a comment. No key, and no part of one, is
// ever printed, also not in an error.
//
// A dump is a raw image (1024 bytes for 1K, 4096 for 4K). When blocks could
// not be read, their numbers go into IMAGE.unread beside the image, one per
// line, and restore leaves exactly those blocks alone: a restore writes only
// what a dump read from the card.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

using Key = std::array<uint8_t, 6>;
struct KeyChoice {
  bool key_b;
  Key key;
};

struct Args {
  std::vector<std::string> keys;  // A:HEX / B:HEX
  std::string key_file;
  std::string block, hex, amount, sector, file;
  std::string access, key_a, key_b, user_byte;
  bool force = false;
  bool trailers = false;
};

// 12 hex digits; where names the key in a message, which never shows it.
Key parse_key(const std::string& hex, const std::string& where) {
  std::vector<uint8_t> bytes;
  try {
    bytes = parse_hex(hex, where);
  } catch (const Error&) {
    usage_error(where + ": not 12 hex digits");
  }
  if (bytes.size() != 6) usage_error(where + ": not 12 hex digits (a key is 6 bytes)");
  Key k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

// "A:HEX" or "B:HEX": that key type only; bare HEX (key files only): A, then B.
void add_key(std::vector<KeyChoice>& out, const std::string& text, const std::string& where, bool bare_allowed) {
  const bool typed = text.size() >= 2 && text[1] == ':' && (toupper(text[0]) == 'A' || toupper(text[0]) == 'B');
  if (!typed) {
    if (!bare_allowed) usage_error(where + ": give keys as A:HEX or B:HEX (key type, a colon, 12 hex digits)");
    const Key k = parse_key(text, where);
    out.push_back({false, k});
    out.push_back({true, k});
    return;
  }
  out.push_back({toupper(text[0]) == 'B', parse_key(text.substr(2), where)});
}

// --key in the order given, then the key file's keys. Without either: the
// transport key, as key A and as key B.
std::vector<KeyChoice> key_choices(const Args& a) {
  std::vector<KeyChoice> out;
  for (size_t i = 0; i < a.keys.size(); ++i)
    add_key(out, a.keys[i], a.keys.size() == 1 ? "--key" : "--key number " + std::to_string(i + 1), false);
  if (!a.key_file.empty()) {
    const auto bytes = read_input_file(a.key_file, "--keys");
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string line;
    size_t from_file = out.size();
    for (int n = 1; std::getline(lines, line); ++n) {
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::string word, extra;
      if (!(words >> word)) continue;
      const std::string where = "key on line " + std::to_string(n) + " of " + a.key_file;
      if (words >> extra) usage_error(where + ": one key per line");
      add_key(out, word, where, true);
    }
    if (out.size() == from_file) usage_error("--keys: " + a.key_file + " holds no keys (one key per line: A:HEX, B:HEX or HEX)");
  }
  if (out.empty()) {
    const Key transport = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out = {{false, transport}, {true, transport}};
  }
  return out;
}

uint8_t parse_byte(const std::string& text, const char* what, long max = 255) {
  return static_cast<uint8_t>(parse_number(text, what, 0, max));
}

// Geometry of the card types this tool dumps; block / 4 is what the reader
// authenticates.
struct Layout {
  int blocks;
  bool is_trailer(int b) const { return b < 128 ? b % 4 == 3 : (b - 128) % 16 == 15; }
  // Sectors 0..31 of four blocks, then (4K) sectors 32..39 of sixteen.
  int sector(int b) const { return b < 128 ? b / 4 : 32 + (b - 128) / 16; }
};

std::string auth_step(int block, size_t keys_tried = 0) {
  std::string step = "authenticating sector " + std::to_string(block / 4) + " (block " + std::to_string(block);
  if (keys_tried) step += ", " + std::to_string(keys_tried) + (keys_tried == 1 ? " key tried" : " keys tried");
  return step + ")";
}

class Session {
 public:
  Session(Context& ctx, const Args& a) : ctx_(ctx), choices_(key_choices(a)) { h_ = ctx.reader(); }

  // Activates the card (waking a halted one).
  void activate() {
    unsigned char tag[2] = {}, answer[256] = {};
    unsigned char serial[4] = {};
    ctx_.check("asking for a card", rf_request(h_, 1, tag), Hint::card);
    ctx_.check("anticollision", rf_anticoll(h_, 0, serial), Hint::card);
    serial_ = static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
    ctx_.check("selecting the card", rf_select(h_, serial_, answer), Hint::card);
    sak_ = answer[0];
    refuse_unless_mifare_classic(sak_);
    active_ = true;
    authed_group_ = -1;
  }

  // Authenticates the group of `block` with the first key that works.
  // Returns the key used, or nothing when none did (quiet) and the card
  // refused each; a failure of the link itself always ends the command.
  std::optional<KeyChoice> authenticate(int block, bool quiet = false) {
    const int group = block / 4;
    if (authed_group_ == group) return used_;
    int last = 0;
    for (const KeyChoice& k : choices_) {
      if (!active_) activate();
      Key key = k.key;
      last = rf_authentication_key(h_, k.key_b ? 4 : 0, static_cast<uint32_t>(group), key.data());
      if (last == 0) {
        authed_group_ = group;
        used_ = k;
        return k;
      }
      if (last < 0) ctx_.fail(auth_step(block), last);
      active_ = false;
      authed_group_ = -1;
    }
    if (!quiet)
      ctx_.fail(auth_step(block, choices_.size()), last, Hint::auth);
    return std::nullopt;
  }

  // After a refused command the card may have left its transaction.
  void lost() {
    active_ = false;
    authed_group_ = -1;
  }

  ReaderHandle handle() const { return h_; }
  uint32_t serial() const { return serial_; }
  bool is_4k() const { return (sak_ & 0x18) == 0x18; }

 private:
  Context& ctx_;
  ReaderHandle h_ = 0;
  std::vector<KeyChoice> choices_;
  bool active_ = false;
  int authed_group_ = -1;
  KeyChoice used_{};
  uint32_t serial_ = 0;
  uint8_t sak_ = 0;
};

std::string serial_hex(uint32_t s) {
  const uint8_t b[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
                        static_cast<uint8_t>(s >> 24)};
  return to_hex(b, 4);
}

class Progress {
 public:
  Progress(const char* what, int total) : what_(what), total_(total), shown_(interactive()) {}
  void step(int done) {
    if (!shown_) return;
    const int width = 32, filled = done * width / total_;
    std::fprintf(stderr, "\r%s [%s%s] %d/%d", what_, std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), done, total_);
    if (done == total_) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  const char* what_;
  int total_;
  bool shown_;
};

// Access conditions in words, after the card's datasheet.
const char* data_rights(int c) {
  static const char* words[8] = {
      "read/write/increment/decrement with A or B (transport)",
      "read, decrement with A or B (value block, no recharge)",
      "read with A or B, no write",
      "read/write with B only",
      "read with A or B, write with B",
      "read with B only",
      "read/decrement with A or B, write/increment with B (value block)",
      "no access",
  };
  return words[c & 7];
}
const char* trailer_rights(int c) {
  static const char* words[8] = {
      "key A writes key A and key B; access bits fixed; key B readable",
      "key A writes keys and access bits; key B readable (transport)",
      "keys and access bits fixed; key B readable",
      "key B writes keys and access bits",
      "key B writes keys; access bits fixed",
      "key B writes access bits; keys fixed",
      "keys and access bits fixed",
      "keys and access bits fixed",
  };
  return words[c & 7];
}

// Access conditions of groups 0..3 from bytes 6..8 of the 16-byte trailer t;
// nothing when malformed.
std::optional<std::array<int, 4>> decode_access(const uint8_t* t) {
  const int c1 = t[7] >> 4, c2 = t[8] & 0x0F, c3 = t[8] >> 4;
  if ((t[6] & 0x0F) != (~c1 & 0x0F) || (t[6] >> 4) != (~c2 & 0x0F) || (t[7] & 0x0F) != (~c3 & 0x0F))
    return std::nullopt;
  std::array<int, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = ((c1 >> i) & 1) << 2 | ((c2 >> i) & 1) << 1 | ((c3 >> i) & 1);
  return out;
}

// A trailer condition under which no key can change the access bits again.
bool locks_sector(int trailer_condition) {
  switch (trailer_condition) {
    case 1: case 3: case 5: return false;
    default: return true;
  }
}

// The blocks a dump could not read, beside its image.
std::string unread_list_of(const std::string& image) { return image + ".unread"; }

std::vector<int> read_unread_list(const std::string& image, int blocks) {
  const std::string path = unread_list_of(image);
  if (access(path.c_str(), F_OK) != 0) return {};
  const auto bytes = read_input_file(path, "the list of blocks the dump did not read");
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::vector<int> out;
  for (int n = 1; std::getline(lines, line); ++n) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    char* end = nullptr;
    const long b = std::strtol(word.c_str(), &end, 10);
    if (*end != '\0' || b < 0 || b >= blocks)
      file_error(path + ", line " + std::to_string(n) + ": not a block number 0 to " + std::to_string(blocks - 1) +
                 "; the image is not restored");
    out.push_back(static_cast<int>(b));
  }
  return out;
}

// ---- the commands ---------------------------------------------------------

void declare_keys(CLI::App& c, Args& a) {
  c.add_option("--key", a.keys, "Key to try, A:HEX or B:HEX (repeatable, tried in order; never printed)")->type_name("KEY");
  file_arg(c, "--keys", a.key_file, "File of keys, one per line: A:HEX, B:HEX, or HEX (tried as key A, then key B)");
}

void card(Context& ctx, Args&) {
  ReaderHandle h = ctx.reader();
  unsigned char tag[2] = {}, serial[4] = {}, answer[256] = {};
  ctx.check("asking for a card", rf_request(h, 1, tag), Hint::card);
  ctx.check("anticollision", rf_anticoll(h, 0, serial), Hint::card);
  const uint32_t s = static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
  ctx.check("selecting the card", rf_select(h, s, answer), Hint::card);
  const size_t answer_len = static_cast<size_t>(rf_get_datalen());
  const uint8_t atqa_read[2] = {tag[1], tag[0]};  // sent low byte first, read the other way
  const std::string uid = to_hex(serial, 4), atqa = to_hex(atqa_read, 2), sak = to_hex(answer, answer_len);
  warn_of_other_cards(ctx, h);
  ctx.print({{"uid", uid}, {"atqa", atqa}, {"sak", answer[0]}, {"select_answer", sak}},
            "card " + uid + "  ATQA " + to_hex(atqa_read, 1) + " " + to_hex(atqa_read + 1, 1) + "  SAK " +
                hex_byte(answer[0]));
}

void declare_read(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "Block number (0 to 255)")->required();
  declare_keys(c, a);
}

void read_block(Context& ctx, Args& a) {
  const uint8_t block = parse_byte(a.block, "BLOCK");
  Session s(ctx, a);
  s.activate();
  s.authenticate(block);
  unsigned char data[16] = {};
  ctx.check("reading block " + std::to_string(block), rf_read(s.handle(), block, data));
  const std::string hex = to_hex(data, 16);
  ctx.print({{"block", block}, {"data", hex}}, hex);
}

void declare_write(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "Block number (0 to 255)")->required();
  hex_arg(c, "HEX", a.hex, "16 bytes as 32 hex digits")->required();
  c.add_flag("--force", a.force, "Write a trailer even if it locks the sector for good");
  declare_keys(c, a);
}

void write_block(Context& ctx, Args& a) {
  const uint8_t block = parse_byte(a.block, "BLOCK");
  auto data = exact_hex(a.hex, 16, "HEX (a block)");
  if (Layout{256}.is_trailer(block)) {
    const auto access = decode_access(data.data());
    if (!a.force && (!access || locks_sector((*access)[3])))
      usage_error("this trailer would lock its sector for good; add --force to write it");
  }
  Session s(ctx, a);
  s.activate();
  s.authenticate(block);
  ctx.check("writing block " + std::to_string(block), rf_write(s.handle(), block, data.data()));
  ctx.print({{"block", block}, {"bytes_written", 16}}, "wrote block " + std::to_string(block));
}

void declare_value(CLI::App& c, Args& a, bool with_amount, const char* amount_help) {
  number_arg(c, "BLOCK", a.block, "Block number (a data block other than block 0)")->required();
  if (with_amount) number_arg(c, "AMOUNT", a.amount, amount_help)->required();
  declare_keys(c, a);
}
void declare_value_get(CLI::App& c, Args& a) { declare_value(c, a, false, nullptr); }
void declare_value_init(CLI::App& c, Args& a) { declare_value(c, a, true, "Value (0 to 4294967294)"); }
void declare_value_change(CLI::App& c, Args& a) {
  declare_value(c, a, true, "Amount (0 to 4294967294)");
  c.add_flag("--force", a.force, "Let the value wrap around past 0 or 4294967295");
}

enum class ValueOp { get, init, inc, dec };

void value_command(Context& ctx, const Args& a, ValueOp op) {
  const uint8_t block = parse_byte(a.block, "BLOCK");
  if (Layout{256}.is_trailer(block) || block == 0) usage_error("BLOCK: value blocks are data blocks other than block 0");
  const uint32_t amount = op == ValueOp::get ? 0 : static_cast<uint32_t>(parse_number(a.amount, "AMOUNT", 0, 0xFFFFFFFEL));
  Session s(ctx, a);
  s.activate();
  s.authenticate(block);
  const ReaderHandle h = s.handle();
  const std::string where = " block " + std::to_string(block);
  uint32_t value = 0;
  if (op == ValueOp::inc || op == ValueOp::dec) {
    // The library lets a sum wrap; the command line does so only when asked.
    ctx.check("reading the value of" + where, rf_readval(h, block, &value));
    const bool wraps = op == ValueOp::inc ? value > 0xFFFFFFFFu - amount : amount > value;
    if (wraps && !a.force)
      usage_error(std::string(op == ValueOp::inc ? "adding " : "subtracting ") + std::to_string(amount) + " to the value " +
                  std::to_string(value) + " would wrap it around " + (op == ValueOp::inc ? "past 4294967295" : "below 0") +
                  "; nothing was changed (add --force to do it)");
  }
  if (op == ValueOp::init) ctx.check("formatting a value" + where, rf_initval(h, block, amount));
  else if (op == ValueOp::inc) ctx.check("incrementing" + where, rf_increment(h, block, amount));
  else if (op == ValueOp::dec) ctx.check("decrementing" + where, rf_decrement(h, block, amount));
  ctx.check("reading the value of" + where, rf_readval(h, block, &value));
  ctx.print({{"block", block}, {"value", value}}, "block " + std::to_string(block) + " value " + std::to_string(value));
}

void value_get(Context& ctx, Args& a) { value_command(ctx, a, ValueOp::get); }
void value_init(Context& ctx, Args& a) { value_command(ctx, a, ValueOp::init); }
void value_inc(Context& ctx, Args& a) { value_command(ctx, a, ValueOp::inc); }
void value_dec(Context& ctx, Args& a) { value_command(ctx, a, ValueOp::dec); }

void declare_trailer(CLI::App& c, Args& a) {
  number_arg(c, "SECTOR", a.sector, "Sector of four blocks (0 to 31)")->required();
  text_arg(c, "--access", a.access, "New access conditions of blocks 0,1,2 and the trailer, e.g. 0,0,0,1", "C0,C1,C2,C3");
  secret_arg(c, "--new-key-a", a.key_a, "New key A (12 hex digits)", "KEY");
  secret_arg(c, "--new-key-b", a.key_b, "New key B (12 hex digits)", "KEY");
  number_arg(c, "--user-byte", a.user_byte, "User byte of the trailer (default 0x69)");
  c.add_flag("--force", a.force, "Write a trailer even if it locks the sector for good");
  declare_keys(c, a);
}

void write_trailer(Context& ctx, const Args& a, uint8_t sector, int block) {
  if (a.access.empty() || a.key_a.empty() || a.key_b.empty())
    usage_error("a new trailer needs --access, --new-key-a and --new-key-b");
  std::array<uint32_t, 4> cond{};
  std::istringstream list(a.access);
  std::string item;
  for (int i = 0; i < 4; ++i) {
    if (!std::getline(list, item, ',')) usage_error("--access: give four conditions, e.g. 0,0,0,1");
    cond[i] = parse_byte(item, "--access", 7);
  }
  if (std::getline(list, item, ',')) usage_error("--access: give four conditions, e.g. 0,0,0,1");
  Key ka = parse_key(a.key_a, "--new-key-a"), kb = parse_key(a.key_b, "--new-key-b");
  if (locks_sector(static_cast<int>(cond[3])) && !a.force)
    usage_error("trailer condition " + std::to_string(cond[3]) + " would lock the sector's access bits for good; add --force");
  const uint8_t user = a.user_byte.empty() ? 0x69 : parse_byte(a.user_byte, "--user-byte");
  Session s(ctx, a);
  s.activate();
  s.authenticate(block);
  ctx.check("writing the trailer of sector " + std::to_string(sector),
            rf_changeb3(s.handle(), sector, ka.data(), cond[0], cond[1], cond[2], cond[3], user, kb.data()));
  ctx.print({{"sector", sector}, {"access", {cond[0], cond[1], cond[2], cond[3]}}, {"user_byte", user}},
            "sector " + std::to_string(sector) + " trailer written (keys not shown)");
}

void trailer(Context& ctx, Args& a) {
  const uint8_t sector = parse_byte(a.sector, "SECTOR", 31);  // the sectors of four blocks
  const int block = sector * 4 + 3;
  if (!a.access.empty() || !a.key_a.empty() || !a.key_b.empty() || !a.user_byte.empty()) {
    write_trailer(ctx, a, sector, block);
    return;
  }
  Session s(ctx, a);
  s.activate();
  const KeyChoice used = *s.authenticate(block);
  unsigned char t[16] = {};
  ctx.check("reading the trailer of sector " + std::to_string(sector), rf_read(s.handle(), static_cast<uint32_t>(block), t));
  const auto access = decode_access(t);
  if (!access) {
    ctx.print({{"sector", sector}, {"access", nullptr}, {"authenticated_with", used.key_b ? "B" : "A"}},
              "sector " + std::to_string(sector) + ": access bits not readable with this key");
    return;
  }
  const bool key_b_readable = (*access)[3] <= 2;
  json j = {{"sector", sector},
            {"authenticated_with", used.key_b ? "B" : "A"},
            {"access", {(*access)[0], (*access)[1], (*access)[2], (*access)[3]}},
            {"user_byte", t[9]},
            {"key_b_readable", key_b_readable}};
  std::string human = "sector " + std::to_string(sector) + " (authenticated with key " + (used.key_b ? "B" : "A") +
                      ", keys not shown)\n";
  for (int i = 0; i < 3; ++i)
    human += "  block " + std::to_string(sector * 4 + i) + "  " + std::to_string((*access)[i]) + "  " + data_rights((*access)[i]) + "\n";
  human += "  trailer  " + std::to_string((*access)[3]) + "  " + trailer_rights((*access)[3]) + "\n";
  human += "  user byte " + hex_byte(t[9]);
  ctx.print(j, human);
}

// Reads every block it can; a sector no key opens, or a block the key does
// not read, is listed. A failure of the link ends it (Error).
void read_card(Context& ctx, Session& s, const Layout& layout, std::vector<uint8_t>& image, std::vector<int>& unread_sectors,
               std::vector<int>& unread_blocks, std::vector<size_t>& key_offsets, Progress& progress) {
  for (int b = 0; b < layout.blocks; ++b) {
    const bool sector_failed = !unread_sectors.empty() && unread_sectors.back() == layout.sector(b);
    auto used = sector_failed ? std::nullopt : s.authenticate(b, true);
    uint8_t* out = image.data() + 16 * b;
    if (!used) {
      if (!sector_failed) unread_sectors.push_back(layout.sector(b));
      unread_blocks.push_back(b);
    } else if (const int r = rf_read(s.handle(), static_cast<uint32_t>(b), out); r != 0) {
      if (r < 0) ctx.fail("reading block " + std::to_string(b), r);
      std::fill_n(out, 16, 0);
      unread_blocks.push_back(b);  // the key may not read this block
      s.lost();
    } else if (layout.is_trailer(b)) {
      // Keys never read back; keep the one that worked so the image is whole.
      std::copy(used->key.begin(), used->key.end(), out + (used->key_b ? 10 : 0));
      key_offsets.push_back(16 * static_cast<size_t>(b) + (used->key_b ? 10 : 0));
    }
    progress.step(b + 1);
  }
}

bool is_terminal(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tty = isatty(fd) != 0;
  ::close(fd);
  return tty;
}

void declare_dump(CLI::App& c, Args& a) {
  file_arg(c, "-o,--output", a.file, "Image file, made with mode 0600 as it holds keys (default: standard output)");
  declare_keys(c, a);
}

void dump(Context& ctx, Args& a) {
  // The raw image carries the keys that opened its sectors: it goes to a
  // file or a pipe, never onto a terminal.
  if ((a.file.empty() && !ctx.json_output && isatty(STDOUT_FILENO)) || (!a.file.empty() && is_terminal(a.file)))
    usage_error("the image is binary and holds keys: give -o FILE or redirect standard output, not a terminal");
  // Both outputs exist before the card is read, so a bad path fails at once.
  std::optional<OutputFile> image_file, unread_file;
  if (!a.file.empty()) {
    image_file.emplace(a.file, "-o", true);
    unread_file.emplace(unread_list_of(a.file), "-o");
  }
  Session s(ctx, a);
  s.activate();
  const Layout layout{s.is_4k() ? 256 : 64};
  std::vector<uint8_t> image(static_cast<size_t>(layout.blocks) * 16, 0);
  std::vector<int> unread_sectors, unread_blocks;
  std::vector<size_t> key_offsets;  // where the image holds a key the user gave
  Progress progress("dump", layout.blocks);
  try {
    read_card(ctx, s, layout, image, unread_sectors, unread_blocks, key_offsets, progress);
  } catch (Error& e) {
    // The link failed: the card cannot be read on, and nothing is written.
    if (!a.file.empty()) e.message += "; " + a.file + " was left as it was";
    throw;
  }
  json j = {{"uid", serial_hex(s.serial())},
            {"length", image.size()},
            {"unread_sectors", unread_sectors},
            {"unread_blocks", unread_blocks}};
  const bool whole = unread_blocks.empty();
  if (a.file.empty() && ctx.json_output) {
    // --json: the image goes in the object, without the keys.
    std::vector<uint8_t> shown = image;
    for (size_t at : key_offsets) std::fill_n(shown.begin() + static_cast<long>(at), 6, 0);
    j["data"] = to_hex(shown.data(), shown.size());
    j["keys_masked"] = true;
  } else if (a.file.empty()) {
    // A pipe has no place for the list of unread blocks: an incomplete image
    // does not go there at all.
    if (!whole)
      throw Error(kExitRefused, "dump: " + std::to_string(unread_blocks.size()) +
                             " blocks could not be read (no key given opened their sectors); an incomplete image is "
                             "written only to a file (-o FILE), beside the list of the blocks it lacks");
    std::cout.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::cout.flush();
    if (!std::cout) file_error("dump: writing the image to standard output failed");
  } else if (whole) {
    image_file->commit(image);
    unread_file->discard();
    ::unlink(unread_list_of(a.file).c_str());  // a list left by an earlier, incomplete dump
    j["file"] = a.file;
    j["bytes_written"] = image.size();
  } else {
    // The list first: should the image not follow, the old image stays and
    // the list only makes a restore write less.
    std::string list = "# blocks the dump of card " + serial_hex(s.serial()) +
                       " could not read; vktl mf restore leaves them alone\n";
    for (int b : unread_blocks) list += std::to_string(b) + "\n";
    unread_file->commit({reinterpret_cast<const uint8_t*>(list.data()), list.size()});
    image_file->commit(image);
    j["file"] = a.file;
    j["bytes_written"] = image.size();
    j["unread_list"] = unread_list_of(a.file);
  }
  if (!whole) {
    std::string sectors;
    for (int sct : unread_sectors) sectors += (sectors.empty() ? "" : ", ") + std::to_string(sct);
    ctx.record(Error(kExitRefused, "dump: " + std::to_string(unread_blocks.size()) + " blocks not read" +
                                (sectors.empty() ? "" : " (no key given opened sector " + sectors + ")") +
                                (a.file.empty() ? "" : "; they are listed in " + unread_list_of(a.file) +
                                                           " and mf restore leaves them alone")));
  }
  if (!a.file.empty() || ctx.json_output)
    ctx.print(j, "dumped " + std::to_string(image.size() - 16 * unread_blocks.size()) + " of " +
                     std::to_string(image.size()) + " bytes of card " + serial_hex(s.serial()) + " to " +
                     (a.file.empty() ? "standard output" : a.file));
}

void declare_restore(CLI::App& c, Args& a) {
  file_arg(c, "FILE", a.file, "Image from mf dump (its FILE.unread, if any, lists blocks left alone)")->required();
  c.add_flag("--trailers", a.trailers, "Also write the sector trailers from the image");
  c.add_flag("--force", a.force, "Write trailers even if they lock a sector for good");
  declare_keys(c, a);
}

void restore(Context& ctx, Args& a) {
  std::vector<uint8_t> image = read_input_file(a.file, "restore");
  if (image.size() != 1024 && image.size() != 4096)
    usage_error("restore: " + a.file + " holds " + std::to_string(image.size()) +
                " bytes; a dump holds 1024 (1K) or 4096 (4K)");
  const Layout layout{static_cast<int>(image.size() / 16)};
  const std::vector<int> unread = read_unread_list(a.file, layout.blocks);
  auto skipped = [&](int b) { return std::find(unread.begin(), unread.end(), b) != unread.end(); };
  if (a.trailers && !a.force)
    for (int b = 0; b < layout.blocks; ++b)
      if (layout.is_trailer(b) && !skipped(b)) {
        const auto access = decode_access(image.data() + 16 * b);
        if (!access || locks_sector((*access)[3]))
          usage_error("restore: the trailer of block " + std::to_string(b) + " would lock its sector for good; add --force");
      }
  Session s(ctx, a);
  s.activate();
  if ((s.is_4k() ? 4096u : 1024u) != image.size()) usage_error("restore: the dump's size does not match the card in the field");
  Progress progress("restore", layout.blocks);
  int written = 0;
  std::vector<int> left_alone;
  // Block 0 is the manufacturer's; trailers only when asked for.
  for (int b = 1; b < layout.blocks; ++b) {
    if (layout.is_trailer(b) && !a.trailers) continue;
    if (skipped(b)) {
      left_alone.push_back(b);
      continue;
    }
    s.authenticate(b);
    ctx.result()["blocks_written"] = written;
    ctx.check("writing block " + std::to_string(b), rf_write(s.handle(), static_cast<uint32_t>(b), image.data() + 16 * b));
    ++written;
    progress.step(b + 1);
  }
  std::string human = "restored " + std::to_string(written) + " blocks to card " + serial_hex(s.serial()) +
                      (a.trailers ? " (trailers included)" : " (trailers left as they are)");
  if (!left_alone.empty())
    human += "\nleft " + std::to_string(left_alone.size()) + " blocks alone that the dump could not read (listed in " +
             unread_list_of(a.file) + ")";
  ctx.print({{"uid", serial_hex(s.serial())}, {"blocks_written", written}, {"trailers", a.trailers}, {"skipped_blocks", left_alone}},
            human);
}

const Command<Args> kCommands[] = {
    {"card", "Activate the card in the field: UID, ATQA and SAK", nullptr, card},
    {"mf", "MIFARE Classic blocks, values, trailers, whole-card dump and restore", nullptr, nullptr},
    {"mf read", "Read one block", declare_read, read_block},
    {"mf write", "Write one block (16 bytes)", declare_write, write_block},
    {"mf value", "Value blocks: get, init, inc, dec", nullptr, nullptr},
    {"mf value get", "Read the value of a value block", declare_value_get, value_get},
    {"mf value init", "Format a block as a value block holding AMOUNT", declare_value_init, value_init},
    {"mf value inc", "Add AMOUNT to a value block", declare_value_change, value_inc},
    {"mf value dec", "Subtract AMOUNT from a value block", declare_value_change, value_dec},
    {"mf trailer", "Show a sector's access conditions, or write a new trailer", declare_trailer, trailer},
    {"mf dump", "Read the whole card into a raw image (1024 bytes for 1K, 4096 for 4K)", declare_dump, dump},
    {"mf restore", "Write a raw image back to the card (data blocks; trailers with --trailers)", declare_restore,
     restore},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(40, add);

}  // namespace
}  // namespace vktl::cli
