// Contactless CPU cards: request layouts, length limits, the PPS and control
// byte tests, and whole APDU dialogues with the simulated type A card.
#include <gtest/gtest.h>

#include <cstring>

#include "test_iso14443_fixture.h"

namespace vktl::test::iso14443 {
namespace {

using sim::Fault;

class Iso14443Tcl : public CpuCardTest {};

const Bytes kSelectPayment = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};

TEST_F(Iso14443Tcl, RequestLayouts) {
  uint8_t reply[256], out[256], out_len = 0;
  uint32_t value = 0;
  Bytes framed = {0x11, 0x22, 0x33, 0x02, 0xAA, 0xBB, 0xCC};  // one byte past L
  Bytes header_only = {0x11, 0x22, 0x33, 0x00, 0xAA};
  Bytes mf2 = {0x01, 0x02, 0x03};
  Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x04};
  const WireCase calls[] = {
      {"rf_pro_rst", [&](ReaderHandle h) { return rf_pro_rst(h, reply); }, 0x5A, {}},
      {"rf_pro_trn", [&](ReaderHandle h) { return rf_pro_trn(h, framed.data(), reply); }, 0x5B,
       {0x11, 0x22, 0x33, 0x02, 0xAA, 0xBB}},
      {"rf_pro_trn L=0", [&](ReaderHandle h) { return rf_pro_trn(h, header_only.data(), reply); }, 0x5B,
       {0x11, 0x22, 0x33, 0x00}},
      {"rf_pro_halt", [&](ReaderHandle h) { return rf_pro_halt(h); }, 0x5C, {}},
      {"SeekCard", [&](ReaderHandle h) { return SeekCard(h, &value); }, 0x58, {}},
      {"mf2_protocol", [&](ReaderHandle h) { return mf2_protocol(h, 0xAB1234, 0x103, mf2.data()); }, 0x58,
       {0x34, 0x12, 0x03, 0x01, 0x02, 0x03}},
      {"mf2_protocol L=0", [&](ReaderHandle h) { return mf2_protocol(h, 0x0001, 0, nullptr); }, 0x58, {0x01, 0x00, 0x00}},
      {"rf_desfile_ats", [&](ReaderHandle h) { return rf_desfile_ats(h, 0x101, reply); }, 0x6A, {0x01}},
      {"rf_desfile_pps", [&](ReaderHandle h) { return rf_desfile_pps(h, 0x213); }, 0x6B, {0x13}},
      {"TCL_Command_PPS", [&](ReaderHandle h) { return TCL_Command_PPS(h, 0x313); }, 0x59, {0x13}},
      {"rf_desfile_trn", [&](ReaderHandle h) { return rf_desfile_trn(h, 0x102, apdu.data(), 0x105, out, &out_len); },
       0x6C, {0x02, 0x00, 0x84, 0x00, 0x00, 0x04}},
  };
  expect_each_sends(calls);
}

TEST_F(Iso14443Tcl, OverLongRequestsAreRefusedUnsent) {
  Bytes buf(260, 0x5A);
  uint8_t reply[256], out[256], out_len = 0;
  expect_length_limit(
      "rf_pro_trn", [&](ReaderHandle h, uint8_t l) { buf[3] = l; return rf_pro_trn(h, buf.data(), reply); }, 247, 4);
  expect_length_limit(
      "rf_desfile_trn", [&](ReaderHandle h, uint8_t l) { return rf_desfile_trn(h, 0x02, buf.data(), l, out, &out_len); },
      250, 1);
  expect_length_limit("mf2_protocol", [&](ReaderHandle h, uint8_t l) { return mf2_protocol(h, 0, l, buf.data()); }, 17, 3);
}

TEST_F(Iso14443Tcl, PpsAnswerIsTestedAgainstTheAtsParameter) {
  // Before any ATS request the parameter is 0: 0xD0 exactly.
  reply_with({0xD0});
  EXPECT_EQ(rf_desfile_pps(h, 0), 0);
  reply_with({0xD1});
  EXPECT_EQ(rf_desfile_pps(h, 0), VKTL_ERR_PPS);

  uint8_t ats[256] = {};
  ASSERT_EQ(rf_desfile_ats(h, 0x01, ats), 0);
  EXPECT_EQ(state::ats_parameter, 0x01);
  EXPECT_EQ(Bytes(ats, ats + rf_get_datalen()), cards().type_a.ats);
  EXPECT_EQ(rf_desfile_pps(h, 0x05), 0) << "the card with CID 1 answers 0xD1";
  EXPECT_EQ(cards().type_a.pps1, 0x05);
  reply_with({0xD0});
  EXPECT_EQ(rf_desfile_pps(h, 0x05), VKTL_ERR_PPS);

  // An empty answer reads as a zero first byte.
  reply_with({});
  EXPECT_EQ(rf_desfile_pps(h, 0), VKTL_ERR_PPS);
  reply_with({});
  EXPECT_EQ(TCL_Command_PPS(h, 0), VKTL_ERR_TCL_PPS);
  reply_with({0x07}, 0x07);
  EXPECT_EQ(rf_desfile_pps(h, 0), 0x07) << "a reader status passes through";

  // TCL_Command_PPS wants 0xD0 whatever the parameter: a card with a CID fails it.
  ASSERT_EQ(rf_desfile_ats(h, 0x01, ats), 0);
  EXPECT_EQ(TCL_Command_PPS(h, 0x05), VKTL_ERR_TCL_PPS);
  ASSERT_EQ(rf_desfile_ats(h, 0x00, ats), 0);
  EXPECT_EQ(TCL_Command_PPS(h, 0x05), 0);
}

TEST_F(Iso14443Tcl, AtsParameterIsKeptOnceTheRequestIsOut) {
  uint8_t ats[256];
  std::memset(ats, 0xEE, sizeof ats);
  sim->inject(Fault{.ignore_wake = true});
  EXPECT_EQ(rf_desfile_ats(h, 0x07, ats), VKTL_ERR_TIMEOUT);
  EXPECT_EQ(state::ats_parameter, 0) << "nothing was sent";

  // Sent, but the answer never passes: garbage uses up all three attempts.
  sim->inject(Fault{.before_stx = {0x33, 0x33, 0x33}});
  EXPECT_EQ(rf_desfile_ats(h, 0x07, ats), 0x33);
  EXPECT_EQ(state::ats_parameter, 0x07);
  EXPECT_EQ(ats[0], 0xEE);
}

TEST_F(Iso14443Tcl, BlockAnswerMustCarryTheControlByteSent) {
  const Bytes nine = filled(9, 0x40);
  struct Case {
    const char* name;
    uint8_t pcb;
    Bytes reply;
    uint8_t status;
    int16_t result;
    Bytes out;  // expected output when the result is 0
  } cases[] = {
      {"same byte and 9 bytes", 0x02, cat({{0x02}, nine}), 0, 0, nine},
      {"control byte only", 0x03, {0x03}, 0, 0, {}},
      {"other block number", 0x02, cat({{0x03}, nine}), 0, VKTL_ERR_PCB, {}},
      // No byte at all: the zeroed scratch must not pass for control byte 0.
      {"empty answer", 0x00, {}, 0, VKTL_ERR_PCB, {}},
      {"reader status", 0x02, {}, 0x04, 0x04, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[256];
    std::memset(out, 0xEE, sizeof out);
    uint8_t out_len = 0xEE;
    reply_with(c.reply, c.status);
    EXPECT_EQ(rf_desfile_trn(h, c.pcb, nullptr, 0, out, &out_len), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(out_len, c.out.size()) << c.name;
      EXPECT_EQ(Bytes(out, out + c.out.size()), c.out) << c.name;
      EXPECT_EQ(out[c.out.size()], 0xEE) << c.name << ": copied past the answer";
    } else {
      EXPECT_EQ(out_len, 0xEE) << c.name;
      EXPECT_EQ(out[0], 0xEE) << c.name;
    }
  }
}

TEST_F(Iso14443Tcl, SeekCardValue) {
  uint32_t value = 0xDEADBEEF;
  ASSERT_EQ(SeekCard(h, &value), 0);
  const auto& uid = cards().type_a.uid;
  EXPECT_EQ(value, uid[0] | uid[1] << 8 | uid[2] << 16 | static_cast<uint32_t>(uid[3]) << 24);

  value = 0xDEADBEEF;
  reply_with({}, 0x04);
  EXPECT_EQ(SeekCard(h, &value), 0x04);
  EXPECT_EQ(value, 0xDEADBEEFu);
}

// The tested set, with the caller alternating the block number and the card
// keeping its file across the dialogue.
TEST_F(Iso14443Tcl, DialogueThroughTheTestedSet) {
  uint8_t ats[256], out[256], n = 0;
  ASSERT_EQ(rf_desfile_ats(h, 0x01, ats), 0);  // CID 1
  ASSERT_EQ(rf_desfile_pps(h, 0x00), 0);
  auto apdu = [&](uint8_t pcb, Bytes command) {
    // CID follows the control byte (bit 3), and the card echoes it.
    Bytes block = cat({{0x01}, command});
    return rf_desfile_trn(h, pcb | 0x08, block.data(), static_cast<uint32_t>(block.size()), out, &n);
  };

  ASSERT_EQ(apdu(0x02, kSelectPayment), 0);
  ASSERT_GE(n, 3);
  EXPECT_EQ(out[0], 0x01) << "CID";
  EXPECT_EQ(out[1], 0x6F) << "FCI template";
  EXPECT_EQ(sw(out, n), 0x9000);

  ASSERT_EQ(apdu(0x03, {0x00, 0xD6, 0x81, 0x02, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}), 0);  // short file 1, offset 2
  EXPECT_EQ(sw(out, n), 0x9000);
  ASSERT_EQ(apdu(0x02, {0x00, 0xB0, 0x00, 0x00, 0x08}), 0);  // the file is current now
  EXPECT_EQ(Bytes(out + 1, out + n), cat({Bytes(cards().type_a.tcl.app.apps[0].file.begin(),
                                                cards().type_a.tcl.app.apps[0].file.begin() + 8),
                                          {0x90, 0x00}}));
  EXPECT_EQ(Bytes(out + 3, out + 7), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

  // Not alternating: the card answers with its own block number.
  n = 0xEE;
  EXPECT_EQ(apdu(0x02, {0x00, 0x84, 0x00, 0x00, 0x08}), VKTL_ERR_PCB);
  EXPECT_EQ(n, 0xEE);
  // It answered block 1, so block 0 comes next.
  ASSERT_EQ(apdu(0x02, {0x00, 0x84, 0x00, 0x00, 0x08}), 0);
  EXPECT_EQ(n, 1 + 8 + 2);
  EXPECT_EQ(sw(out, n), 0x9000);

  ASSERT_EQ(apdu(0x03, {0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x99}), 0);
  EXPECT_EQ(sw(out, n), 0x6A82) << "unknown application";

  ASSERT_EQ(rf_pro_halt(h), 0);
  EXPECT_EQ(apdu(0x02, {0x00, 0x84, 0x00, 0x00, 0x04}), sim::kStatusNoCard) << "deselected";
}

// The pass-through set: the reader numbers the blocks, the library copies
// whatever comes back.
TEST_F(Iso14443Tcl, DialogueThroughThePassThroughSet) {
  uint8_t ats[256], reply[256];
  ASSERT_EQ(rf_pro_rst(h, ats), 0);
  EXPECT_EQ(Bytes(ats, ats + rf_get_datalen()), cards().type_a.ats);

  auto transfer = [&](Bytes command) {
    Bytes req = cat({{0x00, 0x00, 0x00, static_cast<uint8_t>(command.size())}, command});
    std::memset(reply, 0xEE, sizeof reply);
    const int16_t r = rf_pro_trn(h, req.data(), reply);
    return r == 0 ? Bytes(reply, reply + rf_get_datalen()) : Bytes{};
  };
  struct Step {
    Bytes command;
    uint16_t sw;
  } steps[] = {
      {kSelectPayment, 0x9000},
      {{0x00, 0xB0, 0x81, 0x00, 0x10}, 0x9000},
      {{0x00, 0xB0, 0x81, 0x1C, 0x10}, 0x6282},  // runs past the 32-byte file
      {{0x00, 0xB0, 0x81, 0x40, 0x01}, 0x6B00},
      {{0x00, 0x84, 0x00, 0x00, 0x05}, 0x6700},
      {{0x00, 0xCA, 0x00, 0x00, 0x00}, 0x6D00},
      {{0x90, 0xB0, 0x81, 0x00, 0x01}, 0x6E00},
      {{0x00, 0xB0}, 0x6700},
  };
  for (const Step& s : steps) {
    const Bytes answer = transfer(s.command);
    ASSERT_GE(answer.size(), 6u);
    EXPECT_EQ(answer[3] + 4u, answer.size()) << "header, then the card's answer";
    EXPECT_EQ(sw(answer.data(), answer.size()), s.sw) << testing::PrintToString(s.command);
    EXPECT_EQ(reply[answer.size()], 0xEE);
  }

  uint8_t frame[] = {0x26, 0x00};
  EXPECT_EQ(mf2_protocol(h, 0x0107, 2, frame), 0);
  EXPECT_EQ(cards().type_a.last_mf2, (Bytes{0x07, 0x01, 0x02, 0x26, 0x00}));

  // The field reset drops the card; it needs a new activation.
  ASSERT_EQ(rf_reset(h, 0), 0);
  EXPECT_TRUE(transfer(kSelectPayment).empty());
  ASSERT_EQ(rf_pro_rst(h, ats), 0);
  const Bytes again = transfer(kSelectPayment);
  EXPECT_EQ(sw(again.data(), again.size()), 0x9000);
  EXPECT_EQ(rf_pro_halt(h), 0);
  EXPECT_EQ(cards().type_a.tcl.deselects, 1);
  EXPECT_EQ(rf_pro_halt(h), sim::kStatusNoCard);
}

}  // namespace
}  // namespace vktl::test::iso14443
