// Composite MIFARE operations against the card model: rf_card, the one-call
// rf_HL_* transactions, rf_check_write and rf_get_snr. Call orders, what is
// written to the card, and which outputs are touched on each path.
#include <cstring>

#include "tests/mifare_fixture.h"

using namespace vktl;
using vktl::test::Bytes;
using State = sim::mifare::Card::State;

namespace {

class MifareHighLevel : public test::MifareTest {
 protected:
  uint32_t uid() { return serial_of(card()); }
};

TEST_F(MifareHighLevel, CardActivatesAndReturnsTheSerial) {
  uint32_t serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  EXPECT_EQ(serial, uid());
  EXPECT_EQ(card().state, State::active);
  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].data, (Bytes{0x01}));
  EXPECT_EQ(log[1].data, (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(log[2].data, (Bytes{0x5A, 0x3C, 0x9E, 0x21}));  // as the card gave them

  // A failing step stops the chain and leaves the serial alone.
  serial = 0xCAFE;
  sim->clear_log();
  reply_later(1, 0x0A);
  EXPECT_EQ(rf_card(h, 1, &serial), 0x0A);
  EXPECT_EQ(serial, 0xCAFEu);
  EXPECT_EQ(commands(), (Bytes{0x41, 0x42}));
}

TEST_F(MifareHighLevel, DecrementLowersBothBlocks) {
  set_value(5, 100);
  set_value(6, 100);
  uint32_t new_value = 0, serial_out = 0;
  ASSERT_EQ(rf_HL_decrement(h, 0x01, 1, 30, 0, &new_value, &serial_out), 0);
  EXPECT_EQ(new_value, 70u);
  EXPECT_EQ(serial_out, uid());
  EXPECT_EQ(value_at(5), 70u);
  EXPECT_EQ(value_at(6), 70u);
  EXPECT_EQ(card().state, State::halted);
  EXPECT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x44,  // activation
                               0x46, 0x46,              // value and backup
                               0x46, 0x49, 0x4B,        // rf_decrement
                               0x4A, 0x4B,              // restore B1, transfer to B2
                               0x46, 0x46, 0x45}));
  const auto log = requests();
  EXPECT_EQ(log[3].data, (Bytes{0, 1}));
  EXPECT_EQ(log[9].data, (Bytes{5}));
  EXPECT_EQ(log[10].data, (Bytes{6}));

  // By exactly the value: 0 in both.
  ASSERT_EQ(rf_HL_decrement(h, 0x01, 1, 70, 0, &new_value, &serial_out), 0);
  EXPECT_EQ(new_value, 0u);
  EXPECT_EQ(value_at(5), 0u);
  EXPECT_EQ(value_at(6), 0u);
}

TEST_F(MifareHighLevel, IncrementRaisesBothBlocks) {
  set_value(9, 5);
  set_value(10, 5);
  uint32_t new_value = 0, serial_out = 0;
  ASSERT_EQ(rf_HL_increment(h, 0x01, 2, 0x10000, 0, &new_value, &serial_out), 0);
  EXPECT_EQ(new_value, 0x10005u);
  EXPECT_EQ(value_at(9), 0x10005u);
  EXPECT_EQ(value_at(10), 0x10005u);
}

TEST_F(MifareHighLevel, ValueChecksStopBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    bool increment;
    uint32_t v1, v2, amount;
    int16_t code;
    size_t requests;  // activation (4) and the reads made
  };
  const Case cases[] = {
      {"backup differs, decrement", false, 100, 99, 1, VKTL_ERR_COMPARE, 6},
      {"backup differs, increment", true, 100, 101, 1, VKTL_ERR_COMPARE, 6},
      {"too small", false, 10, 10, 11, VKTL_ERR_UNDERFLOW, 5},
      {"to 0xFFFFFFFF", true, 0xFFFFFFF0, 0xFFFFFFF0, 0x0F, VKTL_ERR_OVERFLOW, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_value(5, c.v1);
    set_value(6, c.v2);
    sim->clear_log();
    uint32_t new_value = 7, serial_out = 7;
    const int16_t r = c.increment ? rf_HL_increment(h, 1, 1, c.amount, 0, &new_value, &serial_out)
                                  : rf_HL_decrement(h, 1, 1, c.amount, 0, &new_value, &serial_out);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(requests().size(), c.requests);
    EXPECT_EQ(commands().back(), 0x46);
    EXPECT_EQ(value_at(5), c.v1);
    EXPECT_EQ(value_at(6), c.v2);
    EXPECT_EQ(new_value, 7u);
    EXPECT_EQ(serial_out, 7u);
  }
}

TEST_F(MifareHighLevel, NewValueIsWrittenByTheReadBackEvenIfALaterStepFails) {
  set_value(5, 100);
  set_value(6, 100);
  uint32_t new_value = 0, serial_out = 0x55;
  reply_later(12, 0x0B);  // the read of the backup after the change
  EXPECT_EQ(rf_HL_decrement(h, 1, 1, 1, 0, &new_value, &serial_out), VKTL_ERR_VALUE_READ);
  EXPECT_EQ(new_value, 99u);
  EXPECT_EQ(serial_out, 0x55u);
  EXPECT_EQ(requests().size(), 13u);
}

// Anticollision only when bits 1 and 7 of the mode are clear; the key mode
// comes from bits 2..4.
TEST_F(MifareHighLevel, ModeBits) {
  struct Case {
    uint32_t mode;
    bool anticoll;
    uint8_t request_byte, key_mode;
  };
  const Case cases[] = {
      {0x00, true, 0x00, 0}, {0x01, true, 0x01, 0}, {0x02, false, 0x00, 0}, {0x03, false, 0x01, 0},
      {0x80, false, 0x80, 0}, {0x81, false, 0x81, 0}, {0x1D, true, 0x01, 7}, {0x105, true, 0x01, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    card().state = State::idle;
    sim->clear_log();
    // The serial given is the card's own, so every mode reaches the read.
    unsigned char out[20];
    uint32_t serial_out = 0;
    rf_HL_read(h, c.mode, 4, uid(), out, &serial_out);
    const auto log = requests();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].data, (Bytes{c.request_byte}));
    EXPECT_EQ(log[1].command == 0x42, c.anticoll);
    const auto& auth = log[c.anticoll ? 3 : 2];
    EXPECT_EQ(auth.command, 0x44);
    EXPECT_EQ(auth.data, (Bytes{c.key_mode, 1}));
  }
}

TEST_F(MifareHighLevel, GivenSerialIsSelectedWithoutAnticollision) {
  // Two cards: with bit 1 the one named is selected, not the one
  // anticollision would find.
  field().cards.push_back(sim::mifare::Card::classic(sim::mifare::Kind::classic_1k, {0xFE, 0xFF, 0xFF, 0xFF}));
  card(1).block(4)[0] = 0x42;
  unsigned char out[20] = {};
  uint32_t serial_out = 0;
  ASSERT_EQ(rf_HL_read(h, 0x03, 4, serial_of(card(1)), out, &serial_out), 0);
  EXPECT_EQ(out[0], 0x42);
  EXPECT_EQ(serial_out, serial_of(card(1)));
  ASSERT_EQ(rf_HL_read(h, 0x01, 4, serial_of(card(1)), out, &serial_out), 0);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(serial_out, uid());  // anticollision found the other card
}

TEST_F(MifareHighLevel, ReadOutputs) {
  const sim::mifare::Block data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  card().set_block(8, data);
  unsigned char out[24];
  std::memset(out, 0xEE, sizeof out);
  uint32_t serial_out = 0;
  ASSERT_EQ(rf_HL_read(h, 1, 8, 0, out, &serial_out), 0);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(data.begin(), data.end()));
  EXPECT_EQ(Bytes(out + 16, out + 21), (Bytes{0x5A, 0x3C, 0x9E, 0x21, 0xEE}));
  EXPECT_EQ(serial_out, uid());
  EXPECT_EQ(card().state, State::halted);

  char text[40];
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(rf_HL_readhex(h, 1, 8, 0, text, &serial_out), 0);
  EXPECT_STREQ(text, "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(text[33], 'x');

  // Two reads that differ: VKTL_ERR_COMPARE and nothing written out.
  std::memset(out, 0xEE, sizeof out);
  serial_out = 1;
  reply_later(5, 0, Bytes(16, 0x77));
  EXPECT_EQ(rf_HL_read(h, 1, 8, 0, out, &serial_out), VKTL_ERR_COMPARE);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(serial_out, 1u);

  // A serial no card has: select fails, outputs untouched.
  EXPECT_EQ(rf_HL_read(h, 0x03, 8, 0x01020304, out, &serial_out), sim::kStatusNoCard);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(serial_out, 1u);
}

// A read-back shorter than a block is no proof of the block: VKTL_ERR_COMPARE, with the
// card left as the failing step found it and nothing written out.
TEST_F(MifareHighLevel, ShortReadBacksDoNotMatch) {
  const Bytes block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes short_block(block.begin(), block.end() - 1);
  sim::mifare::Block b;
  std::copy(block.begin(), block.end(), b.begin());
  card().set_block(4, b);
  unsigned char out[24];
  char text[40];
  uint32_t serial = 0, serial_out = 0x77;

  // rf_HL_write: request, anticollision, select, authentication, write, read.
  reply_later(5, 0, short_block);
  EXPECT_EQ(rf_HL_write(h, 1, 4, &serial, const_cast<uint8_t*>(block.data())), VKTL_ERR_COMPARE);
  EXPECT_EQ(commands().back(), 0x46);

  // rf_check_write: request, select, authentication, read.
  sim->clear_log();
  reply_later(3, 0, short_block);
  EXPECT_EQ(rf_check_write(h, uid(), 0, 4, const_cast<uint8_t*>(block.data())), VKTL_ERR_COMPARE);
  EXPECT_EQ(commands().back(), 0x46);

  // rf_HL_read and rf_HL_readhex: both reads equally short.
  for (bool hex : {false, true}) {
    SCOPED_TRACE(hex ? "readhex" : "read");
    sim->clear_log();
    std::memset(out, 0xEE, sizeof out);
    std::memset(text, 'x', sizeof text);
    reply_later(4, 0, short_block);
    reply_later(0, 0, short_block);
    EXPECT_EQ(hex ? rf_HL_readhex(h, 1, 4, 0, text, &serial_out) : rf_HL_read(h, 1, 4, 0, out, &serial_out), VKTL_ERR_COMPARE);
    EXPECT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x44, 0x46, 0x46}));  // no halt
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(serial_out, 0x77u);
  }
}

// Sector and block arguments count in 8 bits, and so do the block numbers
// made from them. Every reply is scripted, since no card has such sectors.
TEST_F(MifareHighLevel, BlockNumbersAreComputedInEightBits) {
  const Bytes atqa = {0x04, 0x00}, uid4 = {1, 2, 3, 4}, sak = {0x08}, ok = {};
  auto value = [](uint32_t v, uint8_t address) {
    const auto b = sim::mifare::value_block(v, address);
    return Bytes(b.begin(), b.end());
  };
  // Sector 0x141 is sector 0x41, whose blocks 0x105 and 0x106 wrap to 5 and 6.
  script({atqa, uid4, sak, ok, ok, ok, value(7, 5), value(7, 6), ok});
  uint32_t serial = 0;
  ASSERT_EQ(rf_HL_initval(h, 1, 0x141, 7, &serial), 0);
  auto log = requests();
  ASSERT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x44, 0x47, 0x47, 0x46, 0x46, 0x45}));
  EXPECT_EQ(log[3].data, (Bytes{0, 0x41}));
  EXPECT_EQ(log[4].data, (Bytes{5, 7, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 5, 0xFA, 5, 0xFA}));
  EXPECT_EQ(log[5].data[0], 6);
  EXPECT_EQ(log[6].data, (Bytes{5}));
  EXPECT_EQ(log[7].data, (Bytes{6}));

  // Block 0x1FF is block 0xFF, in sector 0x3F.
  sim->clear_log();
  const Bytes data(16, 0x5A);
  script({atqa, uid4, sak, ok, data, data, ok});
  unsigned char out[20];
  uint32_t serial_out = 0;
  ASSERT_EQ(rf_HL_read(h, 1, 0x1FF, 0, out, &serial_out), 0);
  log = requests();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[3].data, (Bytes{0, 0x3F}));
  EXPECT_EQ(log[4].data, (Bytes{0xFF}));
  EXPECT_EQ(log[5].data, (Bytes{0xFF}));
  EXPECT_EQ(serial_out, 0x04030201u);
}

TEST_F(MifareHighLevel, WriteReadsBackAndHalts) {
  const Bytes data = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint32_t serial = 0;
  ASSERT_EQ(rf_HL_write(h, 1, 12, &serial, const_cast<uint8_t*>(data.data())), 0);
  EXPECT_EQ(serial, uid());
  EXPECT_EQ(Bytes(card().block(12), card().block(12) + 16), data);
  EXPECT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x44, 0x47, 0x46, 0x45}));
  EXPECT_EQ(requests()[3].data, (Bytes{0, 3}));

  ASSERT_EQ(rf_HL_writehex(h, 1, 13, &serial, (char*)"00112233445566778899aabbccddeeff"), 0);
  EXPECT_EQ(card().block(13)[15], 0xFF);

  sim->clear_log();
  EXPECT_EQ(rf_HL_writehex(h, 1, 13, &serial, (char*)"00112233445566778899aabbccddeefg"), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
}

TEST_F(MifareHighLevel, WriteThatReadsBackDifferentlyLeavesTheCardSelected) {
  // A trailer never reads back key A.
  Bytes trailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t serial = 0;
  sim->clear_log();
  EXPECT_EQ(rf_HL_write(h, 1, 7, &serial, trailer.data()), VKTL_ERR_COMPARE);
  EXPECT_EQ(commands().back(), 0x46);
  EXPECT_EQ(card().state, State::active);
}

TEST_F(MifareHighLevel, InOutSerialIsOverwrittenOnceAnticollisionSucceeds) {
  card().block(7)[0] ^= 1;  // key A no longer the transport key
  Bytes data(16, 0);
  uint32_t serial = 0x12;
  EXPECT_EQ(rf_HL_write(h, 1, 4, &serial, data.data()), sim::kStatusAuthFailed);
  EXPECT_EQ(serial, uid());
  serial = 0x12;
  EXPECT_EQ(rf_HL_initval(h, 1, 1, 5, &serial), sim::kStatusAuthFailed);
  EXPECT_EQ(serial, uid());
  // Without anticollision the caller's serial stays.
  serial = uid();
  EXPECT_EQ(rf_HL_initval(h, 0x03, 1, 5, &serial), sim::kStatusAuthFailed);
  EXPECT_EQ(serial, uid());
}

TEST_F(MifareHighLevel, InitvalWritesValueAndBackup) {
  uint32_t serial = 0;
  sim->clear_log();
  EXPECT_EQ(rf_HL_initval(h, 1, 3, 0xFFFFFFFF, &serial), VKTL_ERR_VALUE);
  EXPECT_TRUE(requests().empty());

  ASSERT_EQ(rf_HL_initval(h, 1, 3, 500, &serial), 0);
  EXPECT_EQ(value_at(13), 500u);
  EXPECT_EQ(value_at(14), 500u);
  EXPECT_EQ(card().block(14)[12], 14);
  EXPECT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x44, 0x47, 0x47, 0x46, 0x46, 0x45}));
}

TEST_F(MifareHighLevel, AuthenticationLeavesTheCardReady) {
  ASSERT_EQ(rf_HL_authentication(h, 1, 0, 0, 2), 0);
  EXPECT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x44}));
  EXPECT_EQ(requests()[3].data, (Bytes{0, 2}));
  unsigned char data[16];
  EXPECT_EQ(rf_read(h, 8, data), 0);
  EXPECT_EQ(rf_HL_authentication(h, 1, 0, 8, 2), VKTL_ERR_ARG);
}

TEST_F(MifareHighLevel, CheckWrite) {
  Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sim::mifare::Block b;
  std::copy(expected.begin(), expected.end(), b.begin());
  card().set_block(6, b);

  ASSERT_EQ(rf_check_write(h, uid(), 0, 6, expected.data()), 0);
  EXPECT_EQ(commands(), (Bytes{0x41, 0x43, 0x44, 0x46}));  // never anticollision
  EXPECT_EQ(requests()[0].data, (Bytes{1}));
  EXPECT_EQ(requests()[2].data, (Bytes{0, 1}));
  EXPECT_EQ(card().state, State::active);
  unsigned char again[16];
  EXPECT_EQ(rf_read(h, 6, again), 0);  // still selected and authenticated

  for (size_t i : {0, 7, 15}) {
    SCOPED_TRACE("byte " + std::to_string(i) + " differs");
    Bytes other = expected;
    other[i] ^= 0x80;
    EXPECT_EQ(rf_check_write(h, uid(), 0, 6, other.data()), VKTL_ERR_COMPARE);
  }
  EXPECT_EQ(rf_check_writehex(h, uid(), 0, 6, (char*)"0102030405060708090A0B0C0D0E0F10"), 0);
  sim->clear_log();
  EXPECT_EQ(rf_check_writehex(h, uid(), 0, 6, (char*)"0102030405060708090A0B0C0D0E0F1"), VKTL_ERR_ARG);
  EXPECT_TRUE(requests().empty());
  // A serial no card has fails in select.
  EXPECT_EQ(rf_check_write(h, 0x01020304, 0, 6, expected.data()), sim::kStatusNoCard);
  EXPECT_EQ(rf_check_write(h, uid(), 9, 6, expected.data()), VKTL_ERR_ARG);
}

TEST_F(MifareHighLevel, SevenByteSerialFromPagesZeroAndOne) {
  field().cards = {sim::mifare::Card::pages({0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6})};
  unsigned char snr[8];
  std::memset(snr, 0xEE, sizeof snr);
  ASSERT_EQ(rf_get_snr(h, snr), 0);
  EXPECT_EQ(Bytes(snr, snr + 8), (Bytes{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6, 0xEE}));
  EXPECT_EQ(commands(), (Bytes{0x41, 0x42, 0x43, 0x46, 0x46}));
  EXPECT_EQ(requests()[2].data, (Bytes{0x88, 0x04, 0x51, 0x62}));  // level-1 serial
  EXPECT_EQ(requests()[3].data, (Bytes{0}));
  EXPECT_EQ(requests()[4].data, (Bytes{1}));

  // Bytes 3..6 are those of page 1, whatever anticollision said.
  const uint8_t page1[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  std::memcpy(card().memory.data() + 4, page1, 4);
  ASSERT_EQ(rf_get_snr(h, snr), 0);
  EXPECT_EQ(Bytes(snr + 3, snr + 7), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));

  // The second read failing: bytes 0..2 are already written.
  std::memset(snr, 0xEE, sizeof snr);
  reply_later(4, 0x0C);
  EXPECT_EQ(rf_get_snr(h, snr), 0x0C);
  EXPECT_EQ(Bytes(snr, snr + 4), (Bytes{0x04, 0x51, 0x62, 0xEE}));
}

}  // namespace
