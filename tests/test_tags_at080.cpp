// at080 tags: request layouts, the echo test of each command with its own
// code, short answers and a session with the tag model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "link/frame.h"
#include "sim/tags/tags.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using sim::Fault;

class TagsAt080 : public SimTest {
 protected:
  // The model's own state, for comparing what the library returned with what the tag holds.
  sim::At080Tag& tag() { return device().state<sim::At080Tag>(); }

  // Requests the tag and authenticates with key `key` (default key bytes).
  void open_tag(uint8_t key = 0) {
    // The serial number is asked for each time because a halt or a field reset ends the session,
    // and authentication needs a tag that has been requested. ASSERT leaves only this helper, so a
    // failure here does not stop the calling test.
    uint32_t serial;
    ASSERT_EQ(at080_request(h, &serial), 0);
    // The first four bytes are the key. The other four are arbitrary: the session test
    // authenticates with zeros in their place.
    uint8_t operand[8] = {0xFF, 0xFF, 0xFF, 0xFF, 9, 8, 7, 6};
    ASSERT_EQ(at080_authen(h, serial & 0xFFFF, key, operand), 0);
  }
};

// Several arguments are wider than their field on purpose, to show what is cut off: 0x1ABCD goes
// out as CD AB, key 0x102 as 02, block 0x103 as 03. write_key is given eight bytes and sends the
// first four.
TEST_F(TagsAt080, RequestLayouts) {
  uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t block[16], read_back[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0xB0 + i);
  // Built from its bytes so that the expected data is 44 33 22 11 whatever the byte order of the
  // host: the library sends the value as it lies in memory.
  uint32_t value = in_memory_order({0x44, 0x33, 0x22, 0x11}), out;
  const WireCase cases[] = {
      {"request", [&](ReaderHandle h) { return at080_request(h, &out); }, 0x70, {}},
      {"authen", [&](ReaderHandle h) { return at080_authen(h, 0x1ABCD, 0x102, eight); }, 0x73, {0xCD, 0xAB, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"read", [&](ReaderHandle h) { return at080_read(h, 0x103, read_back); }, 0x74, {0x03}},
      {"write", [&](ReaderHandle h) { return at080_write(h, 3, block); }, 0x75,
       {0x03, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF}},
      {"write_val", [&](ReaderHandle h) { return at080_write_val(h, 0x101, 2, &value); }, 0x76, {0x01, 0x02, 0x44, 0x33, 0x22, 0x11}},
      {"read_val", [&](ReaderHandle h) { return at080_read_val(h, 1, 0x202, &out); }, 0x77, {0x01, 0x02}},
      {"decrement", [&](ReaderHandle h) { return at080_decrement(h, 1, 2, &value); }, 0x78, {0x01, 0x02, 0x44, 0x33, 0x22, 0x11}},
      {"increment", [&](ReaderHandle h) { return at080_increment(h, 1, 2, &value); }, 0x79, {0x01, 0x02, 0x44, 0x33, 0x22, 0x11}},
      {"common_decrement", [&](ReaderHandle h) { return at080_common_decrement(h, 1, 2, &value, &out); }, 0x7A,
       {0x01, 0x02, 0x44, 0x33, 0x22, 0x11}},
      {"commit", [&](ReaderHandle h) { return at080_commit(h); }, 0x7B, {}},
      {"halt", [&](ReaderHandle h) { return at080_halt(h); }, 0x7C, {}},
      {"write_key", [&](ReaderHandle h) { return at080_write_key(h, 0x103, eight); }, 0x7D, {0x03, 1, 2, 3, 4}},
      {"write_afi", [&](ReaderHandle h) { return at080_write_afi(h, 0x1234, 5, 6); }, 0x7E, {0x34, 0x12, 0x05, 0x06}},
  };
  expect_each_sends(cases);
}

// These commands return no data of their own; success is the command code coming back as the first
// byte. A wrong or missing echo gives an error code that belongs to the command, except that write
// uses the general VKTL_ERR_READBACK.
TEST_F(TagsAt080, EachEchoHasItsOwnCode) {
  uint8_t bytes[16] = {};
  uint32_t value = 1;
  struct Export {
    const char* name;
    uint8_t command;
    int16_t own_code;
    std::function<int16_t()> call;
  } exports[] = {
      {"authen", 0x73, VKTL_ERR_AT080_AUTHEN, [&] { return at080_authen(h, 0, 0, bytes); }},
      {"write", 0x75, VKTL_ERR_READBACK, [&] { return at080_write(h, 1, bytes); }},
      {"write_val", 0x76, VKTL_ERR_AT080_WRITE_VAL, [&] { return at080_write_val(h, 0, 0, &value); }},
      {"decrement", 0x78, VKTL_ERR_AT080_DECREMENT, [&] { return at080_decrement(h, 0, 0, &value); }},
      {"increment", 0x79, VKTL_ERR_AT080_INCREMENT, [&] { return at080_increment(h, 0, 0, &value); }},
      {"commit", 0x7B, VKTL_ERR_AT080_COMMIT, [&] { return at080_commit(h); }},
      {"halt", 0x7C, VKTL_ERR_AT080_HALT, [&] { return at080_halt(h); }},
      {"write_key", 0x7D, VKTL_ERR_AT080_WRITE_KEY, [&] { return at080_write_key(h, 0, bytes); }},
      {"write_afi", 0x7E, VKTL_ERR_AT080_WRITE_AFI, [&] { return at080_write_afi(h, 0, 0, 0); }},
  };
  // Five scripted answers for each command: the exact echo, the echo with a byte after it, another
  // code, nothing, and the right echo under a failing status.
  for (const auto& x : exports) {
    reply_with({x.command});
    EXPECT_EQ(x.call(), 0) << x.name;
    reply_with({x.command, 0x55});
    EXPECT_EQ(x.call(), 0) << x.name << ": more after the echo";
    // One more than the command: authen sends 0x73 and is answered 0x74, a code that is valid for
    // another command but not for this one.
    reply_with({static_cast<uint8_t>(x.command + 1)});
    EXPECT_EQ(x.call(), x.own_code) << x.name << ": other code";
    reply_with({});
    EXPECT_EQ(x.call(), x.own_code) << x.name << ": empty answer";
    // The status is looked at before the echo: the data is right here, and still 0x06 is returned
    // and not 0 or the command's own code.
    reply_with({x.command}, 0x06);
    EXPECT_EQ(x.call(), 0x06) << x.name << ": reader status";
  }
}

// Short answers: ReplyLength.ShortReplyNeverFillsAFixedOutput.
TEST_F(TagsAt080, ReadsStoreFixedPositionsOnlyOnSuccess) {
  uint32_t value = 0xEEEEEEEE, amount = 1;
  uint8_t block[18];

  struct Case {
    const char* name;
    std::function<int16_t(uint32_t*)> call;
  } fetches[] = {
      {"request", [&](uint32_t* out) { return at080_request(h, out); }},
      {"read_val", [&](uint32_t* out) { return at080_read_val(h, 0, 0, out); }},
      {"common_decrement", [&](uint32_t* out) { return at080_common_decrement(h, 0, 0, &amount, out); }},
  };
  for (const auto& f : fetches) {
    // A pattern none of the answers contains, so an output that was not written can be told from
    // one that was. It is set again for each call, because the previous one ended by storing a
    // value.
    value = 0xEEEEEEEE;
    // A full four bytes come with the failing status: they must not be stored just because they
    // are there.
    reply_with({1, 2, 3, 4}, 0x05);
    EXPECT_EQ(f.call(&value), 0x05) << f.name;
    EXPECT_EQ(value, 0xEEEEEEEEu) << f.name;
    // One byte more than the value holds. The first four are stored in the order received and the
    // 5 is ignored.
    reply_with({1, 2, 3, 4, 5});
    EXPECT_EQ(f.call(&value), 0) << f.name;
    EXPECT_EQ(value, in_memory_order({1, 2, 3, 4})) << f.name;
  }
  std::memset(block, 0xEE, sizeof block);
  // Handle 0 is refused before the output is touched, so the block keeps its pattern.
  EXPECT_EQ(at080_read(0, 1, block), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(block[0], 0xEE);
}

TEST_F(TagsAt080, SessionWithTheTag) {
  uint8_t block[16];
  EXPECT_EQ(at080_read(h, 1, block), sim::kStatusNoCard);  // not requested yet
  uint32_t serial = 0;
  ASSERT_EQ(at080_request(h, &serial), 0);
  EXPECT_EQ(serial, tag().serial);

  uint8_t data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  // Requested but not yet authenticated: the write is refused for that reason, not for lack of a
  // tag as in the read above.
  EXPECT_EQ(at080_write(h, 4, data), sim::kStatusAuthFailed);
  uint8_t wrong[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(at080_authen(h, serial & 0xFFFF, 0, wrong), sim::kStatusAuthFailed);
  // Starts over with a request and the default key, after the attempt with the wrong one.
  open_tag();
  ASSERT_EQ(at080_write(h, 4, data), 0);
  ASSERT_EQ(at080_read(h, 4, block), 0);
  EXPECT_EQ(Bytes(block, block + 16), Bytes(data, data + 16));
  EXPECT_EQ(at080_write(h, 0, data), sim::kStatusNotAllowed);  // manufacturer block

  // Values change a working copy; commit keeps it, halt drops what is not
  // committed.
  uint32_t v = 100, amount = 30, result = 0;
  // The committed value is 100. From there 100 - 30 + 5 - 25 = 50 in the working copy, which is
  // the result common_decrement returns.
  ASSERT_EQ(at080_write_val(h, 1, 0, &v), 0);
  ASSERT_EQ(at080_commit(h), 0);
  ASSERT_EQ(at080_decrement(h, 1, 0, &amount), 0);
  amount = 5;
  ASSERT_EQ(at080_increment(h, 1, 0, &amount), 0);
  amount = 25;
  ASSERT_EQ(at080_common_decrement(h, 1, 0, &amount, &result), 0);
  EXPECT_EQ(result, 50u);
  // One more than is left. The value must be refused and not wrap below zero, and the read further
  // down still finds 50.
  amount = 51;
  EXPECT_EQ(at080_decrement(h, 1, 0, &amount), sim::kStatusNotAllowed);
  EXPECT_EQ(at080_decrement(h, 1, 1, &amount), sim::kStatusAuthFailed);  // not under key 1
  ASSERT_EQ(at080_read_val(h, 1, 0, &v), 0);
  EXPECT_EQ(v, 50u);
  ASSERT_EQ(at080_halt(h), 0);
  EXPECT_EQ(at080_read_val(h, 1, 0, &v), sim::kStatusNoCard);
  open_tag();
  ASSERT_EQ(at080_read_val(h, 1, 0, &v), 0);
  // Back at the committed 100: halt has dropped the 50.
  EXPECT_EQ(v, 100u);
  // A field reset drops the uncommitted change and the tag's session too.
  amount = 1;
  ASSERT_EQ(at080_decrement(h, 1, 0, &amount), 0);
  ASSERT_EQ(rf_reset(h, 0), 0);
  EXPECT_EQ(at080_read_val(h, 1, 0, &v), sim::kStatusNoCard);
  open_tag();
  ASSERT_EQ(at080_read_val(h, 1, 0, &v), 0);
  EXPECT_EQ(v, 100u);

  // A new key 0 replaces the old one; AFI shows in the manufacturer block.
  uint8_t key[4] = {0x10, 0x20, 0x30, 0x40};
  // Allowed because the tag is still open under the old key 0. The change matters from the next
  // authentication on.
  ASSERT_EQ(at080_write_key(h, 0, key), 0);
  ASSERT_EQ(at080_write_afi(h, 0xA5C3, 0, 1), 0);
  EXPECT_EQ(at080_write_afi(h, 0x0001, 0, 0), sim::kStatusNotAllowed);  // locked
  ASSERT_EQ(at080_read(h, 0, block), 0);
  EXPECT_EQ(in_memory_order(Bytes(block, block + 4)), serial);
  // The AFI word has its low byte first, so 0xA5C3 reads as C3 A5. The 01 after it is the last
  // argument, the lock that makes the second write_afi fail.
  EXPECT_EQ(Bytes(block + 4, block + 7), (Bytes{0xC3, 0xA5, 0x01}));
  // The session is ended and a new one requested, so that the key is really checked again. The
  // wrong key comes first, and the right one is then accepted without another request.
  ASSERT_EQ(at080_halt(h), 0);
  ASSERT_EQ(at080_request(h, &serial), 0);
  uint8_t old_key[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(at080_authen(h, serial & 0xFFFF, 0, old_key), sim::kStatusAuthFailed);
  uint8_t new_key[8] = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0};
  EXPECT_EQ(at080_authen(h, serial & 0xFFFF, 0, new_key), 0);
}

}  // namespace
}  // namespace vktl::test
