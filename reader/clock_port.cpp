// The reader's clock, I/O port and control-mode setting.
#include <algorithm>

#include "link/eeprom.h"
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "protocol/reader.h"
#include "vktl32.h"

using namespace vktl;

namespace {

// Turns clock, port and control-mode calls into single reader exchanges or a setting-byte write.
// The clock travels as seven raw bytes; the hex variants convert them to or from 14 digits around
// the same commands.
constexpr size_t kClockBytes = 7;
constexpr uint16_t kControlModeAddress = 394;

// Clock text: two decimal digits per BCD byte, no terminating zero.
bool time_from_text(const char* text, uint8_t* out) {
  // All 14 characters are checked before the first byte is written, so a refused text leaves out
  // untouched. A shorter string fails at its terminating zero, before anything behind it is read.
  for (size_t i = 0; i < 2 * kClockBytes; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  for (size_t i = 0; i < kClockBytes; ++i)
    out[i] = static_cast<uint8_t>((text[2 * i] - '0') << 4 | (text[2 * i + 1] - '0'));
  return true;
}

void time_to_text(const uint8_t* bytes, size_t count, char* text) {
  for (size_t i = 0; i < count; ++i) {
    // The remainder keeps the output to digits even for a nibble above 9: 0x25 gives "25", 0x1B
    // gives "11".
    text[2 * i] = static_cast<char>('0' + (bytes[i] >> 4) % 10);
    text[2 * i + 1] = static_cast<char>('0' + (bytes[i] & 0x0F) % 10);
  }
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_setport(ReaderHandle h, uint32_t value) {
  // Only the low byte is sent: 0x1FF goes out as 0xFF.
  const uint8_t req[] = {static_cast<uint8_t>(value)};
  return link::exchange(h, cmd::reader::kSetPort, req);
}

VKTL_API int16_t VKTL_CALL rf_getport(ReaderHandle h, unsigned char* port) {
  return link::exchange(h, cmd::reader::kGetPort, {}, {port, link::kReplyBuffer});
}

VKTL_API int16_t VKTL_CALL rf_settime(ReaderHandle h, unsigned char* time) {
  return link::exchange(h, cmd::reader::kSetClock, {time, kClockBytes});
}

VKTL_API int16_t VKTL_CALL rf_gettime(ReaderHandle h, unsigned char* time) {
  // The reply goes straight into the caller's buffer, which is passed on as link::kReplyBuffer
  // bytes long, not as seven.
  return link::exchange(h, cmd::reader::kGetClock, {}, {time, link::kReplyBuffer});
}

VKTL_API int16_t VKTL_CALL rf_settimehex(ReaderHandle h, char* text) {
  uint8_t time[kClockBytes];
  if (!time_from_text(text, time)) return VKTL_ERR_ARG;
  return rf_settime(h, time);
}

VKTL_API int16_t VKTL_CALL rf_gettimehex(ReaderHandle h, char* text) {
  uint8_t time[kClockBytes];  // the rf_gettime request; all 7 bytes or no text
  if (int16_t r = link::exchange_fixed(h, cmd::reader::kGetClock, {}, time); r != VKTL_OK) return r;
  time_to_text(time, kClockBytes, text);
  return VKTL_OK;
}

VKTL_API int16_t VKTL_CALL rf_ctl_mode(ReaderHandle h, uint32_t mode) {
  return link::write_setting_byte(h, kControlModeAddress, static_cast<uint8_t>(mode));
}

}  // extern "C"
