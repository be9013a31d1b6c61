// MIFARE primitives on the wire: the exact request of each export, the
// checks made before anything is sent, and what is copied out of replies.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "mifare/mifare.h"
#include "sim/reader/clock_port.h"
#include "tests/mifare_fixture.h"

using namespace vktl;
using vktl::test::Bytes;
using vktl::test::cat;
using vktl::test::WireCase;

namespace {

class MifareWire : public test::MifareTest {};

Bytes key1 = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
Bytes key2 = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};


// Table entry as the build setting gives it, parsed here independently.
Bytes table_entry(const char* digits, size_t entry) {
  Bytes out;
  for (size_t i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>(std::stoi(std::string(digits + 12 * entry + 2 * i, 2), nullptr, 16)));
  return out;
}

TEST_F(MifareWire, EachExportSendsItsRequest) {
  static Bytes block16 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static unsigned char out[256];
  static uint8_t serial4[4] = {0x11, 0x22, 0x33, 0x44};
  const WireCase cases[] = {
      // request mode: only bits 0 and 7 travel
      {"request 0x83", [](ReaderHandle h) { return rf_request(h, 0x83, out); }, 0x41, {0x81}},
      {"request 0x02", [](ReaderHandle h) { return rf_request(h, 0x02, out); }, 0x41, {0x00}},
      {"request 0x101", [](ReaderHandle h) { return rf_request(h, 0x101, out); }, 0x41, {0x01}},
      {"request_std 0xFF", [](ReaderHandle h) { return rf_request_std(h, 0xFF, out); }, 0x2F, {0x81}},
      {"anticoll 0", [](ReaderHandle h) { return rf_anticoll(h, 0, out); }, 0x42, {0, 0, 0, 0, 0}},
      {"anticoll 0x107", [](ReaderHandle h) { return rf_anticoll(h, 0x107, out); }, 0x42, {7, 0, 0, 0, 0}},
      // serial value sent low byte first
      {"select", [](ReaderHandle h) { return rf_select(h, 0x04030201, out); }, 0x43, {1, 2, 3, 4}},
      {"halt", [](ReaderHandle h) { return rf_halt(h); }, 0x45, {}},
      {"anticoll_level", [](ReaderHandle h) { return rf_anticoll_level(h, 0x102, out); }, 0x58, {2}},
      {"select_2", [](ReaderHandle h) { return rf_select_2(h, serial4, out); }, 0x59, {0x11, 0x22, 0x33, 0x44}},
      {"authentication 7", [](ReaderHandle h) { return rf_authentication(h, 7, 0x105); }, 0x44, {7, 5}},
      {"authentication 0x104", [](ReaderHandle h) { return rf_authentication(h, 0x104, 2); }, 0x44, {4, 2}},
      {"authentication_key", [](ReaderHandle h) { return rf_authentication_key(h, 4, 2, key1.data()); }, 0x5F,
       cat({{4, 2}, key1})},
      {"authentication_2", [](ReaderHandle h) { return rf_authentication_2(h, 1, 0x102, 0x1FF); }, 0x56, {1, 2, 0xFF}},
      {"read", [](ReaderHandle h) { return rf_read(h, 0x104, out); }, 0x46, {4}},
      {"write", [](ReaderHandle h) { return rf_write(h, 5, block16.data()); }, 0x47, cat({{5}, block16})},
      {"write_hex", [](ReaderHandle h) { return rf_write_hex(h, 6, (char*)"000102030405060708090a0b0c0d0e0f"); }, 0x47,
       cat({{6}, block16})},
      {"restore", [](ReaderHandle h) { return rf_restore(h, 0x1FF); }, 0x4A, {0xFF}},
      {"transfer", [](ReaderHandle h) { return rf_transfer(h, 2); }, 0x4B, {2}},
      {"decrement_transfer", [](ReaderHandle h) { return rf_decrement_transfer(h, 4, 0x01020304); }, 0x57,
       {4, 4, 3, 2, 1}},
      {"initval", [](ReaderHandle h) { return rf_initval(h, 5, 0x12345678); }, 0x47,
       {5, 0x78, 0x56, 0x34, 0x12, 0x87, 0xA9, 0xCB, 0xED, 0x78, 0x56, 0x34, 0x12, 0x05, 0xFA, 0x05, 0xFA}},
      {"initval_ml", [](ReaderHandle h) { return rf_initval_ml(h, 0x51234); }, 0x47,
       cat({{4, 0x34, 0x12, 0xCB, 0xED}, Bytes(12, 0xFF)})},
  };
  expect_each_sends(cases);
}

TEST_F(MifareWire, ChangeB3PacksAccessBitsAndBlockInEightBits) {
  struct Case {
    uint32_t sector;
    uint32_t access[4];
    uint8_t block;
    Bytes access_bytes;
  };
  const Case cases[] = {
      {1, {0, 0, 0, 1}, 7, {0xFF, 0x07, 0x80}},    // transport
      {15, {0, 0, 0, 1}, 63, {0xFF, 0x07, 0x80}},  // last sector of a 1K card
      {2, {4, 4, 4, 3}, 11, {0x78, 0x77, 0x88}},   // read A|B, write B; key B manages the trailer
      {3, {3, 3, 3, 3}, 15, {0x0F, 0x00, 0xFF}},
      {0, {7, 7, 7, 7}, 3, {0x00, 0xF0, 0xFF}},
      {0x40, {8, 8, 8, 9}, 3, {0xFF, 0x07, 0x80}},  // sector 64 wraps to block 3; only 3 bits count
      {0x13F, {0, 0, 0, 1}, 255, {0xFF, 0x07, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sector " + std::to_string(c.sector));
    sim->clear_log();
    rf_changeb3(h, c.sector, key1.data(), c.access[0], c.access[1], c.access[2], c.access[3], 0x169, key2.data());
    const auto r = only_request();
    EXPECT_EQ(r.command, 0x47);
    EXPECT_EQ(r.data, cat({{c.block}, key1, c.access_bytes, {0x69}, key2}));
  }
}

TEST_F(MifareWire, LoadKeyCarriesTheTableEntryOfTheReaderMode) {
  struct Case {
    uint32_t reader_mode;
    uint32_t sector;
    Bytes entry;
  };
  const Case cases[] = {
      {0, 0, table_entry(VKTL_LOAD_KEY_TABLE_0, 0)},
      {0, 3, table_entry(VKTL_LOAD_KEY_TABLE_0, 3)},
      {0, 16, table_entry(VKTL_LOAD_KEY_TABLE_0, 16)},  // the first table's last entry
      {0, 17, Bytes(6, 0)},                              // past its end: zeros
      {1, 5, table_entry(VKTL_LOAD_KEY_TABLE_1, 5)},
      {1, 15, table_entry(VKTL_LOAD_KEY_TABLE_1, 15)},
      {1, 16, Bytes(6, 0)},
      {0x101, 2, table_entry(VKTL_LOAD_KEY_TABLE_1, 2)},  // Set_Reader_Mode keeps the low byte
      {2, 0, Bytes(6, 0)},                                // a mode with no table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reader mode " + std::to_string(c.reader_mode) + ", sector " + std::to_string(c.sector));
    Set_Reader_Mode(c.reader_mode);
    sim->clear_log();
    EXPECT_EQ(rf_load_key(h, 0x105, c.sector, key1.data()), 0);
    const auto r = only_request();
    EXPECT_EQ(r.command, 0x4C);
    EXPECT_EQ(r.data, cat({{5, static_cast<uint8_t>(c.sector)}, c.entry, {0, 0}, key1, {0, 0}}));
  }
  // The hex form sends the same bytes.
  Set_Reader_Mode(0);
  sim->clear_log();
  EXPECT_EQ(rf_load_key_hex(h, 1, 3, (char*)"a0A1a2A3a4A5"), 0);
  EXPECT_EQ(only_request().data, cat({{1, 3}, table_entry(VKTL_LOAD_KEY_TABLE_0, 3), {0, 0}, key1, {0, 0}}));
  // The reader stores the key for that mode and sector.
  EXPECT_EQ(field().keys[1][3], (sim::mifare::Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST_F(MifareWire, RefusedArgumentsSendNothing) {
  unsigned char out[256];
  struct Case {
    const char* name;
    std::function<int16_t()> call;
    int16_t code;
  };
  const Case cases[] = {
      {"authentication mode 8", [&] { return rf_authentication(h, 8, 1); }, -48},
      {"authentication_key mode 8", [&] { return rf_authentication_key(h, 0x08, 1, key1.data()); }, -48},
      {"load_key_hex", [&] { return rf_load_key_hex(h, 0, 1, (char*)"A0A1A2A3A4AG"); }, -48},
      {"load_key_hex short", [&] { return rf_load_key_hex(h, 0, 1, (char*)"A0A1A2"); }, -48},
      {"write_hex", [&] { return rf_write_hex(h, 4, (char*)"00112233445566778899AABBCCDDEE"); }, -48},
      {"initval 0xFFFFFFFF", [&] { return rf_initval(h, 4, 0xFFFFFFFF); }, -49},
      {"read_hex null handle", [&] { return rf_read_hex(0, 4, (char*)out); }, -37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_log();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_TRUE(requests().empty());
  }
}

// Outputs of a fixed size take only what the reply carried, never more.
// Short replies: ReplyLength.ShortReplyNeverFillsAFixedOutput.
TEST_F(MifareWire, LongRepliesFillOnlyTheirPart) {
  unsigned char buf[32];
  char text[40];

  std::memset(buf, 0xEE, sizeof buf);
  reply_later(0, 0, {0x04, 0x00, 0x99});  // three bytes for a 2-byte tag type
  EXPECT_EQ(rf_request(h, 1, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x04, 0x00, 0xEE}));

  std::memset(buf, 0xEE, sizeof buf);
  reply_later(0, 0, {1, 2, 3, 4, 5, 6});  // six bytes for a 4-byte serial
  EXPECT_EQ(rf_anticoll(h, 0, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 0xEE}));

  Bytes block17(17);
  for (size_t i = 0; i < block17.size(); ++i) block17[i] = static_cast<uint8_t>(0xA0 + i);
  std::memset(buf, 0xEE, sizeof buf);
  reply_later(0, 0, block17);  // seventeen bytes for a 16-byte block
  EXPECT_EQ(rf_read(h, 4, buf), 0);
  Bytes expect(block17.begin(), block17.end() - 1);
  expect.push_back(0xEE);
  EXPECT_EQ(Bytes(buf, buf + 17), expect);

  std::memset(text, 'x', sizeof text);
  reply_later(0, 0, block17);
  EXPECT_EQ(rf_read_hex(h, 4, text), 0);
  EXPECT_STREQ(text, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

  // A failed read leaves the caller's text alone.
  std::memset(text, 'x', sizeof text);
  reply_later(0, 5);
  EXPECT_EQ(rf_read_hex(h, 4, text), 5);
  EXPECT_EQ(text[0], 'x');
}

TEST_F(MifareWire, ReadHexGivesThirtyTwoUpperCaseDigits) {
  open_sector(1);
  card().set_block(4, {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0xFF});
  char text[40];
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(rf_read_hex(h, 4, text), 0);
  EXPECT_STREQ(text, "DEADBEEF00010203040506070809" "0AFF");
  EXPECT_EQ(text[33], 'x');
}

// Value checks made by the library before it touches a value block.
class MifareValues : public test::MifareTest {
 protected:
  void SetUp() override {
    MifareTest::SetUp();
    open_sector(1);
  }
};

TEST_F(MifareValues, ReadvalChecksCopiesButNotInverses) {
  uint32_t v = 7;
  set_value(5, 0x12345678);
  EXPECT_EQ(rf_readval(h, 5, &v), 0);
  EXPECT_EQ(v, 0x12345678u);

  card().block(5)[4] ^= 0xFF;  // inverse copy wrong: not looked at
  v = 7;
  EXPECT_EQ(rf_readval(h, 5, &v), 0);
  EXPECT_EQ(v, 0x12345678u);

  struct Broken {
    int byte;
    const char* what;
  };
  for (const Broken b : {Broken{0, "first copy"}, Broken{11, "second copy"}, Broken{12, "address"}, Broken{15, "inverse address"}}) {
    SCOPED_TRACE(b.what);
    set_value(5, 1000);
    card().block(5)[b.byte] ^= 0x01;
    v = 7;
    EXPECT_EQ(rf_readval(h, 5, &v), VKTL_ERR_VALUE);
    EXPECT_EQ(v, 7u);
  }
  // A block of another sector is not readable under this authentication.
  EXPECT_EQ(rf_readval(h, 9, &v), VKTL_ERR_VALUE_READ);
  EXPECT_EQ(v, 7u);
}

TEST_F(MifareValues, IncrementAndDecrementLimits) {
  struct Case {
    const char* name;
    bool increment;
    uint32_t value, amount;
    int16_t code;
    uint32_t after;
  };
  const Case cases[] = {
      {"inc to 0xFFFFFFFF", true, 0xFFFFFFF0, 0x0F, VKTL_ERR_OVERFLOW, 0xFFFFFFF0},
      {"inc wrapping to 0", true, 0xFFFFFFF0, 0x10, 0, 0},
      {"inc", true, 100, 23, 0, 123},
      {"dec to 0", false, 100, 100, 0, 0},
      {"dec below 0", false, 100, 101, VKTL_ERR_UNDERFLOW, 100},
      {"dec", false, 100, 1, 0, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_value(5, c.value);
    sim->clear_log();
    EXPECT_EQ(c.increment ? rf_increment(h, 5, c.amount) : rf_decrement(h, 5, c.amount), c.code);
    EXPECT_EQ(value_at(5), c.after);
    const auto log = requests();
    if (c.code != 0) {
      EXPECT_EQ(commands(), (Bytes{0x46}));  // refused after the read, nothing changed
    } else {
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[1].command, c.increment ? 0x48 : 0x49);
      Bytes amount = {5, static_cast<uint8_t>(c.amount), static_cast<uint8_t>(c.amount >> 8),
                      static_cast<uint8_t>(c.amount >> 16), static_cast<uint8_t>(c.amount >> 24)};
      EXPECT_EQ(log[1].data, amount);
      EXPECT_EQ(log[2].command, 0x4B);
      EXPECT_EQ(log[2].data, (Bytes{5}));
    }
  }
}

TEST_F(MifareValues, ValueOperationFailuresPassThrough) {
  // Not a value block: VKTL_ERR_VALUE_READ from the consistency check.
  card().set_block(5, {});
  card().block(5)[0] = 1;
  EXPECT_EQ(rf_increment(h, 5, 1), VKTL_ERR_VALUE_READ);
  EXPECT_EQ(rf_decrement(h, 5, 1), VKTL_ERR_VALUE_READ);

  // The command refused by the card: its status, and no transfer.
  set_value(5, 50);
  sim->clear_log();
  reply_later(1, 9);
  EXPECT_EQ(rf_decrement(h, 5, 1), 9);
  EXPECT_EQ(commands(), (Bytes{0x46, 0x49}));

  // The transfer refused: its status.
  sim->clear_log();
  reply_later(2, 10);
  EXPECT_EQ(rf_increment(h, 5, 1), 10);
  EXPECT_EQ(commands(), (Bytes{0x46, 0x48, 0x4B}));
}

// A value is made only from a whole block: a short reply, even one whose
// missing bytes would read as zeros that pass the checks, is an unreadable
// block.
TEST_F(MifareValues, ShortBlockRepliesGiveNoValue) {
  // 0x1234 with both copies, the address bytes cut off.
  const Bytes twelve = {0x34, 0x12, 0, 0, 0xCB, 0xED, 0xFF, 0xFF, 0x34, 0x12, 0, 0};
  const Bytes counter = {0x34, 0x12, 0xCB, 0xED};  // a valid first counter copy, nothing after it
  uint32_t v = 7;
  uint16_t c = 7;
  for (const Bytes& reply : {Bytes{}, twelve}) {
    SCOPED_TRACE(std::to_string(reply.size()) + "-byte reply");
    reply_later(0, 0, reply);
    EXPECT_EQ(rf_readval(h, 5, &v), VKTL_ERR_VALUE_READ);
    EXPECT_EQ(v, 7u);
  }
  sim->clear_log();
  reply_later(0, 0, twelve);
  EXPECT_EQ(rf_increment(h, 5, 1), VKTL_ERR_VALUE_READ);
  EXPECT_EQ(commands(), (Bytes{0x46}));

  reply_later(0, 0, counter);
  EXPECT_EQ(rf_readval_ml(h, &c), VKTL_ERR_VALUE_READ);
  EXPECT_EQ(c, 7);
  sim::reader::clock_port(device()).port.fitted = false;
  sim->clear_log();
  reply_later(1, 0, counter);
  EXPECT_EQ(rf_decrement_ml(h, 1), VKTL_ERR_VALUE_READ);
  EXPECT_EQ(commands(), (Bytes{0x55, 0x46}));
}

TEST_F(MifareValues, CounterCopies) {
  ASSERT_EQ(rf_initval_ml(h, 0x1234), 0);
  uint16_t v = 0;
  EXPECT_EQ(rf_readval_ml(h, &v), 0);
  EXPECT_EQ(v, 0x1234);

  // Only the second copy valid.
  card().set_block(4, {0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x87, 0xA9});
  EXPECT_EQ(rf_readval_ml(h, &v), 0);
  EXPECT_EQ(v, 0x5678);

  // Neither: VKTL_ERR_ARG, output untouched.
  card().set_block(4, {});
  v = 1;
  EXPECT_EQ(rf_readval_ml(h, &v), VKTL_ERR_ARG);
  EXPECT_EQ(v, 1);
  // Either copy with any one of its four bytes changed is no copy.
  for (size_t at = 0; at < 8; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    sim::mifare::Block block{};
    const uint8_t copy[] = {0x34, 0x12, 0xCB, 0xED};
    std::copy(std::begin(copy), std::end(copy), block.begin() + (at < 4 ? 0 : 4));
    block[at] ^= 0x01;
    card().set_block(4, block);
    EXPECT_EQ(rf_readval_ml(h, &v), VKTL_ERR_ARG);
    EXPECT_EQ(v, 1);
  }

  // Read failure: VKTL_ERR_VALUE_READ.
  reply_later(0, 4);
  EXPECT_EQ(rf_readval_ml(h, &v), VKTL_ERR_VALUE_READ);
}

TEST_F(MifareValues, CounterDecrementThroughTheReaderWhenItHasAPort) {
  ASSERT_EQ(rf_initval_ml(h, 1000), 0);
  sim->clear_log();
  EXPECT_EQ(rf_decrement_ml(h, 0x10064), 0);  // 16 bits count: 100
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].command, 0x55);
  EXPECT_EQ(log[1].command, 0x57);
  EXPECT_EQ(log[1].data, (Bytes{4, 100, 0, 0, 0}));
  uint16_t v = 0;
  EXPECT_EQ(rf_readval_ml(h, &v), 0);
  EXPECT_EQ(v, 900);
}

TEST_F(MifareValues, CounterDecrementOnTheHostPath) {
  sim::reader::clock_port(device()).port.fitted = false;  // the port request fails
  struct Case {
    const char* name;
    Bytes block;
    int16_t code;
    Bytes request;  // of the final 0x49, empty when none
  };
  const Case cases[] = {
      {"first copy", {0xE8, 0x03, 0x17, 0xFC}, 0, {4, 0x2C, 0x01, 0, 0}},
      {"second copy", {0, 0, 0, 0, 0xE8, 0x03, 0x17, 0xFC}, 0, {5, 0x2C, 0x01, 0, 0}},
      {"no copy", {}, VKTL_ERR_ARG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::mifare::Block b{};
    std::copy(c.block.begin(), c.block.end(), b.begin());
    card().set_block(4, b);
    sim->clear_log();
    EXPECT_EQ(rf_decrement_ml(h, 300), c.code);
    const auto log = requests();
    ASSERT_EQ(log.size(), c.request.empty() ? 2u : 3u);
    EXPECT_EQ(log[0].command, 0x55);
    EXPECT_EQ(log[1].command, 0x46);
    EXPECT_EQ(log[1].data, (Bytes{4}));
    if (!c.request.empty()) {
      EXPECT_EQ(log[2].command, 0x49);
      EXPECT_EQ(log[2].data, c.request);
    }
  }
  // The card counted down the copy it was told to use.
  uint16_t v = 0;
  card().set_block(4, {0xE8, 0x03, 0x17, 0xFC});
  ASSERT_EQ(rf_decrement_ml(h, 300), 0);
  EXPECT_EQ(rf_readval_ml(h, &v), 0);
  EXPECT_EQ(v, 700);
  // An unreadable block: VKTL_ERR_VALUE_READ.
  reply_later(1, 4);
  EXPECT_EQ(rf_decrement_ml(h, 1), VKTL_ERR_VALUE_READ);
}

}  // namespace
