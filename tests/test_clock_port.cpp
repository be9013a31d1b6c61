// Clock, I/O port and control mode: requests, digit text both ways, and
// what reaches the caller's buffers on short or failed replies.
#include <cstring>

#include "link/frame.h"
#include "sim/reader/clock_port.h"
#include "tests/sim_fixture.h"

using namespace vktl;
using vktl::test::Bytes;

namespace {

class ClockPort : public test::SimTest {
 protected:
  sim::reader::Clock& clock() { return sim::reader::clock_port(device()).clock; }
  void hold_clock(std::array<uint8_t, 7> v) {
    clock().running = false;
    clock().set(v);
  }
  // The next exchange answers with this reply frame (XOR check).
  void next_reply(uint8_t status, Bytes data) { reply_with(std::move(data), status); }
};

TEST_F(ClockPort, SetTimeFromDigits) {
  struct Case {
    const char* text;
    int16_t code;
    Bytes sent;
  };
  const Case cases[] = {
      {"12345678901234", 0, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}},
      {"1234567890123456", 0, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}},  // the rest is not read
      {"12345678901234x9", 0, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}},  // nor a non-digit after them
      {"1234567890123", VKTL_ERR_ARG, {}},                                           // its terminator is not a digit
      {"1234A678901234", VKTL_ERR_ARG, {}},
      {"12345678901 34", VKTL_ERR_ARG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char text[20] = {};
    std::strncpy(text, c.text, sizeof text - 1);
    sim->clear_log();
    EXPECT_EQ(rf_settimehex(h, text), c.code);
    if (c.code == 0) {
      const auto r = only_request();
      EXPECT_EQ(r.command, 0x39);
      EXPECT_EQ(r.data, c.sent);
    } else {
      EXPECT_TRUE(requests().empty());
    }
  }
}

TEST_F(ClockPort, GetTimeAsDigits) {
  struct Case {
    std::array<uint8_t, 7> clock;
    const char* text;
  };
  const Case cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}, "12345678901234"},
      {{0x1A, 0xF0, 0x00, 0x99, 0xAB, 0xCD, 0xEF}, "10500099012345"},  // each nibble modulo 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    hold_clock(c.clock);
    char text[16];
    std::memset(text, 'x', sizeof text);
    sim->clear_log();
    ASSERT_EQ(rf_gettimehex(h, text), 0);
    EXPECT_EQ(std::string(text, 14), c.text);
    EXPECT_EQ(text[14], 'x');  // no terminator
    const auto r = only_request();
    EXPECT_EQ(r.command, 0x3A);
    EXPECT_TRUE(r.data.empty());
  }
}

TEST_F(ClockPort, SetThenGetRoundTrips) {
  clock().running = false;
  unsigned char set[7] = {0x26, 0x03, 0x14, 0x15, 0x09, 0x26, 0x06};
  ASSERT_EQ(rf_settime(h, set), 0);
  unsigned char got[256];
  std::memset(got, 0xEE, sizeof got);
  ASSERT_EQ(rf_gettime(h, got), 0);
  EXPECT_EQ(Bytes(got, got + 8), (Bytes{0x26, 0x03, 0x14, 0x15, 0x09, 0x26, 0x06, 0xEE}));
  EXPECT_EQ(rf_get_datalen(), 7);
}

// Short clock replies: ReplyLength.ShortReplyNeverFillsAFixedOutput.
TEST_F(ClockPort, FailedClockReplies) {
  char text[16];
  // A reader status: returned, nothing written.
  std::memset(text, 'x', sizeof text);
  next_reply(7, {});
  EXPECT_EQ(rf_gettimehex(h, text), 7);
  EXPECT_EQ(std::string(text, 14), std::string(14, 'x'));
  unsigned char raw[256];
  std::memset(raw, 0xEE, sizeof raw);
  next_reply(7, {});
  EXPECT_EQ(rf_gettime(h, raw), 7);
  EXPECT_EQ(raw[0], 0xEE);
  EXPECT_EQ(rf_gettimehex(0, text), VKTL_ERR_NULL_HANDLE);
}

TEST_F(ClockPort, PortAndControlMode) {
  sim->clear_log();
  ASSERT_EQ(rf_setport(h, 0x1FF), 0);
  auto r = only_request();
  EXPECT_EQ(r.command, 0x54);
  EXPECT_EQ(r.data, (Bytes{0xFF}));
  ASSERT_EQ(rf_setport(h, 0x5A), 0);
  unsigned char port[256] = {};
  sim->clear_log();
  ASSERT_EQ(rf_getport(h, port), 0);
  r = only_request();
  EXPECT_EQ(r.command, 0x55);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(port[0], 0x5A);
  EXPECT_EQ(rf_get_datalen(), 1);

  sim->clear_log();
  ASSERT_EQ(rf_ctl_mode(h, 0x102), 0);
  r = only_request();
  EXPECT_EQ(r.command, 0x38);
  EXPECT_EQ(r.data, (Bytes{0x8A, 0x01, 0x01, 0x02}));
  EXPECT_EQ(device().eeprom[394], 0x02);

  // A reader without the port refuses its commands.
  sim::reader::clock_port(device()).port.fitted = false;
  EXPECT_EQ(rf_getport(h, port), sim::kStatusUnknownCommand);
}

TEST_F(ClockPort, SimulatedClockRunsOnlyFromAValidTime) {
  // Invalid BCD or an impossible date holds still, whatever the time.
  for (std::array<uint8_t, 7> v : {std::array<uint8_t, 7>{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34},
                                   std::array<uint8_t, 7>{0x25, 0x04, 0x31, 0x10, 0x00, 0x00, 0x01}}) {
    clock().set(v);
    clock().set_at -= std::chrono::hours(30);
    EXPECT_EQ(clock().now(), v);
  }
  // A valid one moves on, weekday included: 30 hours after Sunday
  // 2025-12-28 23:00:00 is Tuesday 2025-12-30 05:00:00.
  clock().set({0x25, 0x12, 0x28, 0x23, 0x00, 0x00, 0x07});
  clock().set_at -= std::chrono::hours(30);
  auto now = clock().now();
  now[5] = 0;  // the seconds this test itself takes are not asserted
  EXPECT_EQ(now, (std::array<uint8_t, 7>{0x25, 0x12, 0x30, 0x05, 0x00, 0x00, 0x02}));
}

}  // namespace
