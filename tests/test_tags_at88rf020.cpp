// AT88RF020 tags: the 10-byte tag commands inside the type B frame exchange,
// the answer tests (echo, status, lengths) and a session with the tag model.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "link/frame.h"
#include "sim/tags/tags.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using sim::Fault;

class TagsAt88rf020 : public SimTest {
 public:
  sim::At88rf020Tag& tag() { return device().state<sim::At88rf020Tag>(); }

  // The next exchange is answered with this frame: reader status, then the
  // reader's 4-byte header carrying `length`, then the tag's bytes.
  void reply_next(uint8_t status, uint8_t length, Bytes tag_bytes) {
    // `length` is passed separately and not computed from the bytes, so that a test can announce
    // more or fewer than really follow.
    Bytes data{0, 0, 0, length};
    data.insert(data.end(), tag_bytes.begin(), tag_bytes.end());
    reply_with(std::move(data), status);
  }
  // A consistent answer: the announced length covers the echo, the tag status and the data, so
  // eight data bytes give 10.
  void answer_next(uint8_t echo, uint8_t tag_status, Bytes data = {}) {
    Bytes b{echo, tag_status};
    b.insert(b.end(), data.begin(), data.end());
    reply_next(0, static_cast<uint8_t>(b.size()), b);
  }

  // The password that the tag model accepts in the session test; eight zero bytes are refused
  // there.
  static constexpr std::array<uint8_t, 8> kPassword{0x41, 0x54, 0x38, 0x38, 0x52, 0x46, 0x32, 0x30};
};

// The first command byte holds the selector in its high nibble and the command in its low one:
// selector 0x13 with write (3) gives 0x33, and selector 0xFF with count (0xE) gives 0xFE. Page
// 0x105 is likewise cut to 05. The unused places among the ten bytes are zero.
TEST_F(TagsAt88rf020, CommandLayouts) {
  uint8_t page[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8];
  struct Case {
    const char* name;
    std::function<int16_t()> call;
    Bytes command;  // the 10 bytes after the 00 00 00 0A header
  } cases[] = {
      {"read", [&] { return at88rf020_read(h, 1, 0x105, out); }, {0x14, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Only the selector's low nibble is sent.
      {"write", [&] { return at88rf020_write(h, 0x13, 2, page); }, {0x33, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"lock", [&] { return at88rf020_lock(h, 2, page); }, {0x22, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"check", [&] { return at88rf020_check(h, 0, page); }, {0x06, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"deselect", [&] { return at88rf020_deselect(h, 1); }, {0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"count", [&] { return at88rf020_count(h, 0xFF, page); }, {0xFE, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    // The log must hold just this case's request, as only_request() expects a single one.
    sim->clear_log();
    // Prepared so that the exchange can finish. The call's result is not checked, since this test
    // is about the request.
    answer_next(c.command[0], 0);
    c.call();
    auto req = only_request();
    EXPECT_EQ(req.command, 0x64) << c.name;
    Bytes want{0, 0, 0, 10};
    want.insert(want.end(), c.command.begin(), c.command.end());
    EXPECT_EQ(req.data, want) << c.name;
  }
}

// The five status-only commands read the same answer the same way.
TEST_F(TagsAt88rf020, StatusAnswers) {
  uint8_t bytes[8] = {};
  struct Export {
    const char* name;
    // The tag repeats this byte at the start of its answer; with selector 3 its high nibble is 3.
    uint8_t command_byte;  // with selector 3
    std::function<int16_t()> call;
  } exports[] = {
      {"write", 0x33, [&] { return at88rf020_write(h, 3, 1, bytes); }},
      {"lock", 0x32, [&] { return at88rf020_lock(h, 3, bytes); }},
      {"check", 0x36, [&] { return at88rf020_check(h, 3, bytes); }},
      {"deselect", 0x3A, [&] { return at88rf020_deselect(h, 3); }},
      {"count", 0x3E, [&] { return at88rf020_count(h, 3, bytes); }},
  };
  struct Answer {
    const char* what;
    std::function<void(TagsAt88rf020&, uint8_t echo)> send;
    int16_t result;
  } answers[] = {
      {"status 0", [](auto& t, uint8_t e) { t.answer_next(e, 0x00); }, 0},
      {"high bits only", [](auto& t, uint8_t e) { t.answer_next(e, 0x20); }, 0},
      {"error nibble", [](auto& t, uint8_t e) { t.answer_next(e, 0x21); }, 0x21},
      {"error nibble alone", [](auto& t, uint8_t e) { t.answer_next(e, 0x0F); }, 0x0F},
      {"other echo", [](auto& t, uint8_t e) { t.answer_next(e ^ 0x10, 0x00); }, VKTL_ERR_READBACK},
      {"no answer", [](auto& t, uint8_t) { t.reply_next(0, 0, Bytes{}); }, VKTL_ERR_READBACK},
      {"echo only", [](auto& t, uint8_t e) { t.reply_next(0, 1, Bytes{e}); }, VKTL_ERR_READBACK},
      // Claims two bytes, but the reply ends after the header.
      {"answer cut off", [](auto& t, uint8_t) { t.reply_next(0, 2, Bytes{}); }, VKTL_ERR_READBACK},
      {"reader status", [](auto& t, uint8_t) { t.reply_next(0x04, 0, Bytes{}); }, 0x04},
  };
  for (const auto& x : exports)
    for (const auto& a : answers) {
      // The answer has to be in place before the call that consumes it.
      a.send(*this, x.command_byte);
      EXPECT_EQ(x.call(), a.result) << x.name << ", " << a.what;
    }
}

// In a good read answer the second byte is the page address, not 0: page 5 answers 04 05 and then
// the data. A 0 there is right for page 0 but a mismatch for page 5, and 0x81 is handed on as the
// tag's error.
TEST_F(TagsAt88rf020, ReadCopiesOnlyAWholeMatchingPage) {
  const Bytes page{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  Bytes nine = page;
  nine.push_back(0xA8);
  struct Case {
    const char* what;
    uint8_t address;
    std::function<void(TagsAt88rf020&)> send;
    int16_t result;
  } cases[] = {
      {"page answered", 5, [&](auto& t) { t.answer_next(0x04, 5, page); }, 0},
      {"page 0 answered", 0, [&](auto& t) { t.answer_next(0x04, 0, page); }, 0},
      {"tag status", 5, [&](auto& t) { t.answer_next(0x04, 0x81, page); }, 0x81},
      {"status 0 for page 5", 5, [&](auto& t) { t.answer_next(0x04, 0, page); }, VKTL_ERR_READBACK},
      {"other echo", 5, [&](auto& t) { t.answer_next(0x14, 5, page); }, VKTL_ERR_READBACK},
      {"four data bytes", 5, [&](auto& t) { t.answer_next(0x04, 5, Bytes(page.begin(), page.begin() + 4)); },
       VKTL_ERR_READBACK},
      {"nine data bytes", 5, [&](auto& t) { t.answer_next(0x04, 5, nine); }, VKTL_ERR_READBACK},
      {"length past the reply", 5,
       [&](auto& t) {
         // Announces 10 bytes but carries 8: echo, address and six of the page. The call must go
         // by what arrived and not hand out a partial page.
         Bytes b{0x04, 5};
         b.insert(b.end(), page.begin(), page.begin() + 6);
         t.reply_next(0, 10, b);
       },
       VKTL_ERR_READBACK},
      {"reader status", 5, [&](auto& t) { t.reply_next(0x04, 0, Bytes{}); }, 0x04},
  };
  for (const auto& c : cases) {
    // Twice the size of a page. The first half shows whether a failed read left the buffer alone,
    // the second whether a good one stayed within eight bytes.
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    c.send(*this);
    ASSERT_EQ(at88rf020_read(h, 0, c.address, out), c.result) << c.what;
    const Bytes got(out, out + 8);
    EXPECT_EQ(got, c.result == 0 ? page : Bytes(8, 0xEE)) << c.what;
    EXPECT_EQ(Bytes(out + 8, out + 16), Bytes(8, 0xEE)) << c.what;
  }
}

// Handle 0 ends the call before anything is sent, and its code reaches the caller as it is, not
// turned into a read-back error.
TEST_F(TagsAt88rf020, LinkCodesPassThrough) {
  uint8_t out[8];
  EXPECT_EQ(at88rf020_read(0, 0, 1, out), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(at88rf020_deselect(0, 0), VKTL_ERR_NULL_HANDLE);
  EXPECT_TRUE(requests().empty());
}

TEST_F(TagsAt88rf020, SessionWithTheTag) {
  uint8_t page[8];
  // Page 0 can be read without a password; its first four bytes are the tag's PUPI.
  ASSERT_EQ(at88rf020_read(h, 0, 0, page), 0);
  EXPECT_EQ(Bytes(page, page + 4), Bytes(tag().pupi.begin(), tag().pupi.end()));

  uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  // Writing needs the password check first. The code comes back bare here, whereas after the check
  // an error also carries the 0x10 flag, as with the locked page below.
  EXPECT_EQ(at88rf020_write(h, 0, 3, data), sim::At88rf020Tag::kNotChecked);
  uint8_t wrong[8] = {};
  EXPECT_EQ(at88rf020_check(h, 0, wrong), sim::At88rf020Tag::kBadPassword);
  auto pw = kPassword;
  ASSERT_EQ(at88rf020_check(h, 0, pw.data()), 0);
  // The tag now answers with its "checked" flag in the high nibble: still 0.
  ASSERT_EQ(at88rf020_write(h, 0, 3, data), 0);
  ASSERT_EQ(at88rf020_read(h, 0, 3, page), 0);
  EXPECT_EQ(Bytes(page, page + 8), Bytes(data, data + 8));
  EXPECT_EQ(at88rf020_read(h, 0, 32, page), 0x81);  // no page 32

  // The lock bytes select pages by bit: 0x08 is 1 << 3, hence page 3. The write that follows is
  // refused although the password was accepted.
  uint8_t lock[4] = {0x08, 0, 0, 0};  // page 3
  ASSERT_EQ(at88rf020_lock(h, 0, lock), 0);
  EXPECT_EQ(at88rf020_write(h, 0, 3, page), 0x10 | sim::At88rf020Tag::kReadOnly);

  uint8_t signature[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(at88rf020_count(h, 0, signature), 0);
  ASSERT_EQ(at88rf020_count(h, 0, signature), 0);
  ASSERT_EQ(at88rf020_read(h, 0, 31, page), 0);
  // Page 31 keeps the six signature bytes and then the counter, low byte first: two counts give 2,
  // 0.
  EXPECT_EQ(Bytes(page, page + 8), (Bytes{1, 2, 3, 4, 5, 6, 2, 0}));

  // Deselected, the tag no longer takes frames; a field reset brings it back,
  // and it wants its password again.
  ASSERT_EQ(at88rf020_deselect(h, 0), 0);
  EXPECT_EQ(at88rf020_read(h, 0, 3, page), sim::kStatusNoCard);
  ASSERT_EQ(rf_reset(h, 0), 0);
  ASSERT_EQ(at88rf020_read(h, 0, 3, page), 0);
  // Page 4 is used because page 3 is locked; the refusal can then come only from the missing
  // password.
  EXPECT_EQ(at88rf020_write(h, 0, 4, page), sim::At88rf020Tag::kNotChecked);
}

TEST_F(TagsAt88rf020, StepsAsideForAnotherTypeBCard) {
  uint8_t page[8];
  // An ATTRIB with an identifier that is not the tag's selects something else, so the tag falls
  // silent although no other card answers.
  EXPECT_EQ(rf_attrib(h, 0x11223344, 0, 0, 1, 0), sim::kStatusNoCard);
  EXPECT_FALSE(tag().answers());
  EXPECT_EQ(at88rf020_read(h, 0, 1, page), sim::kStatusNoCard);
  const auto& p = tag().pupi;
  // The identifier is put together with the first PUPI byte lowest. Naming the tag itself makes it
  // answer again, without a field reset.
  ASSERT_EQ(rf_attrib(h, p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24, 0, 0, 1, 0), 0);
  EXPECT_TRUE(tag().answers());
  EXPECT_EQ(at88rf020_read(h, 0, 1, page), 0);

  // A dialogue with the type B card, ended as vktl ends it: the tag stays
  // silent after the card's halt, and the field reset brings it back.
  uint8_t atqb[256];
  ASSERT_EQ(rf_requestb(h, 1, 0, 0, atqb), 0);
  uint32_t card;
  // In the ATQB the PUPI follows the first byte, so four bytes from offset 1 name the card to
  // select.
  std::memcpy(&card, atqb + 1, 4);
  ASSERT_EQ(rf_attrib(h, card, 0, 0, 0x08, 0x01), 0);
  uint8_t apdu[] = {0x02, 0x00, 0x84, 0x00, 0x00, 0x04};
  uint8_t reply[256];
  // The exchange only has to succeed, as proof that the card and not the tag is being talked to;
  // the reply's contents are not looked at.
  ASSERT_EQ(rf_apdu_trn(h, 0, 0, 0, sizeof apdu, apdu, reply), 0);
  ASSERT_EQ(rf_haltb(h, card), 0);
  EXPECT_EQ(at88rf020_read(h, 0, 1, page), sim::kStatusNoCard);
  ASSERT_EQ(rf_reset(h, 10), 0);
  EXPECT_EQ(at88rf020_read(h, 0, 1, page), 0);
}

}  // namespace
}  // namespace vktl::test
