// rf_get_snr over short page replies: every byte of the 7-byte output comes
// from the card or reads as zero, none is left from the caller's memory.
#include <cstring>

#include "tests/mifare_fixture.h"

namespace vktl::test {
namespace {

class GetSnr : public MifareTest {};

TEST_F(GetSnr, ShortPagesReadAsZeroNotAsTheCallersBytes) {
  field().cards = {sim::mifare::Card::pages({0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6})};
  struct Case {
    const char* what;
    Bytes page0, page1;  // the reply data of the two reads
    Bytes expect;
  };
  const Case cases[] = {
      {"second page short", {0x04, 0x51, 0x62, 0x88}, {0x73, 0x84}, {0x04, 0x51, 0x62, 0x73, 0x84, 0x00, 0x00}},
      {"second page empty", {0x04, 0x51, 0x62, 0x88}, {}, {0x04, 0x51, 0x62, 0x00, 0x00, 0x00, 0x00}},
      {"first page short", {0x04}, {0x73, 0x84, 0x95, 0xA6}, {0x04, 0x00, 0x00, 0x73, 0x84, 0x95, 0xA6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char snr[8];
    std::memset(snr, 0xEE, sizeof snr);
    // request, anticollision and select come from the card; the reads are scripted.
    reply_later(3, 0, c.page0);
    reply_later(0, 0, c.page1);
    ASSERT_EQ(rf_get_snr(h, snr), 0);
    EXPECT_EQ(Bytes(snr, snr + 7), c.expect);
    EXPECT_EQ(snr[7], 0xEE) << "nothing past the 7 bytes";
  }
}

}  // namespace
}  // namespace vktl::test
