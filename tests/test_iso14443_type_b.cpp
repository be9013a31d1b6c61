// ISO 14443 type B: request layouts, the frame length limit, the HLTB answer
// test, and a dialogue with the simulated type B card.
#include <gtest/gtest.h>

#include <cstring>

#include "test_iso14443_fixture.h"

namespace vktl::test::iso14443 {
namespace {

// Checks the type B calls first as bytes on the wire, then through queued replies, and last in a
// full exchange with the simulated card. The dialogue follows the card's life: request, ATTRIB
// with the PUPI just received, I-blocks, halt and wake-up. Its steps cannot be reordered, because
// the card's phase and block number decide what it answers. The halt travels as an ordinary frame
// under the same command code as rf_apdu_trn.
class Iso14443TypeB : public CpuCardTest {};

TEST_F(Iso14443TypeB, RequestLayouts) {
  uint8_t reply[256];
  // The call below passes length 0x102, which is cut to 2, so the third byte must stay behind.
  Bytes data = {0x01, 0x02, 0x03};
  // Several arguments exceed 8 bits on purpose: 0x10A must arrive as 0x0A. The PUPI is the
  // exception, sent as four bytes with the lowest first.
  const WireCase calls[] = {
      {"rf_select_protocal", [&](ReaderHandle h) { return rf_select_protocal(h, 0x101); }, 0x60, {0x01}},
      {"rf_requestb", [&](ReaderHandle h) { return rf_requestb(h, 0x101, 0x202, 0x303, reply); }, 0x61,
       {0x01, 0x02, 0x03}},
      // The first parameter goes last.
      {"rf_attrib", [&](ReaderHandle h) { return rf_attrib(h, 0x11223344, 1, 2, 3, 0x104); }, 0x63,
       {0x44, 0x33, 0x22, 0x11, 0x02, 0x03, 0x04, 0x01}},
      {"rf_apdu_trn", [&](ReaderHandle h) { return rf_apdu_trn(h, 0x10A, 0x0B, 0x0C, 0x102, data.data(), reply); }, 0x64,
       {0x0A, 0x0B, 0x0C, 0x02, 0x01, 0x02}},
      {"rf_apdu_trn L=0", [&](ReaderHandle h) { return rf_apdu_trn(h, 0x0A, 0x0B, 0x0C, 0, nullptr, reply); }, 0x64,
       {0x0A, 0x0B, 0x0C, 0x00}},
      {"rf_haltb", [&](ReaderHandle h) { return rf_haltb(h, 0x11223344); }, 0x64,
       {0x00, 0x00, 0x00, 0x05, 0x50, 0x44, 0x33, 0x22, 0x11}},
  };
  expect_each_sends(calls);
}

TEST_F(Iso14443TypeB, OverLongFrameIsRefusedUnsent) {
  // 255 bytes cover the longest length the uint8_t parameter can ask for.
  Bytes data(255, 0x77);
  uint8_t reply[256];
  expect_length_limit(
      "rf_apdu_trn", [&](ReaderHandle h, uint8_t l) { return rf_apdu_trn(h, 0, 0, 0, l, data.data(), reply); }, 247, 4);
}

// The card's answer byte sits behind the 4-byte header; without it the halt
// is not confirmed.
TEST_F(Iso14443TypeB, HaltAnswerByte) {
  struct Case {
    const char* name;
    Bytes reply;
    uint8_t status;
    int16_t result;
  } cases[] = {
      {"card answers 0", {0, 0, 0, 1, 0x00}, 0, 0},
      {"card answers 0, more behind", {0, 0, 0, 2, 0x00, 0x99}, 0, 0},
      {"card answers 0x6F", {0, 0, 0, 1, 0x6F}, 0, 0x6F},
      {"header only", {0, 0, 0, 0}, 0, VKTL_ERR_TIMEOUT},
      {"empty", {}, 0, VKTL_ERR_TIMEOUT},
      {"reader status", {}, 0x04, 0x04},
  };
  for (const Case& c : cases) {
    reply_with(c.reply, c.status);
    // The fifth reply byte becomes the result, so 0x6F is returned as it is; a reply of four bytes
    // or fewer counts as a timeout, unless the reader reported a status of its own.
    EXPECT_EQ(rf_haltb(h, 0x11223344), c.result) << c.name;
  }
}

TEST_F(Iso14443TypeB, DialogueWithTheCard) {
  auto& card = cards().type_b;
  uint8_t atqb[256], reply[256];
  ASSERT_EQ(rf_select_protocal(h, 1), 0);
  ASSERT_EQ(rf_requestb(h, 0, 0x00, 0, atqb), 0);  // REQB, every AFI
  // 0x50, four PUPI bytes, four of application data and three of protocol information.
  ASSERT_EQ(rf_get_datalen(), 12);
  EXPECT_EQ(atqb[0], 0x50);
  // Reply bytes 1-4 read as a little-endian number give the PUPI back in the card's order.
  uint32_t pupi;
  // The copy yields the little-endian number only on a little-endian host; rf_attrib then sends
  // its low byte first, which restores the card's order.
  std::memcpy(&pupi, atqb + 1, 4);
  EXPECT_EQ(Bytes(atqb + 1, atqb + 5), Bytes(card.pupi.begin(), card.pupi.end()));

  // Flipping one bit is enough to address another card. The failed tries up to the real ATTRIB
  // must leave this card ready for it.
  EXPECT_EQ(rf_attrib(h, pupi ^ 1, 0, 0, 0x08, 0x01), sim::kStatusNoCard) << "another PUPI: no card answers";
  uint8_t unknown[] = {0x50, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(rf_apdu_trn(h, 0, 0, 0, 5, unknown, reply), sim::kStatusNoCard) << "HLTB for a card not in the field";
  Bytes early = {0x02, 0x00, 0x84, 0x00, 0x00, 0x04};
  EXPECT_EQ(rf_apdu_trn(h, 0, 0, 0, static_cast<uint32_t>(early.size()), early.data(), reply), sim::kStatusNoCard)
      << "an I-block before ATTRIB";
  ASSERT_EQ(rf_attrib(h, pupi, 0x02, 0x00, 0x08, 0x01), 0);
  // The parameters 0x02, 0x00, 0x08, 0x01 reach the card with the first moved to the end.
  EXPECT_EQ(card.attrib, (std::array<uint8_t, 4>{0x00, 0x08, 0x01, 0x02}));
  EXPECT_EQ(card.tcl.cid, 2) << "parameter 1 arrives as Param 4, the CID";

  // I-blocks with the CID; the card echoes the control byte and CID.
  Bytes select = {0x0A, 0x02, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
  ASSERT_EQ(rf_apdu_trn(h, 0, 0, 0, static_cast<uint32_t>(select.size()), select.data(), reply), 0);
  Bytes answer(reply, reply + rf_get_datalen());
  // Four header bytes, control byte, CID and status word make 8, so the indexing below stays in
  // range.
  ASSERT_GE(answer.size(), 8u);
  EXPECT_EQ(answer[3] + 4u, answer.size());
  EXPECT_EQ(answer[4], 0x0A);
  EXPECT_EQ(answer[5], 0x02);
  EXPECT_EQ(sw(answer.data(), answer.size()), 0x9000);

  // 0x0B is the select's 0x0A with the block number toggled to 1; the CID bit stays set.
  Bytes read = {0x0B, 0x02, 0x00, 0xB0, 0x81, 0x00, 0x04};
  ASSERT_EQ(rf_apdu_trn(h, 0, 0, 0, static_cast<uint32_t>(read.size()), read.data(), reply), 0);
  answer.assign(reply, reply + rf_get_datalen());
  // Skips the 4-byte header, leaving the card's own block to compare.
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()),
            cat({{0x0B, 0x02}, Bytes(card.tcl.app.apps[0].file.begin(), card.tcl.app.apps[0].file.begin() + 4), {0x90, 0x00}}));

  ASSERT_EQ(rf_haltb(h, pupi), 0);
  EXPECT_EQ(card.phase, sim::iso14443::TypeBCard::Phase::halted);
  EXPECT_EQ(rf_requestb(h, 0, 0, 0, atqb), sim::kStatusNoCard) << "a halted card answers only WUPB";
  // The first argument 1 turns the request into WUPB, and the card accepts family 0x10.
  EXPECT_EQ(rf_requestb(h, 1, 0x10, 0, atqb), 0);
  // The card is awake again by now, so it is the family 0x20 that keeps it silent and not the
  // halt.
  EXPECT_EQ(rf_requestb(h, 0, 0x20, 0, atqb), sim::kStatusNoCard) << "another application family";
}

}  // namespace
}  // namespace vktl::test::iso14443
