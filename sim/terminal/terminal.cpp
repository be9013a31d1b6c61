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
#include "protocol/terminal.h"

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

// One request: the device, its terminal, the request and the reply to fill.
struct Ctx {
  Device& dev;
  Terminal& term;
  const Request& req;
  Reply& out;
  const std::vector<uint8_t>& d() const { return req.data; }
  bool answer(Reply r) {
    out = std::move(r);
    return true;
  }
};

// Noted for the radio module, which answers the same bytes.
bool work_mode(Ctx& x) {
  x.term.work_mode = x.d()[0];
  return false;
}

bool open_card(Ctx& x) {
  if (x.term.slot != Slot::seated) return x.answer(Reply::error(kStatusNoCard));
  Reply r = Reply::ok({0x01, 0, 0, 0, 0});
  put_le32(r.data.data() + 1, x.term.card_serial);
  return x.answer(std::move(r));
}

bool check_card(Ctx& x) { return x.answer(Reply::ok({static_cast<uint8_t>(x.term.slot)})); }

bool push_card(Ctx& x) {
  if (x.term.slot == Slot::seated) {
    x.term.slot = Slot::in_mouth;
    x.dev.event("card slot: card pushed out");
  }
  return x.answer(Reply::ok());
}

bool lcd_power(Ctx& x) {
  x.term.lcd.on = x.req.command == kLcdOn;
  x.dev.event(x.term.lcd.on ? "LCD on" : "LCD off");
  return x.answer(Reply::ok());
}

bool lcd_clear(Ctx& x) {
  x.term.lcd = Lcd{.on = x.term.lcd.on};
  x.dev.event("LCD cleared");
  return x.answer(Reply::ok());
}

bool lcd_cursor(Ctx& x) {
  const uint8_t position = x.d()[0];
  if (!valid_position(position)) return x.answer(Reply::error(kStatusBadParameter));
  x.term.lcd.cursor = position;
  return x.answer(Reply::ok());
}

// Column, count, the text.
bool lcd_text(Ctx& x) {
  if (x.d().size() < 2) return false;
  return x.answer(lcd_line(x.dev, x.term.lcd, x.req.command - kLcdLine1, x.d()));
}

bool next_key(Ctx& x) {
  uint16_t key = 0;
  if (!x.term.keys.empty()) {
    key = x.term.keys.front();
    x.term.keys.pop_front();
  }
  return x.answer(Reply::ok({static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)}));
}

bool inputs(Ctx& x) { return x.answer(Reply::ok({x.term.inputs})); }

bool outputs(Ctx& x) {
  const uint8_t lines = x.d()[0];
  x.term.outputs = lines;
  x.dev.event("outputs: " + hex2(lines));
  return x.answer(Reply::ok());
}

// A 2-byte address and a 1-byte length.
bool fm_transfer(Ctx& x) {
  Transfer t;
  const bool write = x.req.command == kFmWrite;
  if (!parse_transfer(x.d(), 2, 1, write, t)) return false;
  return x.answer(fm24c16(x.term.memories, t, write));
}

// A 4-byte address and a 2-byte length.
bool flash_transfer(Ctx& x) {
  Transfer t;
  const bool write = x.req.command == kFlashWrite;
  if (!parse_transfer(x.d(), 4, 2, write, t)) return false;
  return x.answer(at45db161b(x.term.memories, t, write));
}

// Every request with its data length (kChecked: the handler checks the
// layout); a handler returning false leaves the request to other modules.
constexpr int kChecked = -1;
struct Command {
  uint8_t code;
  int length;
  bool (*run)(Ctx&);
};

constexpr Command kCommands[] = {
    {kWorkMode, 1, work_mode},
    {kOpenCard, 0, open_card},
    {kCheckCard, 0, check_card},
    {kPushCard, 0, push_card},
    {kLcdOn, 0, lcd_power},
    {kLcdOff, 0, lcd_power},
    {kLcdClear, 0, lcd_clear},
    {kLcdCursor, 1, lcd_cursor},
    {kLcdLine1, kChecked, lcd_text},
    {kLcdLine2, kChecked, lcd_text},
    {kKeyboard, 0, next_key},
    {kInputs, 0, inputs},
    {kOutputs, 1, outputs},
    {kFmRead, kChecked, fm_transfer},
    {kFmWrite, kChecked, fm_transfer},
    {kFlashRead, kChecked, flash_transfer},
    {kFlashWrite, kChecked, flash_transfer},
};

bool handler(Device& dev, const Request& req, Reply& out) {
  for (const Command& c : kCommands) {
    if (c.code != req.command) continue;
    if (c.length != kChecked && req.data.size() != static_cast<size_t>(c.length)) return false;
    Ctx x{dev, terminal(dev), req, out};
    return c.run(x);
  }
  return false;
}

}  // namespace

VKTL_SIM_MODULE(terminal, handler);

}  // namespace vktl::sim::terminal
