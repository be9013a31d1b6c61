// SAM and contact slots: the command-code tables by slot, request layouts,
// length limits, the exact-length copy of rf_sam_sel_trans, and dialogues
// with the simulated SAMs and contact card.
#include <gtest/gtest.h>

#include <cstring>

#include "test_iso14443_fixture.h"

namespace vktl::test::iso14443 {
namespace {

// Checks SAM and contact slot calls from two sides: the bytes that leave for the reader, and what
// comes back to the caller. The table tests run lambdas against the fixture's handle and compare
// the logged request, or its absence, with the expected one. The copy test queues replies of its
// own, while the dialogue test talks to the simulated cards. That dialogue depends on its order,
// since resets, selected applications and block numbers carry over from one step to the next.
class Iso14443Slots : public CpuCardTest {};

// Marks a slot for which a family has no command. Zero is free for this because no code in the
// tables below is 0.
constexpr uint8_t kRefused = 0;

TEST_F(Iso14443Slots, CommandCodeBySlot) {
  uint8_t answer[256];
  // L is the third byte, so 3 + 2 = 5 bytes are expected on the wire. A trailing 0xFF in the sent
  // data would show a copy that ran on.
  Bytes framed = {0xA1, 0xA2, 0x02, 0x01, 0x02, 0xFF};  // one byte past L
  Bytes data = {0x01, 0x02, 0x03};
  // Goes out low byte first, which is why the tables expect 0x11 and then 0x13.
  uint16_t pps = 0x1311;
  struct Family {
    const char* name;
    std::function<int16_t(ReaderHandle, uint32_t)> run;
    std::array<uint8_t, 4> codes;
    Bytes data;
  } families[] = {
      {"rf_sam_sel_rst", [&](ReaderHandle h, uint32_t s) { return rf_sam_sel_rst(h, s, 0x155, answer); },
       {0x08, 0x0A, 0x0C, 0x0E}, {0x55}},
      {"rf_sam_sel_trn", [&](ReaderHandle h, uint32_t s) { return rf_sam_sel_trn(h, s, framed.data(), answer); },
       {0x09, 0x0B, 0x0D, 0x0F}, {0xA1, 0xA2, 0x02, 0x01, 0x02}},
      {"rf_sam_sel_pps", [&](ReaderHandle h, uint32_t s) { return rf_sam_sel_pps(h, s, &pps); },
       {0x10, 0x11, kRefused, kRefused}, {0x11, 0x13}},
      {"rf_sam_sel_trans",
       [&](ReaderHandle h, uint32_t s) { return rf_sam_sel_trans(h, s, 0x103, data.data(), 0x10A, answer); },
       {0x20, 0x22, 0x24, 0x26}, {0x03, 0x0A, 0x01, 0x02, 0x03}},
      {"ARM_sam_sel_rst", [&](ReaderHandle h, uint32_t s) { return ARM_sam_sel_rst(h, s, 0x155, answer); },
       {0x08, 0x0B, 0x18, 0x1B}, {0x55}},
      {"ARM_sam_sel_pps", [&](ReaderHandle h, uint32_t s) { return ARM_sam_sel_pps(h, s, &pps); },
       {0x0A, 0x0D, 0x1A, 0x1D}, {0x11, 0x13}},
      {"ARM_sam_sel_trn", [&](ReaderHandle h, uint32_t s) { return ARM_sam_sel_trn(h, s, 0x102, data.data(), answer); },
       {0x09, 0x0C, 0x19, 0x1C}, {0x02, 0x01, 0x02}},
  };
  // Only the low 8 bits of the slot count.
  for (const Family& f : families) {
    // 0x100 and 0x103 wrap to slots 0 and 3 and must send their codes, while 0x104 wraps to 4 and
    // is refused just like 4 and 0xFF.
    for (uint32_t slot : {0u, 1u, 2u, 3u, 4u, 0xFFu, 0x100u, 0x103u, 0x104u}) {
      clear();
      const int16_t r = f.run(h, slot);
      const uint8_t s = static_cast<uint8_t>(slot);
      // The range test comes before the lookup because codes has just four entries.
      const uint8_t code = s < 4 ? f.codes[s] : kRefused;
      if (code == kRefused) {
        // A refusal needs both checks: the error code alone would not show that the reader was
        // left alone.
        EXPECT_EQ(r, VKTL_ERR_ARG) << f.name << " slot " << slot;
        EXPECT_TRUE(requests().empty()) << f.name << " slot " << slot;
      } else {
        auto [command, sent_data] = sent();
        EXPECT_EQ(command, code) << f.name << " slot " << slot;
        EXPECT_EQ(sent_data, f.data) << f.name << " slot " << slot;
      }
    }
  }
}

TEST_F(Iso14443Slots, FixedSlotLayouts) {
  uint8_t answer[256];
  Bytes framed = {0xB1, 0xB2, 0x01, 0x77, 0xFF};
  // With L = 0 only the three header bytes may go out, so the 0x77 behind them must not appear.
  Bytes header_only = {0xB1, 0xB2, 0x00, 0x77};
  const WireCase calls[] = {
      {"rf_sam_rst", [&](ReaderHandle h) { return rf_sam_rst(h, 0x1FE, answer); }, 0x3C, {0xFE}},
      {"rf_sam_trn", [&](ReaderHandle h) { return rf_sam_trn(h, framed.data(), answer); }, 0x3D, {0xB1, 0xB2, 0x01, 0x77}},
      {"rf_sam_trn L=0", [&](ReaderHandle h) { return rf_sam_trn(h, header_only.data(), answer); }, 0x3D,
       {0xB1, 0xB2, 0x00}},
      {"rf_sam_off", [&](ReaderHandle h) { return rf_sam_off(h); }, 0x3E, {}},
      {"rf_cpu_rst", [&](ReaderHandle h) { return rf_cpu_rst(h, 0x01, answer); }, 0x5D, {0x01}},
      {"rf_cpu_trn", [&](ReaderHandle h) { return rf_cpu_trn(h, framed.data(), answer); }, 0x5E, {0xB1, 0xB2, 0x01, 0x77}},
  };
  expect_each_sends(calls);
}

TEST_F(Iso14443Slots, OverLongRequestsAreRefusedUnsent) {
  // Large enough for the biggest length a uint8_t can give: 3 header bytes + 255 = 258.
  Bytes buf(260, 0x3C);
  uint8_t answer[256];
  auto framed = [&](auto export_fn) {
    // export_fn is captured by value because the parameter is gone once framed returns; buf and
    // answer outlive the lambda and stay references.
    return [&, export_fn](ReaderHandle h, uint8_t l) {
      buf[2] = l;
      return export_fn(h, buf.data(), answer);
    };
  };
  // Limit and header size add up to 251 bytes for each call here: 248 + 3, 250 + 1 and 249 + 2.
  expect_length_limit("rf_sam_trn", framed(rf_sam_trn), 248, 3);
  expect_length_limit("rf_cpu_trn", framed(rf_cpu_trn), 248, 3);
  expect_length_limit(
      "rf_sam_sel_trn", [&](ReaderHandle h, uint8_t l) { buf[2] = l; return rf_sam_sel_trn(h, 3, buf.data(), answer); },
      248, 3);
  expect_length_limit(
      "ARM_sam_sel_trn", [&](ReaderHandle h, uint8_t l) { return ARM_sam_sel_trn(h, 3, l, buf.data(), answer); }, 250, 1);
  expect_length_limit(
      "rf_sam_sel_trans",
      [&](ReaderHandle h, uint8_t l) { return rf_sam_sel_trans(h, 3, l, buf.data(), 2, answer); }, 249, 2);
}

// Exactly R bytes reach the caller: a short answer padded with zeros, a long
// one cut, and nothing past R.
TEST_F(Iso14443Slots, TransCopiesExactlyTheLengthAsked) {
  struct Case {
    const char* name;
    uint32_t wanted;
    Bytes reply;
    uint8_t status;
    Bytes out;  // what lands in the caller's buffer (then the sentinel)
  } cases[] = {
      {"short answer padded", 10, {1, 2, 3, 4}, 0, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
      {"long answer cut", 2, {1, 2, 3, 4, 5, 6}, 0, {1, 2}},
      {"exact", 3, {7, 8, 9}, 0, {7, 8, 9}},
      {"nothing wanted", 0x100, {1, 2}, 0, {}},  // R is 8 bits: 0x100 asks for 0
      {"reader status", 4, {}, 0x06, {}},
  };
  Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x04};
  for (const Case& c : cases) {
    uint8_t answer[300];
    // The fill differs from the zero padding, so padded bytes can be told from bytes that were
    // never written.
    std::memset(answer, 0xEE, sizeof answer);
    reply_with(c.reply, c.status);
    EXPECT_EQ(rf_sam_sel_trans(h, 1, 5, apdu.data(), c.wanted, answer), c.status) << c.name;
    EXPECT_EQ(Bytes(answer, answer + c.out.size()), c.out) << c.name;
    // Where out is empty this looks at answer[0], so the rows for nothing wanted and for a reader
    // status demand an untouched buffer.
    EXPECT_EQ(answer[c.out.size()], 0xEE) << c.name << ": written past the length asked";
  }
}

TEST_F(Iso14443Slots, DialoguesWithTheSlotCards) {
  // A reference, not a copy, so that the PPS check below sees what the calls changed in the card.
  auto& sam1 = cards().sams[1];
  uint8_t atr[256], answer[256];

  ASSERT_EQ(rf_sam_sel_rst(h, 1, 0, atr), 0);
  // The reset returns only a status; the ATR length comes from rf_get_datalen(), read here before
  // another exchange takes place.
  const Bytes got(atr, atr + rf_get_datalen());
  EXPECT_EQ(got, sam1.atr);
  uint8_t tck = 0;
  // Starts at 1 because TS, the first ATR byte, is not covered by the check byte.
  for (size_t i = 1; i < got.size(); ++i) tck ^= got[i];
  EXPECT_EQ(tck, 0) << "T0 to TCK XOR to zero";

  // PPS right after the reset: T=1 with Fi/Di 372/4 is within what TA1 offers.
  uint16_t pps = 0x1311;
  EXPECT_EQ(rf_sam_sel_pps(h, 1, &pps), 0);
  // 0x13 is the high byte of pps; the low byte 0x11 names T=1 and announces that this byte
  // follows.
  EXPECT_EQ(sam1.pps1, 0x13);
  pps = 0x0010;  // T=0, which the card does not speak
  EXPECT_EQ(ARM_sam_sel_pps(h, 1, &pps), sim::kStatusCardError);

  // The ARM counted exchange and the counted exchange with a wanted length
  // reach the same SAM in slot 1.
  Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x00, 0x99, 'S', 'A', 'M', '1'};
  ASSERT_EQ(ARM_sam_sel_trn(h, 1, static_cast<uint32_t>(select.size()), select.data(), answer), 0);
  EXPECT_EQ(sw(answer, rf_get_datalen()), 0x9000);
  Bytes update = {0x00, 0xD6, 0x81, 0x00, 0x02, 0xCA, 0xFE};
  // Asks for 2 bytes because an update returns nothing but its status word.
  ASSERT_EQ(rf_sam_sel_trans(h, 1, static_cast<uint32_t>(update.size()), update.data(), 2, answer), 0);
  EXPECT_EQ(sw(answer, 2), 0x9000);
  Bytes read = {0x00, 0xB0, 0x81, 0x00, 0x04};
  ASSERT_EQ(rf_sam_sel_trans(h, 1, static_cast<uint32_t>(read.size()), read.data(), 6, answer), 0);
  // The update replaced only the first two bytes of the file, so 'M' and ' ' are older content.
  // Four data bytes and the status word make the 6 asked for.
  EXPECT_EQ(Bytes(answer, answer + 6), (Bytes{0xCA, 0xFE, 'M', ' ', 0x90, 0x00}));

  // A slot that was never reset is unpowered.
  EXPECT_EQ(ARM_sam_sel_trn(h, 2, static_cast<uint32_t>(read.size()), read.data(), answer), sim::kStatusNotAllowed);

  // The contact card speaks T=1 blocks: NAD, PCB with N(S), LEN, INF.
  ASSERT_EQ(rf_cpu_rst(h, 0, atr), 0);
  EXPECT_EQ(Bytes(atr, atr + rf_get_datalen()), cards().contact.atr);
  Bytes block = cat({{0x12, 0x00, 0x0C}, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10}});
  // LEN 0x0C covers the 12 APDU bytes, so 3 + 12 = 15 bytes belong to the block.
  ASSERT_EQ(rf_cpu_trn(h, block.data(), answer), 0);
  Bytes got_block(answer, answer + rf_get_datalen());
  // Three header bytes and a status word are the least a valid answer holds; the check also guards
  // the indexing below.
  ASSERT_GE(got_block.size(), 5u);
  EXPECT_EQ(got_block[0], 0x21) << "source and destination swapped";
  EXPECT_EQ(got_block[1], 0x00) << "the card's first N(S)";
  EXPECT_EQ(got_block[2] + 3u, got_block.size());
  EXPECT_EQ(sw(got_block.data(), got_block.size()), 0x9000);
  // The second block carries N(S) = 1, which is 0x40 in the PCB. The card answers with its own
  // second number, also 0x40, and LEN 6 for four data bytes and the status word.
  block = {0x12, 0x40, 0x05, 0x00, 0xB0, 0x81, 0x00, 0x04};
  ASSERT_EQ(rf_cpu_trn(h, block.data(), answer), 0);
  EXPECT_EQ(Bytes(answer, answer + rf_get_datalen()), (Bytes{0x21, 0x40, 0x06, 'V', 'K', 'T', 'L', 0x90, 0x00}));

  // The fixed SAM slot is slot 0, and powering it off ends its dialogue.
  ASSERT_EQ(rf_sam_rst(h, 0, atr), 0);
  EXPECT_EQ(Bytes(atr, atr + rf_get_datalen()), cards().sams[0].atr);
  block = {0x00, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
  ASSERT_EQ(rf_sam_trn(h, block.data(), answer), 0);
  // Header, the 8 challenge bytes requested by the last APDU byte, and the status word: 13 bytes.
  EXPECT_EQ(rf_get_datalen(), 3 + 8 + 2);
  ASSERT_EQ(rf_sam_off(h), 0);
  // Sends the block that just worked, now through the call that takes a slot number. Its refusal
  // shows that both calls address the same slot 0 and that the power is off.
  EXPECT_EQ(rf_sam_sel_trn(h, 0, block.data(), answer), sim::kStatusNotAllowed);
}

}  // namespace
}  // namespace vktl::test::iso14443
