// Reader clock and I/O port commands.
#include <algorithm>
#include <ctime>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

// Reads and sets the reader's clock and its one-byte I/O port. A new clock text, typed or taken
// from the host by host_now, goes through check_clock before it reaches the reader, and both clock
// commands show it again through readable. Argument text stays in Args until a handler parses it,
// so a bad value is refused before the reader is asked for anything. The command table at the end
// ties names to their declare and run functions, and the registrar passes it on.
struct Args {
  std::string time, value;
};

// The 7 clock bytes are the reader's; readers of this family (and vktl-sim)
// keep year, month, day, hour, minute, second, weekday (1 Monday).
std::string readable(const std::string& d) {
  // Needs the full 14 digits: substr(13, 1) throws on a text of 12. The weekday is shown by its
  // second digit alone, so 24022913050904 becomes 2024-02-29 13:05:09 weekday 4.
  return "20" + d.substr(0, 2) + "-" + d.substr(2, 2) + "-" + d.substr(4, 2) + " " + d.substr(6, 2) + ":" +
         d.substr(8, 2) + ":" + d.substr(10, 2) + " weekday " + d.substr(13, 1);
}

std::string host_now() {
  // Gives local time in the reader's field order. tm counts years from 1900 (124 % 100 is 24),
  // months from 0 and weekdays from Sunday as 0, hence the + 1 for the month and the 7 for Sunday.
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char out[64];
  std::snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, t.tm_wday == 0 ? 7 : t.tm_wday);
  return out;
}

int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Dividing by 4 is enough because 2000 is a leap year and no other century year falls in this
  // range. month must already be 1 to 12, as it indexes the table.
  const bool leap = year % 4 == 0;  // 2000..2099
  return month == 2 && leap ? 29 : days[month - 1];
}

// Refuses a clock text that is no date and time: every field in its range.
void check_clock(const std::string& d) {
  // Comes before field(), because std::stoi would throw on a pair without digits and substr on a
  // text that is too short.
  if (d.size() != 14 || d.find_first_not_of("0123456789") != std::string::npos)
    usage_error("TIME: give 14 digits YYMMDDhhmmssWW (year, month, day, hour, minute, second, weekday 01-07) or now");
  auto field = [&](int at) { return std::stoi(d.substr(static_cast<size_t>(at), 2)); };
  const int year = field(0), month = field(2), day = field(4);
  struct Range {
    const char* name;
    int value, min, max;
  };
  // The year has no row: two digits can only give 00 to 99, and each of those is valid.
  const Range ranges[] = {{"month", month, 1, 12},      {"hour", field(6), 0, 23},   {"minute", field(8), 0, 59},
                          {"second", field(10), 0, 59}, {"weekday", field(12), 1, 7}};
  for (const Range& r : ranges)
    if (r.value < r.min || r.value > r.max)
      usage_error(std::string("TIME: the ") + r.name + " must be " + std::to_string(r.min) + " to " + std::to_string(r.max) +
                  ", not " + std::to_string(r.value));
  // Has to follow the loop above, since a month of 0 or 13 would index outside the table in
  // days_in. 230229 is refused because 2023 % 4 is 3 and February then has 28 days; 240229 passes.
  if (day < 1 || day > days_in(2000 + year, month))
    usage_error("TIME: month " + std::to_string(month) + " of 20" + d.substr(0, 2) + " has days 1 to " +
                std::to_string(days_in(2000 + year, month)) + ", not " + std::to_string(day));
}

void clock_get(Context& ctx, Args&) {
  char text[15] = {};
  ctx.check("reading the clock", rf_gettimehex(ctx.reader(), text));
  // Digits come only for the bytes the reader sent.
  const int bytes = std::min(rf_get_datalen(), int16_t{7});
  const std::string digits(text, static_cast<size_t>(2 * bytes));
  // A short reply is printed as bare digits and must return here, because readable cuts at fixed
  // positions up to the fourteenth digit.
  if (bytes < 7) {
    ctx.print({{"clock", digits}, {"length", bytes}},
              digits + "  (the reader sent " + std::to_string(bytes) + " of the 7 clock bytes)");
    return;
  }
  ctx.print({{"clock", digits}, {"readable", readable(digits)}}, digits + "  (" + readable(digits) + ")");
}

void declare_clock_set(CLI::App& c, Args& a) {
  text_arg(c, "TIME", a.time, "14 digits YYMMDDhhmmssWW, or now for this computer's local time", "YYMMDDhhmmssWW")->required();
}

void clock_set(Context& ctx, Args& a) {
  const std::string digits = a.time == "now" ? host_now() : a.time;
  check_clock(digits);
  // The call gets a writable copy, so digits stays the text that was checked and is what gets
  // printed.
  std::string buf = digits;
  ctx.check("setting the clock", rf_settimehex(ctx.reader(), buf.data()));
  ctx.print({{"clock", digits}, {"readable", readable(digits)}}, "clock set to " + digits + "  (" + readable(digits) + ")");
}

void port_get(Context& ctx, Args&) {
  unsigned char data[256] = {};
  ctx.check("reading the port", rf_getport(ctx.reader(), data));
  const size_t n = static_cast<size_t>(rf_get_datalen());
  // Without this an empty reply would be shown as port 0, which is only the buffer's initial
  // value.
  if (n == 0) ctx.fail("reading the port", VKTL_ERR_TIMEOUT);
  json j = {{"port", data[0]}};
  // The port value is the first byte; a longer reply is also shown whole, so that no byte of it is
  // lost.
  if (n > 1) j["reply"] = to_hex(data, n);
  ctx.print(j, "port " + hex_byte(data[0]) + (n > 1 ? " (reply " + to_hex(data, n) + ")" : ""));
}

void declare_port_set(CLI::App& c, Args& a) { number_arg(c, "VALUE", a.value, "0 to 255 (or 0x00 to 0xFF)")->required(); }

void port_set(Context& ctx, Args& a) {
  const long v = parse_number(a.value, "VALUE", 0, 255);
  ctx.check("writing the port", rf_setport(ctx.reader(), static_cast<uint32_t>(v)));
  ctx.print({{"port", v}}, "port set to " + hex_byte(static_cast<unsigned>(v)));
}

const Command<Args> kCommands[] = {
    {"clock", "Read or set the reader's clock", nullptr, nullptr},
    {"clock get", "Show the clock (14 digits: YYMMDDhhmmssWW)", nullptr, clock_get},
    {"clock set", "Set the clock from 14 digits YYMMDDhhmmssWW, or 'now'", declare_clock_set, clock_set},
    {"port", "Read or write the reader's I/O port", nullptr, nullptr},
    {"port get", "Read the port", nullptr, port_get},
    {"port set", "Write one byte to the port", declare_port_set, port_set},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::clock, add);

}  // namespace
}  // namespace vktl::cli
