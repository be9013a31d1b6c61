// Reader EEPROM: limits, chunking and the serial number.
#include <gtest/gtest.h>

#include <cstring>

#include "link/eeprom.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

class Eeprom : public SimTest {};

struct Chunk {
  uint16_t address;
  uint8_t count;
};

// Splits each logged request into a 16-bit address, low byte first, and a count: 0x90, 0x01, 0x10
// is address 400, 16 bytes. A request with fewer than three bytes is left out, which the callers'
// check on the number of chunks then catches.
std::vector<Chunk> chunks_of(const std::vector<Sent>& log, uint8_t command) {
  std::vector<Chunk> out;
  for (const auto& r : log) {
    EXPECT_EQ(r.command, command);
    if (r.data.size() >= 3) out.push_back({static_cast<uint16_t>(r.data[0] | r.data[1] << 8), r.data[2]});
  }
  return out;
}

TEST_F(Eeprom, ReadsInChunksOfForty) {
  struct Case {
    int address, length;
    std::vector<std::pair<int, int>> chunks;
  } cases[] = {
      {150, 100, {{150, 40}, {190, 40}, {230, 20}}},
      {0, 40, {{0, 40}}},
      {0, 41, {{0, 40}, {40, 1}}},
      {299, 1, {{299, 1}}},
  };
  // The pattern repeats only after 256 bytes, and bytes 40 apart differ by 24 (280 modulo 256), so
  // data from a neighbouring chunk would not match.
  for (int i = 0; i < 300; ++i) device().eeprom[i] = static_cast<uint8_t>(i * 7);
  for (const auto& c : cases) {
    sim->clear_log();
    std::vector<uint8_t> buf(c.length);
    ASSERT_EQ(rf_srd_eeprom(h, c.address, c.length, buf.data()), 0);
    auto got = chunks_of(requests(), 0x37);
    ASSERT_EQ(got.size(), c.chunks.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].address, c.chunks[k].first);
      EXPECT_EQ(got[k].count, c.chunks[k].second);
    }
    EXPECT_EQ(std::memcmp(buf.data(), device().eeprom.data() + c.address, c.length), 0);
  }
}

TEST_F(Eeprom, WriteThenReadBack) {
  std::vector<uint8_t> data(90);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x10 + i);  // DLE among them
  ASSERT_EQ(rf_swr_eeprom(h, 200, 90, data.data()), 0);
  // The log is examined before reading back, because chunks_of expects one command throughout and
  // the read adds requests with 0x37.
  auto got = chunks_of(requests(), 0x38);
  ASSERT_EQ(got.size(), 3u);
  // Two chunks of 40 from 200 lead to 280, leaving 10 of the 90 bytes.
  EXPECT_EQ(got[2].address, 280);
  EXPECT_EQ(got[2].count, 10);
  std::vector<uint8_t> back(90);
  ASSERT_EQ(rf_srd_eeprom(h, 200, 90, back.data()), 0);
  EXPECT_EQ(back, data);
}

// Address and length together must stay within 300 bytes, and a length of 0 is refused. 0x10005 is
// cut to 5 and accepted, while 0xFFFF becomes -1 and is refused.
TEST_F(Eeprom, UserAreaLimits) {
  struct Case {
    int32_t address, length;
    int16_t result;
  } cases[] = {
      {299, 1, 0}, {0, 300, 0}, {300, 1, VKTL_ERR_ARG}, {0, 301, VKTL_ERR_ARG}, {0, 0, VKTL_ERR_ARG},
      {-1, 1, VKTL_ERR_ARG}, {10, -1, VKTL_ERR_ARG}, {0x10000 + 5, 1, 0} /* only the low 16 bits count */,
      {0xFFFF, 2, VKTL_ERR_ARG} /* -1 as a 16-bit value */,
  };
  std::vector<uint8_t> buf(512);
  for (const auto& c : cases) {
    sim->clear_log();
    EXPECT_EQ(rf_srd_eeprom(h, c.address, c.length, buf.data()), c.result) << c.address << "+" << c.length;
    EXPECT_EQ(rf_swr_eeprom(h, c.address, c.length, buf.data()), c.result) << c.address << "+" << c.length;
    if (c.result != 0) {
      EXPECT_TRUE(requests().empty());
    }
  }
}

TEST_F(Eeprom, SerialNumber) {
  uint8_t snr[16];
  // Only a length of exactly 16 is accepted, and the others are refused without a request.
  for (int32_t bad : {15, 17, 0, -16}) EXPECT_EQ(rf_srd_snr(h, bad, snr), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
  ASSERT_EQ(rf_srd_snr(h, 16, snr), 0);
  EXPECT_EQ(std::memcmp(snr, device().eeprom.data() + 400, 16), 0);
  auto req = only_request();
  EXPECT_EQ(req.data, (Bytes{0x90, 0x01, 0x10}));
}

TEST_F(Eeprom, InternalLimitsAndEmptyWrite) {
  uint8_t buf[512];
  // These link functions reach beyond the 300 bytes of the user calls: here the limit is 512, so
  // address 512 is the first one refused.
  EXPECT_EQ(link::read_reader_eeprom(h, 512, 1, buf), VKTL_ERR_ARG);
  EXPECT_EQ(link::read_reader_eeprom(h, 0, 513, buf), VKTL_ERR_ARG);
  EXPECT_EQ(link::read_reader_eeprom(h, 0, 0, buf), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
  // A write of no bytes still sends one request with a count of 0.
  EXPECT_EQ(link::write_reader_eeprom(h, 10, 0, buf), 0);
  EXPECT_EQ(only_request().data, (Bytes{0x0A, 0x00, 0x00}));
}

TEST_F(Eeprom, FailedChunkStopsTheTransfer) {
  uint8_t buf[100];
  std::memset(buf, 0x77, sizeof buf);
  sim::Fault ok;
  // Faults are used up one per exchange. The plain one lets the first chunk through, so the
  // missing wake-up answer hits the second.
  sim->inject(ok);
  sim->inject(sim::Fault{.ignore_wake = true});
  EXPECT_EQ(rf_srd_eeprom(h, 0, 100, buf), VKTL_ERR_TIMEOUT);
  // The second chunk never reached the reader, and the third is not tried.
  EXPECT_EQ(requests().size(), 1u);
  // The 40 bytes already read stay in the caller's buffer although the call fails, and the rest is
  // untouched.
  EXPECT_EQ(buf[39], device().eeprom[39]);
  EXPECT_EQ(buf[40], 0x77);
}

// A short chunk: ReplyLength.ShortReplyNeverFillsAFixedOutput.

}  // namespace
}  // namespace vktl::test
