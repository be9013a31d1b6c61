// The simulated MIFARE cards through the library's primitives: halt and
// wake-up, anticollision among several cards, the datasheet's access rules,
// trailers, the transfer buffer, 4K layout and cascade levels.
#include <cstring>
#include <set>

#include "link/exchange.h"
#include "tests/mifare_fixture.h"

using namespace vktl;
using vktl::test::Bytes;
using sim::mifare::Card;
using sim::mifare::Kind;

namespace {

class MifareCard : public test::MifareTest {
 protected:
  Bytes key_a = Bytes(6, 0xFF);
  Bytes key_b = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

  // Authenticates sector with key A or B given in the call, activating first.
  int16_t auth(uint32_t sector, bool use_b) {
    uint32_t serial = 0;
    if (int16_t r = rf_card(h, 1, &serial); r != 0) return r;
    return rf_authentication_key(h, use_b ? 4 : 0, sector, use_b ? key_b.data() : key_a.data());
  }
};

TEST_F(MifareCard, BlockZeroCarriesUidBccSakAndAtqa) {
  ASSERT_NO_FATAL_FAILURE(open_sector(0));
  unsigned char b[16];
  ASSERT_EQ(rf_read(h, 0, b), 0);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{0x5A, 0x3C, 0x9E, 0x21, 0x5A ^ 0x3C ^ 0x9E ^ 0x21, 0x08, 0x04, 0x00}));
  EXPECT_NE(rf_write(h, 0, b), 0);  // the manufacturer block is read-only
}

TEST_F(MifareCard, HaltedCardAnswersOnlyTheWakeUpRequest) {
  unsigned char tag[2];
  uint32_t serial = 0;
  ASSERT_EQ(rf_card(h, 0, &serial), 0);
  ASSERT_EQ(rf_halt(h), 0);
  EXPECT_EQ(rf_request(h, 0, tag), sim::kStatusNoCard);
  EXPECT_EQ(rf_request(h, 0x80, tag), sim::kStatusNoCard);
  ASSERT_EQ(rf_request(h, 1, tag), 0);
  EXPECT_EQ(Bytes(tag, tag + 2), (Bytes{0x04, 0x00}));
  // Written data survives halt and a new activation.
  ASSERT_NO_FATAL_FAILURE(open_sector(2));
  Bytes data(16, 0x3C);
  ASSERT_EQ(rf_write(h, 9, data.data()), 0);
  ASSERT_EQ(rf_halt(h), 0);
  ASSERT_NO_FATAL_FAILURE(open_sector(2));
  unsigned char back[16];
  ASSERT_EQ(rf_read(h, 9, back), 0);
  EXPECT_EQ(Bytes(back, back + 16), data);
  EXPECT_EQ(rf_halt(h), 0);
  EXPECT_EQ(rf_halt(h), sim::kStatusNoCard);
}

TEST_F(MifareCard, AnticollisionFindsEveryCardInTurn) {
  field().cards.push_back(Card::classic(Kind::classic_4k, {0x11, 0x22, 0x33, 0x44}));
  field().cards.push_back(Card::classic(Kind::classic_1k, {0x10, 0x20, 0x30, 0x40}));
  unsigned char tag[2], answer[256];
  ASSERT_EQ(rf_request(h, 0, tag), 0);
  EXPECT_EQ(Bytes(tag, tag + 2), (Bytes{0x06, 0x00}));  // 1K and 4K answers overlap

  std::set<uint32_t> found;
  for (int i = 0; i < 3; ++i) {
    uint32_t serial = 0;
    ASSERT_EQ(rf_card(h, 0, &serial), 0) << i;
    found.insert(serial);
    ASSERT_EQ(rf_halt(h), 0);
  }
  EXPECT_EQ(found, (std::set<uint32_t>{serial_of(card(0)), serial_of(card(1)), serial_of(card(2))}));
  EXPECT_EQ(rf_request(h, 0, tag), sim::kStatusNoCard);

  // Known leading zero bits narrow the search: 0x10 starts with four.
  ASSERT_EQ(rf_request(h, 1, tag), 0);
  unsigned char s[4];
  ASSERT_EQ(rf_anticoll(h, 4, s), 0);
  EXPECT_EQ(Bytes(s, s + 4), (Bytes{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(rf_anticoll(h, 5, s), sim::kStatusNoCard);
  // The select answer tells the types apart.
  ASSERT_EQ(rf_select(h, serial_of(card(1)), answer), 0);
  EXPECT_EQ(answer[0], 0x18);
}

// Each access condition of a data block against each key, from the
// datasheet. The trailer uses condition 011 so both keys can authenticate.
TEST_F(MifareCard, DataBlockAccessConditions) {
  enum { R = 1, W = 2, I = 4, D = 8 };
  struct Case {
    uint8_t condition;
    int with_a, with_b;
  };
  const Case cases[] = {
      {0, R | W | I | D, R | W | I | D}, {1, R | D, R | D}, {2, R, R},         {3, 0, R | W},
      {4, R, R | W},                     {5, 0, R},         {6, R | D, R | W | I | D}, {7, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool use_b : {false, true}) {
      SCOPED_TRACE(std::string("condition ") + std::to_string(c.condition) + (use_b ? " key B" : " key A"));
      // Back to the transport trailer, then key A sets block 4 (group 0)
      // to the condition and the trailer to 011.
      uint8_t* t = card().block(7);
      std::memcpy(t, key_a.data(), 6);
      std::memcpy(t + 6, sim::mifare::kTransportAccess, 3);
      std::memcpy(t + 10, key_b.data(), 6);
      ASSERT_EQ(auth(1, false), 0);
      ASSERT_EQ(rf_changeb3(h, 1, key_a.data(), c.condition, 0, 0, 3, 0x69, key_b.data()), 0);
      card().set_block(4, sim::mifare::value_block(50, 4));
      ASSERT_EQ(auth(1, use_b), 0);
      const int want = use_b ? c.with_b : c.with_a;
      unsigned char b[16];
      EXPECT_EQ(rf_read(h, 4, b) == 0, (want & R) != 0) << "read";
      Bytes same(card().block(4), card().block(4) + 16);
      EXPECT_EQ(rf_write(h, 4, same.data()) == 0, (want & W) != 0) << "write";
      EXPECT_EQ(link::exchange(h, 0x48, Bytes{4, 1, 0, 0, 0}) == 0, (want & I) != 0) << "increment";
      EXPECT_EQ(link::exchange(h, 0x49, Bytes{4, 1, 0, 0, 0}) == 0, (want & D) != 0) << "decrement";
      EXPECT_EQ(rf_restore(h, 4) == 0, (want & D) != 0) << "restore";
    }
  }
}

TEST_F(MifareCard, TrailerReadsAndWrites) {
  ASSERT_EQ(auth(2, false), 0);
  unsigned char t[16];
  ASSERT_EQ(rf_read(h, 11, t), 0);
  // Key A never reads back; in the transport setting key B does.
  EXPECT_EQ(Bytes(t, t + 16), (Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A readable key B does not authenticate.
  Bytes transport(6, 0xFF);
  uint32_t serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  EXPECT_EQ(rf_authentication_key(h, 4, 2, transport.data()), sim::kStatusAuthFailed);

  // Key A writes the trailer in the transport setting: key B now manages it.
  ASSERT_EQ(auth(2, false), 0);
  ASSERT_EQ(rf_changeb3(h, 2, key_a.data(), 4, 4, 4, 3, 0x00, key_b.data()), 0);
  EXPECT_EQ(Bytes(card().block(11) + 6, card().block(11) + 9), (Bytes{0x78, 0x77, 0x88}));
  ASSERT_EQ(rf_read(h, 11, t), 0);
  EXPECT_EQ(Bytes(t + 10, t + 16), Bytes(6, 0));  // key B no longer readable
  // Key A may no longer change it ...
  EXPECT_EQ(rf_changeb3(h, 2, key_a.data(), 0, 0, 0, 1, 0x69, key_b.data()), sim::kStatusNotAllowed);
  // ... key B may.
  ASSERT_EQ(auth(2, true), 0);
  ASSERT_EQ(rf_changeb3(h, 2, key_a.data(), 0, 0, 0, 1, 0x69, transport.data()), 0);
  EXPECT_EQ(Bytes(card().block(11) + 6, card().block(11) + 16),
            (Bytes{0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MifareCard, MalformedAccessBitsBlockTheSector) {
  ASSERT_EQ(auth(3, false), 0);
  Bytes bad = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(rf_write(h, 15, bad.data()), 0);
  unsigned char b[16];
  EXPECT_EQ(rf_read(h, 12, b), sim::kStatusNotAllowed);
  EXPECT_EQ(auth(3, false), sim::kStatusAuthFailed);
  EXPECT_EQ(auth(2, false), 0);  // the others are untouched
}

TEST_F(MifareCard, WrongKeyEndsTheTransaction) {
  Bytes wrong = {1, 2, 3, 4, 5, 6};
  uint32_t serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  EXPECT_EQ(rf_authentication_key(h, 0, 1, wrong.data()), sim::kStatusAuthFailed);
  EXPECT_EQ(rf_authentication_key(h, 0, 1, key_a.data()), sim::kStatusNoCard);
  // A stored key: load it, then authenticate with it.
  ASSERT_EQ(rf_load_key(h, 2, 1, wrong.data()), 0);
  std::memcpy(card().block(7), wrong.data(), 6);
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  EXPECT_EQ(rf_authentication(h, 2, 1), 0);
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  EXPECT_EQ(rf_authentication(h, 0, 1), sim::kStatusAuthFailed);  // mode 0 still holds the transport key
}

TEST_F(MifareCard, TransferBufferCarriesValueBetweenBlocks) {
  ASSERT_NO_FATAL_FAILURE(open_sector(1));
  set_value(5, 321);
  card().set_block(6, {});
  EXPECT_EQ(rf_transfer(h, 6), sim::kStatusNotAllowed);  // nothing loaded
  ASSERT_EQ(rf_restore(h, 5), 0);
  ASSERT_EQ(rf_transfer(h, 6), 0);
  EXPECT_EQ(value_at(6), 321u);
  EXPECT_EQ(card().block(6)[12], 5);  // the address byte travels with the value
  EXPECT_EQ(rf_transfer(h, 6), sim::kStatusNotAllowed);  // used up
  // Any other command in between drops the loaded value.
  ASSERT_EQ(rf_restore(h, 5), 0);
  unsigned char b[16];
  ASSERT_EQ(rf_read(h, 4, b), 0);
  EXPECT_EQ(rf_transfer(h, 6), sim::kStatusNotAllowed);
  // Value commands need a block in value format.
  EXPECT_EQ(rf_restore(h, 4), sim::kStatusCardError);
  // The reader's own decrement-and-transfer.
  ASSERT_EQ(rf_decrement_transfer(h, 5, 21), 0);
  EXPECT_EQ(value_at(5), 300u);
}

TEST_F(MifareCard, FourKLayout) {
  field().cards = {Card::classic(Kind::classic_4k, {0x44, 0x4B, 0x34, 0x4B})};
  uint32_t serial = 0;
  unsigned char b[16];
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  // Group 63 (block 255 / 4) names the last 16-block sector.
  ASSERT_EQ(rf_authentication_key(h, 0, 63, key_a.data()), 0);
  ASSERT_EQ(rf_read(h, 255, b), 0);
  EXPECT_EQ(Bytes(b + 6, b + 9), (Bytes{0xFF, 0x07, 0x80}));
  ASSERT_EQ(rf_read(h, 240, b), 0);
  EXPECT_EQ(rf_read(h, 239, b), sim::kStatusNotAllowed);
  // By block number with a stored key.
  ASSERT_EQ(rf_authentication_2(h, 0, 0, 200), 0);
  ASSERT_EQ(rf_read(h, 192, b), 0);
  ASSERT_EQ(rf_read(h, 207, b), 0);
  EXPECT_EQ(rf_authentication_key(h, 0, 64, key_a.data()), sim::kStatusBadParameter);
}

TEST_F(MifareCard, CascadeLevelsOfASevenByteCard) {
  field().cards = {Card::pages({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66})};
  unsigned char tag[2], s[4], answer[256];
  ASSERT_EQ(rf_request(h, 1, tag), 0);
  EXPECT_EQ(Bytes(tag, tag + 2), (Bytes{0x44, 0x00}));
  ASSERT_EQ(rf_anticoll_level(h, 1, s), 0);
  EXPECT_EQ(Bytes(s, s + 4), (Bytes{0x88, 0x04, 0x11, 0x22}));
  ASSERT_EQ(rf_select_2(h, s, answer), 0);
  EXPECT_EQ(answer[0], 0x04);  // a level still to come
  ASSERT_EQ(rf_anticoll_level(h, 2, s), 0);
  EXPECT_EQ(Bytes(s, s + 4), (Bytes{0x33, 0x44, 0x55, 0x66}));
  ASSERT_EQ(rf_select_2(h, s, answer), 0);
  EXPECT_EQ(answer[0], 0x00);
  unsigned char pages[16];
  ASSERT_EQ(rf_read(h, 1, pages), 0);
  EXPECT_EQ(Bytes(pages, pages + 4), (Bytes{0x33, 0x44, 0x55, 0x66}));
  Bytes page(16, 0xA5);
  ASSERT_EQ(rf_write(h, 6, page.data()), 0);
  EXPECT_EQ(rf_write(h, 1, page.data()), sim::kStatusNotAllowed);
  EXPECT_EQ(card().memory[24], 0xA5);
  EXPECT_EQ(card().memory[28], 0x00);  // a page write takes four bytes
}

}  // namespace
