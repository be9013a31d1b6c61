// The simulated reader's line engine driven byte by byte, without a pty:
// what the reader sends for each thing the host sends, and what the
// exchange leaves behind. The host's side here does what the library never
// does (gives up on a reply, goes quiet at a chosen byte), so the states a
// pty test reaches only by timing are reached by the table.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/commands.h"
#include "link/frame.h"
#include "sim/line_engine.h"
#include "tests/bytes.h"

namespace vktl::test {
namespace {

using frame::kDle;
using frame::kNak;
using frame::kStx;

// A frame of either direction with its XOR check, unescaped.
Bytes framed(uint8_t sequence, uint8_t code, const Bytes& data) {
  Bytes f(frame::kMaxFrame);
  f.resize(frame::build_frame(sequence, code, data, frame::kCheckXor, f));
  return f;
}

// As it goes over the line.
Bytes line(const Bytes& f) {
  Bytes out(frame::escaped_size(f.size()));
  out.resize(frame::escape(f, out.data()));
  return out;
}

Bytes bad_check(Bytes f) {
  f.back() ^= 0x01;
  return f;
}

// What the reader sends, all in one; the host speaks up during a dribbled
// reply after `speak_after` of its bytes (0: never).
class Recorder : public sim::Wire {
 public:
  explicit Recorder(int speak_after) : speak_after_(speak_after) {}
  void send(std::span<const uint8_t> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
  void pause(int) override {}
  bool host_sends_within(int) override { return speak_after_ > 0 && ++waited_ >= speak_after_; }
  void close() override {}

  Bytes sent;

 private:
  int speak_after_, waited_ = 0;
};

struct Step {
  Bytes host;          // what the host sends
  Bytes reader;        // all the reader sends back
  bool quiet = false;  // the line goes quiet before the host's bytes
};

struct Case {
  const char* name;
  std::vector<sim::Fault> faults;
  std::vector<Step> steps;
  sim::LineStats stats;             // wake-ups, NAKs, exchanges the host closed
  uint8_t mode = frame::kCheckXor;  // the reader's check mode after
  int speak_after = 0;
};

TEST(SimLine, ReaderAnswersEachByteAsTheProtocolSays) {
  const Bytes ack_stx{kDle, kStx};
  // A check-mode change to CRC-16, answered in the old mode.
  const Bytes to_crc16 = line(framed(0x07, cmd::core::kCheckMode, {frame::kCheckCrc16}));
  const Bytes accepted = line(framed(0x07, 0x00, {}));
  const Bytes refused = framed(0x07, sim::kStatusBadParameter, {});
  // Then an exchange that leaves the mode alone, as the host tries again.
  const std::vector<Step> next = {{{kDle}, line(framed(0x08, 0x00, {}))}, {{kDle}, {}}};
  const Bytes next_request = line(framed(0x08, cmd::core::kSetControlBit, {0x00}));
  const auto then = [&](std::vector<Step> steps) {
    steps.push_back({next_request, ack_stx});
    steps.insert(steps.end(), next.begin(), next.end());
    return steps;
  };
  const Case cases[] = {
      {"a good exchange, DLE doubled both ways",
       {},
       {{{kStx}, {kDle}},
        {line(framed(0x10, cmd::core::kCheckMode, {frame::kCheckXor})), ack_stx},
        {{kDle}, line(framed(0x10, 0x00, {}))},
        {{kDle}, {}}},
       {1, 0, 1}},
      {"a NAK and a resend",
       {{.bad_checks = 1}},
       {{{kStx}, {kDle}},
        {to_crc16, ack_stx},
        {{kDle}, line(bad_check(framed(0x07, 0x00, {})))},
        {{kNak}, {kStx}},
        {{kDle}, accepted},
        {{kDle}, {}}},
       {1, 1, 1},
       frame::kCheckCrc16},
      {"a request failing its check",
       {},
       {{{kStx}, {kDle}},
        {line(bad_check(framed(0x07, cmd::core::kCheckMode, {frame::kCheckCrc16}))), ack_stx},
        {{kDle}, line(framed(0x07, sim::kStatusBadCheck, {}))},
        {{kDle}, {}}},
       {1, 0, 1}},
      {"a wake-up without a request, and one taken as request data",
       {},
       {{{kStx}, {kDle}}, {{}, {}, true}, {{kStx}, {kDle}}, {{kStx}, {}}, {{}, {}, true}, {{kStx}, {kDle}}},
       {3, 0, 0}},
      {"noise before, inside and after the exchange",
       {},
       {{{0x00, 0xFF, kNak, kDle}, {}},
        {{kStx}, {kDle}},
        {to_crc16, ack_stx},
        {{0x41, kNak}, {}},
        {{kDle}, accepted},
        {{0x41, 0x00}, {}},
        {{kDle}, {}}},
       {1, 0, 1},
       frame::kCheckCrc16},
      {"check mode kept when the host gives up on the reply",
       {},
       then({{{kStx}, {kDle}}, {to_crc16, ack_stx}, {{kDle}, accepted}, {{kStx}, {kDle}}}),
       {2, 0, 1}},
      {"check mode kept when the host gives up before the reply",
       {},
       then({{{kStx}, {kDle}}, {to_crc16, ack_stx}, {{kStx}, {kDle}}}),
       {2, 0, 1}},
      {"check mode kept when the reply sent instead refuses it",
       {{.frame = refused}},
       {{{kStx}, {kDle}}, {to_crc16, ack_stx}, {{kDle}, line(refused)}, {{kDle}, {}}},
       {1, 0, 1}},
      {"a dribbled reply stops when the host gives up",
       {{.dribble_ms = 50}},
       {{{kStx}, {kDle}}, {to_crc16, ack_stx}, {{kDle}, {0x07, 0x00}}, {{kStx}, {kDle}}},
       {2, 0, 0},
       frame::kCheckXor,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::LineContext ctx;
    for (const sim::Fault& f : c.faults) ctx.faults.push_back(f);
    Recorder wire(c.speak_after);
    sim::LineEngine engine(ctx, wire);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      if (s.quiet) {
        EXPECT_GT(engine.quiet_after_ms(), 0) << "a receiver that waits for ever never sees the line quiet";
        engine.quiet();
      }
      for (uint8_t b : s.host) engine.feed(b);
      EXPECT_EQ(wire.sent, s.reader);
      wire.sent.clear();
    }
    EXPECT_EQ(ctx.stats.wakeups, c.stats.wakeups);
    EXPECT_EQ(ctx.stats.naks, c.stats.naks);
    EXPECT_EQ(ctx.stats.completed, c.stats.completed);
    EXPECT_EQ(ctx.device.check_mode, c.mode);
  }
}

}  // namespace
}  // namespace vktl::test
