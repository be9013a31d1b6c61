// The shared library as an application loads it: every listed export is
// there by name, and nothing of the library's insides is.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

TEST(SharedLibrary, ExportsExactlyTheListedNames) {
  void* lib = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto names = listed_exports();
  EXPECT_EQ(names.size(), 176u);
  for (const auto& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
  EXPECT_NE(dlsym(lib, "Open_Device"), nullptr);
  // Internal state and helpers stay hidden.
  EXPECT_EQ(dlsym(lib, "_ZN4vktl5state14frame_sequenceE"), nullptr);
  EXPECT_EQ(dlsym(lib, "send_command"), nullptr);
  dlclose(lib);
}

}  // namespace
