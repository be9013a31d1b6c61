// Tests of vktl32.dll as a Windows program sees it, run under Wine by
// scripts/test-windows.sh, built for each of the 32- and 64-bit DLLs:
//
//   vktl32_test exports   the export table (by name, by ordinal, empty
//                         slots), the imports, the version resource
//   vktl32_test open      Open_USB over the NT registry key
//   vktl32_test open9x    Open_USB over the 9x key (run with the Windows
//                         version set to win98; 32-bit only, as the 9x
//                         family was)
//
// The script maps these COM ports to simulated readers before the run:
//   COM3, COM12  readers whose status text is "VKR reader on COMn"
//   COM5         a reader without the identity marker in its EEPROM
//   COM6         a reader whose status text starts with the family tag only
//   COM7         a reader with a 150-byte status text
// and leaves COM4 unmapped.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "export_table.h"
#include "vktl32.h"

namespace {

int passed = 0;
int failed = 0;

// A failed check is printed and counted but does not stop the test, so code that depends on the
// checked value has to guard itself, as the early returns and "if (e)" tests below do.
void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

// GCC takes the format attribute on a declaration but not on a definition, hence the separate
// line. With it the compiler compares each call's arguments with its format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  // vsnprintf never writes past buf and ends the text with a null, so a message longer than 511
  // characters is cut, not overrun.
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// A load failure is printed here but not counted. The run functions return 1 on a null handle, and
// main() turns that into one failure.
HMODULE load_dll() {
  HMODULE dll = LoadLibraryA("vktl32.dll");
  if (!dll) std::printf("FAIL: LoadLibrary(vktl32.dll): error %lu\n", GetLastError());
  return dll;
}

// The gaps inside 1..kSlots. test_lookups() requires both that the export list leaves these
// ordinals out and that the DLL resolves none of them.
constexpr int kEmptyOrdinals[] = {66, 67, 68, 82, 97, 107};
constexpr int kSlots = 182;

// Finds an entry whether it is built or not, so callers look at built themselves. Null means the
// ordinal is not in the list at all.
const vktl_export* listed(int ordinal) {
  for (const vktl_export& e : vktl_exports)
    if (e.ordinal == ordinal) return &e;
  return nullptr;
}

// Skips entries that are listed but not built, so a name the DLL exports although the list marks
// it unbuilt comes back as null and fails in test_export_directory().
const vktl_export* built_named(const char* name) {
  for (const vktl_export& e : vktl_exports)
    if (e.built && std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// ---- Export table ---------------------------------------------------------

void test_lookups(HMODULE dll) {
  for (const vktl_export& e : vktl_exports) {
    FARPROC by_name = GetProcAddress(dll, e.name);
    // MAKEINTRESOURCEA puts the number in the low word of a pointer whose other bits are zero.
    // GetProcAddress takes such a pointer as an ordinal, not as the address of a name.
    FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    if (e.built) {
      check(by_name != nullptr, fmt("%s found by name", e.name));
      // Two null pointers would compare equal here, so the check before this one is what proves
      // the function exists.
      check(by_ordinal == by_name, fmt("%s: ordinal %d gives the same function as its name", e.name, e.ordinal));
    } else {
      check(by_name == nullptr && by_ordinal == nullptr,
            fmt("%s (not built) absent by name and its ordinal %d empty", e.name, e.ordinal));
    }
  }
  for (int ordinal : kEmptyOrdinals) {
    check(listed(ordinal) == nullptr, fmt("ordinal %d is not in the export list", ordinal));
    check(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)) == nullptr, fmt("ordinal %d resolves to nothing", ordinal));
  }
  // Both sides of the valid range: 0 below it, 183 directly after the last slot and 200 further
  // out.
  for (int ordinal : {0, kSlots + 1, 200})
    check(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)) == nullptr, fmt("ordinal %d resolves to nothing", ordinal));
  // Decorated forms must not be there.
  check(GetProcAddress(dll, "_Open_USB@0") == nullptr && GetProcAddress(dll, "Open_USB@0") == nullptr,
        "no decorated Open_USB");
}

// The export directory itself: what a loader or a tool sees.
void test_export_directory(HMODULE dll) {
  // A module handle is the address the image is mapped at. The offsets in the headers are relative
  // to it, so each one becomes a pointer by adding base.
  const auto* base = reinterpret_cast<const BYTE*>(dll);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
#ifdef _WIN64
  // IMAGE_NT_HEADERS is the 32- or 64-bit layout depending on how this test is built. The optional
  // header's magic confirms that the layout fits the DLL before the data directories are read
  // through it.
  check(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 && nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC,
        "the DLL is 64-bit x86-64");
#else
  check(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386 && nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC,
        "the DLL is 32-bit x86");
#endif
  const IMAGE_DATA_DIRECTORY& d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // Without this return, the tables below would be read from offset 0, which is the DOS header.
  if (d.VirtualAddress == 0) {
    check(false, "the DLL has an export directory");
    return;
  }
  const auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + d.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + dir->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
  // Runs parallel to names: entry i belongs to name i. It holds an index into functions, not an
  // ordinal, so the table's Base has to be added. With Base 1, index 0 is ordinal 1.
  const auto* name_ordinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);

  int built = 0;
  for (const vktl_export& e : vktl_exports) built += e.built;
  check(_stricmp(reinterpret_cast<const char*>(base + dir->Name), "vktl32.dll") == 0, "export directory names vktl32.dll");
  check(static_cast<int>(dir->NumberOfNames) == built, fmt("%lu names exported, %d built", dir->NumberOfNames, built));
  // The last ordinal is Base + NumberOfFunctions - 1. A full table starting at 1 gives 1 + 182 - 1
  // = 182, which is just within kSlots.
  check(dir->Base >= 1 && dir->Base + dir->NumberOfFunctions - 1 <= kSlots,
        fmt("ordinals %lu..%lu lie within 1..%d", dir->Base, dir->Base + dir->NumberOfFunctions - 1, kSlots));
  // The table need only reach from the lowest to the highest exported ordinal. The full 182 slots
  // are therefore demanded only when both end ordinals, 1 and 182, are built.
  if (listed(1) && listed(1)->built && listed(kSlots) && listed(kSlots)->built)
    check(dir->Base == 1 && dir->NumberOfFunctions == kSlots, "the table has 182 slots");

  const char* previous = "";
  for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
    const char* name = reinterpret_cast<const char*>(base + names[i]);
    const int ordinal = static_cast<int>(dir->Base + name_ordinals[i]);
    const vktl_export* e = built_named(name);
    check(e != nullptr, fmt("exported name %s is a built export of the list", name));
    if (e) check(e->ordinal == ordinal, fmt("%s at ordinal %d, listed at %d", name, ordinal, e->ordinal));
    // GetProcAddress searches names by bisection, so a table out of byte order would hide
    // functions that are there. The strict comparison also fails on a duplicate, and the empty
    // starting value lets the first name pass.
    check(std::strcmp(previous, name) < 0, fmt("name table ascending at %s", name));
    previous = name;
  }
  int filled = 0;
  // Goes through the slots and not the names, so it also finds a function exported by ordinal
  // alone. Only mismatches are passed to check(), which keeps the good slots out of the passed
  // count.
  for (DWORD k = 0; k < dir->NumberOfFunctions; ++k) {
    const int ordinal = static_cast<int>(dir->Base + k);
    const vktl_export* e = listed(ordinal);
    // An ordinal in a gap has no entry, so e is null and the slot is expected to be empty.
    const bool should = e && e->built;
    filled += functions[k] != 0;
    if ((functions[k] != 0) != should)
      check(false, fmt("slot %d is %s but should be %s", ordinal, functions[k] ? "filled" : "empty", should ? "filled" : "empty"));
  }
  // The loop sees only ordinals inside the table. A built export whose ordinal lies outside it
  // shows up here, as fewer slots filled than built.
  check(filled == built, fmt("%d slots filled, %d built", filled, built));
}

// Only DLLs that every Windows has: the runtimes are linked in.
void test_imports(HMODULE dll) {
  const auto* base = reinterpret_cast<const BYTE*>(dll);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const char* system[] = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll"};
  int count = 0;
  // The descriptors end with one whose Name is zero. VirtualAddress is tested first in the
  // condition, because without an import directory imp would point at the start of the image. The
  // count then stays 0 and the last check fails.
  for (const auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + d.VirtualAddress);
       d.VirtualAddress && imp->Name; ++imp, ++count) {
    const char* name = reinterpret_cast<const char*>(base + imp->Name);
    bool ok = false;
    // DLL names are compared without regard to case, as Windows does, since import tables spell
    // them either way.
    for (const char* s : system) ok = ok || _stricmp(name, s) == 0;
    check(ok, fmt("imports only system DLLs: %s", name));
  }
  check(count > 0, "import directory read");
}

// ---- Version resource -----------------------------------------------------

// One node of the version resource: WORD length, value length, type, a
// UTF-16 key, then (32-bit aligned) the value and the children.
struct VersionNode {
  std::wstring key;
  // value, children and end point into the buffer the node was read from and copy nothing, so that
  // buffer must outlive the node. Only key is a copy.
  const BYTE* value;
  WORD value_length;  // characters for text (type 1), else bytes
  WORD type;
  const BYTE* children;
  const BYTE* end;
};

// Rounds up to a multiple of 4 counted from the start of the resource, not from address zero.
// Offset 38 becomes 41 & ~3 = 40, and offset 40 stays 40.
const BYTE* align4(const BYTE* p, const BYTE* origin) {
  return origin + ((p - origin + 3) & ~3);
}

// Reads the three leading words at offsets 0, 2 and 4, then the key at 6. For the root, the 15
// letters of VS_VERSION_INFO and their null take 32 bytes, so the key ends at 38 and the value
// starts at 40. Its 52 bytes of binary data put the children at 92.
VersionNode read_node(const BYTE* p, const BYTE* origin) {
  VersionNode n;
  WORD length, type;
  std::memcpy(&length, p, 2);
  std::memcpy(&n.value_length, p + 2, 2);
  std::memcpy(&type, p + 4, 2);
  n.type = type;
  // wchar_t is two bytes on Windows, so the UTF-16 key can be read in place up to its null.
  const auto* key = reinterpret_cast<const wchar_t*>(p + 6);
  n.key = key;
  n.value = align4(reinterpret_cast<const BYTE*>(key + n.key.size() + 1), origin);
  // Text lengths count characters of two bytes each, so they are doubled here. Using them as byte
  // counts would place the children in the middle of the value.
  n.children = align4(n.value + (type == 1 ? 2 * n.value_length : n.value_length), origin);
  n.end = p + length;
  return n;
}

std::vector<VersionNode> children_of(const VersionNode& parent, const BYTE* origin) {
  std::vector<VersionNode> out;
  // The next child starts at the aligned end of the one before. A child is read only if its six
  // bytes of leading words fit before the parent's end.
  for (const BYTE* p = parent.children; p + 6 <= parent.end;) {
    VersionNode c = read_node(p, origin);
    // A node of length 0 ends where it starts. Without this break the loop would read the same
    // node for ever.
    if (c.end <= p) break;
    out.push_back(c);
    p = align4(c.end, origin);
  }
  return out;
}

// Narrows each character by itself without a code page, which is exact for ASCII, the only text it
// is compared with here.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

void test_version_resource(HMODULE dll) {
  char path[MAX_PATH];
  // Takes the path from the loaded module, so the resource is read from the very file under test
  // and not from another one a search might find.
  GetModuleFileNameA(dll, path, sizeof path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  check(size > 0, "the DLL has a version resource");
  if (size == 0) return;
  std::vector<BYTE> info(size);
  check(GetFileVersionInfoA(path, 0, size, info.data()), "version resource read");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The query returns a pointer into info, not a copy, so info has to stay unchanged while fixed,
  // translation and text are in use.
  if (VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
    check(fixed->dwSignature == 0xFEEF04BD, "fixed file info signature");
    // Each half packs two numbers of 16 bits. 0x00010000 is 1 and 0, 0x00000001 is 0 and 1,
    // together 1.0.0.1.
    check(fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0x00000001, "file version 1.0.0.1");
    check(fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0x00000001, "product version 1.0.0.1");
    check(fixed->dwFileType == VFT_DLL, "file type VFT_DLL");
    check(fixed->dwFileOS == VOS_NT_WINDOWS32, "file OS VOS_NT_WINDOWS32");
  } else {
    check(false, "fixed file info present");
  }

  DWORD* translation = nullptr;
  // The low word is the language and the high word the code page. 1200 is 0x04B0, so the pair
  // 0x0804 / 1200 matches the string table's name, 080404b0.
  if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) && translation)
    check(len == 4 && LOWORD(*translation) == 0x0804 && HIWORD(*translation) == 1200,
          fmt("one translation, 0x0804 / 1200 (%u bytes, %04x/%u)", len, LOWORD(*translation), HIWORD(*translation)));
  else
    check(false, "translation present");

  struct Want {
    const char* key;
    const char* text;  // nullptr: any text
  };
  const Want want[] = {
      {"Comments", ""},           {"CompanyName", ""},           {"FileDescription", "vktl32"},
      {"FileVersion", "1, 0, 0, 1"}, {"InternalName", "vktl32"}, {"LegalCopyright", nullptr},
      {"LegalTrademarks", ""},    {"OriginalFilename", "vktl32.dll"}, {"PrivateBuild", ""},
      {"ProductName", "vktl32"},  {"ProductVersion", "1, 0, 0, 1"},  {"SpecialBuild", ""},
  };
  for (const Want& w : want) {
    // Empty and free texts are left to the walk over the nodes below, which can tell an empty
    // string that is present from a missing one.
    if (!w.text || !*w.text) continue;
    char* text = nullptr;
    const std::string q = std::string("\\StringFileInfo\\080404b0\\") + w.key;
    const bool found = VerQueryValueA(info.data(), q.c_str(), reinterpret_cast<void**>(&text), &len) && text;
    check(found && std::strcmp(text, w.text) == 0, fmt("%s reads \"%s\"", w.key, w.text));
  }

  // The string table's exact contents, empty values included.
  const BYTE* origin = info.data();
  // The root lies at the start of the buffer, so the same pointer serves as the node and as the
  // origin for alignment.
  const VersionNode root = read_node(origin, origin);
  check(root.key == L"VS_VERSION_INFO", "root node VS_VERSION_INFO");
  std::vector<VersionNode> tables;
  // Goes down two levels, from the root to StringFileInfo and from there to its tables, one for
  // each language and code page. Other children of the root, such as VarFileInfo, are passed over.
  for (const VersionNode& c : children_of(root, origin))
    if (c.key == L"StringFileInfo")
      for (const VersionNode& t : children_of(c, origin)) tables.push_back(t);
  check(tables.size() == 1 && tables[0].key == L"080404b0", "one string table, 080404b0");
  if (tables.size() != 1) return;
  const std::vector<VersionNode> strings = children_of(tables[0], origin);
  // Together with the loop below this rules out extra and repeated strings: twelve entries in all,
  // with each of the twelve different wanted names found among them.
  check(strings.size() == sizeof want / sizeof want[0], fmt("%d strings in the table", static_cast<int>(strings.size())));
  for (const Want& w : want) {
    const VersionNode* s = nullptr;
    for (const VersionNode& n : strings)
      if (narrow(n.key) == w.key) s = &n;
    check(s != nullptr, fmt("string %s present", w.key));
    if (!s || !w.text) continue;
    std::wstring value;
    // Reads at most value_length characters and stops at a null, so an empty value gives the same
    // result whether it is stored with length 0 or as a lone null.
    for (WORD i = 0; i < s->value_length; ++i) {
      wchar_t c;
      std::memcpy(&c, s->value + 2 * i, 2);
      if (c == 0) break;
      value += c;
    }
    check(narrow(value) == w.text, fmt("string %s is \"%s\" (is \"%s\")", w.key, w.text, narrow(value).c_str()));
  }
}

// Has to run before load_dll() takes its lasting reference. After that, FreeLibrary would only
// lower a count, the DLL would stay loaded and its cleanup would not be exercised.
void test_load_unload() {
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  for (int i = 0; i < 3; ++i) {
    HMODULE dll = LoadLibraryA("vktl32.dll");
    check(dll != nullptr, "DLL loads");
    if (dll) check(FreeLibrary(dll) != 0, "DLL unloads");
  }
  GetProcessHandleCount(GetCurrentProcess(), &after);
  check(after == before, fmt("loading and unloading leaves no handle open (%lu before, %lu after)", before, after));
}

// Returns 1 only when the DLL cannot be loaded. Failed checks are carried by the failed counter,
// not by this result.
int run_exports() {
  test_load_unload();
  HMODULE dll = load_dll();
  if (!dll) return 1;
  test_lookups(dll);
  test_export_directory(dll);
  test_imports(dll);
  test_version_resource(dll);
  return 0;
}

// ---- Open_USB --------------------------------------------------------------

struct Api {
  // The pointer types are taken from the declarations in vktl32.h, calling convention included.
  // decltype does not evaluate its operand, so these members do not link the test to the DLL.
  decltype(&Open_USB) open_usb;
  decltype(&Close_USB) close_usb;
  decltype(&rf_get_status) get_status;
  decltype(&rf_srd_eeprom) srd_eeprom;
  decltype(&rf_swr_eeprom) swr_eeprom;
  decltype(&rf_srd_snr) srd_snr;
  decltype(&hex_a) hex_a;
  decltype(&a_hex) a_hex;
  decltype(&lib_ver) lib_ver;
};

template <class F>
bool bind(HMODULE dll, const char* name, F& f) {
  // Going through void* avoids GCC's warning about casts between unrelated function types.
  f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (!f) std::printf("FAIL: %s not exported\n", name);
  return f != nullptr;
}

bool bind_api(HMODULE dll, Api& a) {
  bool ok = true;
  // &= evaluates every bind() even after one has failed, so a single run reports all the missing
  // names.
  ok &= bind(dll, "Open_USB", a.open_usb);
  ok &= bind(dll, "Close_USB", a.close_usb);
  ok &= bind(dll, "rf_get_status", a.get_status);
  ok &= bind(dll, "rf_srd_eeprom", a.srd_eeprom);
  ok &= bind(dll, "rf_swr_eeprom", a.swr_eeprom);
  ok &= bind(dll, "rf_srd_snr", a.srd_snr);
  ok &= bind(dll, "hex_a", a.hex_a);
  ok &= bind(dll, "a_hex", a.a_hex);
  ok &= bind(dll, "lib_ver", a.lib_ver);
  return ok;
}

constexpr const char* kNtKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_058f&Pid_9720";
constexpr const char* k9xKey = "Enum\\USB\\AU9720";

// The results are ignored because a key that is already gone is a normal starting point.
void remove_key(const char* key) {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, key);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
}

// Both pointers are borrowed. Text built at run time, such as fits and cut in run_open(), must
// live as long as the scenarios that use it.
struct Instance {
  const char* subkey;
  const char* text;  // nullptr: no value
};

// The bridge key with exactly these instances (none: the key alone).
bool write_instances(const char* key, const char* value, const std::vector<Instance>& instances) {
  // Clears what an earlier scenario left, otherwise its instances would be scanned along with the
  // new ones.
  remove_key(key);
  HKEY parent;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  for (const Instance& i : instances) {
    HKEY sub;
    if (RegCreateKeyExA(parent, i.subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != ERROR_SUCCESS) {
      ok = false;
      continue;
    }
    // The length includes the terminating null, as REG_SZ data should. With a null text the subkey
    // is still created, which gives an instance that lacks the value.
    if (i.text)
      ok &= RegSetValueExA(sub, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(i.text),
                           static_cast<DWORD>(std::strlen(i.text) + 1)) == ERROR_SUCCESS;
    RegCloseKey(sub);
  }
  RegCloseKey(parent);
  return ok;
}

constexpr int32_t kAnyHandle = 1;  // expectation: a handle > 0

// expect is compared exactly unless it is kAnyHandle. A null port with kAnyHandle means that a
// handle is enough and the reader's status text is not compared.
struct Scenario {
  const char* what;
  bool key_present;
  std::vector<Instance> instances;
  int32_t expect;        // a code, or kAnyHandle
  const char* port = nullptr;  // with a handle: the COM port that answered
};

// The opened reader's status text names its port.
void check_opened(const Api& api, int32_t h, const Scenario& s) {
  // The zeroed buffer keeps the text terminated for the comparison and the message, even when the
  // call fails and writes nothing.
  unsigned char status[256] = {};
  const int16_t r = api.get_status(h, status);
  const std::string want = std::string("VKR reader on ") + s.port;
  check(r == 0 && std::strcmp(reinterpret_cast<char*>(status), want.c_str()) == 0,
        fmt("%s: the reader on %s answers (status %d, \"%s\")", s.what, s.port, r, reinterpret_cast<char*>(status)));
}

// Every scenario sets up the whole key itself, so none depends on the order or result of another.
// If the entries cannot be written it counts as failed and Open_USB is not called.
void run_scenarios(const Api& api, const char* key, const char* value, const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    if (s.key_present) {
      if (!write_instances(key, value, s.instances)) {
        check(false, fmt("%s: registry entries written", s.what));
        continue;
      }
    } else {
      remove_key(key);
    }
    const int32_t h = api.open_usb();
    if (s.expect == kAnyHandle) {
      check(h > 0, fmt("%s: Open_USB gives a handle (%ld)", s.what, static_cast<long>(h)));
      if (h <= 0) continue;
      // The COM7 scenario names no port, because its 150-byte status text would not equal the text
      // check_opened() expects.
      if (s.port) check_opened(api, h, s);
      check(api.close_usb(h) == 0, fmt("%s: Close_USB", s.what));
    } else {
      check(h == s.expect, fmt("%s: Open_USB gives %ld (expected %ld)", s.what, static_cast<long>(h), static_cast<long>(s.expect)));
      // An unexpected handle is closed as well. Windows opens a serial port for one user at a
      // time, so a handle left open would make later scenarios on that port fail too.
      if (h > 0) api.close_usb(h);
    }
  }
  remove_key(key);
}

// A session through the DLL: status, EEPROM and hex calls on the opened reader.
void test_session(const Api& api) {
  write_instances(kNtKey, "FriendlyName", {{"0000", "USB-Serial Port (COM3)"}, {"0001", "USB-Serial Port (COM12)"}});
  const int32_t h = api.open_usb();
  check(h > 0, fmt("session: Open_USB gives a handle (%ld)", static_cast<long>(h)));
  if (h <= 0) return;

  unsigned char status[256] = {};
  check(api.get_status(h, status) == 0 && std::memcmp(status, "VKR", 3) == 0, "session: rf_get_status");
  unsigned char data[5] = {'h', 'e', 'l', 'l', 'o'}, back[8] = {};
  check(api.swr_eeprom(h, 20, 5, data) == 0, "session: rf_swr_eeprom");
  check(api.srd_eeprom(h, 20, 5, back) == 0 && std::memcmp(back, "hello", 5) == 0, "session: rf_srd_eeprom reads back");
  // Five bytes from 298 would run to 302. The request has to be refused with the argument code,
  // not shortened to what fits.
  check(api.srd_eeprom(h, 298, 5, back) == VKTL_ERR_ARG, "session: rf_srd_eeprom past the user area is -48");
  unsigned char snr[16] = {};
  check(api.srd_snr(h, 16, snr) == 0, "session: rf_srd_snr");
  char text[16] = {};
  unsigned char bytes[4] = {0x0A, 0xFF, 0x10, 0x00}, out[4] = {};
  // hex_a counts bytes and a_hex counts digits: 3 bytes 0A FF 10 become the 6 digits "0AFF10", and
  // those 6 digits become 3 bytes again. The fourth byte of the input must not appear in the text.
  check(api.hex_a(bytes, text, 3) == 0 && std::strcmp(text, "0AFF10") == 0, "session: hex_a");
  check(api.a_hex(text, out, 6) == 0 && std::memcmp(out, bytes, 3) == 0, "session: a_hex");
  unsigned char version[32] = {};
  // Checks only the shape of the version text, 18 characters and then a null, so a new version of
  // the same length still passes.
  check(api.lib_ver(version) == 0 && version[18] == 0 && std::strlen(reinterpret_cast<char*>(version)) == 18, "session: lib_ver");
  check(api.get_status(0, status) == VKTL_ERR_NULL_HANDLE, "session: a null handle is -37");

  check(api.close_usb(h) == 0, "session: Close_USB");
  // The closed handle is passed on purpose: a second close must be refused with its own code and
  // not succeed silently.
  check(api.close_usb(h) == VKTL_ERR_CLOSE, "session: Close_USB again is -35");
  remove_key(kNtKey);
}

int run_open() {
  HMODULE dll = load_dll();
  Api api{};
  if (!dll || !bind_api(dll, api)) return 1;
  // With the 9x key gone, a port can only have come from the NT key these scenarios write.
  remove_key(k9xKey);
  // The scan takes the first 255 characters of a value.
  const std::string fits = std::string(249, 'x') + "(COM3)";
  // In fits, 249 + 6 = 255 characters, so "(COM3)" is just inside the limit. In cut, the first 255
  // characters are 252 x's and "(CO", so "(COM" is never seen.
  const std::string cut = std::string(252, 'x') + "(COM3)";
  // COM4 is the port that cannot be opened. Seven entries naming it use up the seven numbers that
  // count, so the good COM3 in the eighth is not tried. In the case without "(COM", the valid COM3
  // before the bad value is lost too.
  const std::vector<Scenario> scenarios = {
      {"no bridge key", false, {}, VKTL_ERR_NO_PORT},
      {"bridge key without instances", true, {}, VKTL_ERR_NO_PORT},
      {"COM3 and COM12: COM3 is opened", true, {{"0000", "USB-Serial Port (COM3)"}, {"0001", "USB-Serial Port (COM12)"}}, kAnyHandle, "COM3"},
      {"COM12 opens under its device-namespace name", true, {{"0000", "USB-Serial Port (COM12)"}}, kAnyHandle, "COM12"},
      {"a value without (COM abandons the scan", true, {{"0000", "USB-Serial Port (COM3)"}, {"0001", "USB-Serial Port"}}, VKTL_ERR_NO_PORT},
      {"numbers 0 and 257 are skipped", true, {{"0000", "Port (COM0)"}, {"0001", "Port (COM257)"}, {"0002", "Port (COM12)"}}, kAnyHandle, "COM12"},
      {"an instance without FriendlyName is passed over", true, {{"0000", nullptr}, {"0001", "Port (COM3)"}}, kAnyHandle, "COM3"},
      {"a port that does not open is passed over", true, {{"0000", "Port (COM4)"}, {"0001", "Port (COM12)"}}, kAnyHandle, "COM12"},
      {"only a port that does not open", true, {{"0000", "Port (COM4)"}}, VKTL_ERR_NO_PORT},
      {"only the first seven numbers count", true,
       {{"0000", "(COM4)"}, {"0001", "(COM4)"}, {"0002", "(COM4)"}, {"0003", "(COM4)"}, {"0004", "(COM4)"},
        {"0005", "(COM4)"}, {"0006", "(COM4)"}, {"0007", "(COM3)"}},
       VKTL_ERR_NO_PORT},
      {"a reader without the identity marker", true, {{"0000", "Port (COM5)"}}, VKTL_ERR_IDENTITY},
      {"the family tag without a maker tag", true, {{"0000", "Port (COM6)"}}, 0},
      {"a status text longer than 100 bytes", true, {{"0000", "Port (COM7)"}}, kAnyHandle},
      {"a 255-character FriendlyName ending in (COM3)", true, {{"0000", fits.c_str()}}, kAnyHandle, "COM3"},
      {"a FriendlyName whose (COM lies past 255 characters", true, {{"0000", cut.c_str()}}, VKTL_ERR_NO_PORT},
  };
  run_scenarios(api, kNtKey, "FriendlyName", scenarios);
  test_session(api);
  return 0;
}

int run_open9x() {
  HMODULE dll = load_dll();
  Api api{};
  if (!dll || !bind_api(dll, api)) return 1;
  OSVERSIONINFOA v{};
  // GetVersionExA uses this size to tell which structure it was given and fails if it is not set
  // first.
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExA(&v);
  check(v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS, "running as the 9x family");
  // The NT key is there but is not the 9x family's.
  write_instances(kNtKey, "FriendlyName", {{"0000", "USB-Serial Port (COM12)"}});
  // COM12 under the NT key is a decoy. If the DLL read that key, the first case would open the
  // wrong reader and the case without a 9x key would return a handle.
  const std::vector<Scenario> scenarios = {
      {"9x: PortName COM3", true, {{"0000", "COM3"}}, kAnyHandle, "COM3"},
      {"9x: COM4 passed over, COM12 opened", true, {{"0000", "COM4"}, {"0001", "COM12"}}, kAnyHandle, "COM12"},
      {"9x: a PortName without COM abandons the scan", true, {{"0000", "COM3"}, {"0001", "LPT1"}}, VKTL_ERR_NO_PORT},
      {"9x: no key", false, {}, VKTL_ERR_NO_PORT},
  };
  run_scenarios(api, k9xKey, "PortName", scenarios);
  // run_scenarios() removes only the key it was given, so the NT key written above is removed
  // here.
  remove_key(kNtKey);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int r;
  if (mode == "exports") r = run_exports();
  else if (mode == "open") r = run_open();
  else if (mode == "open9x") r = run_open9x();
  else {
    std::printf("usage: vktl32_test exports|open|open9x\n");
    return 2;
  }
  // A nonzero result means the DLL or one of its functions was missing, which no check() counted.
  // Without this line the summary could show 0 failed and the exit code would be 0.
  if (r != 0) ++failed;
  std::printf("%s: %d passed, %d failed\n", mode.c_str(), passed, failed);
  return failed == 0 ? 0 : 1;
}
