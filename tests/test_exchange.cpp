// The exchange on a real pty against the simulated reader: the bytes on the
// line, check modes, and every failure path through fault injection.
#include <gtest/gtest.h>

#include <cstring>

#include "link/exchange.h"
#include "link/frame.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using sim::Fault;

class Exchange : public SimTest {
 protected:
  // A reply frame with a good XOR check, for injected replies: body is the
  // header (its length byte as given, true or not) and the data.
  static Bytes framed(Bytes body) {
    body.resize(body.size() + frame::check_size(frame::kCheckXor));
    frame::append_check(body.data(), body.size() - 1, frame::kCheckXor);
    return body;
  }
};

TEST_F(Exchange, StatusRequestOnTheLine) {
  state::frame_sequence = 7;
  uint8_t buf[256];
  ASSERT_EQ(rf_get_status(h, buf), 0);
  auto req = only_request();
  EXPECT_EQ(req.raw, (Bytes{0x07, 0x4F, 0x00, 0x48, 0x10, 0x03}));
  EXPECT_EQ(state::frame_sequence, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), state::last_reply_length), device().status_text);
}

TEST_F(Exchange, SequenceWrapsAndEveryExchangeIsClosed) {
  state::frame_sequence = 254;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rf_reset(h, 0), 0);
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].sequence, 254);
  EXPECT_EQ(log[1].sequence, 255);
  EXPECT_EQ(log[2].sequence, 0);
  // Sequence byte 0x10 would be doubled; the closing DLE of each exchange
  // reached the reader before the next purge.
  // Opening took four exchanges: two status requests and two EEPROM chunks.
  EXPECT_TRUE(eventually([&] { return sim->stats().completed == 4 + 3; })) << sim->stats().completed;
}

TEST_F(Exchange, EachCheckModeBothWays) {
  for (uint8_t mode : {frame::kCheckCrc16, frame::kCheckCrc8, frame::kCheckXor}) {
    ASSERT_EQ(rf_comm_check(h, mode), 0);
    EXPECT_EQ(state::host_check_mode, mode);
    uint8_t snr[16];
    ASSERT_EQ(rf_srd_snr(h, 16, snr), 0) << "mode " << int(mode);
    EXPECT_EQ(std::memcmp(snr, "VKTL2026SIM00001", 16), 0);
    auto req = last_request();
    EXPECT_TRUE(req.check_ok);
    uint8_t raw[frame::kRequestBuffer], wire[2 * frame::kRequestBuffer + 2];
    const uint8_t data[] = {0x90, 0x01, 0x10};  // address 400, 16 bytes
    const size_t n = frame::build_request(req.sequence, 0x37, data, mode, raw);
    EXPECT_EQ(req.raw, Bytes(wire, wire + frame::escape({raw, n}, wire)));
  }
}

TEST_F(Exchange, HostAloneInAnotherModeFailsThreeChecks) {
  ASSERT_EQ(set_host_check(1), 0);
  uint8_t buf[256];
  // The reader refuses the CRC-16 request and answers in XOR mode, which
  // fails the host's check three times: the last byte read was ETX.
  EXPECT_EQ(rf_get_status(h, buf), frame::kEtx);
  EXPECT_TRUE(eventually([&] { return sim->stats().naks == 3; }));
}

TEST_F(Exchange, NoWakeAnswer) {
  const uint8_t seq = state::frame_sequence;
  sim->inject(Fault{.ignore_wake = true});
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
  EXPECT_EQ(state::frame_sequence, static_cast<uint8_t>(seq + 1));
  EXPECT_TRUE(requests().empty());
  // The next call works again.
  EXPECT_EQ(rf_get_status(h, buf), 0);
}

TEST_F(Exchange, AnyWakeAnswerIsAccepted) {
  sim->inject(Fault{.wake_answer = uint8_t{0xA5}});
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(h, buf), 0);
}

TEST_F(Exchange, BadCheckRetries) {
  struct Case {
    int bad;
    int16_t expect;
  } cases[] = {{1, 0}, {2, 0}, {3, frame::kEtx}};
  for (auto c : cases) {
    sim->inject(Fault{.bad_checks = c.bad});
    const int naks = sim->stats().naks;
    uint8_t buf[256] = {};
    EXPECT_EQ(rf_srd_snr(h, 16, buf), c.expect) << c.bad << " bad checks";
    EXPECT_TRUE(eventually([&] { return sim->stats().naks - naks == c.bad; })) << c.bad << " bad checks";
  }
}

TEST_F(Exchange, GarbageBeforeStx) {
  uint8_t buf[256];
  sim->inject(Fault{.before_stx = {0x55}});
  EXPECT_EQ(rf_get_status(h, buf), 0);
  sim->inject(Fault{.before_stx = {0x55, 0x66}});
  EXPECT_EQ(rf_get_status(h, buf), 0);
  // Three stray bytes use up the three attempts; the third is the result.
  sim->inject(Fault{.before_stx = {0x41, 0x42, 0x43}});
  EXPECT_EQ(rf_get_status(h, buf), 0x43);
  // The next exchange is not confused by the reply left behind.
  EXPECT_EQ(rf_get_status(h, buf), 0);
}

TEST_F(Exchange, ZeroAsTheLastByteIsNotSuccess) {
  uint8_t buf[256] = {};
  const uint8_t len = state::last_reply_length;
  sim->inject(Fault{.before_stx = {0x00, 0x00, 0x00}});
  EXPECT_EQ(rf_srd_snr(h, 16, buf), VKTL_ERR_TIMEOUT);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(state::last_reply_length, len);
}

TEST_F(Exchange, StatusPassthroughLeavesBuffersAlone) {
  uint8_t buf[256];
  ASSERT_EQ(rf_get_status(h, buf), 0);
  const uint8_t len = state::last_reply_length;
  ASSERT_GT(len, 0);
  sim->inject(Fault{.frame = framed({0x00, 0x05, 0x03, 0xAA, 0xBB, 0xCC})});
  uint8_t out[16];
  std::memset(out, 0x77, sizeof out);
  EXPECT_EQ(rf_srd_snr(h, 16, out), 5);
  for (uint8_t b : out) EXPECT_EQ(b, 0x77);
  EXPECT_EQ(state::last_reply_length, len);
  EXPECT_EQ(rf_get_datalen(), len);
}

TEST_F(Exchange, EmptyGoodReply) {
  sim->inject(Fault{.frame = framed({0x00, 0x00, 0x00})});
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(link::exchange(h, 0x4F, {}, out), 0);
  EXPECT_EQ(state::last_reply_length, 0);
  EXPECT_EQ(out[0], 1);
}

TEST_F(Exchange, MalformedRepliesAreRefused) {
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"length claims more than carried", framed({0x00, 0x00, 0xFF, 0xAA})},
      {"shorter than its header", framed({0x00, 0x00})},
      {"over-long frame", framed(Bytes(200, 0x41))},
  };
  for (const auto& c : cases) {
    Fault f{.frame = c.frame};
    sim->inject(f);
    uint8_t out[8];
    std::memset(out, 0x77, sizeof out);
    const uint8_t len = state::last_reply_length;
    int16_t r = link::exchange(h, 0x4F, {}, out);
    EXPECT_NE(r, 0) << c.name;
    EXPECT_EQ(out[0], 0x77) << c.name;
    EXPECT_EQ(state::last_reply_length, len) << c.name;
    uint8_t buf[256];
    EXPECT_EQ(rf_get_status(h, buf), 0) << "after " << c.name;
  }
}

TEST_F(Exchange, ReplyCopiedNoFurtherThanTheDestination) {
  uint8_t out[4] = {};
  uint8_t guard[4] = {0x77, 0x77, 0x77, 0x77};
  ASSERT_EQ(link::exchange(h, 0x4F, {}, std::span<uint8_t>(out, 2)), 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(guard[0], 0x77);
  EXPECT_EQ(state::last_reply_length, device().status_text.size());
}

TEST_F(Exchange, RequestLargerThanTheFrameIsRefused) {
  ASSERT_EQ(rf_comm_check(h, 1), 0);
  const uint8_t seq = state::frame_sequence;
  sim->clear_log();
  Bytes big(252, 0x01);
  EXPECT_EQ(link::send_command(h, 0x38, 252, big.data()), VKTL_ERR_ARG);
  EXPECT_EQ(link::exchange(h, 0x38, Bytes(300, 0x01)), VKTL_ERR_ARG);
  EXPECT_EQ(state::frame_sequence, seq);
  EXPECT_TRUE(requests().empty());
  // 251 bytes fit with the two-byte check.
  EXPECT_EQ(link::send_command(h, 0x38, 251, big.data()), 0);
}

TEST_F(Exchange, NullHandle) {
  uint8_t buf[256];
  const uint8_t seq = state::frame_sequence;
  EXPECT_EQ(rf_get_status(0, buf), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(link::receive_reply(0, buf), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(state::frame_sequence, seq);
}

TEST_F(Exchange, LineClosedMidReply) {
  sim->inject(Fault{.cut_after = size_t{4}, .close_line = true});
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
}

// The one slow case: a reply cut off waits out the byte time-out of two
// attempts.
TEST_F(Exchange, ReplyCutOff) {
  sim->inject(Fault{.cut_after = size_t{5}});
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
}

}  // namespace
}  // namespace vktl::test
