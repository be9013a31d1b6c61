// Check codes and framing, pure code with the published worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/frame.h"
#include "tests/bytes.h"

using namespace vktl::frame;
using vktl::test::Bytes;

namespace {

// Returns just the n bytes that build_request reports: header, data and check, still without any
// doubling. The tests compare such frames directly or pass them to line() to get the form sent on
// the wire.
Bytes build(uint8_t seq, uint8_t cmd, Bytes data, uint8_t mode) {
  uint8_t out[kRequestBuffer];
  size_t n = build_request(seq, cmd, data, mode, out);
  return {out, out + n};
}

Bytes line(const Bytes& frame) {
  // Worst case for escape: every byte is 0x10 and doubles, and the closing DLE ETX adds two. The
  // resize then cuts the buffer to the length actually written.
  Bytes out(2 * frame.size() + 2);
  out.resize(escape(frame, out.data()));
  return out;
}

// Feeds bytes until the decoder reports something other than more, so bytes after the end of a
// frame are never fed. The stored bytes are copied out because the decoder holding them is local;
// the caller gets the final step through last, if it asks.
Bytes decode(const Bytes& wire, Decoder::Step* last = nullptr) {
  Decoder d;
  Decoder::Step s = Decoder::Step::more;
  for (uint8_t b : wire) {
    s = d.feed(b);
    if (s != Decoder::Step::more) break;
  }
  if (last) *last = s;
  auto st = d.stored();
  return {st.begin(), st.end()};
}

}  // namespace

// The frame is sequence 00, command 4F, length 00, then the check. XOR gives 00 ^ 4F ^ 00 = 4F;
// CRC-16 adds two bytes and CRC-8 one.
TEST(CheckCode, StatusRequestWorkedExample) {
  EXPECT_EQ(build(0, 0x4F, {}, kCheckXor), (Bytes{0x00, 0x4F, 0x00, 0x4F}));
  EXPECT_EQ(build(0, 0x4F, {}, kCheckCrc16), (Bytes{0x00, 0x4F, 0x00, 0xE0, 0x60}));
  EXPECT_EQ(build(0, 0x4F, {}, kCheckCrc8), (Bytes{0x00, 0x4F, 0x00, 0x63}));
}

TEST(CheckCode, CalcCheckKindsAndInitialValues) {
  const uint8_t msg[] = {0x00, 0x4F, 0x00};
  uint8_t out[2] = {};
  // The result is 1 although two check bytes are written, so it must not be taken for the size of
  // the check.
  EXPECT_EQ(calc_check(0x01, 3, msg, out), 1);
  EXPECT_EQ(out[0], 0xE0);
  EXPECT_EQ(out[1], 0x60);
  // Any kind with bits 7 and 0 set is CRC-8; any other is CRC-16.
  EXPECT_EQ(calc_check(0xFF, 3, msg, out), 1);
  EXPECT_EQ(out[0], 0x63);
  // 0x80 has bit 7 set but bit 0 clear, so it gets CRC-16 and the same first byte as kind 0x01.
  EXPECT_EQ(calc_check(0x80, 3, msg, out), 1);
  EXPECT_EQ(out[0], 0xE0);
  // No bytes: the initial values.
  calc_check(0x01, 0, msg, out);
  EXPECT_EQ(out[0], 0xC7);
  EXPECT_EQ(out[1], 0x8C);
  // A negative length counts as no bytes instead of being turned into a huge unsigned one.
  calc_check(0x81, -5, msg, out);
  EXPECT_EQ(out[0], 0xC7);
}

// A mode byte the library never uses (a replayed trace can hold any) still
// gets a check of the size append_check writes, and verifies as it was made.
TEST(CheckCode, EveryModeByteWritesTheSizeItAnnounces) {
  for (int m = 0; m < 256; ++m) {
    const uint8_t mode = static_cast<uint8_t>(m);
    SCOPED_TRACE("mode " + std::to_string(m));
    // Three header bytes and two data bytes, then three 0xEE guards. A two-byte check fills f[5]
    // and f[6] and still leaves f[7] to show a write too far.
    uint8_t f[8] = {0x01, 0x00, 0x02, 0x11, 0x22, 0xEE, 0xEE, 0xEE};
    const size_t len = append_check(f, 5, mode);
    EXPECT_EQ(len, 5 + check_size(mode));
    EXPECT_EQ(f[len], 0xEE) << "a check byte past the announced size";
    EXPECT_TRUE(verify({f, len}, mode));
  }
}

TEST(CheckCode, MessageFollowedByItsCheckIsZero) {
  for (uint8_t mode : {kCheckXor, kCheckCrc16, kCheckCrc8}) {
    for (int len = 0; len < 40; ++len) {
      Bytes data;
      for (int i = 0; i < len; ++i) data.push_back(static_cast<uint8_t>(i * 37 + len));
      Bytes f = build(static_cast<uint8_t>(len), 0x46, data, mode);
      EXPECT_TRUE(verify(f, mode));
      // A frame has at least four bytes here, so the index is 3: the first data byte, or the first
      // check byte when len is 0. One flipped bit must be noticed in either place.
      f[3 % f.size()] ^= 0x40;
      EXPECT_FALSE(verify(f, mode)) << "mode " << int(mode) << " len " << len;
    }
  }
}

TEST(Escape, DoublesEveryDleAndNothingElse) {
  // Sequence byte 0x10 of the status request.
  EXPECT_EQ(line(build(0x10, 0x4F, {}, kCheckXor)), (Bytes{0x10, 0x10, 0x4F, 0x00, 0x5F, 0x10, 0x03}));
  // Data, length and check bytes equal to 0x10; STX, ETX and NAK pass as they are.
  Bytes f = build(0x01, 0x38, {0x10, 0x02, 0x03, 0x15, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, kCheckXor);
  // Sixteen data bytes make the length byte itself 0x10, so the header needs doubling too.
  ASSERT_EQ(f[2], 0x10);
  Bytes w = line(f);
  Bytes expected;
  for (uint8_t b : f) {
    expected.push_back(b);
    if (b == 0x10) expected.push_back(0x10);
  }
  expected.push_back(0x10);
  expected.push_back(0x03);
  EXPECT_EQ(w, expected);
  // Decoding removes the doubling and the closing pair but keeps the check, so the result equals
  // the built frame.
  EXPECT_EQ(decode(w), f);
}

TEST(Escape, CheckByteOfDleIsDoubled) {
  // XOR check of 00 4F 01 5E is 0x10.
  Bytes f = build(0x00, 0x4F, {0x5E}, kCheckXor);
  ASSERT_EQ(f.back(), 0x10);
  Bytes w = line(f);
  // Three DLEs in a row are read from the left: the first two are one data byte 0x10, the third
  // starts the DLE ETX that ends the frame.
  EXPECT_EQ(w, (Bytes{0x00, 0x4F, 0x01, 0x5E, 0x10, 0x10, 0x10, 0x03}));
}

TEST(Decoder, DleThenAnyOtherByteEndsTheFrame) {
  Decoder::Step s;
  // 10 10 is stored as a single 10, then 10 7F ends the frame just as 10 03 would. Neither byte of
  // the ending pair is stored.
  EXPECT_EQ(decode({0x01, 0x10, 0x10, 0x02, 0x10, 0x7F, 0x55}, &s), (Bytes{0x01, 0x10, 0x02}));
  EXPECT_EQ(s, Decoder::Step::done);
  // An ending with nothing before it is still done, with no bytes stored. It is left to the parser
  // to refuse the empty frame.
  EXPECT_EQ(decode({0x10, 0x03}, &s), Bytes{});
  EXPECT_EQ(s, Decoder::Step::done);
}

TEST(Decoder, StopsAtTheFrameLimit) {
  Decoder::Step s;
  Bytes wire(200, 0x41);
  Bytes got = decode(wire, &s);
  EXPECT_EQ(s, Decoder::Step::overflow);
  EXPECT_EQ(got.size(), kReplyLimit);
  // Closed frames on either side of the limit: 159 bytes make one, 160 do not.
  const struct {
    size_t bytes;
    Decoder::Step step;
  } cases[] = {{159, Decoder::Step::done}, {160, Decoder::Step::overflow}, {161, Decoder::Step::overflow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes and DLE ETX");
    Bytes framed(c.bytes, 0x41);
    framed.push_back(0x10);
    framed.push_back(0x03);
    // A closed frame gives back its own length; an overflow keeps what was stored up to the limit.
    EXPECT_EQ(decode(framed, &s).size(), std::min(c.bytes, kReplyLimit));
    EXPECT_EQ(s, c.step);
  }
}

TEST(ParseReply, SplitsGoodFramesAndRefusesBadOnes) {
  struct Case {
    const char* name;
    Bytes frame;  // without check
    uint8_t mode;
    Parse expect;
    uint8_t status;
    size_t data_len;
  };
  const Case cases[] = {
      {"status 0 with data", {0x07, 0x00, 0x02, 0xAA, 0xBB}, kCheckXor, Parse::ok, 0, 2},
      {"crc16 frame", {0x07, 0x00, 0x01, 0x10}, kCheckCrc16, Parse::ok, 0, 1},
      {"crc8 frame", {0x07, 0x00, 0x00}, kCheckCrc8, Parse::ok, 0, 0},
      {"nonzero status", {0x07, 0x05, 0x00}, kCheckXor, Parse::ok, 5, 0},
      {"length claims more than carried", {0x07, 0x00, 0x09, 0xAA}, kCheckXor, Parse::malformed, 0, 0},
      {"shorter than the header", {0x07, 0x00}, kCheckXor, Parse::malformed, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes f = c.frame;
    // The room for the check has to exist before append_check, which writes straight behind the
    // length it is given.
    f.resize(f.size() + check_size(c.mode));
    append_check(f.data(), c.frame.size(), c.mode);
    Reply r;
    // The check is right for every case, so a malformed result can only come from the length or
    // the header size.
    EXPECT_EQ(parse_reply(f, c.mode, r), c.expect) << c.name;
    if (c.expect == Parse::ok) {
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.data.size(), c.data_len) << c.name;
    }
    // With the last byte damaged, even the malformed cases report bad_check: the check is tested
    // before the length is believed.
    f.back() ^= 0x01;
    EXPECT_EQ(parse_reply(f, c.mode, r), Parse::bad_check) << c.name;
  }
  // An empty frame passes an XOR check but carries nothing.
  Reply r;
  EXPECT_EQ(parse_reply({}, kCheckXor, r), Parse::malformed);
}

TEST(Frame, RequestLimits) {
  EXPECT_EQ(max_request_data(kCheckCrc16), 251u);
  EXPECT_EQ(max_request_data(kCheckXor), 252u);
  Bytes data(251, 0x10);
  // 3 header bytes + 251 data + 2 check bytes = 256. The 0x10 data does not enlarge the frame,
  // since doubling happens only in escape.
  EXPECT_EQ(build(0, 0x38, data, kCheckCrc16).size(), 256u);
}

// Whatever bytes a reader sends, parsing stays inside what was received.
TEST(ParseReply, RandomLinesStayInBounds) {
  // A fixed seed gives the same lines on every run, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int round = 0; round < 20000; ++round) {
    // The mode changes with a period of three and the added check below with a period of two, so
    // every mode is run both with and without a right check.
    const uint8_t mode = (round % 3 == 0) ? kCheckXor : (round % 3 == 1 ? kCheckCrc16 : kCheckCrc8);
    Decoder d;
    const int n = next() % 200;
    Decoder::Step s = Decoder::Step::more;
    for (int i = 0; i < n && s == Decoder::Step::more; ++i) {
      uint8_t b = next();
      // 52 of the 256 byte values become DLE, which makes doubled DLEs and early frame ends
      // frequent.
      if (b % 5 == 0) b = kDle;
      s = d.feed(b);
    }
    auto stored = d.stored();
    ASSERT_LE(stored.size(), kReplyLimit);
    // Give each candidate a right check half the time so the length paths run.
    Bytes f(stored.begin(), stored.end());
    if (round & 1 && f.size() >= 3) {
      f.resize(f.size() + check_size(mode));
      append_check(f.data(), f.size() - check_size(mode), mode);
    }
    Reply r;
    if (parse_reply(f, mode, r) == Parse::ok && !r.data.empty()) {
      // The parsed data is a view into f, not a copy, so it must lie wholly inside f and is usable
      // only while f lives.
      ASSERT_GE(r.data.data(), f.data());
      ASSERT_LE(r.data.data() + r.data.size(), f.data() + f.size());
    }
  }
}

TEST(BuildFrame, ReplyDirectionOnTheLine) {
  // Reply to the status request: sequence 0x10, status 0, data "VK". XOR
  // check 10 ^ 00 ^ 02 ^ 56 ^ 4B = 0x0F.
  uint8_t out[kMaxFrame];
  const uint8_t data[] = {0x56, 0x4B};
  const size_t n = build_frame(0x10, 0x00, data, kCheckXor, out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0x10, 0x00, 0x02, 0x56, 0x4B, 0x0F}));
  // build_frame leaves the sequence byte 0x10 single; escape doubles it and adds DLE ETX, turning
  // 6 bytes into 9.
  EXPECT_EQ(line({out, out + n}), (Bytes{0x10, 0x10, 0x00, 0x02, 0x56, 0x4B, 0x0F, 0x10, 0x03}));
  // A refusal with status 5 and no data, CRC-16.
  const size_t m = build_frame(0x00, 0x05, {}, kCheckCrc16, out);
  Bytes refusal(out, out + m);
  ASSERT_EQ(refusal.size(), 5u);
  Reply r;
  // A refusal is a well-formed frame, so parsing gives ok and the caller has to look at the status
  // separately.
  EXPECT_EQ(parse_reply(refusal, kCheckCrc16, r), Parse::ok);
  EXPECT_EQ(r.status, 5);
}

TEST(BuildFrame, RefusesAnOutputTooSmallAndWritesNothing) {
  Bytes data(10, 0xAA);
  // Room for the header, ten data bytes and a one-byte check: exactly enough for XOR, one short
  // for CRC-16.
  Bytes out(kHeader + 10 + 1, 0x77);
  EXPECT_EQ(build_frame(0, 0x4F, data, kCheckCrc16, out), 0u);  // needs one more byte
  EXPECT_EQ(out, Bytes(out.size(), 0x77));
  EXPECT_EQ(build_frame(0, 0x4F, data, kCheckXor, out), out.size());
  // The largest frame a length byte describes fits kMaxFrame.
  Bytes big(255, 0x01);
  uint8_t room[kMaxFrame];
  // 3 header bytes + 255 data + 2 check bytes = 260, which fills the array exactly.
  EXPECT_EQ(build_frame(0, 0, big, kCheckCrc16, room), kMaxFrame);
}

TEST(LineDecoder, BufferTheCallerChooses) {
  // A request-sized decoder takes a frame the reply decoder refuses.
  Bytes f(200, 0x41);
  Bytes w = line(f);
  DecoderBuffer<kRequestBuffer> big;
  Decoder small;
  LineDecoder::Step s = LineDecoder::Step::more, t = LineDecoder::Step::more;
  for (uint8_t b : w) {
    // Each decoder is fed only while it asks for more, so the first final step of either one is
    // kept while the other goes on.
    if (s == LineDecoder::Step::more) s = big.feed(b);
    if (t == LineDecoder::Step::more) t = small.feed(b);
  }
  EXPECT_EQ(s, LineDecoder::Step::done);
  EXPECT_EQ(Bytes(big.stored().begin(), big.stored().end()), f);
  EXPECT_EQ(t, LineDecoder::Step::overflow);

  // Over a caller's span, the decoder never writes past it.
  uint8_t mem[6] = {0, 0, 0, 0, 0x77, 0x77};
  // The span covers only the first four bytes of mem; the two 0x77 bytes behind it are guards.
  LineDecoder d({mem, 4});
  const uint8_t in[] = {1, 2, 3, 4, 5, 6};
  LineDecoder::Step last = LineDecoder::Step::more;
  for (uint8_t b : in) {
    last = d.feed(b);
    if (last != LineDecoder::Step::more) break;
  }
  EXPECT_EQ(last, LineDecoder::Step::overflow);
  EXPECT_EQ(d.stored().size(), 4u);
  EXPECT_EQ(mem[4], 0x77);
  // An empty buffer overflows at the first byte it would store.
  LineDecoder none({mem, size_t{0}});
  // The first DLE stores nothing, so even a buffer of size zero asks for more. The second
  // completes a data byte 0x10, which has no room.
  EXPECT_EQ(none.feed(kDle), LineDecoder::Step::more);
  EXPECT_EQ(none.feed(kDle), LineDecoder::Step::overflow);
  EXPECT_EQ(mem[0], 1);
}

TEST(LineDecoder, TooLargeForTheBufferThenTheNextFrameDecodes) {
  Decoder d;
  Bytes runaway(300, 0x55);
  LineDecoder::Step s = LineDecoder::Step::more;
  for (uint8_t b : runaway) {
    s = d.feed(b);
    if (s != LineDecoder::Step::more) break;
  }
  ASSERT_EQ(s, LineDecoder::Step::overflow);
  // The same decoder is used again after its overflow; the reset must drop the 0x55 bytes, or they
  // would show up in front of the next frame.
  d.reset();
  Bytes good = build(3, 0x4F, {0x10}, kCheckXor);
  for (uint8_t b : line(good)) {
    s = d.feed(b);
    if (s != LineDecoder::Step::more) break;
  }
  EXPECT_EQ(s, LineDecoder::Step::done);
  EXPECT_EQ(Bytes(d.stored().begin(), d.stored().end()), good);
}

TEST(ParseRequest, TakesExactlyTheAnnouncedData) {
  struct Case {
    const char* name;
    Bytes frame;  // without check
    uint8_t mode;
    Parse expect;
    size_t data_len;
  };
  const Case cases[] = {
      {"no data", {0x07, 0x4F, 0x00}, kCheckXor, Parse::ok, 0},
      {"data, crc16", {0x07, 0x37, 0x03, 0x90, 0x01, 0x10}, kCheckCrc16, Parse::ok, 3},
      {"data, crc8", {0x07, 0x38, 0x01, 0x10}, kCheckCrc8, Parse::ok, 1},
      {"length claims more than carried", {0x07, 0x37, 0x04, 0x90}, kCheckXor, Parse::malformed, 0},
      {"length claims less than carried", {0x07, 0x37, 0x00, 0x90}, kCheckXor, Parse::malformed, 0},
      {"shorter than the header", {0x07, 0x37}, kCheckXor, Parse::malformed, 0},
  };
  for (const Case& c : cases) {
    Bytes f = c.frame;
    f.resize(f.size() + check_size(c.mode));
    append_check(f.data(), c.frame.size(), c.mode);
    Request r;
    // Unlike a short read, surplus data is refused as well: length 00 followed by one byte 90 is
    // malformed, although its check is right.
    EXPECT_EQ(parse_request(f, c.mode, r), c.expect) << c.name;
    // Sequence and command are known even for a refused request.
    EXPECT_EQ(r.sequence, 0x07) << c.name;
    EXPECT_EQ(r.command, c.frame[1]) << c.name;
    EXPECT_EQ(r.data.size(), c.data_len) << c.name;
    if (c.expect == Parse::ok) {
      EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), Bytes(c.frame.begin() + 3, c.frame.end())) << c.name;
    }
    f.back() ^= 0x01;
    // r still holds the result of the good parse, so a failed parse has to clear the data view
    // itself.
    EXPECT_EQ(parse_request(f, c.mode, r), Parse::bad_check) << c.name;
    EXPECT_TRUE(r.data.empty()) << c.name;
  }
  Request r;
  EXPECT_EQ(parse_request({}, kCheckXor, r), Parse::malformed);
  EXPECT_EQ(r.command, 0);
}

TEST(ParseRequest, ReadsBackWhatBuildRequestWrote) {
  for (uint8_t mode : {kCheckXor, kCheckCrc16, kCheckCrc8}) {
    // The largest data for each mode, all 0x10. No escape is involved, so the parser must return
    // these bytes unchanged and undoubled.
    Bytes data(max_request_data(mode), 0x10);
    Bytes f = build(0xFE, 0x38, data, mode);
    Request r;
    ASSERT_EQ(parse_request(f, mode, r), Parse::ok) << int(mode);
    EXPECT_EQ(r.sequence, 0xFE);
    EXPECT_EQ(r.command, 0x38);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), data);
  }
}
