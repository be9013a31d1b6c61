// The ports the no-reader message lists, from a fake sysfs tree: the
// reader's bridges first, in the order the library tries them, with why
// each was passed over; other USB serial adapters with their ids.
#include <fstream>

#include "tests/fake_sysfs.h"
#include "tools/vktl/survey.h"

namespace vktl::test {
namespace {

TEST(CliPorts, ListsUsbSerialPortsAndWhyEachWasPassedOver) {
  FakeSysfs tree;
  tree.device("1-1", "058f", "9720", {"ttyUSB0"});                         // the bridge, no node in /dev
  tree.device("1-2", "0403", "6001", {"ttyUSB1"});                         // another adapter
  tree.device("1-3", "058F", "9720", {"ttyACM0"}, FakeSysfs::Style::acm);  // the bridge, free
  tree.device("1-4", "1d6b", "0002", {});                                  // a hub: no tty
  std::ofstream(tree.path("ttyACM0")) << "";
  cli::survey::System sys;
  sys.root = tree.sysfs_root().parent_path().string();
  const std::string text = cli::survey::seen_text(cli::survey::scan(sys));
  const std::string acm0 = tree.path("ttyACM0"), usb0 = tree.path("ttyUSB0"), usb1 = tree.path("ttyUSB1");
  const std::string lines[] = {
      "  searched the USB devices for the reader's bridge 058f:9720 (Alcor Micro AU9720); USB serial ports seen:",
      "    " + acm0 + " (USB 058f:9720): free now: try again",
      "    " + usb0 + " (USB 058f:9720): no device node " + usb0,
      "    " + usb1 + " (USB 0403:6001): not the reader's bridge; if the reader is behind it, pass --device " + usb1,
  };
  std::string want;
  for (const std::string& line : lines) want += "\n" + line;
  EXPECT_EQ(text, want);
}

TEST(CliPorts, PermissionHintNamesTheOwningGroup) {
  const std::string hint = cli::survey::permission_hint(cli::survey::System::current(), "/dev/null");
  EXPECT_NE(hint.find("belongs to the group 'root'"), std::string::npos) << hint;
  EXPECT_NE(hint.find("usermod -aG root"), std::string::npos) << hint;
}

}  // namespace
}  // namespace vktl::test
