// Memory tag commands: SRIX4K, AT88RF020 and at080, each with uid, read and
// write. Every command finds or selects the tag first, so one call does the
// whole job.
#include <cstring>
#include <random>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

// Shared by the commands of all three tags: block also carries the AT88RF020 page number. An empty
// password or key means that the option was not given.
struct Args {
  std::string block, hex, selector = "0", password, key;
  bool force = false;
};

// ---- SRIX4K -------------------------------------------------------------

constexpr long kSrixLastBlock = 127, kSrixSystemBlock = 255;

// Blocks whose writes cannot be undone: the two count-down counters (5 and
// 6) only ever go down, and the system block's lock bits only ever set.
const char* srix_permanent(long block) {
  // The text returned becomes the start of srix_write's error message; null means that no --force
  // is needed.
  if (block == kSrixSystemBlock) return "block 255 is the system block: its lock bits cannot be cleared again";
  if (block == 5 || block == 6) return "blocks 5 and 6 are count-down counters: they never count up again";
  return nullptr;
}

// Leaves a gap in the range: 200 lies between 0 and 255 and passes parse_number, then fails the
// second test, while 127 and 255 pass both.
long srix_block(const std::string& text) {
  const long b = parse_number(text, "BLOCK", 0, kSrixSystemBlock);
  if (b > kSrixLastBlock && b != kSrixSystemBlock) usage_error("BLOCK: an SRIX4K has blocks 0 to 127 and the system block 255");
  return b;
}

// Polls and selects the tag; returns its chip identifier.
uint8_t srix_select(Context& ctx, ReaderHandle h) {
  // The chip identifier found by the poll is what the select call needs. The later read, write and
  // UID calls carry no identifier and work on the tag selected here, so each SRIX4K command calls
  // this first.
  unsigned char chip = 0;
  ctx.check("polling for an SRIX4K", srix4k_poll(h, &chip), Hint::tag);
  ctx.check("selecting the SRIX4K", srix4k_select(h, chip), Hint::tag);
  return chip;
}

void srix_uid(Context& ctx, Args&) {
  ReaderHandle h = ctx.reader();
  const uint8_t chip = srix_select(ctx, h);
  unsigned char uid[8] = {};
  ctx.check("reading the SRIX4K UID", srix4k_getuid(h, uid), Hint::tag);
  // The tag sends its UID least significant byte first; it is written the other way round.
  unsigned char msb_first[8];
  // Byte 7 becomes byte 0 and so on: 01 02 03 04 05 06 07 08 from the tag is printed as
  // 0807060504030201.
  for (int i = 0; i < 8; ++i) msb_first[i] = uid[7 - i];
  const std::string text = to_hex(msb_first, 8);
  ctx.print({{"chip_id", chip}, {"uid", text}}, "UID " + text + " (chip identifier " + hex_byte(chip) + ")");
}

// The help names the range, but the check itself is made by srix_block when the command runs.
void declare_srix_read(CLI::App& c, Args& a) { number_arg(c, "BLOCK", a.block, "Block address (0-127, or 255 the system block)")->required(); }

void srix_read(Context& ctx, Args& a) {
  // Checked before ctx.reader(), so a wrong block number is reported without touching the reader.
  const long block = srix_block(a.block);
  ReaderHandle h = ctx.reader();
  srix_select(ctx, h);
  uint32_t value = 0;
  ctx.check("reading block " + std::to_string(block), srix4k_read(h, static_cast<uint32_t>(block), &value), Hint::tag);
  // Prints the four bytes as they lie in memory, not the value as a number, so the text does not
  // depend on the host's byte order. srix_write fills its value the same way, so what read prints
  // can be given back as HEX.
  const std::string hex = to_hex(reinterpret_cast<const uint8_t*>(&value), 4);
  ctx.print({{"block", block}, {"data", hex}}, "block " + std::to_string(block) + ": " + hex);
}

void declare_srix_write(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "Block address (0-127, or 255 the system block)")->required();
  hex_arg(c, "HEX", a.hex, "4 bytes as hex, in the tag's byte order")->required();
  c.add_flag("--force", a.force, "Write a block whose change cannot be undone (5, 6, 255)");
}

// Block, data length and --force are all checked before the reader is used, so a refused command
// leaves the tag alone.
void srix_write(Context& ctx, Args& a) {
  const long block = srix_block(a.block);
  auto bytes = exact_hex(a.hex, 4, "HEX");
  if (const char* why = srix_permanent(block); why && !a.force)
    usage_error(std::string(why) + "; add --force to write it");
  uint32_t value;
  // The mirror of srix_read: the first hex byte becomes the first byte in memory. Building the
  // number with shifts instead could reverse the block on the tag.
  std::memcpy(&value, bytes.data(), 4);
  ReaderHandle h = ctx.reader();
  srix_select(ctx, h);
  ctx.check("writing block " + std::to_string(block), srix4k_write(h, static_cast<uint32_t>(block), &value), Hint::tag);
  // The data shown is what was given on the command line; the block is not read back.
  ctx.print({{"block", block}, {"data", to_hex(bytes.data(), 4)}, {"bytes_written", 4}},
            "wrote block " + std::to_string(block));
}

// ---- AT88RF020 ----------------------------------------------------------

constexpr long kAt88Pages = 32;

// Used by all four AT88RF020 commands, so the option reads the same in each.
void declare_selector(CLI::App& c, Args& a) {
  number_arg(c, "--selector", a.selector, "Selector sent in each command's high nibble (0-15)")->capture_default_str();
}

// The limit is what a nibble holds: 15 is the largest value of four bits.
uint32_t selector_of(const Args& a) { return static_cast<uint32_t>(parse_number(a.selector, "--selector", 0, 15)); }

// Presents the password when one is given (writes and locks need it).
void at88_check(Context& ctx, ReaderHandle h, uint32_t selector, const std::vector<uint8_t>& password) {
  // An empty vector stands for no password. The command then goes on without presenting one, and
  // the outcome is left to the tag.
  if (password.empty()) return;
  // The library gets a writable copy, so the caller's bytes stay as they are.
  std::vector<uint8_t> p = password;
  ctx.check("presenting the password", at88rf020_check(h, selector, p.data()), Hint::tag_answer);
}

void at88_uid(Context& ctx, Args& a) {
  const uint32_t selector = selector_of(a);
  unsigned char page[8] = {};
  // There is no separate search for the tag: the AT88RF020 calls take the selector each time, and
  // no state is kept between commands. The PUPI is the first 4 of the page's 8 bytes, and page0 in
  // the JSON result shows them all.
  ctx.check("reading page 0", at88rf020_read(ctx.reader(), selector, 0, page), Hint::tag_answer);
  const std::string pupi = to_hex(page, 4);
  ctx.print({{"pupi", pupi}, {"page0", to_hex(page, 8)}}, "PUPI " + pupi);
}

void declare_at88_read(CLI::App& c, Args& a) {
  number_arg(c, "PAGE", a.block, "Page (0-31)")->required();
  declare_selector(c, a);
}

// Both numbers are parsed before ctx.reader() is called, so a page of 32 or more fails early.
void at88_read(Context& ctx, Args& a) {
  const uint32_t selector = selector_of(a);
  const long page = parse_number(a.block, "PAGE", 0, kAt88Pages - 1);
  unsigned char data[8] = {};
  ctx.check("reading page " + std::to_string(page), at88rf020_read(ctx.reader(), selector, static_cast<uint32_t>(page), data),
            Hint::tag_answer);
  const std::string hex = to_hex(data, 8);
  ctx.print({{"page", page}, {"data", hex}}, "page " + std::to_string(page) + ": " + hex);
}

void declare_at88_write(CLI::App& c, Args& a) {
  number_arg(c, "PAGE", a.block, "Page (0-31; page 0 holds the PUPI)")->required();
  hex_arg(c, "HEX", a.hex, "8 bytes as hex")->required();
  secret_arg(c, "--password", a.password, "8-byte check value as hex, presented first");
  declare_selector(c, a);
}

void at88_write(Context& ctx, Args& a) {
  const uint32_t selector = selector_of(a);
  const long page = parse_number(a.block, "PAGE", 0, kAt88Pages - 1);
  auto data = exact_hex(a.hex, 8, "HEX");
  // Stays empty without --password, which at88_check takes as nothing to present. A password that
  // is given must be exactly 8 bytes.
  std::vector<uint8_t> password;
  if (!a.password.empty()) password = exact_hex(a.password, 8, "--password");
  // Password and write go through the same handle and selector, the password first.
  ReaderHandle h = ctx.reader();
  at88_check(ctx, h, selector, password);
  ctx.check("writing page " + std::to_string(page), at88rf020_write(h, selector, static_cast<uint32_t>(page), data.data()),
            Hint::tag_answer);
  ctx.print({{"page", page}, {"data", to_hex(data.data(), 8)}, {"bytes_written", 8}}, "wrote page " + std::to_string(page));
}

void declare_at88_lock(CLI::App& c, Args& a) {
  // By the reading given in the help, 01020000 locks pages 0 and 9: bit 0 of the first byte, and
  // bit 1 of the second, which is bit 9 of the whole value.
  hex_arg(c, "HEX", a.hex, "The tag's 4 lock bytes (vktl-sim: bit n of the little-endian value locks page n)")->required();
  secret_arg(c, "--password", a.password, "8-byte check value as hex, presented first");
  c.add_flag("--force", a.force, "Lock for good: locked pages can never be written again");
  declare_selector(c, a);
}

void at88_lock(Context& ctx, Args& a) {
  const uint32_t selector = selector_of(a);
  auto bits = exact_hex(a.hex, 4, "HEX");
  std::vector<uint8_t> password;
  if (!a.password.empty()) password = exact_hex(a.password, 8, "--password");
  // Stops here without --force, before the password is presented or anything else is sent. The hex
  // arguments are parsed first, so a wrong length is reported even without the flag.
  if (!a.force) usage_error("locking AT88RF020 pages cannot be undone; add --force to lock them");
  ReaderHandle h = ctx.reader();
  at88_check(ctx, h, selector, password);
  ctx.check("locking pages", at88rf020_lock(h, selector, bits.data()), Hint::tag_answer);
  ctx.print({{"locked", "pages"}, {"lock_bytes", to_hex(bits.data(), 4)}}, "pages locked (" + to_hex(bits.data(), 4) + ")");
}

// ---- at080 --------------------------------------------------------------

constexpr long kAt080Blocks = 32;

// Finds the tag before a read or write. The serial number it returns is needed for the uid command
// and for authentication; at080_read_block ignores it.
uint32_t at080_find(Context& ctx, ReaderHandle h) {
  uint32_t serial = 0;
  ctx.check("asking for an at080 tag", at080_request(h, &serial), Hint::tag);
  return serial;
}

// Shifting puts the most significant byte first on any host: 0x12345678 becomes the bytes 12 34 56
// 78. srix_read differs, as it shows bytes in memory order.
std::string serial_text(uint32_t serial) {
  const uint8_t b[4] = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                        static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
  return to_hex(b, 4);
}

void at080_uid(Context& ctx, Args&) {
  const std::string text = serial_text(at080_find(ctx, ctx.reader()));
  ctx.print({{"serial", text}}, "serial " + text);
}

void declare_at080_read(CLI::App& c, Args& a) { number_arg(c, "BLOCK", a.block, "Block number (0-31)")->required(); }

void at080_read_block(Context& ctx, Args& a) {
  const long block = parse_number(a.block, "BLOCK", 0, kAt080Blocks - 1);
  ReaderHandle h = ctx.reader();
  at080_find(ctx, h);
  unsigned char data[16] = {};
  ctx.check("reading block " + std::to_string(block), at080_read(h, static_cast<uint32_t>(block), data), Hint::tag);
  const std::string hex = to_hex(data, 16);
  ctx.print({{"block", block}, {"data", hex}}, "block " + std::to_string(block) + ": " + hex);
}

void declare_at080_write(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "Block number (1-31; block 0 is read-only)")->required();
  hex_arg(c, "HEX", a.hex, "16 bytes as hex")->required();
  secret_arg(c, "--key", a.key, "Key as N:HEX, key number and 4 key bytes; authenticates first", "N:HEX");
}

void at080_write_block(Context& ctx, Args& a) {
  const long block = parse_number(a.block, "BLOCK", 0, kAt080Blocks - 1);
  // The range above lets 0 through on purpose of this test, so that the user gets the reason and
  // not just a range error.
  if (block == 0) usage_error("BLOCK: block 0 of an at080 is read-only (it holds the serial number)");
  auto data = exact_hex(a.hex, 16, "HEX");
  // Eight bytes when a key is given, 4 of key and then 4 random; empty otherwise, which later
  // means no authentication.
  std::vector<uint8_t> operand;
  uint32_t key_number = 0;
  if (!a.key.empty()) {
    // Splits at the first colon: 3:A1B2C3D4 gives key number 3 and the key bytes A1 B2 C3 D4. The
    // number may go up to 255.
    const auto colon = a.key.find(':');
    if (colon == std::string::npos) usage_error("--key: give the key as N:HEX, a key number and 4 key bytes");
    key_number = static_cast<uint32_t>(parse_number(a.key.substr(0, colon), "the key number of --key", 0, 255));
    operand = exact_hex(a.key.substr(colon + 1), 4, "--key");
    // The other half of the operand is the host's random.
    std::random_device rng;
    // Each call supplies more bits than needed and the cast keeps the low 8. The random bytes must
    // follow the key bytes, since the operand is passed on as one block.
    for (int i = 0; i < 4; ++i) operand.push_back(static_cast<uint8_t>(rng()));
  }
  ReaderHandle h = ctx.reader();
  // The serial has to be asked for first, because authentication takes its low 16 bits: for
  // 0x12345678 that is 0x5678. Without a key the write is tried directly and the tag's answer
  // decides.
  const uint32_t serial = at080_find(ctx, h);
  if (!operand.empty())
    ctx.check("authenticating", at080_authen(h, serial & 0xFFFF, key_number, operand.data()), Hint::auth);
  ctx.check("writing block " + std::to_string(block), at080_write(h, static_cast<uint32_t>(block), data.data()), Hint::tag);
  ctx.print({{"block", block}, {"data", to_hex(data.data(), 16)}, {"bytes_written", 16}},
            "wrote block " + std::to_string(block));
}

// A name with a space is a sub-command of the name before the space. Entries with two null
// pointers have no action of their own and only group the ones below them.
const Command<Args> kCommands[] = {
    {"srix4k", "SRIX4K tags: 32-bit blocks (0-127, 255 system) and a 64-bit UID", nullptr, nullptr, "srix"},
    {"srix4k uid", "Chip identifier and UID of the tag in the field", nullptr, srix_uid},
    {"srix4k read", "Read a 32-bit block", declare_srix_read, srix_read},
    {"srix4k write", "Write a 32-bit block (4 bytes of hex, in the tag's byte order)", declare_srix_write, srix_write},
    {"at88rf020", "AT88RF020 tags: 32 pages of 8 bytes, page 0 holds the PUPI", nullptr, nullptr, "at88"},
    {"at88rf020 uid", "The tag's PUPI, from page 0", declare_selector, at88_uid},
    {"at88rf020 read", "Read an 8-byte page", declare_at88_read, at88_read},
    {"at88rf020 write", "Write an 8-byte page, presenting the password first when given", declare_at88_write, at88_write},
    {"at88rf020 lock", "Lock pages for good (needs --force)", declare_at88_lock, at88_lock},
    {"at080", "at080 tags: 16-byte blocks (0-31, block 0 read-only), keys, values", nullptr, nullptr},
    {"at080 uid", "Serial number of the tag in the field", nullptr, at080_uid},
    {"at080 read", "Read a 16-byte block", declare_at080_read, at080_read_block},
    {"at080 write", "Write a 16-byte block, authenticating first when a key is given", declare_at080_write, at080_write_block},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

// Constructed during static initialisation, this object hands add over for the tags family;
// nothing else in these commands calls add.
CommandRegistrar reg(CommandFamily::tags, add);

}  // namespace
}  // namespace vktl::cli
