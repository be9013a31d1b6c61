// Open_Device tells apart why a named port does not open: each cause is one
// a user fixes differently. Open_USB keeps its two codes for the same causes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "link/open_usb.h"
#include "sim/simulator.h"
#include "tests/fake_sysfs.h"
#include "tests/sim_fixture.h"
#include "vktl32.h"

namespace vktl::test {
namespace {

namespace fs = std::filesystem;

class OpenCauses : public ::testing::Test {
 protected:
  void SetUp() override {
    state::reset();
    char tmpl[] = "/tmp/vktl-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "file") << "not a port\n";
    fs::create_directory(dir_ / "folder");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(OpenCauses, EachCauseItsOwnCode) {
  struct Case {
    const char* what;
    std::string path;
    int32_t code;
  };
  const Case cases[] = {
      {"missing path", at("ttyUSB7"), VKTL_ERR_NO_DEVICE},
      {"missing folder", "/nonexistent/ttyUSB0", VKTL_ERR_NO_DEVICE},
      {"a file used as a folder", at("file") + "/ttyUSB0", VKTL_ERR_NO_DEVICE},
      {"directory", at("folder"), VKTL_ERR_IS_DIRECTORY},
      {"regular file", at("file"), VKTL_ERR_NOT_TTY},
      {"character device that is no terminal", "/dev/null", VKTL_ERR_NOT_TTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Open_Device(c.path.c_str(), 115200), c.code);
  }
  std::ifstream f(at("file"));
  std::string text;
  std::getline(f, text);
  EXPECT_EQ(text, "not a port") << "a file given as the port is not written to";
}

TEST_F(OpenCauses, TerminalWithNoReaderBehindIt) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  EXPECT_EQ(Open_Device(name, 115200), VKTL_ERR_NO_ANSWER);
  close(master);
}

// As root, the check runs as another user; otherwise on a device the test
// owns with its permissions taken away.
TEST_F(OpenCauses, NoPermission) {
  sim::Simulator sim;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(sim.path().c_str(), 0), 0);
    EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_PERMISSION);
    return;
  }
  ASSERT_EQ(chmod(sim.path().c_str(), 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(Open_Device(sim.path().c_str(), 115200) == VKTL_ERR_PERMISSION ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "could not become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "Open_Device did not report no permission";
}

// The port behind the found bridge is named by Open_USB's own search: its
// results stay those of the export table.
TEST_F(OpenCauses, OpenUsbKeepsItsCodes) {
  FakeSysfs tree;
  tree.device("1-1", "058f", "9720", {"ttyUSB0"});
  tree.node("ttyUSB0", at("folder"));
  EXPECT_EQ(link::open_port(0, 115200, tree.roots()), VKTL_ERR_OPEN);
  EXPECT_EQ(link::open_usb(tree.roots()), VKTL_ERR_NO_PORT);
}

}  // namespace
}  // namespace vktl::test
