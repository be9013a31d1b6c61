// Asking a port whether a reader of this family answers on it, in any check
// mode: what vktl list --probe and doctor show, on Linux and on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace vktl::cli
