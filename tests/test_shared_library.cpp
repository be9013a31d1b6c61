// The shared library as an application loads it: every listed export is
// there by name, and nothing of the library's insides is.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> listed_exports() {
  std::ifstream in(VKTL_SOURCE_DIR "/exports/exports.txt");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int ordinal;
    std::string name;
    if (fields >> ordinal >> name) names.push_back(name);
  }
  return names;
}

// The built library, or another copy of it (an installed one) named by the
// environment variable VKTL_SHARED_LIBRARY.
const char* library_path() {
  const char* path = std::getenv("VKTL_SHARED_LIBRARY");
  return path && *path ? path : VKTL_SHARED_LIBRARY;
}

// The functions the header declares inside its "#if !defined(_WIN32)"
// blocks: the Linux-only extras.
std::vector<std::string> linux_only_declared() {
  std::ifstream in(VKTL_SOURCE_DIR "/include/vktl32.h");
  std::vector<std::string> names;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("#if !defined(_WIN32)", 0) == 0) inside = true;
    else if (inside && line.rfind("#endif", 0) == 0) inside = false;
    if (!inside || line.rfind("VKTL_API", 0) != 0) continue;
    const size_t paren = line.find('(');
    size_t start = line.find_last_of(" *", paren - 1) + 1;
    names.push_back(line.substr(start, paren - start));
  }
  return names;
}

// What the shared library exports, by nm.
std::set<std::string> exported_functions() {
  std::set<std::string> names;
  FILE* p = popen((std::string("nm -D --defined-only ") + library_path() + " 2>/dev/null").c_str(), "r");
  if (!p) return names;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    std::istringstream fields(buf);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(SharedLibrary, ExportsTheListAndTheHeadersLinuxOnlyExtrasAndNothingElse) {
  std::set<std::string> expected;
  for (const auto& n : listed_exports()) expected.insert(n);
  const auto extras = linux_only_declared();
  EXPECT_EQ(extras, (std::vector<std::string>{"Open_Device", "vktl_strerror", "vktl_status_text", "vktl_command"}));
  expected.insert(extras.begin(), extras.end());
  const auto exported = exported_functions();
  if (exported.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(exported, expected);
}

TEST(SharedLibrary, ExportsExactlyTheListedNames) {
  void* lib = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto names = listed_exports();
  EXPECT_EQ(names.size(), 176u);
  for (const auto& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
  for (const char* extra : {"Open_Device", "vktl_strerror", "vktl_status_text", "vktl_command"})
    EXPECT_NE(dlsym(lib, extra), nullptr) << extra;
  // Internal state and helpers stay hidden.
  EXPECT_EQ(dlsym(lib, "_ZN4vktl5state14frame_sequenceE"), nullptr);
  EXPECT_EQ(dlsym(lib, "send_command"), nullptr);
  dlclose(lib);
}

}  // namespace
