// A sysfs tree and a /dev folder in a temporary folder, for the sysfs scan.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/discovery.h"

namespace vktl::test {

namespace fs = std::filesystem;

// Laid out as Linux lays them out: devices under devices/, linked from
// bus/usb/devices; device nodes are links to wherever the test wants.
class FakeSysfs {
 public:
  FakeSysfs() {
    fs::create_directories(devices());
    fs::create_directories(bus());
    fs::create_directories(dev());
  }
  ~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  enum class Style { usb_serial, acm };

  // A USB device with tty nodes in its interface 1.0.
  void device(const std::string& name, const std::string& vendor, const std::string& product,
              const std::vector<std::string>& nodes, Style style = Style::usb_serial) {
    const fs::path dir = devices() / name;
    fs::create_directories(dir);
    write(dir / "idVendor", vendor + "\n");
    write(dir / "idProduct", product + "\n");
    write(dir / "manufacturer", "Alcor Micro\n");
    const std::string iface_name = name + ":1.0";
    const fs::path iface = dir / iface_name;
    fs::create_directories(iface / "driver");
    write(iface / "bInterfaceClass", "ff\n");
    for (const std::string& n : nodes) {
      const fs::path node = style == Style::acm ? iface / "tty" / n : iface / n;
      fs::create_directories(node);
      if (style == Style::usb_serial) fs::create_directories(node / "tty" / n);
    }
    fs::create_directory_symlink(dir, bus() / name);
    fs::create_directory_symlink(iface, bus() / iface_name);
  }

  // <dev>/<name>, a link to where the port really is.
  void node(const std::string& name, const std::string& target) { fs::create_symlink(target, dev() / name); }

  std::string path(const std::string& node) const { return (dev() / node).string(); }
  discovery::Roots roots() const { return {sysfs_.c_str(), dev_.c_str()}; }
  fs::path sysfs_root() const { return root_ / "sys"; }

 private:
  fs::path devices() const { return root_ / "sys" / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1"; }
  fs::path bus() const { return root_ / "sys" / "bus" / "usb" / "devices"; }
  fs::path dev() const { return root_ / "dev"; }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static fs::path make_root() {
    char tmpl[] = "/tmp/vktl-sysfs.XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    return made ? made : "/tmp/vktl-sysfs-failed";
  }

  fs::path root_ = make_root();
  std::string sysfs_ = (root_ / "sys").string();
  std::string dev_ = (root_ / "dev").string();
};

}  // namespace vktl::test
