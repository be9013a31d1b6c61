// What a card is typed as: pure text work, tested on its own.
#include <algorithm>

#include "tools/vktl/wedge.h"

namespace vktl::cli {
namespace wedge {

std::string render(const std::vector<uint8_t>& bytes, const Format& f) {
  std::vector<uint8_t> b = bytes;
  if (f.reversed) std::reverse(b.begin(), b.end());
  std::string digits;
  if (f.digits == Format::decimal) {
    // Any length: repeated division of the big-endian number by ten.
    std::vector<uint8_t> n = b;
    while (std::any_of(n.begin(), n.end(), [](uint8_t x) { return x; })) {
      unsigned rest = 0;
      for (uint8_t& x : n) {
        const unsigned cur = rest * 256 + x;
        x = static_cast<uint8_t>(cur / 10);
        rest = cur % 10;
      }
      digits += static_cast<char>('0' + rest);  // lowest digit first
    }
    std::reverse(digits.begin(), digits.end());
    if (digits.empty()) digits.push_back('0');
  } else {
    const char* set = f.digits == Format::hex_lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (uint8_t x : b) {
      digits += set[x >> 4];
      digits += set[x & 15];
    }
  }
  return f.prefix + digits + f.suffix;
}

std::optional<std::string> unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace wedge
}  // namespace vktl::cli
