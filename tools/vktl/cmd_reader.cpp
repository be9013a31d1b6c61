// Buzzer and LED display commands.
#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string beep_value = "100", number_text, point_text, digits_hex, setting_value;

long byte_value(const std::string& text, const char* what) {
  const long v = parse_number(text);
  if (v < 0 || v > 255) throw CLI::ValidationError(what, "must be 0 to 255");
  return v;
}

// "12.34" is 1234 with the point at the hundreds digit (selector 3): the
// selector counts the digits right of the point, plus one.
struct Shown {
  long number;
  long point;
};
Shown parse_display(const std::string& text, const std::string& point) {
  const size_t dot = text.find('.');
  std::string digits = text;
  long selector = 0;
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    selector = static_cast<long>(text.size() - dot);
  }
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
    throw CLI::ValidationError("NUMBER", "give 0 to 9999, optionally with one decimal point (12.34)");
  if (!point.empty()) {
    selector = parse_number(point);
    if (selector < 0 || selector > 4)
      throw CLI::ValidationError("--point", "0 none, 1 units, 2 tens, 3 hundreds, 4 thousands");
  }
  return {std::stol(digits), selector};
}

std::string with_point(long number, long point) {
  std::string s = std::to_string(number);
  if (point == 0) return s;
  if (s.size() < static_cast<size_t>(point)) s.insert(0, static_cast<size_t>(point) - s.size(), '0');
  s.insert(s.size() - static_cast<size_t>(point) + 1, ".");
  return s;
}

void add(CLI::App& app, Context& ctx) {
  auto* beep = app.add_subcommand("beep", "Sound the reader's buzzer");
  beep->add_option("VALUE", beep_value, "Buzzer value, 0 to 65535 (the simulated reader: milliseconds)")
      ->capture_default_str();
  beep->callback([&ctx] {
    const long v = parse_number(beep_value);
    if (v < 0 || v > 0xFFFF) throw CLI::ValidationError("VALUE", "must be 0 to 65535");
    ctx.check("beep", rf_beep(ctx.reader(), static_cast<uint32_t>(v)));
    ctx.print({{"beep", v}}, "beep " + std::to_string(v));
  });

  auto* disp = app.add_subcommand("display", "Show a number of up to four digits on the LED display");
  disp->add_option("NUMBER", number_text, "0 to 9999, optionally with a decimal point: 12.34")->required();
  disp->add_option("--point", point_text, "Decimal point at digit N: 0 none, 1 units .. 4 thousands");
  disp->callback([&ctx] {
    const Shown s = parse_display(number_text, point_text);
    ctx.check("display", rf_disp(ctx.reader(), static_cast<uint32_t>(s.point), static_cast<uint32_t>(s.number)));
    ctx.print({{"number", s.number}, {"point", s.point}}, "display " + with_point(s.number, s.point));
  });

  auto* digits = app.add_subcommand(
      "display-digits",
      "Show raw digit bytes: 8 for a digit-format display (bits 3..0 digit or F blank, bit 7 point), "
      "4 (thousands first) for a BCD-format one");
  digits->add_option("HEX", digits_hex, "The digit bytes as hex, e.g. 0F0F0F0F01820304")->required();
  digits->callback([&ctx] {
    const auto bytes = parse_hex(digits_hex);
    if (bytes.empty() || bytes.size() > 8) throw CLI::ValidationError("HEX", "give 1 to 8 bytes");
    // The library may look at 4 bytes whatever the count; keep room for 8.
    uint8_t buf[8] = {};
    std::copy(bytes.begin(), bytes.end(), buf);
    ctx.check("display digits", rf_disp8(ctx.reader(), static_cast<uint32_t>(bytes.size()), buf));
    const std::string hex = to_hex(buf, bytes.size());
    ctx.print({{"digits", hex}}, "display digits " + hex);
  });

  auto* bright = app.add_subcommand("brightness", "Store the display brightness (reader EEPROM byte 393)");
  bright->add_option("N", setting_value, "0 to 255")->required();
  bright->callback([&ctx] {
    const long v = byte_value(setting_value, "N");
    ctx.check("set brightness", rf_setbright(ctx.reader(), static_cast<uint32_t>(v)));
    ctx.print({{"brightness", v}}, "display brightness " + std::to_string(v));
  });

  auto* mode = app.add_subcommand("display-mode", "Store the display mode (reader EEPROM byte 392)");
  mode->add_option("N", setting_value, "0 to 255")->required();
  mode->callback([&ctx] {
    const long v = byte_value(setting_value, "N");
    ctx.check("set display mode", rf_disp_mode(ctx.reader(), static_cast<uint32_t>(v)));
    ctx.print({{"display_mode", v}}, "display mode " + std::to_string(v));
  });
}

CommandRegistrar reg(44, add);

}  // namespace
}  // namespace vktl::cli
