#include "link/open.h"

#include <cstring>
#include <string_view>

#include "link/eeprom.h"
#include "link/exchange.h"
#include "vktl32.h"

namespace vktl::link {
namespace {

constexpr uint8_t kMakerTag4[] = {0xB6, 0xC1, 0xBF, 0xA8};
constexpr uint8_t kMakerTag3[] = {'V', 'K', 'R'};
constexpr std::string_view kIdentityMarker = "USB-VKTL32";
constexpr int kIdentityAddress = 315;
constexpr int kIdentityLength = 60;

int32_t close_with(port::Handle h, int32_t code) {
  port::close(h);
  return code;
}

}  // namespace

int32_t probe_reader(port::Handle h, int32_t silent_code, trace::Mark) {
  uint8_t status[kReplyBuffer];
  if (rf_get_status(h, status) != VKTL_OK) {
    // A server that turned us away says so rather than "no reader".
    const int32_t refused = port::refusal(h);
    return close_with(h, refused != 0 ? refused : silent_code);
  }
  return h;
}

int32_t usb_open_code(int32_t port_code) {
  switch (port_code) {
    case VKTL_ERR_PERMISSION: return VKTL_ERR_PORT_IN_USE;
    case VKTL_ERR_NO_DEVICE: case VKTL_ERR_IS_DIRECTORY: case VKTL_ERR_NOT_TTY: return VKTL_ERR_OPEN;
    default: return port_code;
  }
}

int32_t identify_reader(port::Handle h, trace::Mark) {
  // The status text lands in a full reply-sized buffer so no reply can run
  // past it; the identity read then overlays its first 60 bytes.
  uint8_t buf[kReplyBuffer] = {};
  if (int16_t r = rf_get_status(h, buf); r != VKTL_OK) return close_with(h, r);
  if (std::memcmp(buf, kMakerTag4, sizeof kMakerTag4) != 0 &&
      std::memcmp(buf, kMakerTag3, sizeof kMakerTag3) != 0)
    return close_with(h, 0);

  if (int16_t r = read_reader_eeprom(h, kIdentityAddress, kIdentityLength, buf); r != VKTL_OK)
    return close_with(h, r);
  // Only the identity area counts, ended by its first zero byte.
  const std::string_view area(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), kIdentityLength));
  if (area.find(kIdentityMarker) == std::string_view::npos) return close_with(h, VKTL_ERR_IDENTITY);
  return h;
}

}  // namespace vktl::link

extern "C" {

VKTL_API int32_t VKTL_CALL Close_USB(ReaderHandle h) {
  // A call under way on the handle ends first.
  vktl::link::Hold hold(h);
  return vktl::port::close(h) ? VKTL_OK : VKTL_ERR_CLOSE;
}

}  // extern "C"
