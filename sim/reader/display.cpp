// Buzzer (0x36 [ms lo][ms hi]), LED display (0x35, in this reader's format),
// the display settings in EEPROM (392 mode, 393 brightness, written with the
// plain one-byte EEPROM write), and the family-tag status text of the
// BCD-format variant.
#include "sim/reader/display.h"

#include <string_view>

#include "protocol/commands.h"
#include "protocol/reader.h"

namespace vktl::sim::reader {
namespace {

using namespace ::vktl::cmd::reader;

constexpr std::string_view kFamilyTag = "VKTL";
constexpr uint16_t kDisplayMode = 392;
constexpr uint16_t kBrightness = 393;

char glyph(uint8_t digit) {
  static constexpr char kFont[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                     '8', '9', '-', 'E', 'H', 'L', 'P', ' '};
  return kFont[digit & 0x0F];
}

std::string trimmed(std::string s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Eight positions, leftmost first; bit 7 lights the point after a digit.
std::string render_digits(const std::vector<uint8_t>& d) {
  std::string s;
  for (uint8_t b : d) {
    s += glyph(b);
    if (b & 0x80) s += '.';
  }
  return trimmed(s);
}

// [point mask][thousands|hundreds][tens|units]. This build blanks leading
// zeros itself, but never the units digit nor a digit that carries the point
// or stands right of it.
std::string render_bcd(const std::vector<uint8_t>& d) {
  const uint8_t digits[4] = {static_cast<uint8_t>(d[1] >> 4), static_cast<uint8_t>(d[1] & 0x0F),
                             static_cast<uint8_t>(d[2] >> 4), static_cast<uint8_t>(d[2] & 0x0F)};
  std::string s;
  bool leading = true;
  for (int i = 0; i < 4; ++i) {
    const bool point = d[0] & (0x08 >> i);
    if (digits[i] != 0 || point || i == 3) leading = false;
    s += leading ? ' ' : glyph(digits[i]);
    if (point) s += '.';
  }
  return trimmed(s);
}

bool show(Device& dev, const Request& req, Reply& out) {
  Display& disp = display(dev);
  const bool bcd = takes_bcd(dev);
  const size_t size = req.data.size();
  if (size != 3 && size != 8) return false;
  if (size != (bcd ? 3u : 8u)) {  // the other build's format
    out = Reply::error(kStatusBadParameter);
    return true;
  }
  disp.format = bcd ? Display::Format::bcd : Display::Format::digits;
  disp.last = req.data;
  disp.shown = bcd ? render_bcd(req.data) : render_digits(req.data);
  dev.event("display: " + (disp.shown.empty() ? std::string("(blank)") : disp.shown));
  out = Reply::ok();
  return true;
}

bool handler(Device& dev, const Request& req, Reply& out) {
  const auto& d = req.data;
  switch (req.command) {
    case kDisplay:
      return show(dev, req, out);
    case kBeep: {
      if (d.size() != 2) return false;
      Display& disp = display(dev);
      disp.last_beep = static_cast<uint16_t>(d[0] | d[1] << 8);
      ++disp.beeps;
      dev.event("beep " + std::to_string(disp.last_beep) + " ms");
      out = Reply::ok();
      return true;
    }
    case cmd::core::kEepromWrite: {  // only the one-byte writes of the two settings; the rest is plain EEPROM
      if (d.size() != 4 || d[2] != 1) return false;
      const uint16_t at = static_cast<uint16_t>(d[0] | d[1] << 8);
      if (at != kDisplayMode && at != kBrightness) return false;
      dev.eeprom[at] = d[3];
      dev.event(std::string(at == kBrightness ? "display brightness " : "display mode ") + std::to_string(d[3]));
      out = Reply::ok();
      return true;
    }
    default:
      return false;
  }
}

// Runs ahead of every other module so that it sees each request's command.
bool family_tag(Device& dev, const Request& req, Reply& out) {
  Display& disp = display(dev);
  const uint8_t previous = disp.previous_command;
  disp.previous_command = req.command;
  if (!disp.family_tag_after_open || req.command != cmd::core::kStatus || !req.data.empty()) return false;
  std::string text = dev.status_text;
  if (previous != cmd::core::kStatus && text.rfind(kFamilyTag, 0) != 0) text = std::string(kFamilyTag) + " " + text;
  out = Reply::ok({text.begin(), text.end()});
  return true;
}

}  // namespace

bool takes_bcd(Device& dev) {
  return display(dev).family_tag_after_open || dev.status_text.rfind(kFamilyTag, 0) == 0;
}

VKTL_SIM_MODULE(reader_display, handler);
VKTL_SIM_MODULE(reader_family_tag, family_tag);

}  // namespace vktl::sim::reader
