// ATRs of contactless cards against the layouts PC/SC readers give them,
// with TCKs worked out by hand, and the parts of contact ATRs the driver
// reads.
#include <gtest/gtest.h>

#include "pcsc/atr.h"
#include "tests/pcsc/hex.h"

using namespace vktl::pcsc;
using vktl::pcsc::test::hex;

TEST(PcscAtr, StorageCardsAsPublishedForMifare) {
  // The well-known ATRs of readers for these cards; TCK = XOR of T0 onwards.
  struct Case {
    uint8_t standard;
    uint16_t name;
    const char* atr;
  } cases[] = {
      {standard::kIso14443A3, card_name::kMifare1k, "3B8F8001804F0CA000000306030001000000006A"},
      {standard::kIso14443A3, card_name::kMifare4k, "3B8F8001804F0CA0000003060300020000000069"},
      {standard::kIso14443A3, card_name::kMifareUltralight, "3B8F8001804F0CA0000003060300030000000068"},
      // 8F^80^01^80^4F^0C^A0^03^06 = 68, then ^0B^14 = 77
      {standard::kIso15693_3, card_name::kIcodeSli, "3B8F8001804F0CA000000306" "0B0014" "00000000" "77"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(storage_atr(c.standard, c.name)), c.atr) << c.atr;
}

TEST(PcscAtr, TypeAFromTheAtsHistoricalBytes) {
  // TL 06, T0 75 (TA TB TC follow, FSCI 5), TA 77, TB 81, TC 02, one
  // historical byte 80: the ATR 3B 81 80 01 80 and TCK 81^80^01^80 = 80.
  EXPECT_EQ(hex(tcl_a_atr(hex("067577810280"))), "3B8180018080");
  // The simulated card: historical "VKTL"; 84^80^01^56^4B^54^4C = 00.
  EXPECT_EQ(hex(tcl_a_atr(hex("0978778102564B544C"))), "3B848001564B544C00");
  // An ATS of TL alone has no historical bytes: 3B 80 80 01, TCK 01.
  EXPECT_EQ(hex(tcl_a_atr(hex("01"))), "3B80800101");
}

TEST(PcscAtr, TypeBFromAtqbAndTheMbliOfTheAttribAnswer) {
  // ATQB 50 | PUPI 12345678 | application data A1A2A3A4 | protocol info 00 71 85,
  // ATTRIB answer 1x (MBLI 1, CID x): historical A1A2A3A4 007185 10.
  // TCK: 88^80^01^A1^A2^A3^A4^00^71^85^10 = ED ^ (A1^A2^A3^A4 = 04) = E9.
  EXPECT_EQ(hex(tcl_b_atr(hex("5012345678A1A2A3A4007185"), 0x13)), "3B888001A1A2A3A400718510E9");
}

TEST(PcscAtr, MoreThanFifteenHistoricalBytesAreCut) {
  const auto atr = tcl_atr(std::vector<uint8_t>(20, 0x41));
  ASSERT_EQ(atr.size(), 4u + 15 + 1);
  EXPECT_EQ(atr[1], 0x8F);
  EXPECT_EQ(atr.back(), tck({atr.data(), atr.size() - 1}));
}

TEST(PcscAtr, MalformedAtsIsRefused) {
  EXPECT_FALSE(parse_ats({}));
  EXPECT_FALSE(parse_ats(hex("05780080")));  // TL beyond the bytes
  EXPECT_FALSE(parse_ats(hex("0240")));      // T0 announces TC, TL ends before it
  EXPECT_FALSE(parse_ats(hex("0230")));      // ... or TA and TB
  const auto ats = parse_ats(hex("0978778102564B544C"));
  ASSERT_TRUE(ats);
  EXPECT_EQ(ats->fsc, 256u);  // FSCI 8
  EXPECT_TRUE(ats->cid);
  EXPECT_FALSE(ats->nad);
  EXPECT_EQ(hex(ats->historical), "564B544C");
}

TEST(PcscAtr, ContactAtrOffersAndIfsc) {
  // TS T0(TA1 TD1, 8 historical) TA1 13, TD1 81 (T=1, TD2), TD2 31 (T=1, TA3 TB3),
  // TA3 FE = IFSC 254, TB3 45.
  const auto t1 = parse_atr(hex("3B981381 31FE45" "564B544C53414D30" "EA"));
  ASSERT_TRUE(t1);
  EXPECT_TRUE(t1->t1);
  EXPECT_FALSE(t1->t0);
  EXPECT_EQ(t1->ifsc, 254u);
  EXPECT_EQ(t1->ta1, 0x13);
  EXPECT_EQ(hex(t1->historical), "564B544C53414D30");

  const auto t0 = parse_atr(hex("3B021450"));  // no TD1: T=0 alone
  ASSERT_TRUE(t0);
  EXPECT_TRUE(t0->t0);
  EXPECT_FALSE(t0->t1);
  EXPECT_EQ(t0->ifsc, 32u);

  EXPECT_FALSE(parse_atr(hex("3B9813")));  // TD1 announced, not there
  EXPECT_FALSE(parse_atr(hex("3B05")));    // historical bytes missing
}
