// Status, link settings and host-only setters.
#include <gtest/gtest.h>

#include <cstring>

#include "link/frame.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using sim::Fault;

class Status : public SimTest {};

TEST_F(Status, RequestLayouts) {
  // Several arguments are wider than their field to show the cut: 0x12345 goes out as 0x2345, low
  // byte first, and 0x103 as 03. In the rf_set_485 request, 8C 01 is 0x018C = 396, the EEPROM cell
  // checked below.
  const WireCase cases[] = {
      {"rf_reset", [](ReaderHandle h) { return rf_reset(h, 0x12345); }, 0x4E, {0x45, 0x23}},
      {"rf_set_control_bit", [](ReaderHandle h) { return rf_set_control_bit(h, 0x103); }, 0x50, {0x03}},
      {"rf_clr_control_bit", [](ReaderHandle h) { return rf_clr_control_bit(h, 3); }, 0x51, {0x03}},
      {"rf_config", [](ReaderHandle h) { return rf_config(h, 0x1AA, 0x55); }, 0x52, {0xAA, 0x55}},
      {"rf_set_485", [](ReaderHandle h) { return rf_set_485(h, 0x101); }, 0x38, {0x8C, 0x01, 0x01, 0x01}},
      {"rf_comm_check", [](ReaderHandle h) { return rf_comm_check(h, 0); }, 0x4D, {0x00}},
  };
  expect_each_sends(cases, VKTL_OK);
  EXPECT_EQ(device().last_reset, 0x2345);
  EXPECT_EQ(device().config[0], 0xAA);
  EXPECT_EQ(device().eeprom[396], 0x01);
  // The set and clear cases both come down to bit 3, so running them in table order ends with no
  // bit set.
  EXPECT_EQ(device().control_bits, 0u);
}

TEST_F(Status, StatusTextShortAndLong) {
  uint8_t buf[256];
  // The lengths are 3, 11 and 120: below, exactly at and above the 11 bytes that get zeroed.
  for (std::string text : {std::string("VKR"), std::string("VKR 1234567"), std::string(120, 'x')}) {
    {
      auto l = sim->lock();
      device().status_text = text;
    }
    // The 0xEE fill tells bytes the call zeroed from bytes it never touched.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(rf_get_status(h, buf), 0);
    EXPECT_EQ(std::memcmp(buf, text.data(), text.size()), 0);
    EXPECT_EQ(rf_get_datalen(), static_cast<int16_t>(text.size()));
    // Short texts end within the 11 zeroed bytes; longer ones are as sent.
    for (size_t i = text.size(); i < 11; ++i) EXPECT_EQ(buf[i], 0) << text;
    if (text.size() >= 11) {
      // No terminator follows a text of 11 or more, so a caller needs rf_get_datalen to find its
      // end.
      EXPECT_EQ(buf[text.size()], 0xEE);
    }
  }
}

TEST_F(Status, CommCheckSwitchesOnlyWhenAccepted) {
  ASSERT_EQ(rf_comm_check(h, 0x81), 0);
  EXPECT_EQ(state::host_check_mode, 0x81);
  // Polled, because the reader may change its own mode a little after the host's call has
  // returned.
  ASSERT_TRUE(eventually([&] {
    auto l = sim->lock();
    return device().check_mode == 0x81;
  }));
  // A refusal (nonzero status, in the reader's CRC-8) keeps the host where it was.
  Bytes refusal{0x00, 0x09, 0x00};
  // The check must match the mode now in force; with a bad one the host could not take status 9
  // from the frame.
  refusal.push_back(frame::crc8(refusal));
  sim->inject(Fault{.frame = refusal});
  EXPECT_EQ(rf_comm_check(h, 1), 9);
  EXPECT_EQ(state::host_check_mode, 0x81);
  // Out-of-range modes are refused before anything is sent.
  sim->clear_log();
  EXPECT_EQ(rf_comm_check(h, 2), VKTL_ERR_ARG);
  EXPECT_EQ(rf_comm_check(h, 0x80), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
  ASSERT_EQ(rf_comm_check(h, 0), 0);
}

TEST_F(Status, ConfigTurnsEverySendFailureIntoMinus16) {
  // A null handle and an unanswered wake give the same code here, while rf_reset reports the null
  // handle as such.
  EXPECT_EQ(rf_config(0, 1, 2), VKTL_ERR_SEND);
  sim->inject(Fault{.ignore_wake = true});
  EXPECT_EQ(rf_config(h, 1, 2), VKTL_ERR_SEND);
  EXPECT_EQ(rf_reset(0, 1), VKTL_ERR_NULL_HANDLE);
}

TEST_F(Status, DatalenKeepsTheLastGoodLength) {
  uint8_t snr[16];
  ASSERT_EQ(rf_srd_snr(h, 16, snr), 0);
  EXPECT_EQ(rf_get_datalen(), 16);
  Bytes refusal{0x00, 0x04, 0x00};
  // The check byte is 0 ^ 4 ^ 0 = 4.
  refusal.push_back(frame::xor_sum(refusal));
  sim->inject(Fault{.frame = refusal});
  EXPECT_EQ(rf_reset(h, 0), 4);
  EXPECT_EQ(rf_get_datalen(), 16);
}

TEST(HostSettings, CheckModeAndFlags) {
  // These settings are global to the process, so they are reset before the test and again after
  // it.
  state::reset();
  struct {
    uint32_t arg;
    int16_t result;
    uint8_t mode_after;
  } cases[] = {{1, 0, 1}, {2, VKTL_ERR_ARG, 1}, {0x101, 0, 1}, {0x81, 0, 0x81}, {0x181, 0, 0x81}, {0x80, VKTL_ERR_ARG, 0x81}, {0, 0, 0}};
  // Order matters: a refused row expects the mode left by the row before it. Only the low byte
  // counts, so 0x101 acts as 1 and 0x181 as 0x81.
  for (auto c : cases) {
    EXPECT_EQ(set_host_check(c.arg), c.result) << c.arg;
    EXPECT_EQ(state::host_check_mode, c.mode_after) << c.arg;
  }
  // The argument is cut to a byte first, so 0x100 means off; anything nonzero after that, such as
  // 7, is stored as 1.
  EXPECT_EQ(set_host_485(0x100), 0);
  EXPECT_EQ(state::rs485_mode, 0);
  EXPECT_EQ(set_host_485(7), 0);
  EXPECT_EQ(state::rs485_mode, 1);
  // Returns the stored byte, not a result code.
  EXPECT_EQ(Set_Reader_Mode(0x1FE), 0xFE);
  EXPECT_EQ(state::reader_mode, 0xFE);
  unsigned char ver[20];
  std::memset(ver, 0xEE, sizeof ver);
  EXPECT_EQ(lib_ver(ver), 0);
  // The text is 18 characters and its terminator, so a caller's buffer needs 19 bytes; the
  // twentieth stays untouched.
  EXPECT_EQ(std::memcmp(ver, "RF###DRVSFT-V8.2BJ\0", 19), 0);
  EXPECT_EQ(ver[19], 0xEE);
  state::reset();
}

}  // namespace
}  // namespace vktl::test
