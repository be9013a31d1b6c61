// Open_USB end to end: a fake sysfs tree whose bridge nodes lead to
// simulated readers on ptys, through the library's real port code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/open_usb.h"
#include "link/port.h"
#include "link/state.h"
#include "sim/simulator.h"
#include "tests/fake_sysfs.h"
#include "tests/sim_fixture.h"
#include "vktl32.h"

namespace vktl::test {
namespace {

// Each test builds a fake tree whose bridge nodes point at simulated readers, runs the search over
// that tree, then checks the returned code and which readers received requests. Handles gathered
// in `handles_` are closed in `TearDown`, while the simulators behind them still exist, since the
// members are destroyed only afterwards. The state reset comes after those closes.
class OpenUsb : public ::testing::Test {
 protected:
  void SetUp() override { state::reset(); }
  void TearDown() override {
    for (int32_t h : handles_) Close_USB(h);
    state::reset();
  }

  // A simulated reader behind a bridge device of the tree, at <dev>/node.
  sim::Simulator& bridge(const std::string& device, const std::string& node, const std::string& vendor = "058f",
                         const std::string& product = "9720") {
    // Held by pointer so that the references handed out earlier stay valid when a later call makes
    // the vector grow.
    sims_.push_back(std::make_unique<sim::Simulator>());
    tree.device(device, vendor, product, {node});
    tree.node(node, sims_.back()->path());
    return *sims_.back();
  }

  // Only positive results are handles; 0 and error codes are returned but not kept for closing.
  int32_t open() {
    const int32_t h = link::open_usb(tree.roots());
    if (h > 0) handles_.push_back(h);
    return h;
  }

  // What Open_Device gets when the port is free again: the port was closed.
  static bool port_free(const std::string& path) { return port::probe(path.c_str()); }

  FakeSysfs tree;
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
  std::vector<int32_t> handles_;
};

// The zeroed buffer ends the text, so a status must stay shorter than 256 bytes to compare
// correctly.
std::string status_of(int32_t h) {
  unsigned char text[256] = {};
  EXPECT_EQ(rf_get_status(h, text), VKTL_OK);
  return reinterpret_cast<char*>(text);
}

// The bridge on device 1-2 wins over the one on 1-1 because its node is ttyUSB0: the order follows
// the node, not the device.
TEST_F(OpenUsb, OpensTheFirstBridgeInOrderAndOnlyThatOne) {
  sim::Simulator& second = bridge("1-1", "ttyUSB1");
  sim::Simulator& first = bridge("1-2", "ttyUSB0");
  sim::Simulator& other = bridge("1-3", "ttyACM0", "0403", "6001");  // would come first if it counted
  {
    auto l = first.lock();
    first.device().status_text = "VKR first bridge";
  }
  const int32_t h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(status_of(h), "VKR first bridge");

  // Probe status, identity status, the identity area in 40-byte chunks.
  Bytes commands;
  // The last 0x4F is the request made by `status_of` above, not part of opening. The 60-byte
  // identity area takes two reads, 40 and then 20 bytes.
  for (const auto& r : first.requests()) commands.push_back(r.command);
  EXPECT_EQ(commands, (Bytes{0x4F, 0x4F, 0x37, 0x37, 0x4F}));
  EXPECT_TRUE(second.requests().empty()) << "the second bridge is only probed";
  EXPECT_TRUE(other.requests().empty());

  EXPECT_EQ(Close_USB(h), VKTL_OK);
  EXPECT_EQ(Close_USB(h), VKTL_ERR_CLOSE);
  // The handle is already closed, so `TearDown` must not close it again.
  handles_.clear();
}

TEST_F(OpenUsb, BusyPortIsPassedOver) {
  bridge("1-1", "ttyUSB0");
  sim::Simulator& free_one = bridge("1-2", "ttyUSB1");
  const int32_t held = Open_Device(tree.path("ttyUSB0").c_str(), 115200);  // another program
  ASSERT_GT(held, 0);
  // Opened without `open()`, so it has to be recorded here to be closed at the end.
  handles_.push_back(held);

  const int32_t h = open();
  ASSERT_GT(h, 0);
  EXPECT_FALSE(free_one.requests().empty()) << "the free bridge answered";

  // Now both are held: nothing usable is left.
  EXPECT_EQ(open(), VKTL_ERR_NO_PORT);
}

TEST_F(OpenUsb, SecondOpenWhileTheHandleLivesFindsNoPort) {
  bridge("1-1", "ttyUSB0");
  ASSERT_GT(open(), 0);
  EXPECT_EQ(open(), VKTL_ERR_NO_PORT);
}

TEST_F(OpenUsb, NoUsableBridge) {
  EXPECT_EQ(open(), VKTL_ERR_NO_PORT) << "empty tree";
  bridge("1-1", "ttyUSB0", "0403", "6001");
  EXPECT_EQ(open(), VKTL_ERR_NO_PORT) << "only other devices";
  tree.device("1-2", "058f", "9720", {"ttyUSB5"});  // no node in /dev
  EXPECT_EQ(open(), VKTL_ERR_NO_PORT) << "a bridge whose node does not open";
  const discovery::Roots nowhere{"/nonexistent/sys", "/dev"};
  EXPECT_EQ(link::open_usb(nowhere), VKTL_ERR_NO_PORT) << "no sysfs";
}

TEST_F(OpenUsb, BridgeWithoutNodeIsPassedOver) {
  tree.device("1-1", "058f", "9720", {"ttyUSB0"});  // listed, but nothing at <dev>/ttyUSB0
  sim::Simulator& reader = bridge("1-2", "ttyUSB1");
  ASSERT_GT(open(), 0);
  EXPECT_FALSE(reader.requests().empty());
}

// An `expect` other than 1 is the exact result: 0 when the status has no maker tag,
// VKTL_ERR_IDENTITY when the tag is there but the marker is not.
struct IdentityCase {
  const char* what;
  const char* status;  // nullptr: the simulator's own
  bool marker;
  int32_t expect;  // 1: a handle
};

TEST_F(OpenUsb, IdentityCheckAndThePortLeftClosed) {
  // 4 + 136 = 140 bytes: past the 100, yet within the 256 bytes that `status_of` reads into.
  const std::string long_text = "VKR " + std::string(136, 'x');  // longer than Open_USB's 100 bytes
  const IdentityCase cases[] = {
      {"maker tag and marker", nullptr, true, 1},
      {"4-byte maker tag", "\xB6\xC1\xBF\xA8 reader", true, 1},
      {"status text longer than 100 bytes", long_text.c_str(), true, 1},
      {"no identity marker", nullptr, false, VKTL_ERR_IDENTITY},
      {"family tag without maker tag", "VKTL-200 terminal", true, 0},
      {"maker tag cut short", "VK", true, 0},
  };
  int n = 0;
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A tree and reader per case leave one candidate port, so no other bridge can supply the
    // result. Both go away at the end of the pass, so the handle is closed inside the loop.
    FakeSysfs own;
    auto sim = std::make_unique<sim::Simulator>();
    {
      auto l = sim->lock();
      // A null status must not be assigned, as a std::string cannot be built from a null pointer.
      if (c.status) sim->device().status_text = c.status;
      sim->device().set_identity(c.marker);
    }
    const std::string node = "ttyUSB" + std::to_string(n++);
    own.device("1-1", "058f", "9720", {node});
    own.node(node, sim->path());
    const int32_t h = link::open_usb(own.roots());
    if (c.expect == 1) {
      EXPECT_GT(h, 0);
      if (h > 0) {
        if (c.status) {
          EXPECT_EQ(status_of(h), c.status);
        }
        EXPECT_EQ(Close_USB(h), VKTL_OK);
      }
    } else {
      EXPECT_EQ(h, c.expect);
      if (h > 0) Close_USB(h);
    }
    EXPECT_TRUE(port_free(own.path(node))) << "no port is left open";
  }
}

TEST_F(OpenUsb, SilentReaderIsAnOpenFailure) {
  sim::Simulator& reader = bridge("1-1", "ttyUSB0");
  sim::Fault silent;
  silent.ignore_wake = true;
  reader.inject(silent);
  // Open_Device reports VKTL_ERR_NO_ANSWER for the same silence; this search has the one code for
  // it.
  EXPECT_EQ(open(), VKTL_ERR_OPEN);
  EXPECT_TRUE(port_free(tree.path("ttyUSB0")));
}

TEST_F(OpenUsb, ProbeListsUsablePortsInTableOrder) {
  bridge("1-1", "ttyUSB2");
  tree.device("1-2", "058f", "9720", {"ttyUSB1"});  // no node: not usable
  bridge("1-3", "ttyUSB0");
  // Receives zero-based positions, one below the port number. `found` counts all three bridges,
  // while the result counts the two that open, so position 1 (ttyUSB1) is skipped and the list
  // reads 0, 2.
  int listed[discovery::kMaxFoundPorts] = {};
  discovery::PortList found;
  EXPECT_EQ(link::probe_ports(listed, found, tree.roots()), 2);
  EXPECT_EQ(found.count, 3);
  EXPECT_EQ(listed[0], 0);  // ttyUSB0, port number 1
  EXPECT_EQ(listed[1], 2);  // ttyUSB2, port number 3
}

}  // namespace
}  // namespace vktl::test
