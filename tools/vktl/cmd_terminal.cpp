// Terminal models: LCD, keypad, I/O lines, card slot and serial memories.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

constexpr int kLcdColumns = 16;
constexpr size_t kMaxTransfer = 64;

std::vector<std::string> lcd_words;
std::string lcd_line = "1", lcd_col = "0", cursor_text, io_value, mode_value;
std::string mem_addr, mem_len, mem_hex, mem_in, mem_out;

struct Chip {
  const char* name;
  size_t size;
  int16_t (*read)(ReaderHandle, uint32_t, uint32_t, unsigned char*);
  int16_t (*write)(ReaderHandle, uint32_t, uint32_t, unsigned char*);
};
const Chip kChips[] = {
    {"fm24c16", 2048, FM24C16_Read, FM24C16_Write},
    {"at45db161b", 2 * 1024 * 1024, AT45DB161B_Read, AT45DB161B_Write},
};

void progress(const char* what, size_t done, size_t total) {
  if (!interactive() || total <= 16 * kMaxTransfer) return;
  std::fprintf(stderr, "\r%s %zu / %zu bytes", what, done, total);
  if (done == total) std::fputc('\n', stderr);
}

// The memory is moved in calls of at most 64 bytes, which is all one request
// carries.
void memory_read(Context& ctx, const Chip& chip) {
  const long addr = parse_number(mem_addr), len = parse_number(mem_len);
  if (addr < 0 || len < 1 || static_cast<size_t>(addr + len) > chip.size)
    throw CLI::ValidationError("memory read", std::string(chip.name) + " holds " + std::to_string(chip.size) + " bytes");
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  const ReaderHandle h = ctx.reader();
  for (size_t done = 0; done < buf.size();) {
    const size_t n = std::min(kMaxTransfer, buf.size() - done);
    ctx.check(std::string(chip.name) + " read at " + std::to_string(addr + static_cast<long>(done)),
              chip.read(h, static_cast<uint32_t>(addr + static_cast<long>(done)), static_cast<uint32_t>(n), buf.data() + done));
    done += n;
    progress("read", done, buf.size());
  }
  if (!mem_out.empty()) {
    std::ofstream f(mem_out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (!f) throw CLI::ValidationError("--out", "cannot write " + mem_out);
    ctx.print({{"address", addr}, {"bytes", buf.size()}, {"file", mem_out}},
              "read " + std::to_string(buf.size()) + " bytes to " + mem_out);
    return;
  }
  const std::string hex = to_hex(buf.data(), buf.size());
  ctx.print({{"address", addr}, {"length", len}, {"data", hex}}, hex);
}

void memory_write(Context& ctx, const Chip& chip) {
  if (mem_in.empty() == mem_hex.empty()) throw CLI::ValidationError("memory write", "give either HEX or --in FILE");
  const long addr = parse_number(mem_addr);
  std::vector<uint8_t> data;
  if (!mem_in.empty()) {
    std::ifstream f(mem_in, std::ios::binary);
    if (!f) throw CLI::ValidationError("--in", "cannot read " + mem_in);
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else {
    data = parse_hex(mem_hex);
  }
  if (addr < 0 || data.empty() || static_cast<size_t>(addr) + data.size() > chip.size)
    throw CLI::ValidationError("memory write", std::string(chip.name) + " holds " + std::to_string(chip.size) + " bytes");
  const ReaderHandle h = ctx.reader();
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min(kMaxTransfer, data.size() - done);
    ctx.check(std::string(chip.name) + " write at " + std::to_string(addr + static_cast<long>(done)),
              chip.write(h, static_cast<uint32_t>(addr + static_cast<long>(done)), static_cast<uint32_t>(n), data.data() + done));
    done += n;
    progress("written", done, data.size());
  }
  ctx.print({{"address", addr}, {"written", data.size()}},
            "wrote " + std::to_string(data.size()) + " bytes at " + std::to_string(addr));
}

std::string key_name(uint16_t key) {
  if (key == 0) return "none";
  if (key == 0x0D) return "Enter";
  if (key == 0x1B) return "Cancel";
  if (key >= 0x20 && key < 0x7F) return std::string(1, static_cast<char>(key));
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", key);
  return b;
}

void add_lcd(CLI::App& app, Context& ctx) {
  auto* lcd = app.add_subcommand("lcd", "Write on the terminal's 2 x 16 LCD, or: lcd clear | on | off | cursor POS");
  lcd->add_option("TEXT", lcd_words, "Text to show (use -- before text that is one of the sub-command words)");
  lcd->add_option("--line", lcd_line, "Line 1 or 2")->capture_default_str();
  lcd->add_option("--col", lcd_col, "Start column 0 to 15")->capture_default_str();
  lcd->require_subcommand(0, 1);
  lcd->callback([&ctx, lcd] {
    if (lcd->get_subcommands().size() > 0) return;
    if (lcd_words.empty()) throw CLI::ValidationError("lcd", "give TEXT, or clear, on, off or cursor POS");
    std::string text;
    for (const auto& w : lcd_words) text += (text.empty() ? "" : " ") + w;
    const long line = parse_number(lcd_line), col = parse_number(lcd_col);
    if (line != 1 && line != 2) throw CLI::ValidationError("--line", "must be 1 or 2");
    if (col < 0 || col >= kLcdColumns) throw CLI::ValidationError("--col", "must be 0 to 15");
    if (col + static_cast<long>(text.size()) > kLcdColumns)
      throw CLI::ValidationError("TEXT", "the line holds " + std::to_string(kLcdColumns - col) + " characters from column " +
                                             std::to_string(col));
    ctx.check("LCD line", LCD_Line(ctx.reader(), static_cast<uint32_t>(line), static_cast<uint32_t>(col),
                                   static_cast<uint32_t>(text.size()), text.data()));
    ctx.print({{"line", line}, {"column", col}, {"text", text}}, "LCD line " + std::to_string(line) + ": " + text);
  });
  const struct {
    const char* name;
    const char* help;
    int16_t (*call)(ReaderHandle);
    const char* done;
  } simple[] = {{"clear", "Clear the LCD", LCD_Clear, "LCD cleared"},
                {"on", "Switch the LCD on", LCD_On, "LCD on"},
                {"off", "Switch the LCD off", LCD_Off, "LCD off"}};
  for (const auto& s : simple) {
    lcd->add_subcommand(s.name, s.help)->callback([&ctx, s] {
      ctx.check(s.done, s.call(ctx.reader()));
      ctx.print({{"lcd", s.name}}, s.done);
    });
  }
  auto* cursor = lcd->add_subcommand("cursor", "Move the cursor: 0x00..0x0F line 1, 0x40..0x4F line 2");
  cursor->add_option("POS", cursor_text, "Position")->required();
  cursor->callback([&ctx] {
    const long pos = parse_number(cursor_text);
    if (pos < 0 || !(pos <= 0x0F || (pos >= 0x40 && pos <= 0x4F)))
      throw CLI::ValidationError("POS", "0x00 to 0x0F (line 1) or 0x40 to 0x4F (line 2)");
    ctx.check("LCD cursor", LCD_move_cursor(ctx.reader(), static_cast<uint32_t>(pos)));
    ctx.print({{"cursor", pos}}, "LCD cursor at line " + std::to_string(pos < 0x40 ? 1 : 2) + ", column " +
                                     std::to_string(pos & 0x0F));
  });
}

void add(CLI::App& app, Context& ctx) {
  add_lcd(app, ctx);

  app.add_subcommand("key", "Read the next key from the terminal's keypad")->callback([&ctx] {
    uint16_t key = 0;
    ctx.check("read keypad", Get_Keyboard(ctx.reader(), &key));
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", key);
    ctx.print({{"key", key}, {"name", key_name(key)}}, key ? std::string("key ") + key_name(key) + " (" + hex + ")" : "no key");
  });

  auto* io = app.add_subcommand("io", "The terminal's input and output lines");
  io->require_subcommand(1);
  io->add_subcommand("in", "Read the input lines")->callback([&ctx] {
    unsigned char in = 0;
    ctx.check("read inputs", IO_Input_Control(ctx.reader(), &in));
    ctx.print({{"inputs", in}}, "inputs " + to_hex(&in, 1));
  });
  auto* out = io->add_subcommand("out", "Drive the output lines (one bit per line)");
  out->add_option("VALUE", io_value, "0 to 255")->required();
  out->callback([&ctx] {
    const long v = parse_number(io_value);
    if (v < 0 || v > 255) throw CLI::ValidationError("VALUE", "must be 0 to 255");
    ctx.check("set outputs", IO_Output_Control(ctx.reader(), static_cast<uint32_t>(v)));
    const uint8_t b = static_cast<uint8_t>(v);
    ctx.print({{"outputs", v}}, "outputs " + to_hex(&b, 1));
  });

  auto* slot = app.add_subcommand("slot", "The terminal's card slot");
  slot->require_subcommand(1);
  slot->add_subcommand("check", "Show the slot's state byte")->callback([&ctx] {
    unsigned char state = 0;
    ctx.check("check card slot", FNK_CheckCard(ctx.reader(), &state));
    ctx.print({{"state", state}}, "slot state " + std::to_string(state));
  });
  slot->add_subcommand("open", "Open the card in the slot")->callback([&ctx] {
    unsigned char status = 0;
    uint32_t value = 0;
    ctx.check("open card", open_card(ctx.reader(), &status, &value));
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    const std::string hex = to_hex(bytes, 4);
    ctx.print({{"status", status}, {"value", hex}}, "card status " + std::to_string(status) + ", value " + hex);
  });
  slot->add_subcommand("push", "Push the card out of the slot")->callback([&ctx] {
    ctx.check("push card", FNK_PushCard(ctx.reader()));
    ctx.print({{"pushed", true}}, "card pushed out");
  });
  auto* mode = app.add_subcommand("work-mode", "Set the terminal's work mode");
  mode->add_option("MODE", mode_value, "0 to 255")->required();
  mode->callback([&ctx] {
    const long v = parse_number(mode_value);
    if (v < 0 || v > 255) throw CLI::ValidationError("MODE", "must be 0 to 255");
    ctx.check("set work mode", set_work_mode(ctx.reader(), static_cast<uint32_t>(v)));
    ctx.print({{"work_mode", v}}, "work mode " + std::to_string(v));
  });

  auto* mem = app.add_subcommand("memory", "Read or write the terminal's FM24C16 (2 KiB) or AT45DB161B (2 MiB)");
  mem->require_subcommand(1);
  for (const Chip& chip : kChips) {
    auto* c = mem->add_subcommand(chip.name, std::string("The ") + chip.name);
    c->require_subcommand(1);
    auto* rd = c->add_subcommand("read", "Read LEN bytes from ADDR (in calls of 64 bytes)");
    rd->add_option("ADDR", mem_addr, "Start address")->required();
    rd->add_option("LEN", mem_len, "Number of bytes")->required();
    rd->add_option("--out", mem_out, "Write the bytes to this file instead of printing hex");
    rd->callback([&ctx, &chip] { memory_read(ctx, chip); });
    auto* wr = c->add_subcommand("write", "Write bytes at ADDR (in calls of 64 bytes)");
    wr->add_option("ADDR", mem_addr, "Start address")->required();
    wr->add_option("HEX", mem_hex, "Bytes as hex");
    wr->add_option("--in", mem_in, "Write the bytes of this file instead");
    wr->callback([&ctx, &chip] { memory_write(ctx, chip); });
  }
}

CommandRegistrar reg(80, add);

}  // namespace
}  // namespace vktl::cli
