// vktl_command, the one public door to any reader command: what goes on the
// wire, what comes back into the caller's buffer (never past its size) and
// with which length, and the arguments it refuses before sending anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tests/trace_capture.h"

namespace vktl::test {
namespace {

using Door = SimTest;

// Consecutive values make a shifted or misplaced byte show up in a comparison. The cast wraps
// after 255, so the last two bytes of count_from(0, 257) are 0xFF and 0x00.
Bytes count_from(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST_F(Door, SendsOneCommandAndHandsBackItsReplyWithinTheBuffer) {
  constexpr uint8_t kUntouched = 0xEE;
  // A count that no case expects: the check on received fails unless vktl_command writes it, even
  // where 0 is expected.
  constexpr uint32_t kNoCount = 0xDEAD;
  struct Case {
    std::string name;
    std::function<void()> arrange;  // what the reader answers
    uint32_t command;
    Bytes data;
    uint32_t length;  // as passed; may differ from data.size()
    bool data_null;
    uint32_t reply_size;  // of a 300-byte buffer
    bool reply_null;
    int16_t result;
    Bytes written;  // the buffer's first bytes afterwards; the rest untouched
    uint32_t received;
    bool sent;  // the request reached the reader
  };
  const Bytes five = count_from(0x31, 5), ten = count_from(0x41, 10), most = count_from(0, 252);
  // The inner lambda holds its own copies of data and status, because it runs later in the case
  // loop, when the arguments of this call are gone.
  const auto answer = [this](Bytes data, uint8_t status = 0) { return [=, this] { reply_with(data, status); }; };
  // Without a wake-up answer the request is never sent, so this case expects a time-out and an
  // empty request log.
  const auto silent = [this] {
    sim::Fault f;
    f.ignore_wake = true;
    sim->inject(f);
  };
  const uint8_t refused = sim::kStatusAuthFailed;
  // In the cut reply, ten bytes meet a 4-byte buffer: 0x41 to 0x44 are written, the result is
  // still 0 and received is 10, so a caller notices the cut by received being above reply_size. A
  // length of 257 is 0x101, whose low byte alone would pass for 1.
  const Case cases[] = {
      {"good reply, its length", answer(five), 0x4F, {0xAA, 0xBB}, 2, false, 256, false, VKTL_OK, five, 5, true},
      {"reply fills the buffer", answer(five), 0x4F, {}, 0, false, 5, false, VKTL_OK, five, 5, true},
      {"longer reply cut, true length", answer(ten), 0x4F, {}, 0, false, 4, false, 0, count_from(0x41, 4), 10, true},
      {"no buffer: the length only", answer(five), 0x4F, {}, 0, true, 0, true, VKTL_OK, {}, 5, true},
      {"an empty reply", answer({}), 0x4F, {0x01}, 1, false, 256, false, VKTL_OK, {}, 0, true},
      {"the most data a frame carries", answer({}), 0x37, most, 252, false, 256, false, VKTL_OK, {}, 0, true},
      {"reader status, nothing written", answer({0xCC}, refused), 0x4F, {}, 0, false, 256, false, refused, {}, 0, true},
      {"no answer to the wake-up", silent, 0x4F, {}, 0, false, 256, false, VKTL_ERR_TIMEOUT, {}, 0, false},
      {"a command code above 255", {}, 0x14F, {}, 0, false, 256, false, VKTL_ERR_ARG, {}, 0, false},
      {"more than a frame carries", {}, 0x37, count_from(0, 253), 253, false, 256, false, VKTL_ERR_ARG, {}, 0, false},
      {"a length 8 bits make 1", {}, 0x37, count_from(0, 257), 257, false, 256, false, VKTL_ERR_ARG, {}, 0, false},
      {"null data with a length", {}, 0x4F, {}, 3, true, 256, false, VKTL_ERR_ARG, {}, 0, false},
      {"null reply with a size", {}, 0x4F, {}, 0, false, 4, true, VKTL_ERR_ARG, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_log();
    if (c.arrange) c.arrange();
    Bytes data = c.data;
    // At 300 bytes the buffer is larger than the largest reply_size here, 256, so a write past the
    // stated size still lands inside it and is seen.
    Bytes buffer(300, kUntouched);
    uint32_t received = kNoCount;
    const int16_t r = vktl_command(h, c.command, c.data_null ? nullptr : data.data(), c.length,
                                   c.reply_null ? nullptr : buffer.data(), c.reply_size, &received);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(received, c.received);
    // The expected bytes are filled up with the marker to the full 300, so one comparison covers
    // both what was copied and what had to stay untouched.
    Bytes expected = c.written;
    expected.resize(buffer.size(), kUntouched);
    EXPECT_EQ(buffer, expected);
    if (c.sent) {
      expect_sent(static_cast<uint8_t>(c.command), c.data);
    } else {
      EXPECT_TRUE(requests().empty());
    }
  }
}

TEST_F(Door, AHandleOfZeroAndANullCountAreTakenAsDocumented) {
  uint8_t reply[8];
  uint32_t received = 7;
  // The count starts at 7 to show that even a call refused for its handle sets it to 0.
  EXPECT_EQ(vktl_command(0, 0x4F, nullptr, 0, reply, sizeof reply, &received), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(received, 0u);
  reply_with({0x01, 0x02});
  EXPECT_EQ(vktl_command(h, 0x4F, nullptr, 0, reply, sizeof reply, nullptr), VKTL_OK);
  EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0x01, 0x02}));
  // With no count pointer the reply length can still be read from rf_get_datalen.
  EXPECT_EQ(rf_get_datalen(), 2);
}

TEST_F(Door, TheTraceNamesIt) {
  TraceCapture capture;
  capture.attach_to_library();
  uint8_t reply[256];
  uint32_t received = 0;
  ASSERT_EQ(vktl_command(h, 0x4F, nullptr, 0, reply, sizeof reply, &received), VKTL_OK);
  const auto lines = capture.lines();
  // The writer is detached once the lines are copied and before capture goes out of scope.
  trace::set_library_writer(nullptr);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("result vktl_command 0") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace vktl::test
