// ISO 15693 block memory: the read output, writes and locks against the tag
// model, the write-and-verify sequence and the two-block requests.
#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

class Iso15693Blocks : public VicinityTest {
 protected:
  void SetUp() override {
    VicinityTest::SetUp();
    u_ = uid(1);
  }
  unsigned char* u() { return u_.data(); }
  Bytes block(size_t b) { return {tag(1).blocks[b].begin(), tag(1).blocks[b].end()}; }

  Uid u_{};
};

constexpr uint32_t kAddressed = 0x02, kOption = 0x04;

TEST_F(Iso15693Blocks, ReadOutputLayout) {
  tag(1).blocks[3] = {1, 2, 3, 4};
  tag(1).blocks[4] = {5, 6, 7, 8};
  tag(1).block_locked[4] = true;
  ASSERT_EQ(rf_read_mulblock(h, kAddressed, 3, 2, u(), out()), 0);
  EXPECT_EQ(output(10), (Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA}));

  // With the option flag each block follows its security status byte.
  out_.fill(0xAA);
  ASSERT_EQ(rf_read_mulblock(h, kAddressed | kOption, 3, 2, u(), out()), 0);
  EXPECT_EQ(output(12), (Bytes{10, 0, 1, 2, 3, 4, 1, 5, 6, 7, 8, 0xAA}));

  out_.fill(0xAA);
  ASSERT_EQ(rf_get_mulblock_security(h, kAddressed, 3, 3, u(), out()), 0);
  EXPECT_EQ(output(5), (Bytes{3, 0, 1, 0, 0xAA}));

  // Past the tag's last block: its error code, no output.
  out_.fill(0xAA);
  EXPECT_EQ(rf_read_mulblock(h, kAddressed, 27, 2, u(), out()), 0x10);
  EXPECT_TRUE(untouched());
}

// Read and security replies as a reader might send them, for count 2 without
// the option flag (at most 8 data bytes) and for the security status.
TEST_F(Iso15693Blocks, ReadRepliesOfEveryLength) {
  const ReplyCase cases[] = {
      {"ten bytes", {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, {8, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"fewer blocks than asked", {0, 0, 1, 2, 3, 4}, 0, {4, 1, 2, 3, 4}},
      {"status bytes only", {0, 0}, 0, {0}},
      {"reader status byte 0", {0x03, 0x07, 1, 2}, 0x03, {}},
      {"reader status byte 1", {0x00, 0x07, 1, 2}, 0x07, {}},
      {"one byte", {0x00}, VKTL_ERR_TIMEOUT, {}},
      {"no data", {}, VKTL_ERR_TIMEOUT, {}},
      {"more than the blocks asked for", {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, VKTL_ERR_TIMEOUT, {}},
  };
  expect_each_reply(cases, [&](unsigned char* out) { return rf_read_mulblock(h, 0, 0, 2, nullptr, out); });

  reply_with({0, 0, 0, 1, 0});
  EXPECT_EQ(rf_get_mulblock_security(h, 0, 0, 3, nullptr, out()), 0);
  EXPECT_EQ(output(5), (Bytes{3, 0, 1, 0, 0xAA}));
  out_.fill(0xAA);
  reply_with({0, 0, 0, 1, 0, 1});
  EXPECT_EQ(rf_get_mulblock_security(h, 0, 0, 3, nullptr, out()), VKTL_ERR_TIMEOUT);
  EXPECT_TRUE(untouched());
}

TEST_F(Iso15693Blocks, WritesAndLocksChangeTheTag) {
  unsigned char data[8] = {0xC0, 0xC1, 0xC2, 0xC3, 0xD0, 0xD1, 0xD2, 0xD3};
  ASSERT_EQ(rf_write_mulblock(h, kAddressed, 6, 2, u(), data), 0);
  EXPECT_EQ(block(6), (Bytes{0xC0, 0xC1, 0xC2, 0xC3}));
  EXPECT_EQ(block(7), (Bytes{0xD0, 0xD1, 0xD2, 0xD3}));
  EXPECT_EQ(tag(0).blocks[6], (std::array<uint8_t, 4>{}));  // only the addressed tag

  ASSERT_EQ(rf_lock_block(h, kAddressed, 7, u()), 0);
  EXPECT_EQ(rf_lock_block(h, kAddressed, 7, u()), 0x11);  // already locked
  unsigned char other[8] = {};
  EXPECT_EQ(rf_write_mulblock(h, kAddressed, 6, 2, u(), other), 0x12);
  EXPECT_EQ(block(6), (Bytes{0xC0, 0xC1, 0xC2, 0xC3}));  // nothing written

  ASSERT_EQ(rf_write_2_blocks(h, kAddressed, 10, u(), data), 0);
  EXPECT_EQ(cat({block(10), block(11)}), Bytes(data, data + 8));
  ASSERT_EQ(rf_lock_2_blocks(h, kAddressed, 10, u()), 0);
  EXPECT_TRUE(tag(1).block_locked[10] && tag(1).block_locked[11]);

  clear();
  EXPECT_EQ(rf_write_2_blocks(h, kAddressed, 3, u(), data), VKTL_ERR_VALUE);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Iso15693Blocks, WriteMulblockRefusesWhatCannotShareAFrame) {
  std::vector<unsigned char> data(4 * 61, 0x5A);
  EXPECT_EQ(rf_write_mulblock(h, 0, 0, 61, nullptr, data.data()), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
  reply_with({0, 0, 0});
  EXPECT_EQ(rf_write_mulblock(h, 0, 0, 60, nullptr, data.data()), 0);
  EXPECT_EQ(sent().size(), 12u + 4 * 60);
}

TEST_F(Iso15693Blocks, WriteSingleBlockProvesTheWriteByReadingBack) {
  unsigned char data[4] = {0x71, 0x72, 0x73, 0x74};
  ASSERT_EQ(rf_write_single_block(h, kAddressed, 5, u(), data), 0);
  EXPECT_EQ(block(5), Bytes(data, data + 4));
  // A write, then a read of the same block, both with the option flag.
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].data, cat({{0x06, 0x62, 0x05, 0x01}, bytes_of(u_), Bytes(data, data + 4)}));
  EXPECT_EQ(log[1].data, cat({{0x05, 0x62, 0x05, 0x01}, bytes_of(u_)}));

  // A locked block: the write fails and the read-back shows other data.
  tag(1).block_locked[6] = true;
  EXPECT_EQ(rf_write_single_block(h, kAddressed, 6, u(), data), VKTL_ERR_READBACK);
  // A locked block that already holds the data: the read-back proves it.
  tag(1).blocks[6] = {0x71, 0x72, 0x73, 0x74};
  EXPECT_EQ(rf_write_single_block(h, kAddressed, 6, u(), data), 0);

  // A failed read is returned as it is.
  tag(1).in_field = false;
  EXPECT_EQ(rf_write_single_block(h, kAddressed, 5, u(), data), 0x01);

  // Read-backs too short to hold a block never match.
  for (const Bytes& back : {Bytes{0, 0}, Bytes{0, 0, 0x71, 0x72, 0x73}}) {
    reply_with({0, 0, 0});
    reply_with(back);
    EXPECT_EQ(rf_write_single_block(h, 0, 5, nullptr, data), VKTL_ERR_READBACK);
  }
  // Three bytes read back, whose length byte and data happen to spell the block.
  unsigned char spelled[4] = {3, 0x72, 0x73, 0x74};
  reply_with({0, 0, 0});
  reply_with({0, 0, 0x72, 0x73, 0x74});
  EXPECT_EQ(rf_write_single_block(h, 0, 5, nullptr, spelled), VKTL_ERR_READBACK);
  // Four data bytes without the status byte still compare as the block.
  reply_with({0, 0, 0});
  reply_with({0, 0, 0x71, 0x72, 0x73, 0x74});
  EXPECT_EQ(rf_write_single_block(h, 0, 5, nullptr, data), 0);
}

}  // namespace
}  // namespace vktl::test
