// Windows: the bridge's COM numbers come from the registry under
// HKEY_LOCAL_MACHINE, read only.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "link/discovery.h"
#include "link/registry_scan.h"

namespace vktl::discovery {
namespace {

static_assert(kKeyQueryValue == KEY_QUERY_VALUE);
static_assert(kKeyEnumerateSubKeys == KEY_ENUMERATE_SUB_KEYS);

constexpr DWORD kMaxValueData = 64 * 1024;

HKEY hkey(Registry::Key k) { return reinterpret_cast<HKEY>(k); }

class Win32Registry final : public Registry {
 public:
  bool open(const char* path, uint32_t access, Key& key) override {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &k) != ERROR_SUCCESS) return false;
    key = reinterpret_cast<Key>(k);
    return true;
  }

  Enum enum_subkey(Key key, uint32_t index, std::span<char> name) override {
    DWORD length = static_cast<DWORD>(name.size());
    const LONG r = RegEnumKeyExA(hkey(key), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) return Enum::no_more_items;
    return r == ERROR_SUCCESS ? Enum::ok : Enum::failed;
  }

  bool query_text(Key key, const char* value, std::span<char> text) override {
    DWORD size = 0;
    if (RegQueryValueExA(hkey(key), value, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
    std::fill(text.begin(), text.end(), '\0');
    // The value is read whole (a shorter buffer would leave it undefined)
    // and then cut to the text the scan takes. One too large to be a port
    // name reads as empty.
    if (size > kMaxValueData) return true;
    std::unique_ptr<char[]> data(new (std::nothrow) char[size + 1]());
    if (!data) return true;
    if (RegQueryValueExA(hkey(key), value, nullptr, nullptr, reinterpret_cast<BYTE*>(data.get()), &size) != ERROR_SUCCESS)
      return true;
    const size_t n = strnlen(data.get(), std::min<size_t>(size, text.size() - 1));
    std::memcpy(text.data(), data.get(), n);
    return true;
  }

  void close(Key key) override { RegCloseKey(hkey(key)); }
};

}  // namespace

int os_family() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return kUnknownFamily;
  switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32_WINDOWS: return kWindows9x;
    case VER_PLATFORM_WIN32_NT: return kWindowsNT;
    default: return kUnknownFamily;
  }
}

int find_usb_ports(int family, PortList& found, const Roots&) {
  Win32Registry registry;
  return scan_registry(registry, family, found);
}

// Any COM number opens under its own name, found by the scan or not.
bool port_name(const PortList&, int number, std::span<char> out) {
  if (!usable_com_number(number)) return false;
  return com_port_name(number, out);
}

}  // namespace vktl::discovery
