// I-CODE1 commands: requests and their checks, the slot count that the
// anticollision leaves for later requests, the replies that are tested, and a
// session against the simulated tags.
#include <functional>

#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

class Icode : public VicinityTest {
 protected:
  // Parameter bytes (after the sub-command) of an rf_icode_write now.
  Bytes write_params() {
    unsigned char data[4] = {1, 2, 3, 4}, mask[16], result[256];
    std::fill(std::begin(mask), std::end(mask), 0xF0);
    clear();
    rf_icode_write(h, 0, 4, data, mask, result);
    const Bytes d = sent();
    return {d.begin() + 1, d.end()};
  }
  unsigned char buf_[256] = {};
};

TEST_F(Icode, AnticollisionSetsTheSlotCountForLaterWrites) {
  // Before any anticollision: one slot, one mask byte.
  EXPECT_EQ(rf_get_timeslots(), 1);
  EXPECT_EQ(write_params(), (Bytes{0x00, 0x04, 1, 2, 3, 4, 0xF0}));

  struct Case {
    uint32_t code;
    int32_t slots;
    size_t mask_bytes;
  } cases[] = {{0, 1, 1}, {1, 4, 1}, {2, 8, 1}, {3, 16, 2}, {4, 32, 4}, {5, 64, 8}, {6, 128, 16}, {7, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("time-slot code " + std::to_string(c.code));
    for (uint32_t flag : {0u, 0x100u}) {  // the flag counts by its low byte only
      clear();
      rf_icode_anticoll(h, flag, c.code, buf_);
      EXPECT_EQ(sent(), (Bytes{0x06, static_cast<uint8_t>(c.code << 5)}));
    }
    clear();
    rf_icode_anticoll(h, 7, c.code, buf_);
    EXPECT_EQ(sent(), (Bytes{0x06, static_cast<uint8_t>(c.code << 5 | 1)}));
    EXPECT_EQ(rf_get_timeslots(), c.slots);
    EXPECT_EQ(write_params().size(), 6 + c.mask_bytes);
  }

  clear();
  EXPECT_EQ(rf_icode_anticoll(h, 0, 8, buf_), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(rf_get_timeslots(), 0);  // still the count of code 7

  // A failed exchange keeps the new count all the same.
  reply_with({}, 0x04);
  EXPECT_EQ(rf_icode_anticoll(h, 0, 3, buf_), 0x04);
  EXPECT_EQ(rf_get_timeslots(), 16);
  sim->inject(sim::Fault{.ignore_wake = true});
  EXPECT_EQ(rf_icode_anticoll(h, 0, 2, buf_), VKTL_ERR_TIMEOUT);
  EXPECT_EQ(rf_get_timeslots(), 8);
}

TEST_F(Icode, RequestsAndTheirRangeChecks) {
  unsigned char four[4] = {0xA, 0xB, 0xC, 0xD}, mask[1] = {0x01};
  struct Case {
    const char* name;
    std::function<int16_t()> call;
    Bytes data;  // empty: refused with VKTL_ERR_ARG, nothing sent
  } cases[] = {
      {"config", [&] { return rf_icode_config(h, 0x102, 0x7F); }, {0x01, 0x02, 0x7F}},
      {"info", [&] { return rf_icode_get_info(h, buf_); }, {0x02}},
      {"set port", [&] { return rf_icode_set_port(h, 0x1A5); }, {0x03, 0xA5}},
      {"get port", [&] { return rf_icode_get_port(h, buf_); }, {0x04}},
      {"read unselected", [&] { return rf_icode_read_unselected(h, 0xEE, 2, 5, 3, buf_); }, {0x05, 0x41, 0x05, 0x03}},
      {"read unselected, other second argument", [&] { return rf_icode_read_unselected(h, 0, 2, 5, 3, buf_); },
       {0x05, 0x41, 0x05, 0x03}},
      {"read unselected, code 8", [&] { return rf_icode_read_unselected(h, 0, 8, 5, 3, buf_); }, {}},
      {"read 15, 16", [&] { return rf_icode_read(h, 15, 16, buf_); }, {0x07, 0x0F, 0x10}},
      {"read block 16", [&] { return rf_icode_read(h, 16, 1, buf_); }, {}},
      {"read count 17", [&] { return rf_icode_read(h, 0, 17, buf_); }, {}},
      {"write mode 0xFF", [&] { return rf_icode_write(h, 0xFF, 15, four, mask, buf_); }, {0x08, 0x1F, 0x0F, 0xA, 0xB, 0xC, 0xD, 0x01}},
      {"write block 16", [&] { return rf_icode_write(h, 0, 16, four, mask, buf_); }, {}},
      {"halt", [&] { return rf_icode_halt(h, 0x1FE, four, buf_); }, {0x09, 0xFE, 0xA, 0xB, 0xC, 0xD}},
      {"reset quiet bit", [&] { return rf_reset_quiet_bit(h); }, {0x0A}},
      {"eas", [&] { return rf_eas(h, buf_); }, {0x0B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    const int16_t r = c.call();
    if (c.data.empty()) {
      EXPECT_EQ(r, VKTL_ERR_ARG);
      EXPECT_TRUE(requests().empty());
    } else {
      const auto req = only_request();
      EXPECT_EQ(req.command, 0x10);
      EXPECT_EQ(req.data, c.data);
    }
  }
  clear();
  EXPECT_EQ(rf_get_timeslots(), 1);
  EXPECT_TRUE(requests().empty());  // a host-side value
}

TEST_F(Icode, TestedReplies) {
  struct Case {
    const char* name;
    Bytes reply;
    int16_t config, set_port, port;  // results, and the port read
  } cases[] = {
      {"no data", {}, 0, VKTL_ERR_PORT_READBACK, 0xEE},
      {"zero", {0x00}, 0, VKTL_ERR_PORT_READBACK, 0x00},
      {"the port echoed", {0x5A}, 0x5A, 0, 0x5A},
      {"another byte", {0x07, 0x5A}, 0x07, VKTL_ERR_PORT_READBACK, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with(c.reply);
    EXPECT_EQ(rf_icode_config(h, 1, 2), c.config);
    reply_with(c.reply);
    EXPECT_EQ(rf_reset_quiet_bit(h), c.config);
    reply_with(c.reply);
    EXPECT_EQ(rf_icode_set_port(h, 0x5A), c.set_port);
    unsigned char port = 0xEE;
    reply_with(c.reply);
    EXPECT_EQ(rf_icode_get_port(h, &port), c.reply.empty() ? VKTL_ERR_SHORT_REPLY : 0);
    EXPECT_EQ(port, c.port);
  }
  // Port 0 against a reply without data: nothing confirmed it.
  reply_with({});
  EXPECT_EQ(rf_icode_set_port(h, 0), VKTL_ERR_PORT_READBACK);
  reply_with({0x00});
  EXPECT_EQ(rf_icode_set_port(h, 0), 0);
  // A nonzero status comes back before any byte is looked at.
  unsigned char port = 0xEE;
  reply_with({}, 0x09);
  EXPECT_EQ(rf_icode_get_port(h, &port), 0x09);
  EXPECT_EQ(port, 0xEE);
  reply_with({0x5A}, 0x09);
  EXPECT_EQ(rf_icode_set_port(h, 0x5A), 0x09);
}

TEST_F(Icode, RepliesAreCopiedWholeWhateverTheExpectedSize) {
  Bytes reply(150);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i ^ 0x3C);
  std::fill(std::begin(buf_), std::end(buf_), 0xAA);
  reply_with(reply);
  ASSERT_EQ(rf_icode_get_info(h, buf_), 0);  // normally 3 bytes
  EXPECT_EQ(rf_get_datalen(), 150);
  EXPECT_EQ(Bytes(buf_, buf_ + 151), cat({reply, {0xAA}}));
}

TEST_F(Icode, SessionWithTheSimulatedTags) {
  auto& tags = icode_field().tags;
  // One slot: both tags answer in it and collide.
  ASSERT_EQ(rf_icode_anticoll(h, 0, 0, buf_), 0);
  EXPECT_EQ(rf_get_datalen(), 0);

  // Four slots: they land in slots 1 and 2.
  ASSERT_EQ(rf_icode_anticoll(h, 0, 1, buf_), 0);
  ASSERT_EQ(rf_get_datalen(), 16);
  const auto s0 = tags[0].serial(), s1 = tags[1].serial();
  EXPECT_EQ(Bytes(buf_, buf_ + 16), cat({{s0.begin(), s0.end()}, {s1.begin(), s1.end()}}));

  // Write block 5 of the tag in slot 2 only, then read block 5 in every slot.
  unsigned char data[4] = {'D', 'A', 'T', 'A'}, mask[1] = {0x04};
  ASSERT_EQ(rf_icode_write(h, 0, 5, data, mask, buf_), 0);
  EXPECT_EQ(Bytes(buf_, buf_ + 4), (Bytes{0x01, 0x01, 0x00, 0x01}));
  ASSERT_EQ(rf_icode_read(h, 5, 1, buf_), 0);
  ASSERT_EQ(rf_get_datalen(), 4 * 5);
  EXPECT_EQ(Bytes(buf_, buf_ + 20), (Bytes{0x01, 0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0x00, 'D', 'A', 'T', 'A', 0x01, 0, 0, 0, 0}));
  // The serial blocks are read-only.
  mask[0] = 0x06;
  ASSERT_EQ(rf_icode_write(h, 0, 0, data, mask, buf_), 0);
  EXPECT_EQ(Bytes(buf_, buf_ + 4), (Bytes{0x01, 0x03, 0x03, 0x01}));

  // EAS: one tag has it; set it on the other through its special-functions block.
  ASSERT_EQ(rf_eas(h, buf_), 0);
  EXPECT_EQ(buf_[0], 1);
  unsigned char eas[4] = {0x01, 0, 0, 0};
  mask[0] = 0x02;
  ASSERT_EQ(rf_icode_write(h, 0, 3, eas, mask, buf_), 0);
  ASSERT_EQ(rf_eas(h, buf_), 0);
  EXPECT_EQ(buf_[0], 2);

  // Halt the tag in slot 1: it keeps out of the next anticollision until the
  // quiet bit is reset.
  unsigned char slots[4] = {0x02, 0, 0, 0};
  ASSERT_EQ(rf_icode_halt(h, 1, slots, buf_), 0);
  EXPECT_EQ(Bytes(buf_, buf_ + 4), (Bytes{0x01, 0x00, 0x01, 0x01}));
  ASSERT_EQ(rf_icode_anticoll(h, 0, 1, buf_), 0);
  EXPECT_EQ(Bytes(buf_, buf_ + rf_get_datalen()), Bytes(s1.begin(), s1.end()));
  // The unselected read still reaches it.
  ASSERT_EQ(rf_icode_read_unselected(h, 0, 1, 4, 1, buf_), 0);
  EXPECT_EQ(Bytes(buf_ + 5, buf_ + 10), (Bytes{0x00, 'I', 'C', 'D', '1'}));
  ASSERT_EQ(rf_reset_quiet_bit(h), 0);
  ASSERT_EQ(rf_icode_anticoll(h, 0, 1, buf_), 0);
  EXPECT_EQ(rf_get_datalen(), 16);

  // Port and configuration.
  ASSERT_EQ(rf_icode_set_port(h, 0x3C), 0);
  unsigned char port = 0;
  ASSERT_EQ(rf_icode_get_port(h, &port), 0);
  EXPECT_EQ(port, 0x3C);
  ASSERT_EQ(rf_config_mode(h, 0, 0x09), 0);
  ASSERT_EQ(rf_icode_get_info(h, buf_), 0);
  EXPECT_EQ(Bytes(buf_, buf_ + 3), (Bytes{0x01, 0x09, 0x02}));
}

}  // namespace
}  // namespace vktl::test
