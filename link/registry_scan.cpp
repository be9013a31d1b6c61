/*
 * Finds COM port numbers by walking the subkeys of one registry key and parsing a text value in
 * each. scan_registry drives the walk: the OS family picks the key and the marker, the marker
 * locates the digits, and numbers in range become named entries in the caller's list. A failure on
 * the way empties that list, so no partial result gets out.
 */
#include "link/registry_scan.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "link/discovery.h"

namespace vktl::discovery {
namespace {

constexpr BridgeKey kNtKey = {"SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_058f&Pid_9720", "FriendlyName", "(COM"};
constexpr BridgeKey k9xKey = {"Enum\\USB\\AU9720", "PortName", "COM"};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What sscanf's "%d" makes of the field: optional blanks and sign, then
// digits; nothing readable counts as 0.
int read_decimal(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && is_space(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  long long value = 0;
  for (; i < field.size() && is_digit(field[i]); ++i) {
    value = value * 10 + (field[i] - '0');
    // Tested after each digit, so value cannot overflow long long. The text -2147483648 also
    // returns here, and INT_MIN is its exact value.
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

struct Closer {
  Registry& registry;
  Registry::Key key;
  ~Closer() { registry.close(key); }
};

int broken_off(PortList& found) {
  found.clear();
  return 0;
}

}  // namespace

const BridgeKey* bridge_key(int family) {
  if (family == kWindowsNT) return &kNtKey;
  if (family == kWindows9x) return &k9xKey;
  return nullptr;
}

std::optional<int> com_number(std::string_view text, int family) {
  const BridgeKey* where = bridge_key(family);
  if (where == nullptr) return std::nullopt;
  const size_t at = text.find(where->marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view field = text.substr(at + std::strlen(where->marker));
  // A text ending in "(COM12)" leaves "12)" after the marker and "12" here; without a ")" find
  // gives npos and substr keeps everything.
  if (family == kWindowsNT) field = field.substr(0, field.find(')'));
  return read_decimal(field);
}

int scan_registry(Registry& registry, int family, PortList& found) {
  found.clear();
  const BridgeKey* where = bridge_key(family);
  if (where == nullptr) return 0;

  Registry::Key parent = 0;
  if (!registry.open(where->key, kKeyEnumerateSubKeys, parent)) return 0;
  Closer close_parent{registry, parent};

  int failures = 0;
  for (uint32_t index = 0;;) {
    char name[kSubkeyNameBuffer] = {};
    switch (registry.enum_subkey(parent, index, name)) {
      case Registry::Enum::no_more_items:
        return 1;
      case Registry::Enum::failed:
        // The same index is asked again, but not for ever.
        if (++failures >= kEnumAttempts) return broken_off(found);
        // The loop header has no increment, so this retries the same index; ++index runs only once
        // a subkey is dealt with.
        continue;
      case Registry::Enum::ok:
        failures = 0;
        break;
    }
    name[kSubkeyNameBuffer - 1] = '\0';

    // Fits the longest case: 51 characters of the NT key, a backslash, a 255-character name and
    // the terminator make 308.
    char path[320];
    std::snprintf(path, sizeof path, "%s\\%s", where->key, name);
    Registry::Key sub = 0;
    if (!registry.open(path, kKeyEnumerateSubKeys | kKeyQueryValue, sub)) return broken_off(found);
    Closer close_sub{registry, sub};

    char text[kMaxValueText + 1] = {};
    // A missing value skips just this instance, while a text without the marker, an empty one
    // included, ends the scan.
    if (registry.query_text(sub, where->value, text)) {
      text[kMaxValueText] = '\0';
      const std::optional<int> number = com_number(text, family);
      // One malformed instance discredits the whole key.
      if (!number) return broken_off(found);
      char port[16];
      if (usable_com_number(*number) && com_port_name(*number, port)) found.add(*number, port);
    }
    ++index;
  }
}

bool com_port_name(int number, std::span<char> out) {
  const char* format = number >= 10 ? "\\\\.\\COM%d" : "COM%d";
  // snprintf returns the length it needed, so n equal to the size already means a cut name.
  const int n = std::snprintf(out.data(), out.size(), format, number);
  return n > 0 && static_cast<size_t>(n) < out.size();
}

}  // namespace vktl::discovery
