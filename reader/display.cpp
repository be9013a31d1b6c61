// Buzzer, LED display and the display's two setting bytes.
//
// The display takes one of two formats of the display command, and which one is
// asked of the reader anew on every display call through its status text:
//   BCD format (status text starts with "VKTL"), 3 bytes:
//     [point mask: 0x01 units .. 0x08 thousands][thousands|hundreds][tens|units]
//   digit format (every other reader), 8 bytes, leftmost position first:
//     bits 3..0 the digit or 0x0F for blank, bit 7 the position's point
#include <cstring>

#include "link/bytes.h"
#include "link/eeprom.h"
#include "link/exchange.h"
#include "protocol/reader.h"
#include "vktl32.h"

using namespace vktl;

namespace {

constexpr uint16_t kDisplayModeAddress = 392;
constexpr uint16_t kBrightnessAddress = 393;
constexpr char kFamilyTag[4] = {'V', 'K', 'T', 'L'};
constexpr uint8_t kBlank = 0x0F;
constexpr uint8_t kPoint = 0x80;
constexpr int kMaxNumber = 9999;
constexpr uint8_t kMaxSelector = 4;

// The status request's own result does not matter: its buffer starts zeroed,
// so a failed request reads as a reader without the tag.
bool takes_bcd_format(ReaderHandle h, trace::Mark = {}) {
  link::Scratch status;
  rf_get_status(h, status.data());
  return std::memcmp(status.data(), kFamilyTag, sizeof kFamilyTag) == 0;
}

int16_t disp_bcd(ReaderHandle h, uint8_t selector, uint16_t number, trace::Mark = {}) {
  static constexpr uint8_t kMask[] = {0x00, 0x01, 0x02, 0x04, 0x08};
  if (selector > kMaxSelector || number > kMaxNumber) return VKTL_ERR_ARG;
  const uint8_t req[] = {kMask[selector],
                         static_cast<uint8_t>((number / 1000) << 4 | (number / 100 % 10)),
                         static_cast<uint8_t>((number / 10 % 10) << 4 | (number % 10))};
  return link::exchange(h, cmd::reader::kDisplay, req);
}

int16_t disp_digits(ReaderHandle h, uint16_t count, const uint8_t* bytes, trace::Mark = {}) {
  if (count != 8) return VKTL_ERR_ARG;
  return link::exchange(h, cmd::reader::kDisplay, {bytes, 8});
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_beep(ReaderHandle h, uint32_t value) {
  const uint8_t req[] = {u8(value), u8(value >> 8)};
  return link::exchange(h, cmd::reader::kBeep, req);
}

VKTL_API int16_t VKTL_CALL rf_disp(ReaderHandle h, uint32_t point, uint32_t number32) {
  const uint8_t selector = u8(point);
  const auto number = static_cast<uint16_t>(number32);
  link::Hold hold(h);
  if (takes_bcd_format(h)) return disp_bcd(h, selector, number);
  if (selector > kMaxSelector || number > kMaxNumber) return VKTL_ERR_ARG;

  // Four blank positions, then the number right-aligned with its leading
  // zeros blanked; the units digit always shows.
  uint8_t digits[8] = {kBlank, kBlank, kBlank, kBlank};
  const uint8_t th = number / 1000, hu = number / 100 % 10, te = number / 10 % 10, un = number % 10;
  digits[4] = th == 0 ? kBlank : th;
  digits[5] = digits[4] == kBlank && hu == 0 ? kBlank : hu;
  digits[6] = digits[5] == kBlank && te == 0 ? kBlank : te;
  digits[7] = un;
  if (selector != 0) digits[8 - selector] |= kPoint;
  return disp_digits(h, 8, digits);
}

VKTL_API int16_t VKTL_CALL rf_disp8(ReaderHandle h, uint32_t count, unsigned char* bytes) {
  link::Hold hold(h);
  if (!takes_bcd_format(h)) return disp_digits(h, static_cast<uint16_t>(count), bytes);

  // Four digits, thousands first; the point nearest the units digit wins,
  // and the caller gets its bytes back reduced to their digit bits.
  uint8_t selector = 0;
  uint16_t number = 0;
  for (int i = 0; i < 4; ++i) {
    if (bytes[i] & kPoint) selector = static_cast<uint8_t>(4 - i);
    bytes[i] &= 0x0F;
    number = static_cast<uint16_t>(number * 10 + (bytes[i] > 9 ? 0 : bytes[i]));
  }
  return disp_bcd(h, selector, number);
}

VKTL_API int16_t VKTL_CALL rf_setbright(ReaderHandle h, uint32_t brightness) {
  return link::write_setting_byte(h, kBrightnessAddress, u8(brightness));
}

VKTL_API int16_t VKTL_CALL rf_disp_mode(ReaderHandle h, uint32_t mode) {
  return link::write_setting_byte(h, kDisplayModeAddress, u8(mode));
}

}  // extern "C"
