// Terminal requests, answered from the Terminal state:
//   0x60 [mode]          work mode (noted; the radio module answers it)
//   0x90                 open the card: [1][serial, 4 bytes low first]
//   0xD0 / 0xD1          slot state byte / push the card out
//   0xC0 0xC1 0xC2       LCD on, off, clear
//   0xC3 [pos]           LCD cursor
//   0xC4 / 0xC5 [col][n][n bytes]  text on line 1 / 2
//   0xCA                 next key: [high][low]
//   0xCB / 0xCC [bits]   input lines / drive the output lines
//   0xC6 / 0xC7 [a hi][a lo][n] ...        FM24C16 read / write
//   0xC8 / 0xC9 [a 4 bytes][n hi][n lo] ...  AT45DB161B read / write
#include "sim/terminal/terminal.h"

#include <algorithm>
#include <cstdio>

#include "link/bytes.h"
#include "terminal/commands.h"

namespace vktl::sim::terminal {
namespace {

using namespace ::vktl::cmd::terminal;

constexpr size_t kMaxTransfer = 64;

std::string hex2(uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

std::string line_text(const Lcd& lcd, int line) {
  std::string s = lcd.lines[line];
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

bool valid_position(uint8_t pos) { return pos <= 0x0F || (pos >= 0x40 && pos <= 0x4F); }

Reply lcd_line(Device& dev, Lcd& lcd, int line, const std::vector<uint8_t>& d) {
  const unsigned col = d[0], n = d[1];
  if (d.size() != 2 + n || col + n > Lcd::kColumns) return Reply::error(kStatusBadParameter);
  std::copy_n(d.begin() + 2, n, lcd.lines[line].begin() + col);
  // The cursor ends after the text, on the last cell when the line is full.
  lcd.cursor = static_cast<uint8_t>(line * 0x40 + std::min<unsigned>(col + n, Lcd::kColumns - 1));
  dev.event("LCD line " + std::to_string(line + 1) + ": " + line_text(lcd, line));
  return Reply::ok();
}

// [address][length] with the address on `address_bytes` bytes and the length
// on `length_bytes`, both high byte first; data follows for writes.
struct Transfer {
  size_t address = 0, length = 0;
  std::span<const uint8_t> data;
};
bool parse_transfer(const std::vector<uint8_t>& d, int address_bytes, int length_bytes, bool write, Transfer& t) {
  const size_t head = static_cast<size_t>(address_bytes + length_bytes);
  if (d.size() < head) return false;
  for (int i = 0; i < address_bytes; ++i) t.address = t.address << 8 | d[i];
  for (int i = 0; i < length_bytes; ++i) t.length = t.length << 8 | d[address_bytes + i];
  if (d.size() != head + (write ? t.length : 0)) return false;
  t.data = std::span<const uint8_t>(d).subspan(head);
  return true;
}

Reply fm24c16(Memories& m, const Transfer& t, bool write) {
  if (t.length > kMaxTransfer || t.address + t.length > Memories::kFmSize) return Reply::error(kStatusBadParameter);
  if (write) {
    std::copy(t.data.begin(), t.data.end(), m.fm24c16.begin() + static_cast<long>(t.address));
    return Reply::ok();
  }
  const auto from = m.fm24c16.begin() + static_cast<long>(t.address);
  return Reply::ok({from, from + static_cast<long>(t.length)});
}

Reply at45db161b(Memories& m, const Transfer& t, bool write) {
  if (t.length > kMaxTransfer || t.address + t.length > Memories::kFlashSize) return Reply::error(kStatusBadParameter);
  if (write) {
    if (m.at45db161b.empty()) m.at45db161b.assign(Memories::kFlashSize, 0xFF);
    std::copy(t.data.begin(), t.data.end(), m.at45db161b.begin() + static_cast<long>(t.address));
    return Reply::ok();
  }
  std::vector<uint8_t> out(t.length);
  for (size_t i = 0; i < t.length; ++i) out[i] = m.flash(t.address + i);
  return Reply::ok(std::move(out));
}

bool handler(Device& dev, const Request& req, Reply& out) {
  Terminal& term = terminal(dev);
  const auto& d = req.data;
  const bool none = d.empty(), one = d.size() == 1;
  switch (req.command) {
    case kWorkMode:
      if (one) term.work_mode = d[0];
      return false;
    case kOpenCard:
      if (!none) return false;
      if (term.slot != Slot::seated) {
        out = Reply::error(kStatusNoCard);
        return true;
      }
      out = Reply::ok({0x01, 0, 0, 0, 0});
      put_le32(out.data.data() + 1, term.card_serial);
      return true;
    case kCheckCard:
      if (!none) return false;
      out = Reply::ok({static_cast<uint8_t>(term.slot)});
      return true;
    case kPushCard:
      if (!none) return false;
      if (term.slot == Slot::seated) {
        term.slot = Slot::in_mouth;
        dev.event("card slot: card pushed out");
      }
      out = Reply::ok();
      return true;
    case kLcdOn:
    case kLcdOff:
      if (!none) return false;
      term.lcd.on = req.command == kLcdOn;
      dev.event(term.lcd.on ? "LCD on" : "LCD off");
      out = Reply::ok();
      return true;
    case kLcdClear:
      if (!none) return false;
      term.lcd = Lcd{.on = term.lcd.on};
      dev.event("LCD cleared");
      out = Reply::ok();
      return true;
    case kLcdCursor:
      if (!one) return false;
      if (!valid_position(d[0])) {
        out = Reply::error(kStatusBadParameter);
        return true;
      }
      term.lcd.cursor = d[0];
      out = Reply::ok();
      return true;
    case kLcdLine1:
    case kLcdLine2:
      if (d.size() < 2) return false;
      out = lcd_line(dev, term.lcd, req.command - kLcdLine1, d);
      return true;
    case kKeyboard: {
      if (!none) return false;
      uint16_t key = 0;
      if (!term.keys.empty()) {
        key = term.keys.front();
        term.keys.pop_front();
      }
      out = Reply::ok({static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
      return true;
    }
    case kInputs:
      if (!none) return false;
      out = Reply::ok({term.inputs});
      return true;
    case kOutputs:
      if (!one) return false;
      term.outputs = d[0];
      dev.event("outputs: " + hex2(d[0]));
      out = Reply::ok();
      return true;
    case kFmRead:
    case kFmWrite: {
      Transfer t;
      const bool write = req.command == kFmWrite;
      if (!parse_transfer(d, 2, 1, write, t)) return false;
      out = fm24c16(term.memories, t, write);
      return true;
    }
    case kFlashRead:
    case kFlashWrite: {
      Transfer t;
      const bool write = req.command == kFlashWrite;
      if (!parse_transfer(d, 4, 2, write, t)) return false;
      out = at45db161b(term.memories, t, write);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

VKTL_SIM_MODULE(terminal, handler);

}  // namespace vktl::sim::terminal
