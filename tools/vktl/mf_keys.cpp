// MIFARE keys on the command line and in key files. No key, and no part of
// one, is ever printed, also not in an error.
#include <cctype>
#include <sstream>

#include "tools/vktl/mifare.h"

namespace vktl::cli::mf {

Key parse_key(const std::string& hex, const std::string& where) {
  std::vector<uint8_t> bytes;
  try {
    bytes = parse_hex(hex, where);
  } catch (const Error&) {
    usage_error(where + ": not 12 hex digits");
  }
  if (bytes.size() != 6) usage_error(where + ": not 12 hex digits (a key is 6 bytes)");
  Key k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

void add_key(std::vector<KeyChoice>& out, const std::string& text, const std::string& where, int sector) {
  const bool typed = text.size() >= 2 && text[1] == ':' && (toupper(text[0]) == 'A' || toupper(text[0]) == 'B');
  if (!typed) {
    const Key k = parse_key(text, where + " (A:HEX, B:HEX or HEX)");
    out.push_back({false, k, sector});
    out.push_back({true, k, sector});
    return;
  }
  out.push_back({toupper(text[0]) == 'B', parse_key(text.substr(2), where), sector});
}

std::vector<KeyChoice> read_key_file(const std::string& path, const std::string& what) {
  const auto bytes = read_input_file(path, what);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::vector<KeyChoice> out;
  for (int n = 1; std::getline(lines, line); ++n) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first, second, extra;
    if (!(words >> first)) continue;
    const std::string where = "key on line " + std::to_string(n) + " of " + path;
    int sector = -1;
    if (words >> second) {
      // "SECTOR KEY": the key of that sector only.
      if (words >> extra) usage_error(where + ": one key per line, with a sector number before it or not");
      char* end = nullptr;
      const long s = std::strtol(first.c_str(), &end, 10);
      if (first.empty() || *end != '\0' || s < 0 || s > 39)
        usage_error(where + ": before a key, only a sector number 0 to 39 may stand");
      sector = static_cast<int>(s);
      first = second;
    }
    add_key(out, first, where, sector);
  }
  if (out.empty()) usage_error(what + ": " + path + " holds no keys (one key per line: A:HEX, B:HEX or HEX)");
  return out;
}

std::vector<KeyChoice> key_choices(const std::vector<std::string>& keys, const std::string& key_file) {
  std::vector<KeyChoice> out;
  for (size_t i = 0; i < keys.size(); ++i)
    add_key(out, keys[i], keys.size() == 1 ? "--key" : "--key number " + std::to_string(i + 1));
  if (!key_file.empty()) {
    const auto from_file = read_key_file(key_file, "--keys");
    out.insert(out.end(), from_file.begin(), from_file.end());
  }
  if (out.empty()) out = {{false, kTransportKey}, {true, kTransportKey}};
  return out;
}

}  // namespace vktl::cli::mf
