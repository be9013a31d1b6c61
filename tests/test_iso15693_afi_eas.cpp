// AFI, DSFID and EAS of ISO 15693 tags against the tag model, and the EAS
// alarm answer over every reply shape.
#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

class Iso15693AfiEas : public VicinityTest {};

TEST_F(Iso15693AfiEas, AfiAndDsfidWritesAndLocks) {
  Uid u = uid(0);
  ASSERT_EQ(rf_write_AFI(h, 2, 0x42, u.data()), 0);
  ASSERT_EQ(rf_write_DSFID(h, 2, 0x24, u.data()), 0);
  EXPECT_EQ(tag(0).afi, 0x42);
  EXPECT_EQ(tag(0).dsfid, 0x24);

  // The new AFI is what an AFI inventory filters by.
  unsigned char out[256] = {};
  ASSERT_EQ(rf_inventory(h, 1, 0x42, out), 0);
  EXPECT_EQ(Bytes(out, out + 10), cat({{10, 0x24}, bytes_of(u)}));

  ASSERT_EQ(rf_lock_AFI(h, 2, u.data()), 0);
  EXPECT_EQ(rf_lock_AFI(h, 2, u.data()), 0x11);
  EXPECT_EQ(rf_write_AFI(h, 2, 0x00, u.data()), 0x12);  // the tag's error code
  ASSERT_EQ(rf_lock_DSFID(h, 2, u.data()), 0);
  EXPECT_EQ(rf_write_DSFID(h, 2, 0x00, u.data()), 0x12);
  EXPECT_EQ(tag(0).afi, 0x42);
  EXPECT_EQ(tag(0).dsfid, 0x24);

  // Unaddressed with three tags in the field: they answer at once.
  EXPECT_EQ(rf_write_DSFID(h, 0, 0x05, nullptr), 0x02);
}

TEST_F(Iso15693AfiEas, EasBitAndAlarm) {
  unsigned char out[32];
  std::fill(std::begin(out), std::end(out), 0xAA);
  // Only tag 1 has EAS set, so only it answers the alarm.
  ASSERT_EQ(rf_alarm_EAS(h, 0, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), Bytes(tag(1).eas_sequence.begin(), tag(1).eas_sequence.end()));

  Uid u = uid(0);
  ASSERT_EQ(rf_select_uid(h, u.data()), 0);
  ASSERT_EQ(rf_set_EAS(h, 1), 0);  // the selected tag only
  EXPECT_TRUE(tag(0).eas);
  EXPECT_FALSE(tag(2).eas);
  EXPECT_EQ(rf_alarm_EAS(h, 0, out), 0x02);  // two alarms collide
  ASSERT_EQ(rf_alarm_EAS(h, 1, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), Bytes(tag(0).eas_sequence.begin(), tag(0).eas_sequence.end()));

  ASSERT_EQ(rf_lock_EAS(h, 1), 0);
  EXPECT_EQ(rf_clear_EAS(h, 1), 0x12);
  EXPECT_TRUE(tag(0).eas);
  EXPECT_EQ(rf_lock_EAS(h, 1), 0x11);

  only_tag(2);
  EXPECT_EQ(rf_alarm_EAS(h, 0, out), 0x01);  // no tag with EAS: nobody answers
}

TEST_F(Iso15693AfiEas, AlarmReplies) {
  Bytes answer(32);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* name;
    Bytes reply;
    int16_t result;
    Bytes written;  // the 32 output bytes; empty: untouched
  } cases[] = {
      {"answer", cat({{0, 0, 0}, answer}), 0, answer},
      {"longer answer", cat({{0, 0, 0}, answer, {0x99, 0x98}}), 0, answer},
      {"reader status", {0x04, 0x00}, 0x04, {}},
      {"second status byte", {0x00, 0x06}, 0x06, {}},
      {"a flag bit other than the error flag", {0x00, 0x00, 0x02, 0x0B}, 0x0B, {}},
      {"error flag, no code", {0x00, 0x00, 0x01}, 0x0F, {}},
      // A short answer is refused, not padded.
      {"answer cut short", cat({{0, 0, 0}, Bytes(answer.begin(), answer.end() - 1)}), VKTL_ERR_SHORT_REPLY, {}},
      {"no answer bytes", {0, 0, 0}, VKTL_ERR_SHORT_REPLY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[40];
    std::fill(std::begin(out), std::end(out), 0xAA);
    reply_with(c.reply);
    EXPECT_EQ(rf_alarm_EAS(h, 0, out), c.result);
    EXPECT_EQ(Bytes(out, out + 32), c.written.empty() ? Bytes(32, 0xAA) : c.written);
    EXPECT_EQ(Bytes(out + 32, out + 40), Bytes(8, 0xAA));
  }
}

}  // namespace
}  // namespace vktl::test
