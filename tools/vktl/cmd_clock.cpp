// Reader clock and I/O port commands.
#include <algorithm>
#include <ctime>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string clock_text, port_value;

// The 7 clock bytes are the reader's; readers of this family (and vktl-sim)
// keep year, month, day, hour, minute, second, weekday (1 Monday).
std::string readable(const std::string& d) {
  return "20" + d.substr(0, 2) + "-" + d.substr(2, 2) + "-" + d.substr(4, 2) + " " + d.substr(6, 2) + ":" +
         d.substr(8, 2) + ":" + d.substr(10, 2) + " weekday " + d.substr(13, 1);
}

std::string host_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char out[64];
  std::snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, t.tm_wday == 0 ? 7 : t.tm_wday);
  return out;
}

void add(CLI::App& app, Context& ctx) {
  auto* clock = app.add_subcommand("clock", "Read or set the reader's clock");
  clock->require_subcommand(1);
  clock->add_subcommand("get", "Show the clock (14 digits: YYMMDDhhmmssWW)")->callback([&ctx] {
    char text[15] = {};
    ctx.check("read clock", rf_gettimehex(ctx.reader(), text));
    // Digits come only for the bytes the reader sent.
    const int bytes = std::min(rf_get_datalen(), int16_t{7});
    const std::string digits(text, static_cast<size_t>(2 * bytes));
    if (bytes < 7) {
      ctx.print({{"clock", digits}, {"bytes", bytes}},
                digits + "  (the reader sent " + std::to_string(bytes) + " of the 7 clock bytes)");
      return;
    }
    ctx.print({{"clock", digits}, {"readable", readable(digits)}}, digits + "  (" + readable(digits) + ")");
  });
  auto* set = clock->add_subcommand("set", "Set the clock from 14 digits YYMMDDhhmmssWW, or 'now'");
  set->add_option("TIME", clock_text, "14 digits, or now for this computer's local time")->required();
  set->callback([&ctx] {
    const std::string digits = clock_text == "now" ? host_now() : clock_text;
    if (digits.size() != 14 || digits.find_first_not_of("0123456789") != std::string::npos)
      throw CLI::ValidationError("TIME", "give 14 digits (YYMMDDhhmmssWW) or now");
    std::string buf = digits;
    ctx.check("set clock", rf_settimehex(ctx.reader(), buf.data()));
    ctx.print({{"clock", digits}}, "clock set to " + digits + "  (" + readable(digits) + ")");
  });

  auto* port = app.add_subcommand("port", "Read or write the reader's I/O port");
  port->require_subcommand(1);
  port->add_subcommand("get", "Read the port")->callback([&ctx] {
    unsigned char data[256] = {};
    ctx.check("read port", rf_getport(ctx.reader(), data));
    const std::string hex = to_hex(data, static_cast<size_t>(rf_get_datalen()));
    ctx.print({{"port", hex}}, "port " + hex);
  });
  auto* pset = port->add_subcommand("set", "Write one byte to the port");
  pset->add_option("VALUE", port_value, "0 to 255 (or 0x00 to 0xFF)")->required();
  pset->callback([&ctx] {
    const long v = parse_number(port_value);
    if (v < 0 || v > 255) throw CLI::ValidationError("VALUE", "must be 0 to 255");
    ctx.check("write port", rf_setport(ctx.reader(), static_cast<uint32_t>(v)));
    ctx.print({{"port", v}}, "port set to " + std::to_string(v));
  });
}

CommandRegistrar reg(45, add);

}  // namespace
}  // namespace vktl::cli
