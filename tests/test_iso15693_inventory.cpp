// ISO 15693 inventories and the walks over their replies, system
// information, and the tag states that select, quiet and reset move.
#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

class Iso15693Inventory : public VicinityTest {
 protected:
  // DSFID and UID, as both the reply record and the output carry them.
  Bytes record(size_t i) { return cat({{tag(i).dsfid}, bytes_of(uid(i))}); }
};

const Bytes kUidA = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x04, 0xE0};
const Bytes kUidB = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x04, 0xE0};
const Bytes kNotUid = {0x0C, 0x02, 0x03, 0x04, 0x05, 0x06, 0x04, 0xE1};

TEST_F(Iso15693Inventory, SixteenSlotsListTheFieldInSlotOrder) {
  ASSERT_EQ(rf_inventory(h, 0, 0, out()), 0);
  // The simulated tags sit in slots 1, 4 and 12 (their UIDs' low nibbles).
  EXPECT_EQ(output(1 + 27), cat({{28}, record(0), record(1), record(2)}));
  EXPECT_EQ(out_[28], 0xAA);

  out_.fill(0xAA);
  ASSERT_EQ(rf_inventory(h, 1, 0x07, out()), 0);  // only the tag of AFI 0x07
  EXPECT_EQ(output(10), cat({{10}, record(1)}));

  for (auto& t : field().tags) t.in_field = false;
  out_.fill(0xAA);
  EXPECT_EQ(rf_inventory(h, 0, 0, out()), 1);
  EXPECT_TRUE(untouched());
}

TEST_F(Iso15693Inventory, SixteenSlotWalk) {
  const Bytes rec_a = cat({{0, 0, 0, 0x11}, kUidA}), rec_b = cat({{0, 0, 0, 0x22}, kUidB});
  const ReplyCase cases[] = {
      {"empty slot, then a record", cat({{0x01}, rec_a}), 0, cat({{10, 0x11}, kUidA})},
      {"records around empty slots", cat({{0x01, 0x02}, rec_a, {0x03}, rec_b, {0x01}}), 0,
       cat({{19, 0x11}, kUidA, {0x22}, kUidB})},
      {"a nonzero second byte skips one", cat({{0x00, 0x07}, rec_a}), 0, cat({{10, 0x11}, kUidA})},
      {"stops at a record not ending in E0", cat({rec_a, {0, 0, 0, 0x33}, kNotUid, rec_b}), 0, cat({{10, 0x11}, kUidA})},
      {"stops at a nonzero flags byte", cat({{0, 0, 1, 0x0F}, rec_a}), 1, {}},
      {"no record at all", {0x01, 0x01, 0x01}, 1, {}},
      {"nothing", {}, 1, {}},
      {"record cut before its E0", Bytes(rec_a.begin(), rec_a.end() - 1), 1, {}},
      {"sixteen steps used before the record", cat({Bytes(16, 0x01), rec_a}), 1, {}},
      {"the sixteenth step takes a record", cat({Bytes(15, 0x01), rec_a, rec_b}), 0, cat({{10, 0x11}, kUidA})},
  };
  expect_each_reply(cases, [&](unsigned char* out) { return rf_inventory(h, 0, 0, out); });
}

TEST_F(Iso15693Inventory, OneSlot) {
  only_tag(2);
  ASSERT_EQ(rf_inventory(h, 2, 0, out()), 0);
  EXPECT_EQ(output(11), cat({{9}, record(2), {0xAA}}));

  field().tags[0].in_field = true;  // two tags answer at once
  out_.fill(0xAA);
  EXPECT_EQ(rf_inventory(h, 2, 0, out()), 0x02);
  EXPECT_TRUE(untouched());

  struct Case {
    const char* name;
    Bytes reply;
    int16_t result;
  } cases[] = {
      {"reader status", {0x01, 0x00}, 0x01},
      {"second status byte", {0x00, 0x04}, 0x04},
      {"tag answered with an error", {0x00, 0x00, 0x01, 0x0F}, 0x0F},
      {"any flag bit counts", {0x00, 0x00, 0x08, 0x03}, 0x03},
      {"error flagged without a code", {0x00, 0x00, 0x01}, 0x0F},
      {"answer cut short", cat({{0, 0, 0, 0x11}, Bytes(kUidA.begin(), kUidA.end() - 1)}), VKTL_ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.fill(0xAA);
    reply_with(c.reply);
    EXPECT_EQ(rf_inventory(h, 2, 0, out()), c.result);
    EXPECT_TRUE(untouched());
  }

  // One slot does not test for 0xE0.
  reply_with(cat({{0, 0, 0, 0x33}, kNotUid}));
  EXPECT_EQ(rf_inventory(h, 2, 0, out()), 0);
  EXPECT_EQ(output(10), cat({{9, 0x33}, kNotUid}));
}

TEST_F(Iso15693Inventory, InventoryReadAgainstTheField) {
  for (size_t i = 0; i < 3; ++i) tag(i).blocks[1] = {uint8_t(0x10 + i), 0x20, 0x30, 0x40};
  // With the option flag each record is the UID and the blocks.
  ASSERT_EQ(rf_inventory_read(h, 4, 0, 0, 2, out()), 0);
  Bytes want{48};
  for (size_t i = 0; i < 3; ++i)
    want = cat({want, bytes_of(uid(i)), {tag(i).blocks[0].begin(), tag(i).blocks[0].end()},
                {tag(i).blocks[1].begin(), tag(i).blocks[1].end()}});
  EXPECT_EQ(output(want.size() + 1), cat({want, {0xAA}}));

  // Without it, the blocks alone; the fast variant answers the same.
  out_.fill(0xAA);
  ASSERT_EQ(rf_fast_inventory_read(h, 1, 0x07, 1, 1, out()), 0);
  EXPECT_EQ(output(6), (Bytes{4, 0x11, 0x20, 0x30, 0x40, 0xAA}));

  // One slot: the single tag's record.
  only_tag(0);
  out_.fill(0xAA);
  ASSERT_EQ(rf_inventory_read(h, 6, 0, 0, 1, out()), 0);
  EXPECT_EQ(output(14), cat({{12}, bytes_of(uid(0)), {'B', 'O', 'O', 'K'}, {0xAA}}));

  // A tag asked for blocks it does not have answers with an error.
  EXPECT_EQ(rf_inventory_read(h, 2, 0, 27, 3, out()), 0x10);
  out_.fill(0xAA);
  EXPECT_EQ(rf_inventory_read(h, 0, 0, 27, 3, out()), 0);  // its slot holds no record
  EXPECT_EQ(output(2), (Bytes{0, 0xAA}));
}

// Records of R = 4 bytes (count 1, no option) in sixteen-slot mode.
TEST_F(Iso15693Inventory, InventoryReadWalkIsBoundedByTheReply) {
  const Bytes rec_a = {0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4}, rec_b = {0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4};
  const ReplyCase cases[] = {
      {"records and empty slots", cat({{0x01}, rec_a, {0x02, 0x01}, rec_b}), 0, {8, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4}},
      {"reply ends after its last record", cat({{0x01}, rec_a}), 0, {4, 0xA1, 0xA2, 0xA3, 0xA4}},
      {"no record", {0x01, 0x01, 0x01}, 0, {0}},
      {"nothing", {}, 0, {0}},
      {"any of the three leading bytes skips one", cat({{0x00, 0x00, 0x05}, rec_a}), 0, {4, 0xA1, 0xA2, 0xA3, 0xA4}},
      {"last record runs past the reply", cat({rec_a, Bytes(rec_b.begin(), rec_b.end() - 1)}), VKTL_ERR_TIMEOUT, {}},
      {"a record header cut short", cat({rec_a, {0x00}}), VKTL_ERR_TIMEOUT, {}},
      {"sixteen steps, then no more", cat({Bytes(16, 0x01), rec_a}), 0, {0}},
  };
  expect_each_reply(cases, [&](unsigned char* out) { return rf_inventory_read(h, 0, 0, 0, 1, out); });

  // A count whose record cannot fit any reply reads nothing from beyond it.
  reply_with(cat({{0, 0, 0}, Bytes(150, 0x5A)}));
  out_.fill(0xAA);
  EXPECT_EQ(rf_inventory_read(h, 0, 0, 0, 200, out()), VKTL_ERR_TIMEOUT);
  EXPECT_TRUE(untouched());

  // One slot: R bytes from reply byte 3 on, never more than arrived.
  reply_with(cat({{0, 0, 0}, {0xA1, 0xA2, 0xA3, 0xA4, 0x99}}));
  EXPECT_EQ(rf_inventory_read(h, 2, 0, 0, 1, out()), 0);
  EXPECT_EQ(output(6), (Bytes{4, 0xA1, 0xA2, 0xA3, 0xA4, 0xAA}));
  out_.fill(0xAA);
  reply_with({0, 0, 0, 0xA1, 0xA2, 0xA3});
  EXPECT_EQ(rf_inventory_read(h, 2, 0, 0, 1, out()), VKTL_ERR_TIMEOUT);
  reply_with({0, 0, 0x01, 0x10});
  EXPECT_EQ(rf_inventory_read(h, 2, 0, 0, 1, out()), 0x10);
  EXPECT_TRUE(untouched());
}

TEST_F(Iso15693Inventory, SystemInformation) {
  Uid u = uid(1);
  ASSERT_EQ(rf_get_sysinfo(h, 2, u.data(), out()), 0);
  EXPECT_EQ(output(15), cat({{13, 0x0F}, bytes_of(u), {tag(1).dsfid, tag(1).afi, 27, tag(1).ic_reference, 0xAA}}));

  const ReplyCase cases[] = {
      {"no field announced", cat({{0, 0, 0x00}, kUidA, {0x77}}), 0, cat({{9, 0x00}, kUidA})},
      {"two fields", cat({{0, 0, 0x05}, kUidA, {0x01, 0x02}}), 0, cat({{11, 0x05}, kUidA, {0x01, 0x02}})},
      {"upper flag bits do not count", cat({{0, 0, 0xF1}, kUidA, {0x01}}), 0, cat({{10, 0xF1}, kUidA, {0x01}})},
      {"reader status", {0x02, 0x00}, 0x02, {}},
      {"tag error in byte 1", {0x00, 0x10}, 0x10, {}},
      {"answer shorter than its flags announce", cat({{0, 0, 0x0F}, kUidA, {0x01, 0x02, 0x03}}), VKTL_ERR_TIMEOUT, {}},
  };
  expect_each_reply(cases, [&](unsigned char* out) { return rf_get_sysinfo(h, 0, nullptr, out); });
}

TEST_F(Iso15693Inventory, SelectQuietAndResetMoveTheTagStates) {
  using State = sim::Iso15693Tag::State;
  Uid a = uid(0), b = uid(1);
  EXPECT_EQ(rf_stay_quiet(h, a.data()), 0);
  EXPECT_EQ(tag(0).state, State::quiet);
  ASSERT_EQ(rf_inventory(h, 0, 0, out()), 0);
  EXPECT_EQ(out_[0], 19);  // the quiet tag keeps out of the inventory
  EXPECT_EQ(output(10), cat({{19}, record(1)}));

  ASSERT_EQ(rf_select_uid(h, b.data()), 0);
  EXPECT_EQ(tag(1).state, State::selected);
  EXPECT_EQ(rf_reset_to_ready(h, 1, nullptr), 0);  // the selected one
  EXPECT_EQ(tag(1).state, State::ready);
  EXPECT_EQ(rf_reset_to_ready(h, 1, nullptr), 0x01);  // none selected now: no answer

  EXPECT_EQ(rf_reset_to_ready(h, 2, a.data()), 0);  // a quiet tag still takes addressed requests
  EXPECT_EQ(tag(0).state, State::ready);

  Uid missing = {0xFF, 0, 0, 0, 0, 0, 0x04, 0xE0};
  EXPECT_EQ(rf_select_uid(h, missing.data()), 0x01);
}

}  // namespace
}  // namespace vktl::test
