// How the driver is told where its reader is and what to offer: pcscd's
// hotplug names, the slots option, the bundle's options, and the way from a
// USB device to its tty through sysfs (on a made-up tree).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pcsc/bundle.h"
#include "pcsc/settings.h"
#include "pcsc/usb.h"
#include "tests/fake_sysfs.h"

using namespace vktl::pcsc;
namespace fs = std::filesystem;

TEST(PcscSettings, UsbNamesOfPcscdsHotplug) {
  struct Case {
    const char* text;
    bool ok;
    UsbDevice want;
  } cases[] = {
      {"usb:058f/9720:libudev:0:/dev/bus/usb/001/002", true, {0x058F, 0x9720, 0, 1, 2}},
      {"usb:058F/9720:libudev:1:/dev/bus/usb/003/117", true, {0x058F, 0x9720, 1, 3, 117}},
      {"usb:058f/9720:libusb-1.0:1:2:0", false, {}},  // another backend's form
      {"usb:058f:libudev:0:/dev/bus/usb/001/002", false, {}},
      {"usb:058f/9720:libudev:x:/dev/bus/usb/001/002", false, {}},
      {"usb:058f/9720:libudev:0:/dev/ttyUSB0", false, {}},
      {"usb:058f/9720:libudev:0:/dev/bus/usb/001", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto s = parse_device_name(c.text, error);
    if (!c.ok) {
      EXPECT_FALSE(s);
      EXPECT_NE(error.find("usb:VID/PID:libudev:INTERFACE:/dev/bus/usb/BUS/DEVICE"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(s) << error;
    ASSERT_TRUE(s->usb);
    EXPECT_EQ(s->usb->vendor, c.want.vendor);
    EXPECT_EQ(s->usb->product, c.want.product);
    EXPECT_EQ(s->usb->interface, c.want.interface);
    EXPECT_EQ(s->usb->bus, c.want.bus);
    EXPECT_EQ(s->usb->address, c.want.address);
    EXPECT_TRUE(s->path.empty());  // found in sysfs later
  }
}

TEST(PcscSettings, SlotsToOffer) {
  struct Case {
    const char* text;
    bool ok;
    unsigned slots;
    bool only_cards;
  } cases[] = {
      {"/dev/vktl0", true, kAllSlots, false},
      {"/dev/vktl0:slots=all", true, kAllSlots, false},
      {"/dev/vktl0:slots=cards", true, kAllSlots, true},
      {"/dev/vktl0:slots=field,contact", true, kFieldSlot | kContactSlot, false},
      {"/dev/vktl0:slots=sam3,field:9600", true, kFieldSlot | kSam0Slot << 3, false},
      {"rfc2217://h:1:slots=contact", true, kContactSlot, false},
      {"/dev/vktl0:slots=", false, 0, false},
      {"/dev/vktl0:slots=field,,contact", false, 0, false},
      {"/dev/vktl0:slots=floppy", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto s = parse_device_name(c.text, error);
    if (!c.ok) {
      EXPECT_FALSE(s);
      EXPECT_NE(error.find("slot"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->slots, c.slots);
    EXPECT_EQ(s->only_cards, c.only_cards);
  }
}

TEST(PcscSettings, BundleOptionsUnderDeviceNameOnes) {
  Settings base;
  std::string error;
  ASSERT_TRUE(parse_options("slots=field,contact:passthrough:57600", base, error)) << error;
  auto s = parse_device_name("usb:058f/9720:libudev:0:/dev/bus/usb/001/002", error, base);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->slots, kFieldSlot | kContactSlot);
  EXPECT_TRUE(s->passthrough);
  EXPECT_EQ(s->baud, 57600);
  s = parse_device_name("/dev/vktl0:slots=all:9600", error, base);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->slots, kAllSlots);
  EXPECT_EQ(s->baud, 9600);
  for (const char* bad : {"slots=floppy", "4800", "passthrough:passthrough", "/dev/ttyUSB0"}) {
    Settings t;
    EXPECT_FALSE(parse_options(bad, t, error)) << bad;
  }
}

TEST(PcscBundle, StringsOfItsPropertyList) {
  char tmpl[] = "/tmp/vktl-plist-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string plist = std::string(tmpl) + "/Info.plist";
  std::ofstream(plist) << "<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>CFBundleExecutable</key>\n\t<string>libifd_vktl.so</string>\n"
                          "\t<!-- a comment -->\n\t<key>VKTLOptions</key>\n\t<string> slots=cards </string>\n"
                          "\t<key>Empty</key>\n\t<string/>\n"
                          "\t<key>ifdVendorID</key>\n\t<array><string>0x058F</string></array>\n"
                          "</dict>\n</plist>\n";
  EXPECT_EQ(plist_string(plist, "VKTLOptions"), "slots=cards");
  EXPECT_EQ(plist_string(plist, "CFBundleExecutable"), "libifd_vktl.so");
  EXPECT_EQ(plist_string(plist, "Empty"), "");
  EXPECT_EQ(plist_string(plist, "ifdVendorID"), std::nullopt);  // an array, not a string
  EXPECT_EQ(plist_string(plist, "Missing"), std::nullopt);
  EXPECT_EQ(plist_string(std::string(tmpl) + "/none", "VKTLOptions"), std::nullopt);
  fs::remove_all(tmpl);
}

namespace {

// A bridge on the fake tree at bus/address, its interface 0 holding tty.
void bridge(vktl::test::FakeSysfs& sys, const std::string& name, int bus, int address, const std::string& tty,
            vktl::test::FakeSysfs::Style style = vktl::test::FakeSysfs::Style::usb_serial,
            const std::string& product = "9720") {
  sys.device(name, "058f", product, {tty}, style);
  const fs::path dir = sys.sysfs_root() / "bus" / "usb" / "devices" / name;
  std::ofstream(dir / "busnum") << bus << "\n";
  std::ofstream(dir / "devnum") << address << "\n";
}

SysRoots roots(const vktl::test::FakeSysfs& sys) {
  return {sys.sysfs_root().string(), fs::path(sys.path("x")).parent_path().string()};
}

}  // namespace

TEST(PcscUsb, HotplugNameToItsTty) {
  vktl::test::FakeSysfs sys;
  // FakeSysfs puts the tty into interface 1.0: interface number 0.
  bridge(sys, "1-1", 1, 2, "ttyUSB0");
  bridge(sys, "1-2", 1, 5, "ttyUSB1");
  bridge(sys, "3-1.4", 3, 9, "ttyACM0", vktl::test::FakeSysfs::Style::acm);
  bridge(sys, "1-3", 1, 7, "ttyUSB2", vktl::test::FakeSysfs::Style::usb_serial, "2303");
  for (const char* n : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyUSB2"}) sys.node(n, "/dev/null");
  struct Case {
    UsbDevice usb;
    const char* tty;  // nullptr: none, with the error's words
    const char* words;
  } cases[] = {
      {{0x058F, 0x9720, 0, 1, 5}, "ttyUSB1", nullptr},  // by its address, not the first bridge
      {{0x058F, 0x9720, 0, 1, 2}, "ttyUSB0", nullptr},
      {{0x058F, 0x9720, 0, 3, 9}, "ttyACM0", nullptr},    // cdc-acm's tty/ folder
      {{0x058F, 0x9720, 0, 1, 7}, nullptr, "is not in"},  // that address holds another device now
      {{0x058F, 0x9720, 0, 2, 2}, nullptr, "is not in"},
      {{0x058F, 0x9720, 1, 1, 2}, nullptr, "no such interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.usb.bus) + "/" + std::to_string(c.usb.address));
    std::string error;
    const std::string tty = find_usb_tty(c.usb, error, roots(sys), 100);
    if (c.tty) {
      EXPECT_EQ(tty, sys.path(c.tty)) << error;
    } else {
      EXPECT_EQ(tty, "");
      EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
  }
}

TEST(PcscUsb, WaitsForTheTtyToComeUp) {
  vktl::test::FakeSysfs sys;
  sys.device("1-1", "058f", "9720", {});
  const fs::path dev = sys.sysfs_root() / "bus" / "usb" / "devices" / "1-1";
  std::ofstream(dev / "busnum") << "1\n";
  std::ofstream(dev / "devnum") << "4\n";
  const UsbDevice usb{0x058F, 0x9720, 0, 1, 4};
  std::string error;
  // Never there: told once the wait is over.
  EXPECT_EQ(find_usb_tty(usb, error, roots(sys), 200), "");
  EXPECT_NE(error.find("no serial port came up within 0.2 s"), std::string::npos) << error;
  // The serial driver binds, then the node is made, while the driver waits.
  std::thread binder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    fs::create_directories(dev / "1-1:1.0" / "ttyUSB3" / "tty" / "ttyUSB3");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sys.node("ttyUSB3", "/dev/null");
  });
  error.clear();
  EXPECT_EQ(find_usb_tty(usb, error, roots(sys), 3000), sys.path("ttyUSB3")) << error;
  binder.join();
}
