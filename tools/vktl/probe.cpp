#include "tools/vktl/probe.h"

#include "vktl32.h"

namespace vktl::cli {

Probe probe_reader(const std::string& device) {
  Probe result;
  for (long mode : {0L, 1L, 0x81L}) {
    set_host_check(static_cast<uint32_t>(mode));
    const int32_t h = Open_Device(device.c_str(), 115200);
    result.code = h;
    if (h > 0) {
      uint8_t status[256] = {};
      const int16_t r = rf_get_status(h, status);
      result.check_mode = mode;
      result.status = printable(status, static_cast<size_t>(rf_get_datalen()));
      result.code = r;
      Close_USB(h);
      break;
    }
    // Only a reader that did not answer may speak another check mode.
    if (h != VKTL_ERR_NO_ANSWER && h != VKTL_ERR_OPEN && h != VKTL_ERR_TIMEOUT) break;
  }
  set_host_check(0);
  return result;
}

std::string printable(const uint8_t* bytes, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && bytes[i]; ++i) s += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
  return s;
}

std::string mode_words(long mode) { return mode == 1 ? "1 (CRC-16)" : mode == 0x81 ? "0x81 (CRC-8)" : "0 (XOR)"; }

std::string probe_words(const Probe& r) {
  if (r.check_mode) return "reader: " + r.status + "; check mode " + mode_words(*r.check_mode);
  if (r.code == 0) return "answers, but is not a reader of this family";
  return "no reader: " + std::string(vktl_strerror(r.code)) + " (" + std::to_string(r.code) + ")";
}

}  // namespace vktl::cli
