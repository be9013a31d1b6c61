// Buzzer and LED display commands.
#include <cstring>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

// Holds the raw argument text of all these commands; each handler converts its own field when it
// runs. The "100" in beep is the value used when VALUE is omitted, and an empty point means
// --point was not given.
struct Args {
  std::string beep = "100", number, point, digits, setting;
};

// "12.34" is 1234 with the point at the hundreds digit (selector 3): the
// selector counts the digits right of the point, plus one.
struct Shown {
  long number;
  long point;
};
// Removes the first point and derives the selector from its position: "12.34" has size 5 and its
// point at index 2, so the selector is 3, while "12." gives 1. Text without a point gives 0.
Shown parse_display(const std::string& text, const std::string& point) {
  const size_t dot = text.find('.');
  std::string digits = text;
  long selector = 0;
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    selector = static_cast<long>(text.size() - dot);
  }
  // A second point is still in digits here, so "1.2.3" is rejected by the character test. The
  // limit of four digits also keeps std::stol below from overflowing.
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
    usage_error("NUMBER: give 0 to 9999, optionally with one decimal point (12.34)");
  // An explicit --point replaces the typed position but leaves the digits alone: "12.34" with
  // --point 2 becomes 1234 with selector 2, shown as 123.4.
  if (!point.empty()) selector = parse_number(point, "--point", 0, 4);
  return {std::stol(digits), selector};
}

// Reverses parse_display for the printed result. Leading zeros were lost in the conversion to
// long, so they are padded back: 5 with point 3 becomes "005", then "0.05".
std::string with_point(long number, long point) {
  std::string s = std::to_string(number);
  if (point == 0) return s;
  if (s.size() < static_cast<size_t>(point)) s.insert(0, static_cast<size_t>(point) - s.size(), '0');
  // The + 1 mirrors the selector's offset: selector 1 puts the point after the last digit, as in
  // "1234.".
  s.insert(s.size() - static_cast<size_t>(point) + 1, ".");
  return s;
}

void declare_beep(CLI::App& c, Args& a) {
  number_arg(c, "VALUE", a.beep, "Buzzer value, 0 to 65535 (the simulated reader: milliseconds)")->capture_default_str();
}

void beep(Context& ctx, Args& a) {
  // The range is checked before the cast to uint32_t, so a negative value cannot wrap into a large
  // one.
  const long v = parse_number(a.beep, "VALUE", 0, 0xFFFF);
  ctx.check("sounding the buzzer", rf_beep(ctx.reader(), static_cast<uint32_t>(v)));
  ctx.print({{"beep", v}}, "beep " + std::to_string(v));
}

void declare_display(CLI::App& c, Args& a) {
  text_arg(c, "NUMBER", a.number, "0 to 9999, optionally with a decimal point: 12.34", "NUMBER")->required();
  number_arg(c, "--point", a.point, "Decimal point at digit N: 0 none, 1 units .. 4 thousands");
}

void display(Context& ctx, Args& a) {
  const Shown s = parse_display(a.number, a.point);
  ctx.check("showing the number", rf_disp(ctx.reader(), static_cast<uint32_t>(s.point), static_cast<uint32_t>(s.number)));
  ctx.print({{"number", s.number}, {"point", s.point}}, "display " + with_point(s.number, s.point));
}

void declare_digits(CLI::App& c, Args& a) {
  hex_arg(c, "HEX", a.digits, "The digit bytes as hex, e.g. 0F0F0F0F01820304 (8 bytes) or 01020304 (4)")->required();
}

// The display's format follows the reader's status text, as rf_disp8 reads
// it: a "VKTL" reader shows 4 BCD digits, the others 8 digit bytes.
void display_digits(Context& ctx, Args& a) {
  const auto bytes = parse_hex(a.digits, "HEX");
  // Rejects impossible lengths before the reader is used. Lengths such as 5 pass here and are
  // refused below, once the display format is known.
  if (bytes.empty() || bytes.size() > 8) usage_error("HEX: give 4 or 8 digit bytes");
  ReaderHandle h = ctx.reader();
  // Zero-filled, so the four-byte comparison below never reads indeterminate data, even if the
  // status text is short.
  unsigned char status[256] = {};
  ctx.check("reading the status text", rf_get_status(h, status));
  const bool bcd = std::memcmp(status, "VKTL", 4) == 0;
  const size_t want = bcd ? 4 : 8;
  if (bytes.size() != want)
    usage_error(std::string("this reader's display takes ") + std::to_string(want) + " digit bytes (" +
                (bcd ? "BCD format: thousands first" : "digit format: leftmost position first") + "), not " +
                std::to_string(bytes.size()));
  if (bcd) {
    // vktl-sim --display-bcd leaves its family tag out of a status request
    // that follows another (the opening's identity check), which rf_disp8's
    // own request would be: a harmless read comes between them.
    unsigned char byte = 0;
    ctx.check("reading the EEPROM", rf_srd_eeprom(h, 0, 1, &byte));
  }
  // In the BCD case only the first four bytes are filled, and the count passed to rf_disp8 is 4.
  uint8_t buf[8] = {};
  std::copy(bytes.begin(), bytes.end(), buf);
  ctx.check("showing the digits", rf_disp8(h, static_cast<uint32_t>(bytes.size()), buf));
  const std::string hex = to_hex(buf, bytes.size());
  ctx.print({{"digits", hex}, {"format", bcd ? "bcd" : "digit"}}, "display digits " + hex);
}

void declare_setting(CLI::App& c, Args& a) { number_arg(c, "N", a.setting, "0 to 255")->required(); }

void brightness(Context& ctx, Args& a) {
  const long v = parse_number(a.setting, "N", 0, 255);
  ctx.check("storing the brightness", rf_setbright(ctx.reader(), static_cast<uint32_t>(v)));
  ctx.print({{"brightness", v}}, "display brightness " + std::to_string(v));
}

void display_mode(Context& ctx, Args& a) {
  const long v = parse_number(a.setting, "N", 0, 255);
  ctx.check("storing the display mode", rf_disp_mode(ctx.reader(), static_cast<uint32_t>(v)));
  ctx.print({{"display_mode", v}}, "display mode " + std::to_string(v));
}

// Each row pairs a declare function with the handler that reads the same Args field; brightness
// and display-mode share declare_setting and its setting field.
const Command<Args> kCommands[] = {
    {"beep", "Sound the reader's buzzer", declare_beep, beep},
    {"display", "Show a number of up to four digits on the LED display", declare_display, display},
    {"display-digits",
     "Show raw digit bytes: 8 for a digit-format display (bits 3..0 digit or F blank, bit 7 point), 4 (thousands "
     "first) for a BCD-format one",
     declare_digits, display_digits},
    {"brightness", "Store the display brightness (reader EEPROM byte 393)", declare_setting, brightness},
    {"display-mode", "Store the display mode (reader EEPROM byte 392)", declare_setting, display_mode},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

// Constructed during static initialization, which hands add to the registrar without a call from
// elsewhere in this file.
CommandRegistrar reg(CommandFamily::reader, add);

}  // namespace
}  // namespace vktl::cli
