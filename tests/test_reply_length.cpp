// The length of a reply travels with the scratch it was received into;
// rf_get_datalen still reports the last good reply's length; an output of a
// fixed size is filled only by a reply that carries all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "link/bytes.h"
#include "protocol/commands.h"
#include "link/exchange.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using ReplyLength = SimTest;

TEST_F(ReplyLength, EachReplyBringsItsOwnLength) {
  const size_t status_length = device().status_text.size();
  link::Scratch reply;
  ASSERT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), VKTL_OK);
  EXPECT_EQ(reply.received(), status_length);
  EXPECT_EQ(rf_get_datalen(), static_cast<int16_t>(status_length));

  // A shorter good reply into the same scratch.
  reply_with({0xAA, 0xBB});
  ASSERT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), VKTL_OK);
  EXPECT_EQ(reply.received(), 2u);

  // A refused request: the scratch holds no reply now, while rf_get_datalen
  // keeps the last good one.
  reply_with({0xCC}, sim::kStatusAuthFailed);
  EXPECT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), sim::kStatusAuthFailed);
  EXPECT_EQ(reply.received(), 0u);
  EXPECT_EQ(rf_get_datalen(), 2);

  reply_with({});
  ASSERT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), VKTL_OK);
  EXPECT_EQ(reply.received(), 0u);
  EXPECT_EQ(rf_get_datalen(), 0);
}

// Every export with an output of a fixed size, against replies scripted for
// each of its exchanges. The replies given are the shortest that fill the
// output, so one byte fewer, or none, must be refused; the output keeps what
// it held, apart from the parts that earlier exchanges of the call filled.
TEST_F(ReplyLength, ShortReplyNeverFillsAFixedOutput) {
  using Out = uint8_t*;
  auto u32 = [](Out o) { return reinterpret_cast<uint32_t*>(o); };
  auto text = [](Out o) { return reinterpret_cast<char*>(o); };
  auto seq = [](size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
  };
  auto chars = [](const char* s) { return Bytes(s, s + std::char_traits<char>::length(s) + 1); };
  const Bytes block = seq(16, 0xA0), uid = {0x11, 0x22, 0x33, 0x44};
  uint32_t amount = 5;
  struct Case {
    std::string name;
    std::function<int16_t(ReaderHandle, Out)> call;
    std::vector<Bytes> replies;  // the reply data of each exchange, in order
    size_t cut;                  // the exchange whose reply is cut short
    Bytes output;                // what the output holds after the full replies
    size_t kept = 0;             // output bytes that exchanges before the cut one filled
  };
  const Case cases[] = {
      {"rf_request", [](ReaderHandle h, Out o) { return rf_request(h, 1, o); }, {{0x04, 0x00}}, 0, {0x04, 0x00}},
      {"rf_request_std",
       [](ReaderHandle h, Out o) { return rf_request_std(h, 1, o); },
       {{0x44, 0x00}},
       0,
       {0x44, 0x00}},
      {"rf_anticoll", [](ReaderHandle h, Out o) { return rf_anticoll(h, 0, o); }, {uid}, 0, uid},
      {"rf_anticoll_level", [](ReaderHandle h, Out o) { return rf_anticoll_level(h, 1, o); }, {uid}, 0, uid},
      {"rf_card", [&](ReaderHandle h, Out o) { return rf_card(h, 1, u32(o)); }, {{0x04, 0x00}, uid, {0x08}}, 1, uid},
      {"rf_read", [](ReaderHandle h, Out o) { return rf_read(h, 4, o); }, {block}, 0, block},
      {"rf_read_hex",
       [&](ReaderHandle h, Out o) { return rf_read_hex(h, 4, text(o)); },
       {block},
       0,
       chars("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")},
      {"rf_get_snr, page 0",
       [](ReaderHandle h, Out o) { return rf_get_snr(h, o); },
       {{0x04, 0x00}, uid, {0x08}, {0x04, 0x51, 0x62}, {0x73, 0x84, 0x95, 0xA6}},
       3,
       {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6}},
      {"rf_get_snr, page 1",
       [](ReaderHandle h, Out o) { return rf_get_snr(h, o); },
       {{0x04, 0x00}, uid, {0x08}, {0x04, 0x51, 0x62}, {0x73, 0x84, 0x95, 0xA6}},
       4,
       {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6},
       3},
      {"rf_srd_eeprom, first chunk",
       [](ReaderHandle h, Out o) { return rf_srd_eeprom(h, 10, 50, o); },
       {seq(40, 0), seq(10, 40)},
       0,
       seq(50, 0)},
      {"rf_srd_eeprom, last chunk",
       [](ReaderHandle h, Out o) { return rf_srd_eeprom(h, 10, 50, o); },
       {seq(40, 0), seq(10, 40)},
       1,
       seq(50, 0),
       40},
      {"rf_srd_snr", [](ReaderHandle h, Out o) { return rf_srd_snr(h, 16, o); }, {block}, 0, block},
      {"rf_gettimehex",
       [&](ReaderHandle h, Out o) { return rf_gettimehex(h, text(o)); },
       {{0x20, 0x27, 0x01, 0x02, 0x10, 0x55, 0x09}},
       0,
       Bytes{'2', '0', '2', '7', '0', '1', '0', '2', '1', '0', '5', '5', '0', '9'}},
      {"des_op",
       [](ReaderHandle h, Out o) {
         unsigned char in[8] = {};
         return des_op(h, 0, in, o);
       },
       {seq(8, 0x30)},
       0,
       seq(8, 0x30)},
      {"SeekCard", [&](ReaderHandle h, Out o) { return SeekCard(h, u32(o)); }, {uid}, 0, uid},
      {"srix4k_poll", [](ReaderHandle h, Out o) { return srix4k_poll(h, o); }, {{0x5C}}, 0, {0x5C}},
      {"srix4k_read", [&](ReaderHandle h, Out o) { return srix4k_read(h, 7, u32(o)); }, {uid}, 0, uid},
      {"srix4k_getuid", [](ReaderHandle h, Out o) { return srix4k_getuid(h, o); }, {seq(8, 0xD0)}, 0, seq(8, 0xD0)},
      {"at080_request", [&](ReaderHandle h, Out o) { return at080_request(h, u32(o)); }, {uid}, 0, uid},
      {"at080_read", [](ReaderHandle h, Out o) { return at080_read(h, 2, o); }, {block}, 0, block},
      {"at080_read_val", [&](ReaderHandle h, Out o) { return at080_read_val(h, 1, 2, u32(o)); }, {uid}, 0, uid},
      {"at080_common_decrement",
       [&](ReaderHandle h, Out o) { return at080_common_decrement(h, 1, 2, &amount, u32(o)); },
       {uid},
       0,
       uid},
      {"open_card",
       [&](ReaderHandle h, Out o) { return open_card(h, o, u32(o + 4)); },
       {{0x01, 0x11, 0x22, 0x33, 0x44}},
       0,
       {0x01, 0xEE, 0xEE, 0xEE, 0x11, 0x22, 0x33, 0x44}},
      {"FNK_CheckCard", [](ReaderHandle h, Out o) { return FNK_CheckCard(h, o); }, {{0x02}}, 0, {0x02}},
      {"Get_Keyboard",
       [](ReaderHandle h, Out o) { return Get_Keyboard(h, reinterpret_cast<uint16_t*>(o)); },
       {{0x12, 0x34}},
       0,
       {0x34, 0x12}},
      {"IO_Input_Control", [](ReaderHandle h, Out o) { return IO_Input_Control(h, o); }, {{0x81}}, 0, {0x81}},
      {"FM24C16_Read", [](ReaderHandle h, Out o) { return FM24C16_Read(h, 0x0123, 16, o); }, {block}, 0, block},
      {"AT45DB161B_Read", [](ReaderHandle h, Out o) { return AT45DB161B_Read(h, 0x1000, 16, o); }, {block}, 0, block},
      {"rf_icode_get_port", [](ReaderHandle h, Out o) { return rf_icode_get_port(h, o); }, {{0x5A}}, 0, {0x5A}},
      {"rf_alarm_EAS",
       [](ReaderHandle h, Out o) { return rf_alarm_EAS(h, 0, o); },
       {[&] {
         Bytes r{0, 0, 0};
         for (uint8_t b : seq(32, 0x40)) r.push_back(b);
         return r;
       }()},
       0,
       seq(32, 0x40)},
  };
  for (const Case& c : cases) {
    alignas(8) uint8_t out[64];
    ASSERT_LT(c.output.size(), sizeof out) << c.name;
    // The replies up to the cut one, that one at most cut_to bytes long, then
    // (all) the rest.
    auto run = [&](size_t cut_to, bool all) {
      std::fill(std::begin(out), std::end(out), 0xEE);
      for (size_t i = 0; i < (all ? c.replies.size() : c.cut + 1); ++i) {
        Bytes r = c.replies[i];
        if (i == c.cut) r.resize(std::min(r.size(), cut_to));
        reply_with(r);
      }
      return c.call(h, out);
    };
    {
      SCOPED_TRACE(c.name + ", full replies");
      EXPECT_EQ(run(SIZE_MAX, true), VKTL_OK);
      Bytes expect = c.output;
      expect.push_back(0xEE);
      EXPECT_EQ(Bytes(out, out + expect.size()), expect);
    }
    for (size_t cut_to : {c.replies[c.cut].size() - 1, size_t{0}}) {
      SCOPED_TRACE(c.name + ", the reply cut to " + std::to_string(cut_to) + " bytes");
      EXPECT_EQ(run(cut_to, false), VKTL_ERR_SHORT_REPLY);
      EXPECT_EQ(Bytes(out, out + c.kept), Bytes(c.output.begin(), c.output.begin() + c.kept));
      EXPECT_EQ(Bytes(out + c.kept, std::end(out)), Bytes(sizeof out - c.kept, 0xEE));
    }
  }
}

}  // namespace
}  // namespace vktl::test
