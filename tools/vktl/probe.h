// What the survey of ports gives on Linux and on Windows alike: asking a
// port whether a reader of this family answers on it, in any check mode
// (vktl list --probe, doctor, info), and the words for a reader that did not
// open. survey.cpp and survey_win32.cpp define diagnose_open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vktl::cli {

struct Probe {
  int32_t code = 0;                // Open_Device's result, or the status request's
  std::optional<long> check_mode;  // the check mode the reader answered in
  std::string status;              // its status text
};

// Opens the device in each check mode until a reader answers its status
// request; the host's check mode is XOR again afterwards.
Probe probe_reader(const std::string& device);

// Text from the reader (status, serial number): up to the first zero byte,
// with bytes that are not printable ASCII shown as '.'.
std::string printable(const uint8_t* bytes, size_t n);
// "0 (XOR)", "1 (CRC-16)" or "0x81 (CRC-8)".
std::string mode_words(long mode);
// What a probe found, in one line: the reader and its check mode, or why
// there is none.
std::string probe_words(const Probe& r);

// Why no reader could be opened, in words that say what to do about it: the
// message for Open_Device(device) (or Open_USB when device is empty) having
// returned code; explain gives the words of other codes.
std::string diagnose_open(const std::string& device, int code, const std::function<std::string(int)>& explain);

}  // namespace vktl::cli
