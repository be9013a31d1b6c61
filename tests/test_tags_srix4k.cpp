// SRIX4K tags: poll and the pass-through tag commands, the chip identifier
// test, short answers and a session with the tag model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "link/frame.h"
#include "sim/tags/tags.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using sim::Fault;

class TagsSrix4k : public SimTest {
 protected:
  // Gives the tests the model's identifier, UID and blocks, to compare with what came over the
  // line.
  sim::Srix4kTag& tag() { return device().state<sim::Srix4kTag>(); }
};

// poll has a command code of its own. The others share 0x68, which passes the data on to the tag,
// so it is the first data byte that tells them apart. Wider arguments are cut to a byte:
// identifier 0x15A goes out as 5A, block 0x107 as 07.
TEST_F(TagsSrix4k, RequestLayouts) {
  uint8_t id, uid[8];
  uint32_t value = in_memory_order({0x01, 0x02, 0x03, 0x04});
  const WireCase cases[] = {
      {"poll", [&](ReaderHandle h) { return srix4k_poll(h, &id); }, 0x67, {}},
      {"select", [&](ReaderHandle h) { return srix4k_select(h, 0x15A); }, 0x68, {0x0E, 0x5A}},
      {"completion", [&](ReaderHandle h) { return srix4k_completion(h); }, 0x68, {0x0F}},
      {"reset to inventory", [&](ReaderHandle h) { return srix4k_reset_to_inventory(h); }, 0x68, {0x0C}},
      {"read", [&](ReaderHandle h) { return srix4k_read(h, 0x107, &value); }, 0x68, {0x08, 0x07}},
      {"write", [&](ReaderHandle h) { return srix4k_write(h, 7, &value); }, 0x68, {0x09, 0x07, 0x01, 0x02, 0x03, 0x04}},
      {"get UID", [&](ReaderHandle h) { return srix4k_getuid(h, uid); }, 0x68, {0x0B}},
  };
  expect_each_sends(cases);
}

// The answer must hold the identifier that was sent. Identifier 0 with no data is the case to
// keep: comparing with a zeroed buffer without looking at the length would take it for an echo. A
// reader status is returned as it is, even with the right identifier behind it.
TEST_F(TagsSrix4k, SelectWantsItsChipIdentifierBack) {
  struct Case {
    const char* what;
    uint32_t chip_id;
    Bytes answer;
    uint8_t status;
    int16_t result;
  } cases[] = {
      {"echoed", 0x5A, {0x5A}, 0, 0},
      {"another identifier", 0x5A, {0x5B}, 0, VKTL_ERR_CHIP_ID},
      {"no data", 0x5A, {}, 0, VKTL_ERR_CHIP_ID},
      {"no data for identifier 0", 0x00, {}, 0, VKTL_ERR_CHIP_ID},
      {"identifier 0 echoed", 0x00, {0x00}, 0, 0},
      {"reader status", 0x5A, {0x5A}, 0x04, 0x04},
  };
  for (const auto& c : cases) {
    reply_with(c.answer, c.status);
    EXPECT_EQ(srix4k_select(h, c.chip_id), c.result) << c.what;
  }
}

// Short answers: ReplyLength.ShortReplyNeverFillsAFixedOutput.
TEST_F(TagsSrix4k, FailuresWriteNothing) {
  uint32_t value = 0xEEEEEEEE;
  uint8_t uid[10];
  value = 0xEEEEEEEE;
  // Four bytes are enough to fill the value, so only the status can keep them out of it.
  reply_with({1, 2, 3, 4}, 0x04);
  EXPECT_EQ(srix4k_read(h, 3, &value), 0x04);
  EXPECT_EQ(value, 0xEEEEEEEEu);
  uint8_t id = 0xEE;
  reply_with({0x33}, 0x04);
  EXPECT_EQ(srix4k_poll(h, &id), 0x04);
  EXPECT_EQ(id, 0xEE);
  EXPECT_EQ(srix4k_getuid(0, uid), VKTL_ERR_NULL_HANDLE);
}

TEST_F(TagsSrix4k, SessionWithTheTag) {
  uint8_t id;
  ASSERT_EQ(srix4k_poll(h, &id), 0);
  EXPECT_EQ(id, tag().chip_id);
  // Flipping the lowest bit gives an identifier that is certain to differ from the tag's, so the
  // tag does not answer.
  EXPECT_EQ(srix4k_select(h, id ^ 1), sim::kStatusNoCard);
  uint32_t value;
  EXPECT_EQ(srix4k_read(h, 9, &value), sim::kStatusNoCard);  // nothing selected

  // Each poll draws a new identifier; only the current one selects.
  const uint8_t old = id;
  // poll writes the new identifier over id, which is why the old one was copied first.
  ASSERT_EQ(srix4k_poll(h, &id), 0);
  EXPECT_NE(id, old);
  ASSERT_EQ(srix4k_select(h, id), 0);

  uint8_t uid[8];
  ASSERT_EQ(srix4k_getuid(h, uid), 0);
  EXPECT_EQ(Bytes(uid, uid + 8), Bytes(tag().uid.begin(), tag().uid.end()));

  value = in_memory_order({0xCA, 0xFE, 0xBA, 0xBE});
  ASSERT_EQ(srix4k_write(h, 9, &value), 0);
  uint32_t back = 0;
  ASSERT_EQ(srix4k_read(h, 9, &back), 0);
  EXPECT_EQ(back, value);
  // Looks into the model as well: if write and read both turned the bytes round, reading back
  // alone would not show it.
  EXPECT_EQ(Bytes(tag().blocks[9].begin(), tag().blocks[9].end()), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
  // Beyond the blocks the model accepts. The tag is still selected, so the refusal is about the
  // block number and not a missing card.
  EXPECT_EQ(srix4k_read(h, 200, &back), sim::kStatusBadParameter);

  // Back to inventory: still polled, no longer selected.
  ASSERT_EQ(srix4k_reset_to_inventory(h), 0);
  EXPECT_EQ(srix4k_read(h, 9, &back), sim::kStatusNoCard);
  // The tag has to be polled again before it is selected, since the identifier from the earlier
  // poll may no longer hold.
  ASSERT_EQ(srix4k_poll(h, &id), 0);
  ASSERT_EQ(srix4k_select(h, id), 0);

  // Completion silences the tag until the field is reset.
  ASSERT_EQ(srix4k_completion(h), 0);
  EXPECT_EQ(srix4k_poll(h, &id), sim::kStatusNoCard);
  // The reset ends the silence but also the selection, so poll and select follow in that order
  // before the block can be read.
  ASSERT_EQ(rf_reset(h, 0), 0);
  ASSERT_EQ(srix4k_poll(h, &id), 0);
  ASSERT_EQ(srix4k_select(h, id), 0);
  ASSERT_EQ(srix4k_read(h, 9, &back), 0);
  // The written block has outlasted the return to inventory, the completion and the field reset.
  EXPECT_EQ(back, value);
}

}  // namespace
}  // namespace vktl::test
