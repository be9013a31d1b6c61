// The block protocols against a scripted card: chaining both ways, waiting
// time extensions, blocks sent again, and the answers a reader hides.
#include <gtest/gtest.h>

#include <deque>

#include "pcsc/blocks.h"
#include "tests/pcsc/hex.h"

using namespace vktl::pcsc;
using vktl::pcsc::test::hex;

namespace {

// Answers blocks from a list, in order, and keeps what was sent.
struct ScriptedCard {
  std::deque<BlockAnswer> answers;
  std::vector<std::string> sent;

  void then(const std::string& block) { answers.push_back({0, hex(block)}); }
  void then(int code, size_t unseen_length = 0) { answers.push_back({code, Bytes(unseen_length, 0)}); }

  BlockIo io() {
    return [this](std::span<const uint8_t> block) {
      sent.push_back(hex(block));
      if (answers.empty()) return BlockAnswer{0x04, {}};  // silence once the script ends
      BlockAnswer a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

}  // namespace

TEST(PcscTclBlocks, ChainsBothWaysAndGrantsMoreTime) {
  TclBlocks tcl;
  tcl.reset(16);  // FSC 16: 13 bytes of information per block
  ScriptedCard card;
  card.then("A2");        // R(ACK 0) to the first link
  card.then("F201");      // to the second: S(WTX), asking for more time
  card.then("A3");        // then R(ACK 1)
  card.then("1200AABB");  // the answer, chained: I(0) with the chaining bit
  card.then("03CCDD9000");  // and its last part, I(1)
  Bytes response;
  const Bytes apdu = counting(30);
  EXPECT_EQ(tcl.transceive(card.io(), apdu, response).outcome, Outcome::ok);
  EXPECT_EQ(hex(response), "00AABBCCDD9000");
  ASSERT_EQ(card.sent.size(), 5u);
  EXPECT_EQ(card.sent[0], "12" + hex(Bytes(apdu.begin(), apdu.begin() + 13)));
  EXPECT_EQ(card.sent[1], "13" + hex(Bytes(apdu.begin() + 13, apdu.begin() + 26)));
  EXPECT_EQ(card.sent[2], "F201");  // the time granted, as asked
  EXPECT_EQ(card.sent[3], "02" + hex(Bytes(apdu.begin() + 26, apdu.end())));
  EXPECT_EQ(card.sent[4], "A3");  // R(ACK) for the next part of the answer
  // The block number goes on from where the exchange left it.
  EXPECT_EQ(tcl.block_number(), 0);
}

TEST(PcscTclBlocks, BlockAcknowledgedWithAnotherNumberIsSentAgain) {
  TclBlocks tcl;
  tcl.reset(16);
  ScriptedCard card;
  card.then("A3");  // R(ACK 1): the card did not take block 0
  card.then("A2");
  card.then("039000");
  Bytes response;
  EXPECT_EQ(tcl.transceive(card.io(), counting(20), response).outcome, Outcome::ok);
  ASSERT_EQ(card.sent.size(), 3u);
  EXPECT_EQ(card.sent[0], card.sent[1]);
  EXPECT_EQ(hex(response), "9000");
}

TEST(PcscTclBlocks, HiddenAnswersOfTheTypeABlockCommand) {
  // The reader hands over only an answer with the PCB sent: a chained block's
  // acknowledgement shows as a one-byte answer it did not hand over.
  TclBlocks tcl;
  tcl.reset(16);
  ScriptedCard card;
  card.then(kUnseen, 1);
  card.then("039000");
  Bytes response;
  EXPECT_EQ(tcl.transceive(card.io(), counting(20), response).outcome, Outcome::ok);
  EXPECT_EQ(hex(response), "9000");

  // An answer to the last block that the reader hides cannot be taken.
  ScriptedCard hiding;
  hiding.then(kUnseen, 5);
  EXPECT_EQ(tcl.transceive(hiding.io(), counting(4), response).outcome, Outcome::protocol);
}

TEST(PcscTclBlocks, SilenceAndLineFailureAreTold) {
  TclBlocks tcl;
  tcl.reset(256);
  Bytes response;
  ScriptedCard silent;
  silent.then(0x04);
  const Exchange s = tcl.transceive(silent.io(), counting(4), response);
  EXPECT_EQ(s.outcome, Outcome::silent);
  EXPECT_EQ(s.code, 0x04);
  ScriptedCard cut;
  cut.then(-17);
  EXPECT_EQ(tcl.transceive(cut.io(), counting(4), response).outcome, Outcome::lost);
}

TEST(PcscTclBlocks, PresenceIsAnRNakWithTheReadersNumber) {
  TclBlocks tcl;
  tcl.reset(256);
  ScriptedCard card;
  card.then("039000");  // after one exchange the reader's number is 1
  Bytes response;
  ASSERT_EQ(tcl.transceive(card.io(), hex("00A40400"), response).outcome, Outcome::ok);
  card.then("A2");
  EXPECT_EQ(tcl.presence(card.io()).outcome, Outcome::ok);
  EXPECT_EQ(card.sent.back(), "B3");
  card.then(0x04);
  EXPECT_EQ(tcl.presence(card.io()).outcome, Outcome::silent);
}

TEST(PcscT1Blocks, ChainsBothWaysWithSequenceNumbers) {
  T1Blocks t1;
  t1.reset(16);
  ScriptedCard card;
  card.then("009000");          // R(N(R)=1) to the first link
  card.then("00C30105");        // to the second: S(WTX request)
  card.then("008000");          // then R(N(R)=0)
  card.then("0020 03 AABBCC");  // I(N(S)=0, more data)
  card.then("0040 02 9000");    // I(N(S)=1)
  Bytes response;
  const Bytes apdu = counting(40);
  ASSERT_EQ(t1.transceive(card.io(), apdu, response).outcome, Outcome::ok);
  EXPECT_EQ(hex(response), "AABBCC9000");
  ASSERT_EQ(card.sent.size(), 5u);
  EXPECT_EQ(card.sent[0], "002010" + hex(Bytes(apdu.begin(), apdu.begin() + 16)));
  EXPECT_EQ(card.sent[1], "006010" + hex(Bytes(apdu.begin() + 16, apdu.begin() + 32)));
  EXPECT_EQ(card.sent[2], "00E30105");  // the time granted, as asked
  EXPECT_EQ(card.sent[3], "000008" + hex(Bytes(apdu.begin() + 32, apdu.end())));
  EXPECT_EQ(card.sent[4], "009000");  // R(N(R)=1): the next part, please

  // The next command goes on with N(S) 1 and expects the card's N(S) 0.
  ScriptedCard next;
  next.then("0000 02 9000");
  ASSERT_EQ(t1.transceive(next.io(), hex("00A40400"), response).outcome, Outcome::ok);
  EXPECT_EQ(next.sent[0], "00400400A40400");
}

TEST(PcscT1Blocks, CardRepeatingItsSequenceNumberIsRefused) {
  T1Blocks t1;
  t1.reset(254);
  ScriptedCard card;
  card.then("0020 01 AA");  // I(N(S)=0, more data)
  card.then("0000 02 9000");  // N(S) 0 again: not the next block
  Bytes response;
  EXPECT_EQ(t1.transceive(card.io(), hex("00A40400"), response).outcome, Outcome::protocol);
}

TEST(PcscT1Blocks, BlockAskedForAgainIsResent) {
  T1Blocks t1;
  t1.reset(254);
  ScriptedCard card;
  card.then("008100");  // R-block, N(R) 0, error: our I-block did not arrive
  card.then("0000 02 6A82");
  Bytes response;
  ASSERT_EQ(t1.transceive(card.io(), hex("00A40400"), response).outcome, Outcome::ok);
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0], card.sent[1]);
  EXPECT_EQ(hex(response), "6A82");
}

TEST(PcscT1Blocks, IfsRequestOfTheCardSizesLaterBlocks) {
  T1Blocks t1;
  t1.reset(254);
  ScriptedCard card;
  card.then("00C10108");  // the card takes at most 8 bytes a block from now on
  card.then("0000 02 9000");
  Bytes response;
  ASSERT_EQ(t1.transceive(card.io(), counting(12), response).outcome, Outcome::ok);
  EXPECT_EQ(card.sent[1], "00E10108");
  card.then("008000");  // R(N(R)=0): N(S) 1 taken
  card.then("0040 02 9000");
  ASSERT_EQ(t1.transceive(card.io(), counting(12), response).outcome, Outcome::ok);
  EXPECT_EQ(card.sent[2], "006008" + hex(Bytes(counting(8))));
  EXPECT_EQ(card.sent[3], "000004" + hex(Bytes{8, 9, 10, 11}));
}
