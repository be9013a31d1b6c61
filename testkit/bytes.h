// Values the tests and benchmarks compare, printed the way a reader of a
// failure wants them: bytes as hex, command codes with their names (gtest
// finds PrintTo by itself; nothing here needs gtest).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "protocol/command_name.h"

namespace vktl::test {

// Request and reply bytes. Takes and gives std::vector<uint8_t> freely.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  Bytes(const std::vector<uint8_t>& v) : std::vector<uint8_t>(v) {}
  Bytes(std::vector<uint8_t>&& v) : std::vector<uint8_t>(std::move(v)) {}
};

// The parts one after another: a request or reply written as its fields.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Four bytes as the uint32_t they make in memory: what an export that takes
// a value by pointer sends as it lies.
inline uint32_t in_memory_order(const Bytes& b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return v;
}

inline void PrintTo(const Bytes& b, std::ostream* os) {
  *os << b.size() << (b.size() == 1 ? " byte {" : " bytes {");
  for (size_t i = 0; i < b.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", b[i]);
    *os << hex;
  }
  *os << "}";
}

// A command code: used and compared as the byte it is, shown with its name.
struct Command {
  uint8_t code = 0;
  Command() = default;
  Command(uint8_t c) : code(c) {}
  operator uint8_t() const { return code; }
};

inline void PrintTo(const Command& c, std::ostream* os) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", c.code);
  *os << hex << " (" << cmd::command_name(c.code) << ")";
}

}  // namespace vktl::test
