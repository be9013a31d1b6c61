// Terminal models: LCD, keypad, I/O lines, card slot and serial memories.
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

// Also the bound for --col: the last start column is 15.
constexpr int kLcdColumns = 16;
constexpr size_t kMaxTransfer = 64;

// One struct for all terminal commands: value serves io out and work-mode alike. An empty in or
// out means that no file was named, and the memory commands choose their path by that.
struct Args {
  std::vector<std::string> lcd_words;
  std::string line = "1", col = "0", cursor, value, addr, len, hex, in, out;
};

// What memory_read and memory_write need to know about a chip. Both take it as a parameter, so
// another chip needs an entry here, two wrappers and its table rows, but no new transfer loop.
struct Chip {
  const char* name;
  // In bytes; the highest valid address is one less, 2047 for the FM24C16 and 2097151 for the
  // AT45DB161B.
  size_t size;
  // The exports' own type, calling convention included (stdcall on 32-bit Windows).
  decltype(&FM24C16_Read) read;
  decltype(&FM24C16_Write) write;
};
constexpr Chip kFm24c16{"fm24c16", 2048, FM24C16_Read, FM24C16_Write};
constexpr Chip kAt45db161b{"at45db161b", 2 * 1024 * 1024, AT45DB161B_Read, AT45DB161B_Write};

// Writes to stderr, so hex printed on stdout is not mixed with it. Transfers of up to 16 x 64 =
// 1024 bytes show nothing. The carriage return rewrites the same line, and the newline comes only
// with the last call, when done equals total.
void progress(const char* what, size_t done, size_t total) {
  if (!interactive() || total <= 16 * kMaxTransfer) return;
  std::fprintf(stderr, "\r%s %zu / %zu bytes", what, done, total);
  if (done == total) std::fputc('\n', stderr);
}

// ---- LCD ------------------------------------------------------------------------

void declare_lcd(CLI::App& c, Args& a) {
  c.add_option("TEXT", a.lcd_words, "Text to show (use -- before text that is one of the sub-command words)")->type_name("TEXT");
  number_arg(c, "--line", a.line, "Line 1 or 2")->capture_default_str();
  number_arg(c, "--col", a.col, "Start column 0 to 15")->capture_default_str();
  // Zero sub-commands means that lcd itself writes TEXT; more than one is refused.
  c.require_subcommand(0, 1);
}

void lcd_text(Context& ctx, Args& a) {
  if (a.lcd_words.empty()) usage_error("lcd: give TEXT, or clear, on, off or cursor POS");
  std::string text;
  // The shell has already split the text, so the words are joined with one space each; several
  // spaces in a row survive only inside quotes.
  for (const auto& w : a.lcd_words) text += (text.empty() ? "" : " ") + w;
  const long line = parse_number(a.line, "--line", 1, 2);
  const long col = parse_number(a.col, "--col", 0, kLcdColumns - 1);
  // The text must end on the line where it starts: from column 10, 6 characters fit and 7 are
  // refused. size counts bytes, so a character that takes two bytes in UTF-8 counts twice.
  if (col + static_cast<long>(text.size()) > kLcdColumns)
    usage_error("TEXT: the line holds " + std::to_string(kLcdColumns - col) + " characters from column " +
                std::to_string(col) + ", the text has " + std::to_string(text.size()));
  ctx.check("writing the LCD line", LCD_Line(ctx.reader(), static_cast<uint32_t>(line), static_cast<uint32_t>(col),
                                             static_cast<uint32_t>(text.size()), text.data()));
  ctx.print({{"line", line}, {"column", col}, {"text", text}}, "LCD line " + std::to_string(line) + ": " + text);
}

// lcd clear, on and off take no text (it would land in lcd's TEXT).
void no_text(const Args& a, const char* command) {
  if (!a.lcd_words.empty()) usage_error(std::string("lcd ") + command + " takes no text");
}

void lcd_clear(Context& ctx, Args& a) {
  // Tested before ctx.reader(), so stray words are reported and the display is left as it was.
  no_text(a, "clear");
  ctx.check("clearing the LCD", LCD_Clear(ctx.reader()));
  ctx.print({{"lcd", "clear"}}, "LCD cleared");
}

void lcd_on(Context& ctx, Args& a) {
  no_text(a, "on");
  ctx.check("switching the LCD on", LCD_On(ctx.reader()));
  ctx.print({{"lcd", "on"}}, "LCD on");
}

void lcd_off(Context& ctx, Args& a) {
  no_text(a, "off");
  ctx.check("switching the LCD off", LCD_Off(ctx.reader()));
  ctx.print({{"lcd", "off"}}, "LCD off");
}

void declare_cursor(CLI::App& c, Args& a) {
  number_arg(c, "POS", a.cursor, "Position: 0x00..0x0F line 1, 0x40..0x4F line 2")->required();
}

void lcd_cursor(Context& ctx, Args& a) {
  no_text(a, "cursor");
  const long pos = parse_number(a.cursor, "POS", 0, 0x4F);
  // The two lines are not adjacent: 0x10 to 0x3F lies between them and is refused, although
  // parse_number lets it through.
  if (!(pos <= 0x0F || pos >= 0x40)) usage_error("POS: 0x00 to 0x0F (line 1) or 0x40 to 0x4F (line 2)");
  ctx.check("moving the LCD cursor", LCD_move_cursor(ctx.reader(), static_cast<uint32_t>(pos)));
  ctx.print({{"cursor", pos}},
            "LCD cursor at line " + std::to_string(pos < 0x40 ? 1 : 2) + ", column " + std::to_string(pos & 0x0F));
}

// ---- keypad, lines, slot, mode ---------------------------------------------------------

std::string key_name(uint16_t key) {
  if (key == 0) return "none";
  if (key == 0x0D) return "Enter";
  if (key == 0x1B) return "Cancel";
  if (key >= 0x20 && key < 0x7F) return std::string(1, static_cast<char>(key));
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", key);
  return b;
}

void key(Context& ctx, Args&) {
  uint16_t k = 0;
  ctx.check("reading the keypad", Get_Keyboard(ctx.reader(), &k));
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", k);
  // A key value of 0 is a successful read with nothing pressed, not an error; the JSON name is
  // then none.
  ctx.print({{"key", k}, {"name", key_name(k)}}, k ? std::string("key ") + key_name(k) + " (" + hex + ")" : "no key");
}

void io_in(Context& ctx, Args&) {
  unsigned char in = 0;
  ctx.check("reading the input lines", IO_Input_Control(ctx.reader(), &in));
  // The JSON result holds the byte as a number, the printed text as hex.
  ctx.print({{"inputs", in}}, "inputs " + hex_byte(in));
}

void declare_value(CLI::App& c, Args& a) { number_arg(c, "VALUE", a.value, "0 to 255")->required(); }

void io_out(Context& ctx, Args& a) {
  // Limited to one byte, and parsed before the reader is used, so a bad value changes no line.
  const long v = parse_number(a.value, "VALUE", 0, 255);
  ctx.check("driving the output lines", IO_Output_Control(ctx.reader(), static_cast<uint32_t>(v)));
  ctx.print({{"outputs", v}}, "outputs " + hex_byte(static_cast<unsigned>(v)));
}

void slot_check(Context& ctx, Args&) {
  unsigned char state = 0;
  ctx.check("checking the card slot", FNK_CheckCard(ctx.reader(), &state));
  ctx.print({{"state", state}}, "slot state " + std::to_string(state));
}

void slot_open(Context& ctx, Args&) {
  unsigned char status = 0;
  uint32_t value = 0;
  ctx.check("opening the card", open_card(ctx.reader(), &status, &value), Hint::card);
  uint8_t bytes[4];
  // The value is shown as its bytes lie in memory, not as a number, so a host with another byte
  // order may need no change here but must not expect numeric order.
  std::memcpy(bytes, &value, 4);
  const std::string hex = to_hex(bytes, 4);
  ctx.print({{"status", status}, {"value", hex}}, "card status " + std::to_string(status) + ", value " + hex);
}

void slot_push(Context& ctx, Args&) {
  ctx.check("pushing the card out", FNK_PushCard(ctx.reader()));
  ctx.print({{"pushed", true}}, "card pushed out");
}

// Shares the value field with io out, since a call runs one command or the other.
void declare_mode(CLI::App& c, Args& a) { number_arg(c, "MODE", a.value, "0 to 255")->required(); }

void work_mode(Context& ctx, Args& a) {
  const long v = parse_number(a.value, "MODE", 0, 255);
  ctx.check("setting the work mode", set_work_mode(ctx.reader(), static_cast<uint32_t>(v)));
  ctx.print({{"work_mode", v}}, "work mode " + std::to_string(v));
}

// ---- memories ------------------------------------------------------------------------------

void declare_memory_read(CLI::App& c, Args& a) {
  number_arg(c, "ADDR", a.addr, "Start address")->required();
  number_arg(c, "LEN", a.len, "Number of bytes")->required();
  file_arg(c, "--out", a.out, "Write the bytes to this file instead of printing hex");
}

// The memory is moved in calls of at most 64 bytes, which is all one request
// carries.
void memory_read(Context& ctx, const Args& a, const Chip& chip) {
  const long addr = parse_number(a.addr, "ADDR", 0, static_cast<long>(chip.size) - 1);
  // The limit shrinks with the address: from 2000 on the FM24C16, LEN may be 1 to 48. Since addr
  // is at most size - 1, at least one byte is always allowed and the loop cannot run past the end.
  const long len = parse_number(a.len, "LEN", 1, static_cast<long>(chip.size) - addr);
  // Created before the transfer, which may take minutes, so a bad path fails at once.
  std::optional<OutputFile> out;
  if (!a.out.empty()) out.emplace(a.out, "--out");
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  const ReaderHandle h = ctx.reader();
  // Moves full 64-byte pieces and then the rest: 150 bytes go as 64, 64 and 22, at addr, addr + 64
  // and addr + 128. n is at least 1 while bytes remain, so the loop ends.
  for (size_t done = 0; done < buf.size();) {
    const size_t n = std::min(kMaxTransfer, buf.size() - done);
    const long at = addr + static_cast<long>(done);
    // Names the address of the current piece, so an error shows how far the transfer came.
    ctx.check("reading " + std::string(chip.name) + " at " + std::to_string(at),
              chip.read(h, static_cast<uint32_t>(at), static_cast<uint32_t>(n), buf.data() + done));
    done += n;
    progress("read", done, buf.size());
  }
  if (out) {
    // Committed once, after the loop, with the whole buffer.
    out->commit(buf);
    ctx.print({{"address", addr}, {"length", len}, {"file", a.out}, {"bytes_written", buf.size()}},
              "read " + std::to_string(buf.size()) + " bytes to " + a.out);
    return;
  }
  const std::string hex = to_hex(buf.data(), buf.size());
  ctx.print({{"address", addr}, {"length", len}, {"data", hex}}, hex);
}

void declare_memory_write(CLI::App& c, Args& a) {
  number_arg(c, "ADDR", a.addr, "Start address")->required();
  auto* hex = hex_arg(c, "HEX", a.hex, "Bytes as hex");
  // excludes stops HEX and --in from being given together; that neither was given is caught in
  // memory_write.
  file_arg(c, "--in", a.in, "Write the bytes of this file instead")->excludes(hex);
}

void memory_write(Context& ctx, const Args& a, const Chip& chip) {
  if (a.in.empty() && a.hex.empty()) usage_error("give the bytes as HEX or with --in FILE");
  // Must come before the data is fetched, because the size limit for the input file is the room
  // left from this address.
  const long addr = parse_number(a.addr, "ADDR", 0, static_cast<long>(chip.size) - 1);
  std::vector<uint8_t> data = a.in.empty() ? parse_hex(a.hex, "HEX") : read_input_file(a.in, "--in", chip.size - static_cast<size_t>(addr));
  // Catches an input file of zero bytes, which the test at the top cannot see.
  if (data.empty()) usage_error("nothing to write: the data is empty");
  // Needed above all for HEX, whose length nothing has limited so far. On the FM24C16 from address
  // 2040, 8 bytes fit and 9 are refused.
  if (static_cast<size_t>(addr) + data.size() > chip.size)
    usage_error(std::string(chip.name) + " holds " + std::to_string(chip.size) + " bytes: " + std::to_string(data.size()) +
                " do not fit from " + std::to_string(addr));
  const ReaderHandle h = ctx.reader();
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min(kMaxTransfer, data.size() - done);
    const long at = addr + static_cast<long>(done);
    // Records what earlier calls have written before the next one is tried. If the third call of a
    // 150-byte write fails, the result holds 128, the bytes known to be on the chip.
    ctx.result()["bytes_written"] = done;
    ctx.check("writing " + std::string(chip.name) + " at " + std::to_string(at),
              chip.write(h, static_cast<uint32_t>(at), static_cast<uint32_t>(n), data.data() + done));
    done += n;
    progress("written", done, data.size());
  }
  ctx.print({{"address", addr}, {"bytes_written", data.size()}},
            "wrote " + std::to_string(data.size()) + " bytes at " + std::to_string(addr));
}

// The command table takes functions of a context and arguments only, so these wrappers supply the
// chip.
void fm24c16_read(Context& ctx, Args& a) { memory_read(ctx, a, kFm24c16); }
void fm24c16_write(Context& ctx, Args& a) { memory_write(ctx, a, kFm24c16); }
void at45db161b_read(Context& ctx, Args& a) { memory_read(ctx, a, kAt45db161b); }
void at45db161b_write(Context& ctx, Args& a) { memory_write(ctx, a, kAt45db161b); }

// The path in the name sets the nesting, up to three words deep as in memory fm24c16 read. lcd is
// both a command and a parent: it has an action of its own, while io, slot and memory only group.
const Command<Args> kCommands[] = {
    {"lcd", "Write on the terminal's 2 x 16 LCD, or: lcd clear | on | off | cursor POS", declare_lcd, lcd_text},
    {"lcd clear", "Clear the LCD", nullptr, lcd_clear},
    {"lcd on", "Switch the LCD on", nullptr, lcd_on},
    {"lcd off", "Switch the LCD off", nullptr, lcd_off},
    {"lcd cursor", "Move the cursor: 0x00..0x0F line 1, 0x40..0x4F line 2", declare_cursor, lcd_cursor},
    {"key", "Read the next key from the terminal's keypad", nullptr, key},
    {"io", "The terminal's input and output lines", nullptr, nullptr},
    {"io in", "Read the input lines", nullptr, io_in},
    {"io out", "Drive the output lines (one bit per line)", declare_value, io_out},
    {"slot", "The terminal's card slot", nullptr, nullptr},
    {"slot check", "Show the slot's state byte", nullptr, slot_check},
    {"slot open", "Open the card in the slot", nullptr, slot_open},
    {"slot push", "Push the card out of the slot", nullptr, slot_push},
    {"work-mode", "Set the terminal's work mode", declare_mode, work_mode},
    {"memory", "Read or write the terminal's FM24C16 (2 KiB) or AT45DB161B (2 MiB)", nullptr, nullptr},
    {"memory fm24c16", "The FM24C16 (2048 bytes)", nullptr, nullptr},
    {"memory fm24c16 read", "Read LEN bytes from ADDR (in calls of 64 bytes)", declare_memory_read, fm24c16_read},
    {"memory fm24c16 write", "Write bytes at ADDR (in calls of 64 bytes)", declare_memory_write, fm24c16_write},
    {"memory at45db161b", "The AT45DB161B (2 MiB)", nullptr, nullptr},
    {"memory at45db161b read", "Read LEN bytes from ADDR (in calls of 64 bytes)", declare_memory_read, at45db161b_read},
    {"memory at45db161b write", "Write bytes at ADDR (in calls of 64 bytes)", declare_memory_write, at45db161b_write},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

// Registers this file's table under the terminal family during static initialisation.
CommandRegistrar reg(CommandFamily::terminal, add);

}  // namespace
}  // namespace vktl::cli
