// A whole session with the simulated ISO 15693 tags, as an application runs
// one: inventory, then work on each tag found by its UID.
#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

class Iso15693Session : public VicinityTest {};

TEST_F(Iso15693Session, InventoryThenWorkOnEachTag) {
  unsigned char inv[145] = {};
  ASSERT_EQ(rf_inventory(h, 0, 0, inv), 0);
  ASSERT_EQ((inv[0] - 1) % 9, 0);
  const int found = (inv[0] - 1) / 9;
  ASSERT_EQ(found, 3);

  for (int i = 0; i < found; ++i) {
    SCOPED_TRACE("tag " + std::to_string(i) + " of the inventory");
    unsigned char* uid = inv + 1 + 9 * i + 1;
    EXPECT_EQ(uid[7], 0xE0);

    unsigned char info[14] = {};
    ASSERT_EQ(rf_get_sysinfo(h, 2, uid, info), 0);
    ASSERT_EQ(info[0], 13);
    EXPECT_EQ(Bytes(info + 2, info + 10), Bytes(uid, uid + 8));
    EXPECT_EQ(info[10], inv[1 + 9 * i]);  // the DSFID the inventory gave
    const int blocks = info[12] + 1;

    // Fill the last two blocks, check them, lock one, and see it refuse.
    unsigned char data[8] = {uint8_t(i), 1, 2, 3, uint8_t(i), 5, 6, 7};
    ASSERT_EQ(rf_select_uid(h, uid), 0);
    ASSERT_EQ(rf_write_2_blocks(h, 1, blocks - 2, nullptr, data), 0);  // by the select flag
    ASSERT_EQ(rf_write_single_block(h, 2, blocks - 1, uid, data + 4), 0);
    unsigned char read[1 + 5 * 2] = {};
    ASSERT_EQ(rf_read_mulblock(h, 2, blocks - 2, 2, uid, read), 0);
    EXPECT_EQ(Bytes(read, read + 9), cat({{8}, Bytes(data, data + 4), Bytes(data + 4, data + 8)}));
    ASSERT_EQ(rf_lock_block(h, 2, blocks - 1, uid), 0);
    unsigned char security[1 + 2] = {};
    ASSERT_EQ(rf_get_mulblock_security(h, 2, blocks - 2, 2, uid, security), 0);
    EXPECT_EQ(Bytes(security, security + 3), (Bytes{2, 0, 1}));
    unsigned char other[4] = {9, 9, 9, 9};
    EXPECT_EQ(rf_write_single_block(h, 2, blocks - 1, uid, other), VKTL_ERR_READBACK);

    ASSERT_EQ(rf_reset_to_ready(h, 2, uid), 0);
    ASSERT_EQ(rf_stay_quiet(h, uid), 0);  // done with this one
  }
  // Every tag worked is quiet: nothing answers an inventory now.
  EXPECT_EQ(rf_inventory(h, 0, 0, inv), 1);
  unsigned char one[10];
  EXPECT_EQ(rf_inventory(h, 2, 0, one), 0x01);
}

}  // namespace
}  // namespace vktl::test
