// Opening a reader by its device path: identity checks, busy ports, and the
// port closed again on every failure.
#include <gtest/gtest.h>

#include <string>

#include "link/state.h"
#include "sim/simulator.h"
#include "sim_fixture.h"
#include "vktl32.h"

namespace vktl::test {
namespace {

struct Identity {
  const char* name;
  std::string status;
  bool marker;
  int32_t expect;  // 1: a handle
};

// The case by name, in test listings and failures.
void PrintTo(const Identity& c, std::ostream* os) { *os << c.name; }

class OpenDevice : public ::testing::TestWithParam<Identity> {
 protected:
  void SetUp() override { state::reset(); }
};

TEST_P(OpenDevice, IdentityChecks) {
  const Identity& c = GetParam();
  sim::Simulator sim;
  {
    auto l = sim.lock();
    sim.device().status_text = c.status;
    sim.device().set_identity(c.marker);
  }
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  if (c.expect == 1) {
    EXPECT_GT(h, 0);
    EXPECT_EQ(Close_USB(h), 0);
  } else {
    EXPECT_EQ(h, c.expect);
  }
  // Whatever happened, the port is free again.
  {
    auto l = sim.lock();
    sim.device().status_text = "VKR";
    sim.device().set_identity(true);
  }
  const int32_t again = Open_Device(sim.path().c_str(), 115200);
  EXPECT_GT(again, 0);
  Close_USB(again);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, OpenDevice,
    ::testing::Values(
        Identity{"ThreeByteTag", "VKR reader", true, 1},
        Identity{"FourByteTag", std::string("\xB6\xC1\xBF\xA8 reader"), true, 1},
        Identity{"FamilyTagAlone", "VKTL-200", true, 0},
        Identity{"NoTagAtAll", "ACME reader", true, 0},
        Identity{"ThreeByteTagNoMarker", "VKR reader", false, VKTL_ERR_IDENTITY},
        Identity{"StatusLongerThanTheOpenBuffer", "VKR" + std::string(140, 'z'), true, 1},
        Identity{"PartialTag", "VK", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenDeviceErrors, MarkerMustLieWithinTheIdentityArea) {
  sim::Simulator sim;
  {
    auto l = sim.lock();
    auto& ee = sim.device().eeprom;
    sim.device().set_identity(false);
    // Marker starting at 370 runs past 374: not inside the 60 bytes.
    const char m[] = "USB-VKTL32";
    std::copy(m, m + 10, ee.begin() + 370);
  }
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_IDENTITY);
  {
    auto l = sim.lock();
    auto& ee = sim.device().eeprom;
    // The area is a zero-terminated text: fill up to the marker, which then
    // ends exactly at 374.
    std::fill(ee.begin() + 315, ee.begin() + 365, 'x');
    const char m[] = "USB-VKTL32";
    std::copy(m, m + 10, ee.begin() + 365);
    ee[375] = 0;
  }
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  EXPECT_GT(h, 0);
  Close_USB(h);
}

TEST(OpenDeviceErrors, PortInUse) {
  sim::Simulator sim;
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_PORT_IN_USE);
  EXPECT_EQ(Close_USB(h), 0);
  const int32_t h2 = Open_Device(sim.path().c_str(), 9600);
  EXPECT_GT(h2, 0);
  EXPECT_EQ(Close_USB(h2), 0);
}

TEST(OpenDeviceErrors, NoDeviceOrSilentReader) {
  EXPECT_EQ(Open_Device("/nonexistent/ttyUSB9", 115200), VKTL_ERR_NO_DEVICE);
  EXPECT_EQ(Open_Device(nullptr, 115200), VKTL_ERR_OPEN);
  sim::Simulator sim;
  sim.inject(sim::Fault{.ignore_wake = true});
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_NO_ANSWER);
  // A reader that refuses the status request is no reader either.
  std::vector<uint8_t> refusal{0x00, 0x03, 0x00, 0x03};
  sim.inject(sim::Fault{.frame = refusal});
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_NO_ANSWER);
  // The second status request or the identity read failing passes its code on.
  sim.inject({});
  sim.inject(sim::Fault{.frame = refusal});
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), 3);
  sim.inject({});
  sim.inject({});
  sim.inject(sim::Fault{.ignore_wake = true});
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_TIMEOUT);
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  EXPECT_GT(h, 0);
  Close_USB(h);
}

TEST(OpenDeviceErrors, CloseTwice) {
  sim::Simulator sim;
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Close_USB(h), 0);
  EXPECT_EQ(Close_USB(h), VKTL_ERR_CLOSE);
  EXPECT_EQ(Close_USB(0), VKTL_ERR_CLOSE);
  uint8_t buf[256];
  // A closed handle reaches no port: the wake-up cannot be written.
  EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
}

TEST(OpenDeviceErrors, HandlesAreDistinctAcrossReaders) {
  sim::Simulator a, b;
  const int32_t ha = Open_Device(a.path().c_str(), 115200);
  const int32_t hb = Open_Device(b.path().c_str(), 115200);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  EXPECT_NE(ha, hb);
  a.clear_log();
  b.clear_log();
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(hb, buf), 0);
  EXPECT_TRUE(a.requests().empty());
  EXPECT_EQ(b.requests().size(), 1u);
  Close_USB(ha);
  Close_USB(hb);
}

}  // namespace
}  // namespace vktl::test
