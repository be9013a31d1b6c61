// The ports the no-reader message lists, from a fake sysfs tree: the
// reader's bridge with why it was passed over, other USB serial adapters
// with their ids.
#include <sys/stat.h>

#include <fstream>

#include "tests/fake_sysfs.h"
#include "tools/vktl/diagnose.h"

namespace vktl::test {
namespace {

TEST(CliPorts, ListsUsbSerialPortsAndWhyEachWasPassedOver) {
  FakeSysfs tree;
  tree.device("1-1", "058f", "9720", {"ttyUSB0"});                              // the bridge, no node in /dev
  tree.device("1-2", "0403", "6001", {"ttyUSB1"});                              // another adapter
  tree.device("1-3", "058F", "9720", {"ttyACM0"}, FakeSysfs::Style::acm);       // the bridge, free
  tree.device("1-4", "1d6b", "0002", {});                                       // a hub: no tty
  const fs::path dev = fs::path(tree.path("x")).parent_path();
  std::ofstream(dev / "ttyACM0") << "";
  const auto ports = cli::seen_ports(tree.sysfs_root().string(), dev.string());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].path, tree.path("ttyUSB0"));
  EXPECT_TRUE(ports[0].bridge);
  EXPECT_NE(ports[0].why.find("no device node"), std::string::npos) << ports[0].why;
  EXPECT_EQ(ports[1].usb_id, "0403:6001");
  EXPECT_FALSE(ports[1].bridge);
  EXPECT_NE(ports[1].why.find("--device " + tree.path("ttyUSB1")), std::string::npos) << ports[1].why;
  EXPECT_TRUE(ports[2].bridge) << "ids are compared without case";
  EXPECT_EQ(ports[2].path, tree.path("ttyACM0"));
}

TEST(CliPorts, PermissionHintNamesTheOwningGroup) {
  const std::string hint = cli::permission_hint("/dev/null");
  EXPECT_NE(hint.find("belongs to the group 'root'"), std::string::npos) << hint;
  EXPECT_NE(hint.find("usermod -aG root"), std::string::npos) << hint;
}

}  // namespace
}  // namespace vktl::test
