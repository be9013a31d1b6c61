// MIFARE Classic commands: card, mf read/write/value/trailer/dump/restore.
//
// A dump writes the raw image and, beside it, IMAGE.unread (blocks it could
// not read) and IMAGE.keys (the keys it knew); mf_image.cpp has their
// formats. A restore writes only what is known: never a block the dump did
// not read, never a trailer key nobody knows.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "tools/vktl/mifare.h"

namespace vktl::cli {
namespace {

using mf::Key;
using mf::KeyChoice;
using mf::Layout;

constexpr int kExitInterrupted = 130;  // as a shell reports SIGINT

struct Args {
  std::vector<std::string> keys;  // A:HEX / B:HEX / HEX
  std::string key_file;
  std::string block, to_block, hex, amount, sector, file;
  std::string access, key_a, key_b, user_byte;
  bool force = false;
  bool trailers = false;
};

// The range check comes before the cast, so no value is cut off as long as max is at most 255.
// Callers pass a smaller max for sectors (31) and access conditions (7).
uint8_t parse_byte(const std::string& text, const char* what, long max = 255) {
  return static_cast<uint8_t>(parse_number(text, what, 0, max));
}

// ---- SIGINT during a whole-card command --------------------------------------

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// While it lives, SIGINT only asks the command to stop after its current block.
class InterruptGuard {
 public:
  InterruptGuard() {
    interrupted = 0;
    // std::signal keeps interrupted reads going (BSD semantics) and is there on Windows too.
    old_ = std::signal(SIGINT, on_interrupt);
  }
  ~InterruptGuard() { std::signal(SIGINT, old_ == SIG_ERR ? SIG_DFL : old_); }
  bool asked() const { return interrupted != 0; }

 private:
  void (*old_)(int) = SIG_DFL;
};

std::string after_block(int last_done) {
  return last_done < 0 ? "interrupted before the first block" : "interrupted after block " + std::to_string(last_done);
}

// ---- the card session -----------------------------------------------------------

class Session {
 public:
  // doing names the command in "the card changed during the dump".
  Session(Context& ctx, std::vector<KeyChoice> choices, const char* doing)
      : ctx_(ctx), choices_(std::move(choices)), doing_(doing) {
    h_ = ctx.reader();
  }

  // Activates the card (waking a halted one). Every activation after the
  // first must find the same card.
  void activate() {
    unsigned char tag[2] = {}, answer[256] = {};
    unsigned char serial[4] = {};
    ctx_.check("asking for a card", rf_request(h_, 1, tag), Hint::card);
    ctx_.check("anticollision", rf_anticoll(h_, 0, serial), Hint::card);
    const uint32_t now =
        static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
    if (serial_ && *serial_ != now)
      throw Error(kExitRefused, std::string("the card changed during the ") + doing_ + " (card " +
                                    mf::uid_hex(*serial_) + " at the start, now " + mf::uid_hex(now) + ")");
    ctx_.check("selecting the card", rf_select(h_, now, answer), Hint::card);
    serial_ = now;
    if (!sak_) sak_ = answer[0];
    refuse_unless_mifare_classic(answer[0]);
    active_ = true;
    authed_sector_ = -1;
  }

  Layout layout() const { return Layout{is_4k() ? 256 : 64}; }
  bool is_4k() const { return sak_ && (*sak_ & 0x18) == 0x18; }
  ReaderHandle handle() const { return h_; }
  uint32_t serial() const { return serial_.value_or(0); }
  const std::vector<KeyChoice>& choices() const { return choices_; }

  // A block the card does not have is refused once the card is known (exit
  // 1: the card was asked).
  void check_block(int block) const {
    const Layout l = layout();
    if (block >= l.blocks)
      throw Error(kExitRefused, "block " + std::to_string(block) + " is past the end of this " + l.name() +
                                    " card (blocks 0 to " + std::to_string(l.blocks - 1) + ")");
  }

  std::string auth_step(int block, size_t keys_tried = 0) const {
    std::string step =
        "authenticating sector " + std::to_string(layout().sector(block)) + " (block " + std::to_string(block);
    if (keys_tried) step += ", " + std::to_string(keys_tried) + (keys_tried == 1 ? " key tried" : " keys tried");
    return step + ")";
  }

  // Authenticates the sector of `block` with choice i; false when the card
  // refused it (it then has to be activated again). A failure of the link
  // itself ends the command.
  bool try_choice(int block, size_t i) {
    const int sector = layout().sector(block);
    if (authed_sector_ == sector && used_ == i) return true;
    if (!active_) activate();
    Key key = choices_[i].key;
    const int r = rf_authentication_key(h_, choices_[i].key_b ? 4 : 0,
                                        static_cast<uint32_t>(mifare_layout::key_group_of(block)), key.data());
    if (r == 0) {
      authed_sector_ = sector;
      used_ = i;
      return true;
    }
    if (r < 0) ctx_.fail(auth_step(block), r);
    lost();
    return false;
  }

  // The first choice that opens the sector of `block` (the current one if
  // it is open); nothing when none does.
  std::optional<size_t> authenticate(int block) {
    if (authed_sector_ == layout().sector(block)) return used_;
    for (size_t i = 0; i < choices_.size(); ++i)
      if (choices_[i].applies_to(layout().sector(block)) && try_choice(block, i)) return i;
    return std::nullopt;
  }

  // authenticate(), or the command ends saying no key opened the sector.
  const KeyChoice& open(int block) {
    int last = 0;
    if (authed_sector_ == layout().sector(block)) return choices_[used_];
    size_t tried = 0;
    for (size_t i = 0; i < choices_.size(); ++i) {
      if (!choices_[i].applies_to(layout().sector(block))) continue;
      ++tried;
      if (!active_) activate();
      Key key = choices_[i].key;
      last = rf_authentication_key(h_, choices_[i].key_b ? 4 : 0,
                                   static_cast<uint32_t>(mifare_layout::key_group_of(block)), key.data());
      if (last == 0) {
        authed_sector_ = layout().sector(block);
        used_ = i;
        return choices_[i];
      }
      if (last < 0) ctx_.fail(auth_step(block), last);
      lost();
    }
    ctx_.fail(auth_step(block, tried), last, Hint::auth);
  }

  // Runs op (one card command on `block`) with the key that has the sector
  // open, and on a refusal with each other key that opens it, until one
  // succeeds. Returns 0, the last refusal (> 0), or a link failure (< 0);
  // opened tells whether any key opened the sector at all.
  int with_any_key(int block, const std::function<int()>& op, bool& opened) {
    const int sector = layout().sector(block);
    std::vector<bool> tried(choices_.size());
    int last = 0;
    opened = false;
    for (;;) {
      std::optional<size_t> i;
      if (authed_sector_ == sector && !tried[used_]) {
        i = used_;
      } else {
        for (size_t j = 0; j < choices_.size() && !i; ++j) {
          if (tried[j] || !choices_[j].applies_to(sector)) continue;
          tried[j] = true;
          if (try_choice(block, j)) i = j;
        }
      }
      if (!i) return last;
      tried[*i] = true;
      opened = true;
      const int r = op();
      if (r <= 0) return r;
      last = r;
      lost();
    }
  }

  // The card's current key of one type for the sector of `block`: a choice
  // of that type that opens it, or key B read from the trailer where the
  // access bits make it readable data.
  std::optional<Key> current_key(int block, bool key_b) {
    const int sector = layout().sector(block);
    for (size_t i = 0; i < choices_.size(); ++i)
      if (choices_[i].key_b == key_b && choices_[i].applies_to(sector) && try_choice(block, i)) return choices_[i].key;
    if (!key_b) return std::nullopt;
    for (size_t i = 0; i < choices_.size(); ++i) {
      if (choices_[i].key_b || !choices_[i].applies_to(sector) || !try_choice(block, i)) continue;
      unsigned char t[16] = {};
      const int r = rf_read(h_, static_cast<uint32_t>(layout().trailer(sector)), t);
      if (r < 0) ctx_.fail("reading the trailer of sector " + std::to_string(sector), r);
      if (r > 0) {
        lost();
        continue;
      }
      const auto access = mf::decode_access(t);
      if (!access || !mf::key_b_is_data((*access)[3])) return std::nullopt;
      Key k;
      std::copy(t + 10, t + 16, k.begin());
      return k;
    }
    return std::nullopt;
  }

  const KeyChoice& used() const { return choices_[used_]; }

  // After a refused command the card may have left its transaction.
  void lost() {
    active_ = false;
    authed_sector_ = -1;
  }

 private:
  Context& ctx_;
  ReaderHandle h_ = 0;
  std::vector<KeyChoice> choices_;
  const char* doing_;
  bool active_ = false;
  int authed_sector_ = -1;
  size_t used_ = 0;
  std::optional<uint32_t> serial_;
  std::optional<uint8_t> sak_;
};

// Draws on standard error, so the bar does not mix with an image that dump writes to standard
// output. Without an interactive session step does nothing.
class Progress {
 public:
  // The pointer is kept, not the text, so what has to outlive the object; the callers pass string
  // literals.
  Progress(const char* what, int total) : what_(what), total_(total), shown_(interactive()) {}
  void step(int done) {
    if (!shown_) return;
    // total_ is a divisor and must not be 0, and done must not exceed it, or the count of blanks
    // below turns negative. At 16 of 64 blocks 8 of the 32 places are filled.
    const int width = 32, filled = done * width / total_;
    // The carriage return puts each bar over the one before; the line break follows when done
    // reaches total_.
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

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The end of a message about a file not (or not all) written.
std::string untouched(const std::string& file, bool existed) {
  if (file.empty()) return "nothing was written";
  return existed ? file + " was left as it was" : "nothing was written";
}

// ---- the commands ---------------------------------------------------------

void declare_keys(CLI::App& c, Args& a) {
  c.add_option("--key", a.keys,
               "Key to try: A:HEX or B:HEX for that key type, or HEX for key A and then key B (repeatable, tried "
               "in order; never printed)")
      ->type_name("KEY");
  file_arg(c, "--keys", a.key_file,
           "File of keys, one per line: A:HEX, B:HEX or HEX, optionally after a sector number (a dump's "
           "IMAGE.keys is one)");
}

std::vector<KeyChoice> keys_of(const Args& a) { return mf::key_choices(a.keys, a.key_file); }

void card(Context& ctx, Args&) {
  ReaderHandle h = ctx.reader();
  unsigned char tag[2] = {}, serial[4] = {}, answer[256] = {};
  ctx.check("asking for a card", rf_request(h, 1, tag), Hint::card);
  ctx.check("anticollision", rf_anticoll(h, 0, serial), Hint::card);
  const uint32_t s =
      static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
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
  number_arg(c, "BLOCK", a.block, "Block number (0 to 63 on a 1K card, 0 to 255 on a 4K card)")->required();
  declare_keys(c, a);
}

void read_block(Context& ctx, Args& a) {
  const uint8_t block = parse_byte(a.block, "BLOCK");
  Session s(ctx, keys_of(a), "read");
  s.activate();
  s.check_block(block);
  s.open(block);
  unsigned char data[16] = {};
  ctx.check("reading block " + std::to_string(block), rf_read(s.handle(), block, data));
  const std::string hex = to_hex(data, 16);
  ctx.print({{"block", block}, {"data", hex}}, hex);
}

void declare_write(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "Block number (0 to 63 on a 1K card, 0 to 255 on a 4K card)")->required();
  hex_arg(c, "HEX", a.hex, "16 bytes as 32 hex digits")->required();
  c.add_flag("--force", a.force, "Write a trailer even if it locks the sector for good");
  declare_keys(c, a);
}

void write_block(Context& ctx, Args& a) {
  const uint8_t block = parse_byte(a.block, "BLOCK");
  auto data = exact_hex(a.hex, 16, "HEX (a block)");
  // Block numbers up to 127 are trailers alike on both cards; above, the
  // 4K card's layout is the only one.
  if (mf::kLargest.is_trailer(block)) {
    const auto access = mf::decode_access(data.data());
    if (!a.force && (!access || mf::locks_sector((*access)[3])))
      usage_error("this trailer would lock its sector for good; add --force to write it");
  }
  Session s(ctx, keys_of(a), "write");
  s.activate();
  s.check_block(block);
  s.open(block);
  bool opened = false;
  const int r = s.with_any_key(
      block, [&] { return static_cast<int>(rf_write(s.handle(), block, data.data())); }, opened);
  ctx.check("writing block " + std::to_string(block), r);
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
void declare_value_copy(CLI::App& c, Args& a) {
  number_arg(c, "FROM", a.block, "Value block to copy (a data block other than block 0)")->required();
  number_arg(c, "TO", a.to_block, "Block of the same sector to copy it to (its backup)")->required();
  declare_keys(c, a);
}

enum class ValueOp { get, init, inc, dec };

uint8_t value_block_arg(const std::string& text, const char* what) {
  const uint8_t block = parse_byte(text, what);
  if (mf::kLargest.is_trailer(block) || block == 0)
    usage_error(std::string(what) + ": value blocks are data blocks other than block 0");
  return block;
}

void value_command(Context& ctx, const Args& a, ValueOp op) {
  const uint8_t block = value_block_arg(a.block, "BLOCK");
  const uint32_t amount =
      op == ValueOp::get ? 0 : static_cast<uint32_t>(parse_number(a.amount, "AMOUNT", 0, 0xFFFFFFFEL));
  Session s(ctx, keys_of(a), "value change");
  s.activate();
  s.check_block(block);
  s.open(block);
  const ReaderHandle h = s.handle();
  const std::string where = " block " + std::to_string(block);
  uint32_t value = 0;
  if (op == ValueOp::inc || op == ValueOp::dec) {
    // The library lets a sum wrap; the command line does so only when asked.
    ctx.check("reading the value of" + where, rf_readval(h, block, &value));
    const bool inc = op == ValueOp::inc;
    const bool wraps = inc ? value > 0xFFFFFFFFu - amount : amount > value;
    if (wraps && !a.force)
      throw Error(kExitRefused, std::string(inc ? "adding " : "subtracting ") + std::to_string(amount) +
                                    (inc ? " to" : " from") + " the value " + std::to_string(value) +
                                    " would wrap it " + (inc ? "past 4294967295" : "below 0") +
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

// The card's restore (value into its transfer buffer) and transfer (buffer
// into a block): a purse copied to its backup block, in one sector.
void value_copy(Context& ctx, Args& a) {
  const uint8_t from = value_block_arg(a.block, "FROM"), to = value_block_arg(a.to_block, "TO");
  if (mf::kLargest.sector(from) != mf::kLargest.sector(to))
    usage_error("FROM and TO: the card copies a value only within one sector (block " + std::to_string(from) +
                " is in sector " + std::to_string(mf::kLargest.sector(from)) + ", block " + std::to_string(to) +
                " in sector " + std::to_string(mf::kLargest.sector(to)) + ")");
  Session s(ctx, keys_of(a), "value copy");
  s.activate();
  s.check_block(std::max(from, to));
  s.open(from);
  const ReaderHandle h = s.handle();
  int step = 0;  // which of the two the card refused
  bool opened = false;
  const int r = s.with_any_key(
      from,
      [&] {
        step = 0;
        if (const int rr = rf_restore(h, from); rr != 0) return rr;
        step = 1;
        return static_cast<int>(rf_transfer(h, to));
      },
      opened);
  ctx.check(
      step == 0 ? "loading the value of block " + std::to_string(from) : "storing it into block " + std::to_string(to),
      r);
  uint32_t value = 0;
  ctx.check("reading the value of block " + std::to_string(to), rf_readval(h, to, &value));
  ctx.print({{"from", from}, {"block", to}, {"value", value}}, "copied the value of block " + std::to_string(from) +
                                                                   " to block " + std::to_string(to) + ": value " +
                                                                   std::to_string(value));
}

void declare_trailer(CLI::App& c, Args& a) {
  number_arg(c, "SECTOR", a.sector, "Sector (0 to 15 on a 1K card, 0 to 39 on a 4K card)")->required();
  text_arg(c, "--access", a.access,
           "New access conditions of the data groups 0,1,2 and the trailer, e.g. 0,0,0,1 (default: as on the card)",
           "C0,C1,C2,C3");
  secret_arg(c, "--new-key-a", a.key_a, "New key A (12 hex digits; default: the card's key A, if known)", "KEY");
  secret_arg(c, "--new-key-b", a.key_b, "New key B (12 hex digits; default: the card's key B, if known)", "KEY");
  number_arg(c, "--user-byte", a.user_byte, "User byte of the trailer (default: as on the card, else 0x69)");
  c.add_flag("--force", a.force, "Write a trailer even if it locks the sector for good");
  declare_keys(c, a);
}

std::array<int, 4> parse_access(const std::string& text) {
  std::array<int, 4> cond{};
  std::istringstream list(text);
  std::string item;
  for (int i = 0; i < 4; ++i) {
    if (!std::getline(list, item, ',')) usage_error("--access: give four conditions, e.g. 0,0,0,1");
    cond[i] = parse_byte(item, "--access", 7);
  }
  if (std::getline(list, item, ',')) usage_error("--access: give four conditions, e.g. 0,0,0,1");
  return cond;
}

// What is not given comes from the card: its access bits and user byte
// where the key reads them, its keys where they are known.
void write_trailer(Context& ctx, const Args& a, uint8_t sector) {
  std::optional<std::array<int, 4>> cond;
  if (!a.access.empty()) {
    cond = parse_access(a.access);
    if (mf::locks_sector((*cond)[3]) && !a.force)
      usage_error("trailer condition " + std::to_string((*cond)[3]) +
                  " would lock the sector's access bits for good; add --force");
  }
  std::optional<Key> ka, kb;
  if (!a.key_a.empty()) ka = mf::parse_key(a.key_a, "--new-key-a");
  if (!a.key_b.empty()) kb = mf::parse_key(a.key_b, "--new-key-b");
  std::optional<uint8_t> user;
  if (!a.user_byte.empty()) user = parse_byte(a.user_byte, "--user-byte");
  Session s(ctx, keys_of(a), "trailer change");
  s.activate();
  if (sector >= s.layout().sectors())
    throw Error(kExitRefused, "sector " + std::to_string(sector) + " is past the end of this " + s.layout().name() +
                                  " card (sectors 0 to " + std::to_string(s.layout().sectors() - 1) + ")");
  const int block = s.layout().trailer(sector);
  const std::string name = "sector " + std::to_string(sector);
  if (!cond || !user) {
    // Read with key A where one opens the sector: under some conditions key B
    // does not see the access bits.
    std::optional<std::array<int, 4>> now;
    for (bool key_b : {false, true}) {
      for (size_t i = 0; i < s.choices().size() && !now; ++i) {
        if (s.choices()[i].key_b != key_b || !s.choices()[i].applies_to(sector) || !s.try_choice(block, i)) continue;
        unsigned char t[16] = {};
        const int r = rf_read(s.handle(), static_cast<uint32_t>(block), t);
        if (r < 0) ctx.fail("reading the trailer of " + name, r);
        if (r > 0) {
          s.lost();
          continue;
        }
        now = mf::decode_access(t);
        if (now && !user) user = t[9];
      }
      if (now) break;
    }
    if (!cond && !now)
      throw Error(kExitRefused, "the access bits of " + name +
                                    " could not be read with the keys given; give --access (nothing was written)");
    if (!cond) cond = now;
  }
  auto unknown = [&](char type) {
    return Error(kExitRefused, std::string("key ") + type + " of " + name + " is not known (no key given for key " +
                                   type + " opens the sector" + (type == 'B' ? " and the access bits hide it" : "") +
                                   "); give --new-key-" + static_cast<char>(tolower(type)) +
                                   ", or the current one with --key " + type + ":HEX (nothing was written)");
  };
  if (!ka && !(ka = s.current_key(block, false))) throw unknown('A');
  if (!kb && !(kb = s.current_key(block, true))) throw unknown('B');
  std::array<uint8_t, 16> t{};
  std::copy(ka->begin(), ka->end(), t.begin());
  const auto bytes = mf::encode_access(*cond);
  std::copy(bytes.begin(), bytes.end(), t.begin() + 6);
  t[9] = user.value_or(0x69);
  std::copy(kb->begin(), kb->end(), t.begin() + 10);
  bool opened = false;
  const int r = s.with_any_key(
      block, [&] { return static_cast<int>(rf_write(s.handle(), static_cast<uint32_t>(block), t.data())); }, opened);
  if (!opened) s.open(block);  // says which keys were tried
  ctx.check("writing the trailer of " + name, r);
  const auto& c = *cond;
  ctx.print({{"sector", sector}, {"access", {c[0], c[1], c[2], c[3]}}, {"user_byte", t[9]}},
            name + " trailer written (keys not shown)");
}

void trailer(Context& ctx, Args& a) {
  const uint8_t sector = parse_byte(a.sector, "SECTOR", 39);
  if (!a.access.empty() || !a.key_a.empty() || !a.key_b.empty() || !a.user_byte.empty()) {
    write_trailer(ctx, a, sector);
    return;
  }
  Session s(ctx, keys_of(a), "trailer reading");
  s.activate();
  const Layout l = s.layout();
  if (sector >= l.sectors())
    throw Error(kExitRefused, "sector " + std::to_string(sector) + " is past the end of this " + l.name() +
                                  " card (sectors 0 to " + std::to_string(l.sectors() - 1) + ")");
  const int block = l.trailer(sector);
  const KeyChoice used = s.open(block);
  unsigned char t[16] = {};
  ctx.check("reading the trailer of sector " + std::to_string(sector),
            rf_read(s.handle(), static_cast<uint32_t>(block), t));
  const auto access = mf::decode_access(t);
  if (!access) {
    ctx.print({{"sector", sector}, {"access", nullptr}, {"authenticated_with", used.key_b ? "B" : "A"}},
              "sector " + std::to_string(sector) + ": access bits not readable with this key");
    return;
  }
  const bool key_b_readable = mf::key_b_is_data((*access)[3]);
  json j = {{"sector", sector},
            {"authenticated_with", used.key_b ? "B" : "A"},
            {"access", {(*access)[0], (*access)[1], (*access)[2], (*access)[3]}},
            {"user_byte", t[9]},
            {"key_b_readable", key_b_readable}};
  std::string human = "sector " + std::to_string(sector) + " (authenticated with key " + (used.key_b ? "B" : "A") +
                      ", keys not shown)\n";
  const int first = l.first_block(sector), per_group = l.blocks_in(sector) == 4 ? 1 : 5;
  for (int i = 0; i < 3; ++i) {
    const int lo = first + i * per_group, hi = lo + per_group - 1;
    const std::string blocks =
        per_group == 1 ? "block " + std::to_string(lo) : "blocks " + std::to_string(lo) + "-" + std::to_string(hi);
    human += "  " + blocks + "  " + std::to_string((*access)[i]) + "  " + mf::data_rights((*access)[i]) + "\n";
  }
  human += "  trailer  " + std::to_string((*access)[3]) + "  " + mf::trailer_rights((*access)[3]) + "\n";
  human += "  user byte " + hex_byte(t[9]);
  ctx.print(j, human);
}

// ---- dump -----------------------------------------------------------------------

struct CardImage {
  std::vector<uint8_t> bytes;
  std::vector<int> unread_sectors, unread_blocks;
  mf::KnownKeys known;
  std::vector<char> opened_with;  // 'A', 'B' or 0 per sector
};

// Reads every block it can, sector by sector: the trailer first, for what
// it tells about key B, then the data blocks, each with whichever key given
// may read it. A changed card or a link failure ends it (Error).
void read_card(Context& ctx, Session& s, CardImage& img, const InterruptGuard& guard, Progress& progress) {
  const Layout l = s.layout();
  int last_done = -1, done = 0;
  for (int sector = 0; sector < l.sectors(); ++sector) {
    const int first = l.first_block(sector), trailer = l.trailer(sector);
    if (guard.asked()) throw Error(kExitInterrupted, "dump: " + after_block(last_done));
    const auto opener = s.authenticate(trailer);
    if (!opener) {
      img.unread_sectors.push_back(sector);
      for (int b = first; b <= trailer; ++b) img.unread_blocks.push_back(b);
      progress.step(done += l.blocks_in(sector));
      continue;
    }
    const KeyChoice& k = s.choices()[*opener];
    img.opened_with[sector] = k.key_b ? 'B' : 'A';
    (k.key_b ? img.known.b : img.known.a)[sector] = k.key;
    std::vector<bool> read(l.blocks_in(sector));
    auto read_block = [&](int b) {
      if (guard.asked()) throw Error(kExitInterrupted, "dump: " + after_block(last_done));
      uint8_t* out = img.bytes.data() + 16 * b;
      bool opened = false;
      const int r = s.with_any_key(
          b, [&] { return static_cast<int>(rf_read(s.handle(), static_cast<uint32_t>(b), out)); }, opened);
      if (r < 0) ctx.fail("reading block " + std::to_string(b), r);
      if (r != 0) std::fill_n(out, 16, 0);
      read[b - first] = r == 0 && opened;
      last_done = b;
      progress.step(++done);
    };
    read_block(trailer);
    uint8_t* t = img.bytes.data() + 16 * trailer;
    const auto access = read[trailer - first] ? mf::decode_access(t) : std::nullopt;
    if (access && mf::key_b_is_data((*access)[3]) && !s.used().key_b)
      std::copy(t + 10, t + 16, img.known.b[sector].emplace().begin());
    // The other key, from the keys given, where the card does not show it.
    for (bool key_b : {false, true})
      if (!(key_b ? img.known.b : img.known.a)[sector])
        (key_b ? img.known.b : img.known.a)[sector] = s.current_key(trailer, key_b);
    for (int b = first; b < trailer; ++b) read_block(b);
    for (int b = first; b <= trailer; ++b)
      if (!read[b - first]) img.unread_blocks.push_back(b);
    // Keys never read back: the image holds every key known, zeros for the rest.
    if (read[trailer - first]) {
      if (img.known.a[sector]) std::copy(img.known.a[sector]->begin(), img.known.a[sector]->end(), t);
      else std::fill_n(t, 6, 0);
      if (img.known.b[sector]) std::copy(img.known.b[sector]->begin(), img.known.b[sector]->end(), t + 10);
      else std::fill_n(t + 10, 6, 0);
    }
  }
}

// Used for the path given with -o. A path that does not exist, or cannot be opened, counts as no
// terminal, and the later opening of the output reports the problem.
bool is_terminal(const std::string& path) {
  struct stat st;
  // Anything but a character device is turned away before the open, which could block on a named
  // pipe.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK
  // avoids waiting on a serial line.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tty = isatty(fd) != 0;
  ::close(fd);
  return tty;
}

void declare_dump(CLI::App& c, Args& a) {
  file_arg(c, "-o,--output", a.file,
           "Image file, made with mode 0600 as it holds keys, with FILE.unread and FILE.keys beside it "
           "(default or -: standard output)");
  c.add_flag("--force", a.force,
             "Replace FILE even when it holds more read blocks than this dump, or another card's image");
  declare_keys(c, a);
}

// "A: sectors 0-14; B: sector 15; none: sector 3".
std::string openers_in_words(const std::vector<char>& opened_with) {
  std::string out;
  for (char which : {'A', 'B', '\0'}) {
    std::string list;
    for (size_t s = 0; s < opened_with.size(); ++s) {
      if (opened_with[s] != which) continue;
      size_t e = s;
      while (e + 1 < opened_with.size() && opened_with[e + 1] == which) ++e;
      list += (list.empty() ? "" : ", ") + std::to_string(s) + (e > s ? "-" + std::to_string(e) : "");
      s = e;
    }
    if (list.empty()) continue;
    out += std::string(out.empty() ? "" : "; ") + (which ? std::string("key ") + which : "no key") + ": sector" +
           (list.find_first_of(",-") != std::string::npos ? "s " : " ") + list;
  }
  return out;
}

void dump(Context& ctx, Args& a) {
  const bool to_stdout = a.file.empty() || a.file == "-";
  const std::string file = to_stdout ? std::string() : a.file;
  // The raw image carries the keys that opened its sectors: it goes to a
  // file or a pipe, never onto a terminal.
  if ((to_stdout && !ctx.json_output && isatty(STDOUT_FILENO)) || (!to_stdout && is_terminal(file)))
    usage_error("the image is binary and holds keys: give -o FILE or redirect standard output, not a terminal");
  const bool existed = !to_stdout && file_exists(file);
  const std::optional<mf::ImageOnDisk> before = to_stdout ? std::nullopt : mf::image_on_disk(file);
  InterruptGuard guard;
  // The outputs exist before the card is read, so a bad path fails at once;
  // an interrupted or failed dump removes them again.
  std::optional<mf::OutputFiles> outputs;
  if (!to_stdout) outputs.emplace(file);
  Session s(ctx, keys_of(a), "dump");
  CardImage img;
  try {
    s.activate();
    const Layout layout = s.layout();
    img.bytes.assign(static_cast<size_t>(layout.blocks) * 16, 0);
    img.known = mf::KnownKeys(layout.sectors());
    img.opened_with.assign(static_cast<size_t>(layout.sectors()), 0);
    Progress progress("dump", layout.blocks);
    read_card(ctx, s, img, guard, progress);
  } catch (Error& e) {
    // The card cannot be read on, and nothing is written.
    e.message += "; " + untouched(file, existed);
    throw;
  }
  const Layout layout = s.layout();
  const std::string uid = mf::uid_hex(s.serial());
  const int read_blocks = layout.blocks - static_cast<int>(img.unread_blocks.size());
  json keys = json::array();
  for (int sector = 0; sector < layout.sectors(); ++sector) {
    const char w = img.opened_with[static_cast<size_t>(sector)];
    keys.push_back({{"sector", sector},
                    {"opened_with", w ? json(std::string(1, w)) : json(nullptr)},
                    {"key_a_known", img.known.a[static_cast<size_t>(sector)].has_value()},
                    {"key_b_known", img.known.b[static_cast<size_t>(sector)].has_value()}});
  }
  json j = {{"uid", uid},
            {"length", img.bytes.size()},
            {"unread_sectors", img.unread_sectors},
            {"unread_blocks", img.unread_blocks},
            {"keys", keys}};
  if (read_blocks == 0)
    throw Error(kExitRefused, "dump: no block of card " + uid + " could be read (no key given opened a sector); " +
                                  untouched(file, existed));
  const bool whole = img.unread_blocks.empty();
  std::string target = file;
  if (to_stdout && ctx.json_output) {
    // --json: the image goes in the object, without the keys.
    std::vector<uint8_t> shown = img.bytes;
    for (int sector = 0; sector < layout.sectors(); ++sector) {
      uint8_t* t = shown.data() + 16 * layout.trailer(sector);
      std::fill_n(t, 6, 0);
      if (img.known.b[static_cast<size_t>(sector)]) std::fill_n(t + 10, 6, 0);
    }
    j["data"] = to_hex(shown.data(), shown.size());
    j["keys_masked"] = true;
  } else if (to_stdout) {
    // A pipe has no place for the list of unread blocks: an incomplete image
    // does not go there at all.
    if (!whole)
      throw Error(kExitRefused,
                  "dump: " + std::to_string(img.unread_blocks.size()) +
                      " blocks could not be read (no key given opened their sectors); an incomplete image "
                      "is written only to a file (-o FILE), beside the list of the blocks it lacks");
    std::cout.write(reinterpret_cast<const char*>(img.bytes.data()), static_cast<std::streamsize>(img.bytes.size()));
    std::cout.flush();
    if (!std::cout) file_error("dump: writing the image to standard output failed");
  } else {
    // A good image is not replaced by a worse one, nor by another card's.
    std::string why;
    if (before && !a.force) {
      if (before->uid && *before->uid != uid)
        why = file + " holds the image of card " + *before->uid + ", not of this card " + uid;
      else if (read_blocks < before->read_blocks)
        why = file + " holds " + std::to_string(before->read_blocks) + " read blocks, this dump only " +
              std::to_string(read_blocks);
    }
    if (!why.empty()) {
      target = file + ".new";
      outputs.reset();
    }
    if (!outputs) outputs.emplace(target);
    outputs->commit(img.bytes, img.unread_blocks, mf::key_record_text(uid, img.known, img.opened_with), uid);
    j["file"] = target;
    j["bytes_written"] = img.bytes.size();
    j["key_record"] = mf::key_record_of(target);
    if (!whole) j["unread_list"] = mf::unread_list_of(target);
    if (!why.empty())
      ctx.record(Error(kExitRefused, "dump: " + why + "; it was left as it was and this dump went to " + target +
                                         " (add --force to replace " + file + ")"));
  }
  if (!whole) {
    std::string sectors;
    for (int sct : img.unread_sectors) sectors += (sectors.empty() ? "" : ", ") + std::to_string(sct);
    ctx.record(Error(kExitRefused, "dump: " + std::to_string(img.unread_blocks.size()) + " blocks not read" +
                                       (sectors.empty() ? "" : " (no key given opened sector " + sectors + ")") +
                                       (to_stdout ? ""
                                                  : "; they are listed in " + mf::unread_list_of(target) +
                                                        " and mf restore leaves them alone")));
  }
  if (!to_stdout || ctx.json_output)
    ctx.print(j, "dumped " + std::to_string(16 * read_blocks) + " of " + std::to_string(img.bytes.size()) +
                     " bytes of card " + uid + " to " + (to_stdout ? "standard output" : target) + "\nopened with " +
                     openers_in_words(img.opened_with) +
                     (to_stdout ? "" : "\nkeys the dump knew: " + mf::key_record_of(target)));
  else std::cerr << "vktl: opened with " << openers_in_words(img.opened_with) << "\n";
}

// ---- restore --------------------------------------------------------------------

void declare_restore(CLI::App& c, Args& a) {
  file_arg(c, "FILE", a.file, "Image from mf dump (its FILE.unread and FILE.keys, if there, are followed)")->required();
  c.add_flag("--trailers", a.trailers, "Also write the sector trailers, with the keys the dump knew");
  c.add_flag("--force", a.force, "Write trailers even if they lock a sector for good");
  declare_keys(c, a);
}

void restore(Context& ctx, Args& a) {
  std::vector<uint8_t> image = read_input_file(a.file, "restore", 4096);
  if (image.size() != 1024 && image.size() != 4096)
    file_error("restore: " + a.file + " holds " + std::to_string(image.size()) +
               " bytes; a dump holds 1024 (1K) or 4096 (4K)");
  const Layout layout{static_cast<int>(image.size() / 16)};
  const std::vector<int> unread = mf::read_unread_list(a.file, layout.blocks);
  const std::optional<mf::KnownKeys> record = mf::read_key_record(a.file, layout.sectors());
  auto skipped = [&](int b) { return std::find(unread.begin(), unread.end(), b) != unread.end(); };
  if (a.trailers && !a.force)
    for (int b = 0; b < layout.blocks; ++b)
      if (layout.is_trailer(b) && !skipped(b)) {
        const auto access = mf::decode_access(image.data() + 16 * b);
        if (!access || mf::locks_sector((*access)[3]))
          usage_error("restore: the trailer of block " + std::to_string(b) +
                      " would lock its sector for good; add --force");
      }
  // The keys given, then those the dump knew, each for its own sector.
  std::vector<KeyChoice> choices = keys_of(a);
  if (record)
    for (int sector = 0; sector < layout.sectors(); ++sector)
      for (bool key_b : {false, true})
        if (const auto& k = (key_b ? record->b : record->a)[static_cast<size_t>(sector)])
          choices.push_back({key_b, *k, sector});
  Session s(ctx, choices, "restore");
  s.activate();
  if (s.layout().blocks != layout.blocks)
    throw Error(kExitRefused, std::string("restore: ") + a.file + " is the image of a " + layout.name() +
                                  " card, the card in the field is a " + s.layout().name() +
                                  " card; nothing was written");
  InterruptGuard guard;
  Progress progress("restore", layout.blocks);
  int written = 0, last_done = -1;
  std::vector<int> left_alone;
  std::vector<std::pair<int, std::string>> refused;
  json refused_json = json::array();
  auto refuse = [&](int b, const std::string& why) {
    refused.emplace_back(b, why);
    refused_json.push_back({{"block", b}, {"reason", why}});
  };
  // Block 0 is the manufacturer's; trailers only when asked for.
  try {
    for (int b = 1; b < layout.blocks; ++b) {
      if (layout.is_trailer(b) && !a.trailers) continue;
      if (skipped(b)) {
        left_alone.push_back(b);
        continue;
      }
      ctx.result()["blocks_written"] = written;
      if (guard.asked())
        throw Error(kExitInterrupted,
                    "restore: " + after_block(last_done) + "; " + std::to_string(written) + " blocks written");
      const int sector = layout.sector(b);
      std::array<uint8_t, 16> data;
      std::copy_n(image.begin() + 16 * b, 16, data.begin());
      if (layout.is_trailer(b)) {
        // A key the dump did not know is zeros in the image: never written.
        // The card's own key, where a key given proves it, takes its place.
        std::optional<Key> ka = record ? record->a[static_cast<size_t>(sector)] : std::nullopt;
        std::optional<Key> kb = record ? record->b[static_cast<size_t>(sector)] : std::nullopt;
        if (!ka) ka = s.current_key(b, false);
        if (!kb) kb = s.current_key(b, true);
        if (!ka || !kb) {
          const char type = !ka ? 'A' : 'B';
          refuse(b, std::string("key ") + type + " of sector " + std::to_string(sector) +
                        " is not known: the dump did not learn it and no key given opens the sector as key " + type +
                        "; give it with --key " + type + ":HEX");
          continue;
        }
        std::copy(ka->begin(), ka->end(), data.begin());
        std::copy(kb->begin(), kb->end(), data.begin() + 10);
      }
      bool opened = false;
      const int r = s.with_any_key(
          b, [&] { return static_cast<int>(rf_write(s.handle(), static_cast<uint32_t>(b), data.data())); }, opened);
      if (r < 0) ctx.fail("writing block " + std::to_string(b), r);
      if (!opened) refuse(b, "no key given opened sector " + std::to_string(sector));
      else if (r > 0)
        refuse(b, "the card refused it with every key that opened sector " + std::to_string(sector) + ": " +
                      ctx.explain(r, Hint::none));
      else ++written;
      last_done = b;
      progress.step(b + 1);
    }
  } catch (Error& e) {
    // A changed card or a lost link: what was written stays written.
    if (e.exit_code != kExitInterrupted) e.message += "; " + std::to_string(written) + " blocks were written before";
    throw;
  }
  progress.step(layout.blocks);
  std::string human = "restored " + std::to_string(written) + " blocks to card " + mf::uid_hex(s.serial()) +
                      (a.trailers ? " (trailers included)" : " (trailers left as they are)");
  if (!left_alone.empty())
    human += "\nleft " + std::to_string(left_alone.size()) + " blocks alone that the dump could not read (listed in " +
             mf::unread_list_of(a.file) + ")";
  if (!refused.empty()) {
    std::string text = std::to_string(written) + " blocks written";
    for (const auto& [b, why] : refused) text += "; block " + std::to_string(b) + " refused (" + why + ")";
    ctx.record(Error(kExitRefused, "restore: " + text));
  }
  ctx.print({{"uid", mf::uid_hex(s.serial())},
             {"blocks_written", written},
             {"trailers", a.trailers},
             {"skipped_blocks", left_alone},
             {"refused_blocks", refused_json}},
            human);
}

const Command<Args> kCommands[] = {
    {"card", "Activate the card in the field: UID, ATQA and SAK", nullptr, card},
    {"mf", "MIFARE Classic blocks, values, trailers, whole-card dump and restore", nullptr, nullptr},
    {"mf read", "Read one block", declare_read, read_block},
    {"mf write", "Write one block (16 bytes)", declare_write, write_block},
    {"mf value", "Value blocks: get, init, inc, dec, copy", nullptr, nullptr},
    {"mf value get", "Read the value of a value block", declare_value_get, value_get},
    {"mf value init", "Format a block as a value block holding AMOUNT", declare_value_init, value_init},
    {"mf value inc", "Add AMOUNT to a value block", declare_value_change, value_inc},
    {"mf value dec", "Subtract AMOUNT from a value block", declare_value_change, value_dec},
    {"mf value copy", "Copy a value block to another block of its sector (the card's restore and transfer)",
     declare_value_copy, value_copy},
    {"mf trailer", "Show a sector's access conditions, or change its keys, access bits or user byte", declare_trailer,
     trailer},
    {"mf dump", "Read the whole card into a raw image (1024 bytes for 1K, 4096 for 4K)", declare_dump, dump},
    {"mf restore", "Write a raw image back to the card (data blocks; trailers with --trailers)", declare_restore,
     restore},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::mifare, add);

}  // namespace
}  // namespace vktl::cli
