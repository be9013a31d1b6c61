// The registry scan for the bridge's COM numbers, written against a small
// registry interface so that it runs the same over the Win32 registry
// (discovery_win32.cpp) and over a table in the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/discovery.h"

namespace vktl::discovery {

// Access rights, with the values of the Win32 constants they stand for.
inline constexpr uint32_t kKeyQueryValue = 0x0001;        // KEY_QUERY_VALUE
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;  // KEY_ENUMERATE_SUB_KEYS

// The value text as the scan takes it: at most this many characters.
inline constexpr size_t kMaxValueText = 255;
// Room for a subkey name, terminator included.
inline constexpr size_t kSubkeyNameBuffer = 256;
// Times one subkey index is asked for before the scan is broken off.
inline constexpr int kEnumAttempts = 3;

// The keys under HKEY_LOCAL_MACHINE that the scan reads.
class Registry {
 public:
  using Key = uintptr_t;
  enum class Enum { ok, no_more_items, failed };

  virtual bool open(const char* path, uint32_t access, Key& key) = 0;
  // The name of subkey `index` into name, zero-terminated.
  virtual Enum enum_subkey(Key key, uint32_t index, std::span<char> name) = 0;
  // false when the value is missing; otherwise its text, cut to
  // kMaxValueText characters and zero-terminated in text (which holds
  // kMaxValueText + 1). A value that cannot be read reads as empty.
  virtual bool query_text(Key key, const char* value, std::span<char> text) = 0;
  virtual void close(Key key) = 0;

 protected:
  ~Registry() = default;
};

// Where an OS family keeps its bridge instances.
struct BridgeKey {
  const char* key;    // whose subkeys are the instances
  const char* value;  // the value holding the port name
  const char* marker; // what precedes the COM number in it
};
// nullptr for a family without a registry key.
const BridgeKey* bridge_key(int family);

// The COM number in a value text: nullopt when the marker ("(COM" for NT,
// "COM" for 9x) is absent; otherwise the number that "%d" reads right after
// it (NT: up to the ")"): 0 when no digits follow, INT_MAX or INT_MIN when
// it does not fit an int.
std::optional<int> com_number(std::string_view text, int family);

// A COM number the found-port list takes.
inline bool usable_com_number(int n) { return n >= 1 && n <= 256; }

// The registry scan: empties found, then appends each usable COM number in
// subkey order with its port name, at most kMaxFoundPorts (further ones are
// passed over; the rest of the scan still runs). 1 when it ran to its end;
// 0 (found empty) when the key does not open, a subkey does not open, a
// value text lacks the marker, or one subkey index keeps failing.
int scan_registry(Registry& registry, int family, PortList& found);

// "COM%d" for 1..9, "\\.\COM%d" from 10 on. false when out is too small.
bool com_port_name(int number, std::span<char> out);

}  // namespace vktl::discovery
