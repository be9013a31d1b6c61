// Finding the bridge's ports: the registry value texts, the registry scan
// over a registry held in a table, and the sysfs scan over a fake tree.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/discovery.h"
#include "link/registry_scan.h"
#include "tests/fake_sysfs.h"

namespace vktl::discovery {
namespace {

// Checks how port texts become numbers, then runs both scans over made-up machines. Registry tests
// fill a TableRegistry through add_key, hand it to scan_registry and compare the PortList as well
// as the calls the table recorded. Sysfs tests build devices in a fake tree and pass its roots to
// find_usb_ports. In both scans a result of 1 means the scan ran to its end, even with nothing
// found, and 0 that it was abandoned or did not apply. The fixture checks for leaked keys on its
// own registry alone, so a test that makes a second one has to check still_open itself.
std::vector<int> numbers(const PortList& found) {
  return {found.numbers.begin(), found.numbers.begin() + found.count};
}

// ---- Value texts ------------------------------------------------------------

struct TextCase {
  // Selects the marker to look for: "(COM" on NT, plain "COM" on 9x. The other families have no
  // marker and give nullopt for the same text.
  int family;
  const char* text;
  // nullopt means the marker is absent, which is not the same as 0, a marker with no number after
  // it. The scan abandons everything on the first and merely skips the second.
  std::optional<int> number;
};

// com_number does not check the range: 0, -3 and a clamped INT_MAX come back as they are, and
// usable_com_number rejects them later. On NT the number is read between the first "(COM" and the
// next ")", so "(COM)5" gives 0 and not 5.
TEST(DiscoveryText, ComNumberAsTheScanReadsIt) {
  const TextCase cases[] = {
      {kWindowsNT, "USB-Serial Port (COM3)", 3},
      {kWindowsNT, "AU9720 (COM12)", 12},
      {kWindowsNT, "(COM 7)", 7},              // %d skips blanks
      {kWindowsNT, "(COM3", 3},                // no ")": to the end
      {kWindowsNT, "(COM3x)", 3},
      {kWindowsNT, "(COM)", 0},                // no digits: 0, out of range
      {kWindowsNT, "(COM)5", 0},               // the digits stop at ")"
      {kWindowsNT, "(COMx3)", 0},
      {kWindowsNT, "(COM-3)", -3},
      {kWindowsNT, "(COM99999999999)", INT_MAX},
      {kWindowsNT, "(COM3) (COM4)", 3},        // the first marker counts
      {kWindowsNT, "Port (COM1) (COM2", 1},
      {kWindowsNT, "USB-Serial Port COM3", std::nullopt},  // no "(COM"
      {kWindowsNT, "(com3)", std::nullopt},
      {kWindowsNT, "", std::nullopt},
      {kWindows9x, "COM3", 3},
      {kWindows9x, "COM256", 256},
      {kWindows9x, "xCOM5", 5},
      {kWindows9x, "COM", 0},
      {kWindows9x, "COM3)", 3},
      {kWindows9x, "LPT1", std::nullopt},
      {kWindows9x, "(COM3)", 3},               // "COM" is found inside it
      {kUnknownFamily, "(COM3)", std::nullopt},
      {kSysfs, "(COM3)", std::nullopt},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(com_number(c.text, c.family), c.number) << "family " << c.family << ": \"" << c.text << "\"";
}

TEST(DiscoveryText, UsableNumbersAre1To256) {
  // Both ends of the range are here, and 9 and 10 because the form of the port name changes
  // between them.
  for (int n : {1, 2, 9, 10, 255, 256}) EXPECT_TRUE(usable_com_number(n)) << n;
  for (int n : {INT_MIN, -3, 0, 257, INT_MAX}) EXPECT_FALSE(usable_com_number(n)) << n;
}

TEST(DiscoveryText, PortNamesUseTheDeviceNamespaceFrom10) {
  const std::pair<int, const char*> cases[] = {
      {1, "COM1"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {12, "\\\\.\\COM12"}, {256, "\\\\.\\COM256"}};
  for (auto [n, want] : cases) {
    // The longest name, the prefixed COM256, takes 10 characters and a terminator, so 16 bytes
    // hold each case.
    char name[16];
    ASSERT_TRUE(com_port_name(n, name)) << n;
    EXPECT_STREQ(name, want);
  }
  // Five bytes are exactly "COM9" and its terminator. COM10 needs ten with its four-character
  // prefix, so it must be refused rather than cut short.
  char small[5];
  EXPECT_TRUE(com_port_name(9, small));
  EXPECT_STREQ(small, "COM9");
  EXPECT_FALSE(com_port_name(10, small));  // would not fit
}

// ---- Registry scan -----------------------------------------------------------

constexpr const char* kNt = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_058f&Pid_9720";
constexpr const char* k9x = "Enum\\USB\\AU9720";

// A registry in a table, recording what the scan asks of it.
class TableRegistry : public Registry {
 public:
  struct Instance {
    std::string name;
    std::optional<std::string> text;  // nullopt: value missing
  };

  // Registers a key and one subkey per instance, all using the same value name. The order of the
  // instances is the order in which enum_subkey hands them out.
  void add_key(const std::string& key, const char* value, std::vector<Instance> instances) {
    // Indexing creates the entry, so a key with no instances still exists and can be opened.
    keys_[key];
    for (const Instance& i : instances) {
      subkeys_[key].push_back(i.name);
      // The instance key is created even when its text is missing, so that opening it succeeds and
      // the query is what fails.
      auto& values = keys_[key + "\\" + i.name];
      if (i.text) values[value] = *i.text;
    }
  }

  std::set<std::string> refuse_open;  // paths whose open fails
  std::map<uint32_t, int> enum_failures;  // index -> failures before it succeeds (-1: always)

  bool open(const char* path, uint32_t access, Key& key) override {
    // Recorded before the outcome is known, so refused opens are in the list too and tests can
    // count attempts.
    opened.push_back({path, access});
    if (refuse_open.count(path) || !keys_.count(path)) return false;
    // Keys count up from 1 and are not reused, so a key used after its close is no longer in
    // open_paths_ and at() throws.
    key = ++next_key_;
    open_paths_[key] = path;
    return true;
  }

  Enum enum_subkey(Key key, uint32_t index, std::span<char> name) override {
    ++enum_calls;
    EXPECT_EQ(name.size(), 256u);
    auto f = enum_failures.find(index);
    // A positive count runs down to 0 and the index then works; -1 is never decremented, so that
    // index fails for good. This comes before the range check, so a failure can be set for an
    // index past the end as well.
    if (f != enum_failures.end() && f->second != 0) {
      if (f->second > 0) --f->second;
      return Enum::failed;
    }
    const auto& subs = subkeys_[open_paths_.at(key)];
    if (index >= subs.size()) return Enum::no_more_items;
    snprintf(name.data(), name.size(), "%s", subs[index].c_str());
    return Enum::ok;
  }

  bool query_text(Key key, const char* value, std::span<char> text) override {
    // The scan is expected to offer room for the longest text it accepts plus the terminator.
    EXPECT_EQ(text.size(), kMaxValueText + 1);
    const auto& values = keys_.at(open_paths_.at(key));
    auto v = values.find(value);
    if (v == values.end()) return false;
    snprintf(text.data(), text.size(), "%s", v->second.c_str());
    return true;
  }

  void close(Key key) override {
    // erase returns how many entries it removed, so closing a key twice or closing an unknown one
    // gives 0 and fails the test.
    EXPECT_EQ(open_paths_.erase(key), 1u) << "closed a key that was not open";
  }

  size_t still_open() const { return open_paths_.size(); }

  std::vector<std::pair<std::string, uint32_t>> opened;
  int enum_calls = 0;

 private:
  // Full key path to value name to text. Instances are stored under their own full path, beside
  // their parent.
  std::map<std::string, std::map<std::string, std::string>> keys_;
  std::map<std::string, std::vector<std::string>> subkeys_;
  // Holds just the keys open at this moment; still_open is its size.
  std::map<Key, std::string> open_paths_;
  Key next_key_ = 0;
};

class DiscoveryRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left over from an earlier scan: every scan starts from an empty list.
    found.add(99, "COM99");
  }
  void TearDown() override { EXPECT_EQ(reg.still_open(), 0u) << "every key the scan opened is closed"; }
  TableRegistry reg;
  PortList found;
};

// The bridge key is opened for enumeration alone, the instance keys with the right to query values
// as well. The exact list also shows that no other key is tried.
TEST_F(DiscoveryRegistry, NtInstancesInOrderWithTheirKeysAndRights) {
  reg.add_key(kNt, "FriendlyName", {{"5&1a2b&0&1", "USB-Serial Port (COM3)"}, {"5&1a2b&0&2", "USB-Serial Port (COM12)"}});
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 1);
  EXPECT_EQ(numbers(found), (std::vector<int>{3, 12}));
  EXPECT_STREQ(found.names[1].data(), "\\\\.\\COM12") << "each number with the name it opens under";
  const std::string key = kNt;
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {key, kKeyEnumerateSubKeys},
      {key + "\\5&1a2b&0&1", kKeyEnumerateSubKeys | kKeyQueryValue},
      {key + "\\5&1a2b&0&2", kKeyEnumerateSubKeys | kKeyQueryValue},
  };
  EXPECT_EQ(reg.opened, want);
}

TEST_F(DiscoveryRegistry, Windows9xKeyAndPortName) {
  reg.add_key(k9x, "PortName", {{"0000", "COM5"}, {"0001", "COM1"}});
  // An NT key that would yield COM7 is present too, so the result shows that the family picks the
  // key. The expected 5, 1 shows that numbers stay in instance order and are not sorted.
  reg.add_key(kNt, "FriendlyName", {{"0000", "(COM7)"}});
  EXPECT_EQ(scan_registry(reg, kWindows9x, found), 1);
  EXPECT_EQ(numbers(found), (std::vector<int>{5, 1}));
  ASSERT_FALSE(reg.opened.empty());
  EXPECT_EQ(reg.opened[0].first, k9x);
}

// A number out of range drops just its own instance, and the scan goes on to a result of 1.
// "(COM)" belongs here because it reads as 0.
TEST_F(DiscoveryRegistry, NumbersOutside1To256AreSkipped) {
  reg.add_key(kNt, "FriendlyName",
              {{"a", "(COM0)"}, {"b", "(COM1)"}, {"c", "(COM257)"}, {"d", "(COM256)"}, {"e", "(COM-4)"}, {"f", "(COM)"}});
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 1);
  EXPECT_EQ(numbers(found), (std::vector<int>{1, 256}));
}

TEST_F(DiscoveryRegistry, InstanceWithoutTheValueIsPassedOver) {
  reg.add_key(kNt, "FriendlyName", {{"a", std::nullopt}, {"b", "(COM4)"}});
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 1);
  EXPECT_EQ(numbers(found), (std::vector<int>{4}));
}

TEST_F(DiscoveryRegistry, TextWithoutTheMarkerAbandonsEverything) {
  reg.add_key(kNt, "FriendlyName", {{"a", "(COM3)"}, {"b", "USB-Serial Port"}, {"c", "(COM4)"}});
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 0);
  EXPECT_EQ(found.count, 0);
  // The three opens are the bridge key, "a" and "b"; "c" is never reached. COM3 had already been
  // read from "a" and is dropped with the rest.
  EXPECT_EQ(reg.opened.size(), 3u) << "nothing after the bad instance is read";
}

TEST_F(DiscoveryRegistry, EmptyTextAbandonsTheScan) {
  reg.add_key(k9x, "PortName", {{"a", ""}});
  EXPECT_EQ(scan_registry(reg, kWindows9x, found), 0);
}

TEST_F(DiscoveryRegistry, AtMostSevenNumbersTheRestOfTheScanStillRuns) {
  std::vector<TableRegistry::Instance> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back({"i" + std::to_string(i), "(COM" + std::to_string(i) + ")"});
  reg.add_key(kNt, "FriendlyName", nine);
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 1);
  EXPECT_EQ(numbers(found), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // An eighth instance that breaks the rules still abandons the scan.
  nine[7].text = "no port";
  TableRegistry bad;
  bad.add_key(kNt, "FriendlyName", nine);
  EXPECT_EQ(scan_registry(bad, kWindowsNT, found), 0);
  // TearDown looks at reg only, so the second registry is checked here.
  EXPECT_EQ(bad.still_open(), 0u);
}

TEST_F(DiscoveryRegistry, KeysThatDoNotOpen) {
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 0) << "no bridge key";
  // The same scan gave 0 while the key was missing; with the key present but empty it counts as
  // complete and gives 1.
  reg.add_key(kNt, "FriendlyName", {});
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 1) << "a key without instances";
  EXPECT_EQ(found.count, 0);

  TableRegistry sub;
  sub.add_key(kNt, "FriendlyName", {{"a", "(COM3)"}, {"b", "(COM4)"}});
  // "a" still opens and yields COM3, so the empty list shows that one refused instance key
  // discards what was gathered before it.
  sub.refuse_open.insert(std::string(kNt) + "\\b");
  EXPECT_EQ(scan_registry(sub, kWindowsNT, found), 0);
  EXPECT_EQ(found.count, 0);
  EXPECT_EQ(sub.still_open(), 0u);
}

TEST_F(DiscoveryRegistry, FailingEnumerationIsRetriedThenBrokenOff) {
  reg.add_key(kNt, "FriendlyName", {{"a", "(COM3)"}, {"b", "(COM4)"}});
  // The first index works at once; the second fails on all attempts but the last, which must still
  // be enough.
  reg.enum_failures[1] = kEnumAttempts - 1;  // succeeds on its last attempt
  EXPECT_EQ(scan_registry(reg, kWindowsNT, found), 1);
  EXPECT_EQ(numbers(found), (std::vector<int>{3, 4}));

  TableRegistry stuck;
  stuck.add_key(kNt, "FriendlyName", {{"a", "(COM3)"}, {"b", "(COM4)"}});
  stuck.enum_failures[1] = -1;
  EXPECT_EQ(scan_registry(stuck, kWindowsNT, found), 0);
  // One call for index 0, then the full number of attempts for index 1, after which the scan gives
  // up instead of looping.
  EXPECT_EQ(stuck.enum_calls, 1 + kEnumAttempts);
  EXPECT_EQ(found.count, 0);
  EXPECT_EQ(stuck.still_open(), 0u);
}

TEST_F(DiscoveryRegistry, OtherFamiliesAskNothing) {
  reg.add_key(kNt, "FriendlyName", {{"a", "(COM3)"}});
  EXPECT_EQ(scan_registry(reg, kUnknownFamily, found), 0);
  EXPECT_EQ(scan_registry(reg, kSysfs, found), 0);
  EXPECT_TRUE(reg.opened.empty());
  EXPECT_EQ(found.count, 0);
}

// ---- sysfs scan ----------------------------------------------------------------

class DiscoverySysfs : public ::testing::Test {
 protected:
  // The paths of the found ports, in order.
  std::vector<std::string> found_paths() {
    std::vector<std::string> out;
    for (int i = 0; i < found.count; ++i) {
      char name[512];
      EXPECT_TRUE(port_name(found, found.numbers[static_cast<size_t>(i)], name));
      // For sysfs the stored number is a position counted from 1, not the number in the node's
      // name; port_name turns it back into a path.
      out.push_back(name);
    }
    return out;
  }

  test::FakeSysfs tree;
  PortList found;
};

TEST_F(DiscoverySysfs, BridgesFoundOtherDevicesIgnored) {
  tree.device("usb1", "1d6b", "0002", {});                     // root hub
  tree.device("1-3", "058f", "9720", {"ttyUSB3"});
  tree.device("1-1", "0403", "6001", {"ttyUSB0"});             // another serial adapter
  tree.device("1-2", "058f", "9720", {"ttyACM1"}, test::FakeSysfs::Style::acm);
  tree.device("1-4", "058f", "6387", {"ttyUSB1"});             // same vendor, other product
  tree.device("1-5", "058F", "9720", {"ttyUSB2"});             // upper-case hex
  tree.device("1-6", "058f", "9720", {});                      // no tty (no driver bound)
  EXPECT_EQ(find_usb_ports(kSysfs, found, tree.roots()), 1);
  // The devices were added in another order, so this also shows sorting by node name. The vendor
  // id matches in either case of its hex letters.
  EXPECT_EQ(found_paths(), (std::vector<std::string>{tree.path("ttyACM1"), tree.path("ttyUSB2"), tree.path("ttyUSB3")}));
  EXPECT_EQ(found.numbers[0], 1);
}

// Compared as text, ttyUSB10 would come before ttyUSB2. The name part is compared first, so
// ttyACM7 precedes ttyUSB0, and two ports of one bridge may end up apart.
TEST_F(DiscoverySysfs, OrderIsByNodeNameNumbersAsNumbers) {
  tree.device("1-1", "058f", "9720", {"ttyUSB10"});
  tree.device("1-2", "058f", "9720", {"ttyUSB2"});
  tree.device("1-3", "058f", "9720", {"ttyACM7"}, test::FakeSysfs::Style::acm);
  tree.device("1-4", "058f", "9720", {"ttyUSB9", "ttyUSB0"});  // two ports on one bridge
  EXPECT_EQ(find_usb_ports(kSysfs, found, tree.roots()), 1);
  EXPECT_EQ(found_paths(), (std::vector<std::string>{tree.path("ttyACM7"), tree.path("ttyUSB0"), tree.path("ttyUSB2"),
                                                     tree.path("ttyUSB9"), tree.path("ttyUSB10")}));
}

TEST_F(DiscoverySysfs, MoreThanSevenBridgesKeepTheFirstSevenInOrder) {
  for (int i : {11, 3, 8, 0, 5, 10, 1, 7, 2})  // met in no particular order
    tree.device("1-" + std::to_string(i + 1), "058f", "9720", {"ttyUSB" + std::to_string(i)});
  EXPECT_EQ(find_usb_ports(kSysfs, found, tree.roots()), 1);
  std::vector<std::string> want;
  // Sorting has to come before the cut to seven: of the nine nodes 10 and 11 are dropped, although
  // 11 was added first.
  for (int i : {0, 1, 2, 3, 5, 7, 8}) want.push_back(tree.path("ttyUSB" + std::to_string(i)));
  EXPECT_EQ(found_paths(), want);
}

TEST_F(DiscoverySysfs, NamesThatAreNotBridgeNodesAreIgnored) {
  // A node counts if it has a known prefix followed by digits to the end; the one good name comes
  // last, so the bad ones must not end the search.
  tree.device("1-1", "058f", "9720", {"ttyS0", "ttyUSB", "ttyUSBx", "ttyUSB1a", "tty", "ttyUSB4"});
  EXPECT_EQ(find_usb_ports(kSysfs, found, tree.roots()), 1);
  EXPECT_EQ(found_paths(), (std::vector<std::string>{tree.path("ttyUSB4")}));
}

TEST_F(DiscoverySysfs, NothingToFind) {
  tree.device("1-1", "0403", "6001", {"ttyUSB0"});
  EXPECT_EQ(find_usb_ports(kSysfs, found, tree.roots()), 1) << "a full scan that found no bridge";
  EXPECT_EQ(found.count, 0);

  const std::string missing = (tree.sysfs_root() / "nowhere").string();
  EXPECT_EQ(find_usb_ports(kSysfs, found, {missing.c_str(), "/dev"}), 0) << "no sysfs tree";
  EXPECT_EQ(find_usb_ports(kWindowsNT, found, tree.roots()), 0) << "not this platform's family";
}

TEST_F(DiscoverySysfs, PortNamesOnlyForFoundPorts) {
  tree.device("1-1", "058f", "9720", {"ttyUSB0"});
  ASSERT_EQ(find_usb_ports(kSysfs, found, tree.roots()), 1);
  char name[512];
  // The single port is ttyUSB0 but its number is 1, so 0 is refused, as is 2, which lies past the
  // end of the list.
  EXPECT_FALSE(port_name(found, 0, name));
  EXPECT_FALSE(port_name(found, 2, name));
  // Eight bytes would just hold "ttyUSB0" and its terminator; the directory in front makes the
  // path too long.
  char tiny[8];
  EXPECT_FALSE(port_name(found, 1, tiny)) << "a path that does not fit is refused";
  EXPECT_EQ(os_family(), kSysfs);
}

}  // namespace
}  // namespace vktl::discovery
