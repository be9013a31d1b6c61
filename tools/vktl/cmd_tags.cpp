// Memory tag commands: SRIX4K, AT88RF020 and at080, each with uid, read and
// write. Every command finds or selects the tag first, so one call does the
// whole job.
#include <cstring>
#include <random>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::vector<uint8_t> exact_hex(const std::string& text, size_t n, const char* what) {
  auto bytes = parse_hex(text);
  if (bytes.size() != n) throw CLI::ValidationError(what, "expected " + std::to_string(n) + " bytes of hex");
  return bytes;
}

uint32_t number_in(const std::string& text, long max, const char* what) {
  const long v = parse_number(text);
  if (v < 0 || v > max) throw CLI::ValidationError(what, std::string(what) + " must be 0 to " + std::to_string(max));
  return static_cast<uint32_t>(v);
}

// ---- SRIX4K -------------------------------------------------------------

// Polls and selects the tag; returns its chip identifier.
uint8_t srix_select(Context& ctx, ReaderHandle h) {
  unsigned char chip = 0;
  ctx.check("SRIX4K poll", srix4k_poll(h, &chip));
  ctx.check("SRIX4K select", srix4k_select(h, chip));
  return chip;
}

void add_srix(CLI::App& app, Context& ctx) {
  auto* srix = app.add_subcommand("srix4k", "SRIX4K tags: 32-bit blocks (0-127, 255 system) and a 64-bit UID");
  srix->alias("srix");
  srix->require_subcommand(1);
  static std::string block_s, hex_s;

  srix->add_subcommand("uid", "Chip identifier and UID of the tag in the field")->callback([&ctx] {
    ReaderHandle h = ctx.reader();
    const uint8_t chip = srix_select(ctx, h);
    unsigned char uid[8] = {};
    ctx.check("SRIX4K get UID", srix4k_getuid(h, uid));
    // The tag sends its UID least significant byte first; it is written the other way round.
    unsigned char msb_first[8];
    for (int i = 0; i < 8; ++i) msb_first[i] = uid[7 - i];
    const std::string text = to_hex(msb_first, 8);
    ctx.print({{"chip_id", chip}, {"uid", text}}, "UID " + text + " (chip identifier " + to_hex(&chip, 1) + ")");
  });

  auto* rd = srix->add_subcommand("read", "Read a 32-bit block");
  rd->add_option("BLOCK", block_s, "Block address (0-255)")->required();
  rd->callback([&ctx] {
    const uint32_t block = number_in(block_s, 255, "block");
    ReaderHandle h = ctx.reader();
    srix_select(ctx, h);
    uint32_t value = 0;
    ctx.check("SRIX4K read", srix4k_read(h, block, &value));
    const std::string hex = to_hex(reinterpret_cast<const uint8_t*>(&value), 4);
    ctx.print({{"block", block}, {"data", hex}}, "block " + std::to_string(block) + ": " + hex);
  });

  auto* wr = srix->add_subcommand("write", "Write a 32-bit block (4 bytes of hex, in the tag's byte order)");
  wr->add_option("BLOCK", block_s, "Block address (0-255)")->required();
  wr->add_option("HEX", hex_s, "4 bytes as hex")->required();
  wr->callback([&ctx] {
    const uint32_t block = number_in(block_s, 255, "block");
    auto bytes = exact_hex(hex_s, 4, "data");
    uint32_t value;
    std::memcpy(&value, bytes.data(), 4);
    ReaderHandle h = ctx.reader();
    srix_select(ctx, h);
    ctx.check("SRIX4K write", srix4k_write(h, block, &value));
    ctx.print({{"block", block}, {"written", to_hex(bytes.data(), 4)}}, "wrote block " + std::to_string(block));
  });
}

// ---- AT88RF020 ----------------------------------------------------------

void add_at88(CLI::App& app, Context& ctx) {
  auto* at88 = app.add_subcommand("at88rf020", "AT88RF020 tags: 32 pages of 8 bytes, page 0 holds the PUPI");
  at88->alias("at88");
  at88->require_subcommand(1);
  static std::string selector_s = "0", page_s, hex_s, password_s;
  at88->add_option("--selector", selector_s, "Selector sent in each command's high nibble (0-15)");

  at88->add_subcommand("uid", "The tag's PUPI, from page 0")->callback([&ctx] {
    const uint32_t selector = number_in(selector_s, 15, "selector");
    unsigned char page[8] = {};
    ctx.check("AT88RF020 read", at88rf020_read(ctx.reader(), selector, 0, page));
    const std::string pupi = to_hex(page, 4);
    ctx.print({{"pupi", pupi}, {"page0", to_hex(page, 8)}}, "PUPI " + pupi);
  });

  auto* rd = at88->add_subcommand("read", "Read an 8-byte page");
  rd->add_option("PAGE", page_s, "Page address (0-255)")->required();
  rd->callback([&ctx] {
    const uint32_t selector = number_in(selector_s, 15, "selector"), page = number_in(page_s, 255, "page");
    unsigned char data[8] = {};
    ctx.check("AT88RF020 read", at88rf020_read(ctx.reader(), selector, page, data));
    const std::string hex = to_hex(data, 8);
    ctx.print({{"page", page}, {"data", hex}}, "page " + std::to_string(page) + ": " + hex);
  });

  auto* wr = at88->add_subcommand("write", "Write an 8-byte page, presenting the password first when given");
  wr->add_option("PAGE", page_s, "Page address (0-255)")->required();
  wr->add_option("HEX", hex_s, "8 bytes as hex")->required();
  wr->add_option("--password", password_s, "8-byte check value as hex (never printed)");
  wr->callback([&ctx] {
    const uint32_t selector = number_in(selector_s, 15, "selector"), page = number_in(page_s, 255, "page");
    auto data = exact_hex(hex_s, 8, "data");
    std::vector<uint8_t> password;
    if (!password_s.empty()) password = exact_hex(password_s, 8, "password");
    ReaderHandle h = ctx.reader();
    if (!password.empty()) ctx.check("AT88RF020 check", at88rf020_check(h, selector, password.data()));
    ctx.check("AT88RF020 write", at88rf020_write(h, selector, page, data.data()));
    ctx.print({{"page", page}, {"written", to_hex(data.data(), 8)}}, "wrote page " + std::to_string(page));
  });
}

// ---- at080 --------------------------------------------------------------

uint32_t at080_find(Context& ctx, ReaderHandle h) {
  uint32_t serial = 0;
  ctx.check("at080 request", at080_request(h, &serial));
  return serial;
}

std::string serial_text(uint32_t serial) {
  const uint8_t b[4] = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                        static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
  return to_hex(b, 4);
}

void add_at080(CLI::App& app, Context& ctx) {
  auto* at080 = app.add_subcommand("at080", "at080 tags: 16-byte blocks (0-31, block 0 read-only), keys, values");
  at080->require_subcommand(1);
  static std::string block_s, hex_s, key_s;

  at080->add_subcommand("uid", "Serial number of the tag in the field")->callback([&ctx] {
    const std::string text = serial_text(at080_find(ctx, ctx.reader()));
    ctx.print({{"serial", text}}, "serial " + text);
  });

  auto* rd = at080->add_subcommand("read", "Read a 16-byte block");
  rd->add_option("BLOCK", block_s, "Block number (0-255)")->required();
  rd->callback([&ctx] {
    const uint32_t block = number_in(block_s, 255, "block");
    ReaderHandle h = ctx.reader();
    at080_find(ctx, h);
    unsigned char data[16] = {};
    ctx.check("at080 read", at080_read(h, block, data));
    const std::string hex = to_hex(data, 16);
    ctx.print({{"block", block}, {"data", hex}}, "block " + std::to_string(block) + ": " + hex);
  });

  auto* wr = at080->add_subcommand("write", "Write a 16-byte block, authenticating first when a key is given");
  wr->add_option("BLOCK", block_s, "Block number (0-255)")->required();
  wr->add_option("HEX", hex_s, "16 bytes as hex")->required();
  wr->add_option("--key", key_s, "Key as N:HEX, key number and 4 key bytes (never printed)");
  wr->callback([&ctx] {
    const uint32_t block = number_in(block_s, 255, "block");
    auto data = exact_hex(hex_s, 16, "data");
    std::vector<uint8_t> operand;
    uint32_t key_number = 0;
    if (!key_s.empty()) {
      const auto colon = key_s.find(':');
      if (colon == std::string::npos) throw CLI::ValidationError("--key", "expected N:HEX");
      key_number = number_in(key_s.substr(0, colon), 255, "key number");
      operand = exact_hex(key_s.substr(colon + 1), 4, "key");
      // The other half of the operand is the host's random.
      std::random_device rng;
      for (int i = 0; i < 4; ++i) operand.push_back(static_cast<uint8_t>(rng()));
    }
    ReaderHandle h = ctx.reader();
    const uint32_t serial = at080_find(ctx, h);
    if (!operand.empty()) ctx.check("at080 authenticate", at080_authen(h, serial & 0xFFFF, key_number, operand.data()));
    ctx.check("at080 write", at080_write(h, block, data.data()));
    ctx.print({{"block", block}, {"written", to_hex(data.data(), 16)}}, "wrote block " + std::to_string(block));
  });
}

void add(CLI::App& app, Context& ctx) {
  add_srix(app, ctx);
  add_at88(app, ctx);
  add_at080(app, ctx);
}

CommandRegistrar reg(60, add);

}  // namespace
}  // namespace vktl::cli
