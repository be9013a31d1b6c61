// Terminal models' card slot, LCD, keypad and I/O lines: one plain request
// each. Replies land in a zeroed scratch buffer, so bytes the terminal did
// not send read as zero, and outputs are written only after a good reply.
#include <cstring>

#include "link/bytes.h"
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/terminal.h"
#include "vktl32.h"

using namespace vktl;
using namespace vktl::cmd::terminal;

namespace {

constexpr int kLcdColumns = 16;

// 0x00..0x0F is line 1, 0x40..0x4F line 2.
bool lcd_position(uint8_t pos) { return pos <= 0x0F || (pos >= 0x40 && pos <= 0x4F); }

int16_t one_byte(uint8_t command, ReaderHandle h, uint32_t value, trace::Mark = {}) {
  const uint8_t req[] = {u8(value)};
  return link::exchange(h, command, req);
}

int16_t read_byte(uint8_t command, ReaderHandle h, unsigned char* out, trace::Mark = {}) {
  return link::exchange_fixed(h, command, {}, {out, 1});
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL set_work_mode(ReaderHandle h, uint32_t mode) { return one_byte(kWorkMode, h, mode); }

VKTL_API int16_t VKTL_CALL open_card(ReaderHandle h, unsigned char* status, uint32_t* value) {
  uint8_t answer[5];
  if (int16_t r = link::exchange_fixed(h, kOpenCard, {}, answer); r != VKTL_OK) return r;
  *status = answer[0];
  std::memcpy(value, answer + 1, 4);  // byte for byte: reply byte 1 is the low byte here
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL FNK_CheckCard(ReaderHandle h, unsigned char* state) {
  return read_byte(kCheckCard, h, state);
}

VKTL_API int16_t VKTL_CALL FNK_PushCard(ReaderHandle h) { return link::exchange(h, kPushCard); }

VKTL_API int16_t VKTL_CALL LCD_On(ReaderHandle h) { return link::exchange(h, kLcdOn); }
VKTL_API int16_t VKTL_CALL LCD_Off(ReaderHandle h) { return link::exchange(h, kLcdOff); }
VKTL_API int16_t VKTL_CALL LCD_Clear(ReaderHandle h) { return link::exchange(h, kLcdClear); }

VKTL_API int16_t VKTL_CALL LCD_move_cursor(ReaderHandle h, uint32_t position) {
  if (!lcd_position(u8(position))) return VKTL_ERR_ARG;
  return one_byte(kLcdCursor, h, position);
}

VKTL_API int16_t VKTL_CALL LCD_Line(ReaderHandle h, uint32_t line, uint32_t column, uint32_t length, char* text) {
  const uint8_t l = u8(line), col = u8(column), n = u8(length);
  if (l != 1 && l != 2) return VKTL_ERR_ARG;
  if (col + n > kLcdColumns) return VKTL_ERR_ARG;
  uint8_t req[2 + kLcdColumns] = {col, n};
  if (n) std::memcpy(req + 2, text, n);
  return link::exchange(h, l == 1 ? kLcdLine1 : kLcdLine2, {req, static_cast<size_t>(2 + n)});
}

VKTL_API int16_t VKTL_CALL Get_Keyboard(ReaderHandle h, uint16_t* key) {
  uint8_t answer[2];
  if (int16_t r = link::exchange_fixed(h, kKeyboard, {}, answer); r != VKTL_OK) return r;
  *key = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL IO_Input_Control(ReaderHandle h, unsigned char* inputs) {
  return read_byte(kInputs, h, inputs);
}

VKTL_API int16_t VKTL_CALL IO_Output_Control(ReaderHandle h, uint32_t outputs) {
  return one_byte(kOutputs, h, outputs);
}

}  // extern "C"
