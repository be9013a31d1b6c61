// MIFARE Classic commands: card, mf read/write/value/trailer/dump/restore.
#include <array>
#include <cctype>
#include <map>
#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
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

// Options shared by the mf commands. CLI11 binds to storage that outlives
// parsing; one set serves every subcommand.
struct MfOptions {
  std::vector<std::string> keys;  // A:HEX / B:HEX
  std::string key_file;
  std::string block, hex, amount, sector, file;
  std::string access, key_a, key_b, user_byte;
  bool force = false;
  bool trailers = false;
};
MfOptions opt;

Key parse_key(const std::string& hex) {
  auto bytes = parse_hex(hex);
  if (bytes.size() != 6) throw CLI::ValidationError("key", "a key is 12 hex digits");
  Key k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

// --key A:HEX and B:HEX in the order given, then the key file's keys (each
// tried as key A, then as key B). Without either: the transport key.
std::vector<KeyChoice> key_choices() {
  std::vector<KeyChoice> out;
  for (const auto& k : opt.keys) {
    if (k.size() < 3 || k[1] != ':' || (toupper(k[0]) != 'A' && toupper(k[0]) != 'B'))
      throw CLI::ValidationError("--key", "give keys as A:HEX or B:HEX");
    out.push_back({toupper(k[0]) == 'B', parse_key(k.substr(2))});
  }
  if (!opt.key_file.empty()) {
    std::ifstream in(opt.key_file);
    if (!in) throw CLI::ValidationError("--keys", "cannot read the key file " + opt.key_file);
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::string word;
      if (!(words >> word)) continue;
      const Key k = parse_key(word);
      out.push_back({false, k});
      out.push_back({true, k});
    }
  }
  if (out.empty()) {
    const Key transport = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out = {{false, transport}, {true, transport}};
  }
  return out;
}

uint8_t parse_byte(const std::string& text, const char* what, long max = 255) {
  const long v = parse_number(text);
  if (v < 0 || v > max) throw CLI::ValidationError(what, "must be 0 to " + std::to_string(max));
  return static_cast<uint8_t>(v);
}

// Geometry of the card types this tool dumps; block / 4 is what the reader
// authenticates.
struct Layout {
  int blocks;
  bool is_trailer(int b) const { return b < 128 ? b % 4 == 3 : (b - 128) % 16 == 15; }
  int sector_first(int b) const { return b < 128 ? b - b % 4 : b - (b - 128) % 16; }
};

class Session {
 public:
  explicit Session(Context& ctx) : ctx_(ctx), h_(ctx.reader()), choices_(key_choices()) {}

  // Activates the card (waking a halted one).
  void activate() {
    unsigned char tag[2] = {}, answer[256] = {};
    unsigned char serial[4] = {};
    ctx_.check("request card", rf_request(h_, 1, tag));
    ctx_.check("anticollision", rf_anticoll(h_, 0, serial));
    serial_ = static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
    ctx_.check("select card", rf_select(h_, serial_, answer));
    sak_ = answer[0];
    active_ = true;
    authed_group_ = -1;
  }

  // Authenticates the group of `block` with the first key that works.
  // Returns the key used, or nothing when none did (the card is then out
  // of its transaction and is activated again for the next try).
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
      active_ = false;
      authed_group_ = -1;
    }
    if (!quiet) {
      ctx_.fail("authenticate block " + std::to_string(block) + " (no key given worked)", last);
      throw Failure{last};
    }
    return std::nullopt;
  }

  // After a refused command the card may have left its transaction.
  void lost() {
    active_ = false;
    authed_group_ = -1;
  }

  ReaderHandle handle() const { return h_; }
  uint32_t serial() const { return serial_; }
  uint8_t sak() const { return sak_; }
  bool is_4k() const { return (sak_ & 0x18) == 0x18; }

 private:
  Context& ctx_;
  ReaderHandle h_;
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

void add_key_options(CLI::App* cmd) {
  cmd->add_option("--key", opt.keys, "Key to try, A:HEX or B:HEX (repeatable, tried in order)");
  cmd->add_option("--keys", opt.key_file, "File of hex keys, one per line, each tried as key A then key B");
}

void card_command(Context& ctx) {
  ReaderHandle h = ctx.reader();
  unsigned char tag[2] = {}, serial[4] = {}, answer[256] = {};
  ctx.check("request card", rf_request(h, 1, tag));
  ctx.check("anticollision", rf_anticoll(h, 0, serial));
  const uint32_t s = static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
  ctx.check("select card", rf_select(h, s, answer));
  const size_t answer_len = static_cast<size_t>(rf_get_datalen());
  const std::string uid = to_hex(serial, 4), atqa = to_hex(tag, 2), sak = to_hex(answer, answer_len);
  ctx.print({{"uid", uid}, {"atqa", atqa}, {"select_answer", sak}},
            "card " + uid + "  tag type " + atqa + "  select answer " + sak);
}

void read_command(Context& ctx) {
  const uint8_t block = parse_byte(opt.block, "BLOCK");
  Session s(ctx);
  s.activate();
  s.authenticate(block);
  unsigned char data[16] = {};
  ctx.check("read block " + std::to_string(block), rf_read(s.handle(), block, data));
  const std::string hex = to_hex(data, 16);
  ctx.print({{"block", block}, {"data", hex}}, hex);
}

void write_command(Context& ctx) {
  const uint8_t block = parse_byte(opt.block, "BLOCK");
  auto data = parse_hex(opt.hex);
  if (data.size() != 16) throw CLI::ValidationError("HEX", "a block is 16 bytes (32 hex digits)");
  if (Layout{256}.is_trailer(block)) {
    const auto access = decode_access(data.data());
    if (!opt.force && (!access || locks_sector((*access)[3])))
      throw CLI::ValidationError("write", "this trailer would lock its sector for good; add --force to write it");
  }
  Session s(ctx);
  s.activate();
  s.authenticate(block);
  ctx.check("write block " + std::to_string(block), rf_write(s.handle(), block, data.data()));
  ctx.print({{"block", block}, {"written", true}}, "wrote block " + std::to_string(block));
}

void value_command(Context& ctx, const std::string& op) {
  const uint8_t block = parse_byte(opt.block, "BLOCK");
  if (Layout{256}.is_trailer(block) || block == 0)
    throw CLI::ValidationError("BLOCK", "value blocks are data blocks other than block 0");
  uint32_t amount = 0;
  if (op != "get") {
    if (opt.amount.empty()) throw CLI::ValidationError("AMOUNT", op + " needs an amount");
    const long v = parse_number(opt.amount);
    if (v < 0 || v > 0xFFFFFFFEL) throw CLI::ValidationError("AMOUNT", "must be 0 to 4294967294");
    amount = static_cast<uint32_t>(v);
  }
  Session s(ctx);
  s.activate();
  s.authenticate(block);
  const ReaderHandle h = s.handle();
  const std::string where = " block " + std::to_string(block);
  if (op == "init") ctx.check("init value" + where, rf_initval(h, block, amount));
  else if (op == "inc") ctx.check("increment" + where, rf_increment(h, block, amount));
  else if (op == "dec") ctx.check("decrement" + where, rf_decrement(h, block, amount));
  uint32_t value = 0;
  ctx.check("read value" + where, rf_readval(h, block, &value));
  ctx.print({{"block", block}, {"value", value}}, "block " + std::to_string(block) + " value " + std::to_string(value));
}

void trailer_command(Context& ctx) {
  const uint8_t sector = parse_byte(opt.sector, "SECTOR", 31);  // the sectors of four blocks
  const int block = sector * 4 + 3;
  const bool change = !opt.access.empty() || !opt.key_a.empty() || !opt.key_b.empty() || !opt.user_byte.empty();
  if (change) {
    if (opt.access.empty() || opt.key_a.empty() || opt.key_b.empty())
      throw CLI::ValidationError("trailer", "a new trailer needs --access, --new-key-a and --new-key-b");
    std::array<uint32_t, 4> cond{};
    std::istringstream list(opt.access);
    std::string item;
    for (int i = 0; i < 4; ++i) {
      if (!std::getline(list, item, ',')) throw CLI::ValidationError("--access", "give four conditions, e.g. 0,0,0,1");
      cond[i] = parse_byte(item, "--access", 7);
    }
    if (std::getline(list, item, ',')) throw CLI::ValidationError("--access", "give four conditions, e.g. 0,0,0,1");
    if (locks_sector(static_cast<int>(cond[3])) && !opt.force)
      throw CLI::ValidationError("trailer", "trailer condition " + std::to_string(cond[3]) +
                                                " would lock the sector's access bits for good; add --force");
    Key a = parse_key(opt.key_a), b = parse_key(opt.key_b);
    const uint8_t user = opt.user_byte.empty() ? 0x69 : parse_byte(opt.user_byte, "--user-byte");
    Session s(ctx);
    s.activate();
    s.authenticate(block);
    ctx.check("write trailer", rf_changeb3(s.handle(), sector, a.data(), cond[0], cond[1], cond[2], cond[3], user, b.data()));
    ctx.print({{"sector", sector}, {"access", {cond[0], cond[1], cond[2], cond[3]}}, {"user_byte", user}},
              "sector " + std::to_string(sector) + " trailer written (keys not shown)");
    return;
  }
  Session s(ctx);
  s.activate();
  const KeyChoice used = *s.authenticate(block);
  unsigned char t[16] = {};
  ctx.check("read trailer", rf_read(s.handle(), static_cast<uint32_t>(block), t));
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
  char ub[8];
  std::snprintf(ub, sizeof ub, "%02X", t[9]);
  human += std::string("  user byte ") + ub;
  ctx.print(j, human);
}

void dump_command(Context& ctx) {
  // The raw image carries the keys that opened its sectors: it goes to a
  // file or a pipe, never onto a terminal.
  if (opt.file.empty() && !ctx.json_output && isatty(STDOUT_FILENO))
    throw CLI::ValidationError("dump", "the image is binary and holds keys: give -o FILE or redirect standard output");
  Session s(ctx);
  s.activate();
  const Layout layout{s.is_4k() ? 256 : 64};
  std::vector<uint8_t> image(static_cast<size_t>(layout.blocks) * 16, 0);
  std::vector<int> unread, unread_blocks;
  std::vector<size_t> key_offsets;  // where the image holds a key the user gave
  Progress progress("dump", layout.blocks);
  for (int b = 0; b < layout.blocks; ++b) {
    const bool sector_failed = !unread.empty() && unread.back() == layout.sector_first(b);
    auto used = sector_failed ? std::nullopt : s.authenticate(b, true);
    uint8_t* out = image.data() + 16 * b;
    if (!used) {
      if (!sector_failed) unread.push_back(layout.sector_first(b));
    } else if (rf_read(s.handle(), static_cast<uint32_t>(b), out) != 0) {
      unread_blocks.push_back(b);  // the key may not read this block
      s.lost();
    } else if (layout.is_trailer(b)) {
      // Keys never read back; keep the one that worked so the image is whole.
      std::copy(used->key.begin(), used->key.end(), out + (used->key_b ? 10 : 0));
      key_offsets.push_back(16 * static_cast<size_t>(b) + (used->key_b ? 10 : 0));
    }
    progress.step(b + 1);
  }
  std::string where = "standard output";
  if (!opt.file.empty()) {
    std::ofstream f(opt.file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!f) throw CLI::ValidationError("dump", "cannot write " + opt.file);
    where = opt.file;
  } else if (!ctx.json_output) {
    std::cout.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  for (int first : unread) std::cerr << "vktl: dump: sector from block " << first << " not read, no key given worked\n";
  for (int b : unread_blocks) std::cerr << "vktl: dump: block " << b << " not readable with the key that worked\n";
  if (!unread.empty() || !unread_blocks.empty()) ctx.exit_code = 1;
  json j = {{"uid", serial_hex(s.serial())}, {"bytes", image.size()}, {"unread_sectors", unread.size()},
            {"unread_blocks", unread_blocks}};
  if (opt.file.empty()) {
    // --json: the image goes in the object, without the keys.
    std::vector<uint8_t> shown = image;
    for (size_t at : key_offsets) std::fill_n(shown.begin() + static_cast<long>(at), 6, 0);
    j["data"] = to_hex(shown.data(), shown.size());
    j["keys_masked"] = true;
  }
  else j["file"] = opt.file;
  if (!opt.file.empty() || ctx.json_output)
    ctx.print(j, "dumped " + std::to_string(image.size()) + " bytes of card " + serial_hex(s.serial()) + " to " + where);
}

void restore_command(Context& ctx) {
  std::ifstream f(opt.file, std::ios::binary);
  if (!f) throw CLI::ValidationError("restore", "cannot read " + opt.file);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (image.size() != 1024 && image.size() != 4096)
    throw CLI::ValidationError("restore", "a dump holds 1024 (1K) or 4096 (4K) bytes");
  const Layout layout{static_cast<int>(image.size() / 16)};
  if (opt.trailers && !opt.force)
    for (int b = 0; b < layout.blocks; ++b)
      if (layout.is_trailer(b)) {
        const auto access = decode_access(image.data() + 16 * b);
        if (!access || locks_sector((*access)[3]))
          throw CLI::ValidationError("restore", "the trailer of block " + std::to_string(b) +
                                                    " would lock its sector for good; add --force");
      }
  Session s(ctx);
  s.activate();
  if ((s.is_4k() ? 4096u : 1024u) != image.size())
    throw CLI::ValidationError("restore", "the dump's size does not match the card in the field");
  Progress progress("restore", layout.blocks);
  int written = 0;
  // Block 0 is the manufacturer's; trailers only when asked for.
  for (int b = 1; b < layout.blocks; ++b) {
    if (!layout.is_trailer(b) || opt.trailers) {
      s.authenticate(b);
      ctx.check("write block " + std::to_string(b), rf_write(s.handle(), static_cast<uint32_t>(b), image.data() + 16 * b));
      ++written;
    }
    progress.step(b + 1);
  }
  ctx.print({{"uid", serial_hex(s.serial())}, {"blocks_written", written}, {"trailers", opt.trailers}},
            "restored " + std::to_string(written) + " blocks to card " + serial_hex(s.serial()) +
                (opt.trailers ? " (trailers included)" : " (trailers left as they are)"));
}

void add(CLI::App& app, Context& ctx) {
  auto* card = app.add_subcommand("card", "Activate the card in the field: UID, tag type and select answer");
  card->callback([&ctx] { card_command(ctx); });

  auto* mf = app.add_subcommand("mf", "MIFARE Classic blocks, values, trailers, whole-card dump and restore");
  mf->require_subcommand(1);

  auto* rd = mf->add_subcommand("read", "Read one block");
  rd->add_option("BLOCK", opt.block, "Block number (0 to 255)")->required();
  add_key_options(rd);
  rd->callback([&ctx] { read_command(ctx); });

  auto* wr = mf->add_subcommand("write", "Write one block (16 bytes)");
  wr->add_option("BLOCK", opt.block, "Block number (0 to 255)")->required();
  wr->add_option("HEX", opt.hex, "16 bytes as 32 hex digits")->required();
  wr->add_flag("--force", opt.force, "Write a trailer even if it locks the sector");
  add_key_options(wr);
  wr->callback([&ctx] { write_command(ctx); });

  auto* val = mf->add_subcommand("value", "Value blocks: get, init, inc, dec");
  val->require_subcommand(1);
  for (const char* op : {"get", "init", "inc", "dec"}) {
    static const std::map<std::string, std::string> help = {{"get", "Read the value of a value block"},
                                                            {"init", "Format a block as a value block holding AMOUNT"},
                                                            {"inc", "Add AMOUNT to a value block"},
                                                            {"dec", "Subtract AMOUNT from a value block"}};
    auto* c = val->add_subcommand(op, help.at(op));
    c->add_option("BLOCK", opt.block, "Block number")->required();
    if (std::string(op) != "get") c->add_option("AMOUNT", opt.amount, "Value or amount (0 to 4294967294)")->required();
    add_key_options(c);
    const std::string name = op;
    c->callback([&ctx, name] { value_command(ctx, name); });
  }

  auto* tr = mf->add_subcommand("trailer", "Show a sector's access conditions, or write a new trailer");
  tr->add_option("SECTOR", opt.sector, "Sector of four blocks (0 to 31)")->required();
  tr->add_option("--access", opt.access, "New access conditions of blocks 0,1,2 and the trailer, e.g. 0,0,0,1");
  tr->add_option("--new-key-a", opt.key_a, "New key A (12 hex digits)");
  tr->add_option("--new-key-b", opt.key_b, "New key B (12 hex digits)");
  tr->add_option("--user-byte", opt.user_byte, "User byte of the trailer (default 0x69)");
  tr->add_flag("--force", opt.force, "Write a trailer even if it locks the sector");
  add_key_options(tr);
  tr->callback([&ctx] { trailer_command(ctx); });

  auto* dump = mf->add_subcommand("dump", "Read the whole card into a raw image (1024 bytes for 1K, 4096 for 4K)");
  dump->add_option("-o,--output", opt.file, "Image file (default: standard output)");
  add_key_options(dump);
  dump->callback([&ctx] { dump_command(ctx); });

  auto* restore = mf->add_subcommand("restore", "Write a raw image back to the card (data blocks; trailers with --trailers)");
  restore->add_option("FILE", opt.file, "Image from mf dump")->required();
  restore->add_flag("--trailers", opt.trailers, "Also write the sector trailers from the image");
  restore->add_flag("--force", opt.force, "Write trailers even if they lock a sector");
  add_key_options(restore);
  restore->callback([&ctx] { restore_command(ctx); });
}

CommandRegistrar reg(40, add);

}  // namespace
}  // namespace vktl::cli
