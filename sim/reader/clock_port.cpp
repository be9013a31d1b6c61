// Clock (0x39 set, 0x3A read) and I/O port (0x54 write, 0x55 read). The
// control-mode byte is plain reader EEPROM (address 394), kept by the core.
#include "sim/reader/clock_port.h"

#include <cstdio>
#include <ctime>

#include "protocol/reader.h"

namespace vktl::sim::reader {
namespace {

using namespace ::vktl::cmd::reader;

// Takes 0..99 and puts one decimal digit in each nibble: 59 becomes 5 << 4 | 9, which is 0x59.
uint8_t to_bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }
int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }
bool bcd_digits(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

// The calendar time the bytes name, or -1 when they name none.
std::time_t as_time(const std::array<uint8_t, 7>& b, int* weekday) {
  // Digits are checked before any conversion because from_bcd does not reject bad nibbles: 0x1A
  // would come out as 20, a plausible day or hour.
  for (uint8_t x : b)
    if (!bcd_digits(x)) return -1;
  std::tm t{};
  t.tm_year = 100 + from_bcd(b[0]);
  t.tm_mon = from_bcd(b[1]) - 1;
  t.tm_mday = from_bcd(b[2]);
  t.tm_hour = from_bcd(b[3]);
  t.tm_min = from_bcd(b[4]);
  t.tm_sec = from_bcd(b[5]);
  *weekday = from_bcd(b[6]);
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 59 || *weekday < 1 || *weekday > 7)
    return -1;
  // timegm normalises its argument in place, so 30 February 2023 comes back as 2 March. Comparing
  // with this copy exposes the shift.
  const std::tm asked = t;
  const std::time_t s = timegm(&t);
  if (t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon) return -1;  // 31 April and the like
  return s;
}

// The weekday is handed in instead of being taken from gmtime_r, because the clock accepts a
// weekday that does not fit the date and must keep counting from it.
std::array<uint8_t, 7> from_time(std::time_t s, int weekday) {
  std::tm t{};
  gmtime_r(&s, &t);
  return {to_bcd(t.tm_year % 100), to_bcd(t.tm_mon + 1), to_bcd(t.tm_mday), to_bcd(t.tm_hour),
          to_bcd(t.tm_min),        to_bcd(t.tm_sec),     to_bcd(weekday)};
}

bool handler(Device& dev, const Request& req, Reply& out) {
  ClockPort& cp = clock_port(dev);
  const auto& d = req.data;
  switch (req.command) {
    case kSetClock: {
      if (d.size() != 7) return false;
      std::array<uint8_t, 7> v;
      std::copy(d.begin(), d.end(), v.begin());
      cp.clock.set(v);
      // The longest text, with a two-digit weekday byte, is 35 characters plus the terminator.
      char text[40];
      std::snprintf(text, sizeof text, "clock set to %02X%02X%02X %02X:%02X:%02X day %X", v[0], v[1], v[2], v[3],
                    v[4], v[5], v[6]);
      dev.event(text);
      out = Reply::ok();
      return true;
    }
    case kGetClock: {
      if (!d.empty()) return false;
      const auto v = cp.clock.now();
      out = Reply::ok({v.begin(), v.end()});
      return true;
    }
    case kSetPort:  // drive the port lines
      if (d.size() != 1 || !cp.port.fitted) return false;
      cp.port.lines = d[0];
      {
        char text[24];
        std::snprintf(text, sizeof text, "port lines %02X", d[0]);
        dev.event(text);
      }
      out = Reply::ok();
      return true;
    case kGetPort:
      if (!d.empty() || !cp.port.fitted) return false;
      out = Reply::ok({cp.port.lines});
      return true;
    default:
      return false;
  }
}

}  // namespace

// A new clock starts at the host's local time. tm_wday counts Sunday as 0, which becomes 7 here;
// the other days already match.
Clock::Clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  set({to_bcd(local.tm_year % 100), to_bcd(local.tm_mon + 1), to_bcd(local.tm_mday), to_bcd(local.tm_hour),
       to_bcd(local.tm_min), to_bcd(local.tm_sec), to_bcd(local.tm_wday == 0 ? 7 : local.tm_wday)});
}

void Clock::set(const std::array<uint8_t, 7>& bcd) {
  set_value = bcd;
  set_at = std::chrono::steady_clock::now();
}

std::array<uint8_t, 7> Clock::now() const {
  int weekday = 0;
  // The set bytes stay untouched and the present time is derived from them on each call. Elapsed
  // time comes from the steady clock, so changes to the host's system time do not move it.
  const std::time_t base = as_time(set_value, &weekday);
  if (!running || base < 0) return set_value;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - set_at);
  const std::time_t t = base + static_cast<std::time_t>(elapsed.count());
  // Counts midnights passed, not full 24-hour spans. Set to 23:59:50 on weekday 7 and read 20
  // seconds later, days is 1 and the weekday is (6 + 1) % 7 + 1 = 1.
  const long days = static_cast<long>(t / 86400 - base / 86400);
  return from_time(t, static_cast<int>((weekday - 1 + days) % 7) + 1);
}

VKTL_SIM_MODULE(reader_clock_port, handler);

}  // namespace vktl::sim::reader
