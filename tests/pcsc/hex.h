// Hex text for readable expectations: "3B 8F" and "3B8F" alike.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vktl::pcsc::test {

// Turns hex text into bytes and bytes back into text, so the tests can write inputs readably and
// compare results as strings; whitespace is skipped even between the two digits of a byte, and
// lower-case digits count as well.
inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) high = v;
    else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Upper case without separators, so expected strings must be written that way: {0x3B, 0x8F} gives
// "3B8F".
inline std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace vktl::pcsc::test
