// Replies read in runs: how many bytes are still to come of a reply, the
// port's read of a run on a raw pty, and the exchange reading in runs or a
// byte at a time to the same results on a paced and an unpaced line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/exchange.h"
#include "link/frame.h"
#include "link/port.h"
#include "protocol/mifare.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

// ---- Bytes still to come ---------------------------------------------------

struct Shape {
  const char* name;
  uint8_t sequence;
  uint8_t status;
  Bytes data;
  uint8_t mode;
};

// Fed a byte at a time, a reply never has more bytes said to be still coming
// than are left of it on the line, so a read of that many ends inside the
// frame; once its length is known and nothing is left to escape the count
// is exact.
TEST(RunsToCome, NeverPastTheFrameAndExactWithNothingToEscape) {
  const Shape shapes[] = {
      {"block", 0x21, 0, Bytes(16, 0x5A), frame::kCheckXor},
      {"no data", 0x21, 0, {}, frame::kCheckXor},
      {"status only", 0x21, 0x04, {}, frame::kCheckXor},
      {"status with data", 0x21, 0x04, {1, 2, 3}, frame::kCheckXor},
      {"escaped sequence", 0x10, 0, {1, 2, 3, 4}, frame::kCheckXor},
      {"escaped data", 0x22, 0, {0x10, 0x10, 0x03, 0x10, 0x02}, frame::kCheckXor},
      {"escaped check", 0x00, 0, {0x11}, frame::kCheckXor},  // XOR check 0 ^ 0 ^ 1 ^ 0x11 = 0x10
      {"crc16", 0x30, 0, Bytes(40, 0x10), frame::kCheckCrc16},
      {"crc8", 0x31, 0, {9, 8, 7, 6, 5}, frame::kCheckCrc8},
      {"longest", 0x32, 0, Bytes(150, 0xA5), frame::kCheckCrc16},
  };
  for (const Shape& s : shapes) {
    Bytes f(frame::kMaxFrame);
    f.resize(frame::build_frame(s.sequence, s.status, s.data, s.mode, f));
    Bytes line(frame::escaped_size(f.size()));
    line.resize(frame::escape(f, line.data()));
    if (std::string(s.name) == "escaped check") {
      ASSERT_EQ(f.back(), frame::kDle);
    }

    frame::Decoder d;
    for (size_t i = 0; i < line.size(); ++i) {
      const size_t left = line.size() - i;
      const size_t coming = frame::reply_bytes_to_come(d, s.mode);
      EXPECT_GE(coming, 1u) << s.name << " at " << i;
      EXPECT_LE(coming, left) << s.name << " at " << i;
      // Exact once the length byte is in and only the closing DLE ETX is
      // left to escape.
      const auto body_end = line.end() - 2;
      const auto from = line.begin() + static_cast<long>(std::min(i, line.size() - 2));
      if (s.status == 0 && d.stored().size() >= frame::kHeader && std::count(from, body_end, frame::kDle) == 0) {
        EXPECT_EQ(coming, left) << s.name << " at " << i;
      }
      const auto step = d.feed(line[i]);
      ASSERT_EQ(step == frame::Decoder::Step::done, i + 1 == line.size()) << s.name << " at " << i;
    }
  }
}

// ---- The port's read of a run -------------------------------------------------

// The port on the slave side of a pty whose master the test writes, as a
// reader would.
class RunsPort : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    h_ = port::open(ptsname(master_), kBaud);
    ASSERT_GT(h_, 0);
    port::set_timeouts(h_, port::Timeouts::wake);  // 20 ms, so a time-out costs little
  }
  void TearDown() override {
    if (h_ > 0) port::close(h_);
    if (master_ >= 0) ::close(master_);
  }

  void send(const Bytes& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Reads n bytes the way the exchange does, each read asking for all that
  // is still missing.
  Bytes read_run(size_t n) {
    Bytes got;
    uint8_t buf[256];
    while (got.size() < n) {
      const size_t want = n - got.size();
      const int r = port::read(h_, {buf, want}, want);
      if (r < 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  static constexpr int kBaud = 9600;
  int master_ = -1;
  port::Handle h_ = 0;
};

TEST_F(RunsPort, BytesBeyondTheRunWaitForTheNextRead) {
  send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  uint8_t buf[8] = {};
  ASSERT_EQ(port::read(h_, {buf, 4}, 4), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(port::read_byte(h_), 5);
  // Five are left; a run of eight takes them and stops there.
  ASSERT_EQ(port::read(h_, {buf, 8}, 8), 5);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{6, 7, 8, 9, 10}));
  EXPECT_EQ(port::read(h_, {buf, 1}, 1), port::kTimedOut);
}

TEST_F(RunsPort, ARunThatStopsShortIsTakenAsItCame) {
  send({0x10, 0x02, 0x21});
  uint8_t buf[16] = {};
  ASSERT_EQ(port::read(h_, {buf, 16}, 16), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x10, 0x02, 0x21}));
  EXPECT_EQ(port::read(h_, {buf, 13}, 13), port::kTimedOut);
}

TEST_F(RunsPort, BytesThatMayFollowAreNotWaitedFor) {
  port::set_timeouts(h_, port::Timeouts::normal);  // a wait for the second would show as a time-out
  send({0x10});
  uint8_t buf[2] = {};
  ASSERT_EQ(port::read(h_, {buf, 2}, 1), 1);
  EXPECT_EQ(buf[0], 0x10);
}

TEST_F(RunsPort, LineGoneEndsTheRead) {
  ::close(master_);
  master_ = -1;
  uint8_t buf[4];
  EXPECT_EQ(port::read(h_, {buf, 4}, 4), port::kLineGone);
}

TEST_F(RunsPort, DeadlinePassedReadsNothing) {
  send({1, 2, 3});
  port::set_deadline(h_, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint8_t buf[4];
  EXPECT_EQ(port::read(h_, {buf, 3}, 3), port::kTimedOut);
  port::set_deadline(h_, 0);
}

double voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_nvcsw);
}

// Bytes that come one at a time at the line's rate, as from a UART, are
// taken in a few wake-ups, not one per byte; and the line, once learnt,
// stays learnt for the next run.
TEST_F(RunsPort, ARunAtTheLineRateCostsFewWakeUps) {
  port::set_timeouts(h_, port::Timeouts::normal);
  constexpr size_t kRun = 40;
  Bytes want(kRun);
  for (size_t i = 0; i < kRun; ++i) want[i] = static_cast<uint8_t>(i * 7);
  const long byte_ns = 10'000'000'000L / kBaud;
  for (int run = 0; run < 2; ++run) {
    // The host's poke, so the run answers something written.
    ASSERT_TRUE(port::write_byte(h_, 0x02));
    uint8_t poke = 0;
    ASSERT_EQ(::read(master_, &poke, 1), 1);
    std::thread uart([&] {
      timespec t{};
      clock_gettime(CLOCK_MONOTONIC, &t);
      const long long start = t.tv_sec * 1'000'000'000LL + t.tv_nsec + byte_ns;  // the poke's own wire time
      for (size_t i = 0; i < kRun; ++i) {
        const long long due = start + static_cast<long long>(i + 1) * byte_ns;
        const timespec until{static_cast<time_t>(due / 1'000'000'000LL), static_cast<long>(due % 1'000'000'000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
        (void)!::write(master_, &want[i], 1);
      }
    });
    const double before = voluntary_switches();
    const Bytes got = read_run(kRun);
    const double wakes = voluntary_switches() - before;
    uart.join();
    EXPECT_EQ(got, want) << "run " << run;
    // A byte at a time would be about 40; a late writer costs one or two more.
    EXPECT_LE(wakes, 8) << "run " << run;
  }
}

// A reader slower than its line (a byte every 12 ms at 9600 baud): once a
// sleep for the rest of a run has brought nothing, each byte is taken as it
// comes, one wake-up each, instead of a wake-up and a fruitless sleep.
TEST_F(RunsPort, AfterARunThatBroughtNothingBytesAreTakenAsTheyCome) {
  port::set_timeouts(h_, port::Timeouts::normal);
  constexpr size_t kRun = 8;
  std::thread reader([&] {
    for (size_t i = 0; i < kRun; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(12));
      const uint8_t b = static_cast<uint8_t>(0x30 + i);
      (void)!::write(master_, &b, 1);
    }
  });
  const double before = voluntary_switches();
  const Bytes got = read_run(kRun);
  const double wakes = voluntary_switches() - before;
  reader.join();
  EXPECT_EQ(got, (Bytes{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
  // One per byte and the one sleep that found the line slow; still sleeping
  // for the rest after each byte would be about twice that.
  EXPECT_LE(wakes, kRun + 2);
}

// ---- The exchange: runs and bytes give the same results -------------------

struct Mode {
  const char* name;
  bool paced;
  bool runs;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class RunsExchange : public SimTest, public ::testing::WithParamInterface<Mode> {
 protected:
  sim::Options options() override {
    sim::Options o;
    o.pace = GetParam().paced;
    return o;
  }
  void SetUp() override {
    SimTest::SetUp();
    link::set_bulk_reads(GetParam().runs);
  }
  void TearDown() override {
    link::set_bulk_reads(true);
    SimTest::TearDown();
  }
};

// Replies of every shape reach the caller whole, with the same result and
// length either way of reading: long ones, escaped ones, one resent after a
// bad check, one behind stray bytes, a status, and one cut off.
TEST_P(RunsExchange, EveryShapeOfReply) {
  struct Case {
    const char* name;
    sim::Fault fault;
    int16_t result;
    Bytes data;
  };
  Bytes escaped = {0x10, 0x02, 0x10, 0x10, 0x03, 0x00, 0x10};
  Bytes longest(150);
  for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(i);
  sim::Fault bad_once;
  bad_once.bad_checks = 1;
  bad_once.frame = reply_frame(0, {1, 2, 3, 4, 5});
  sim::Fault stray;
  stray.before_stx = {0x55};
  stray.frame = reply_frame(0, {9, 9});
  sim::Fault cut;
  cut.frame = reply_frame(0, Bytes(30, 0x33));
  cut.cut_after = 12;
  sim::Fault status;
  status.frame = reply_frame(0x04, {});
  const Case cases[] = {
      {"escaped", {.frame = reply_frame(0, escaped)}, VKTL_OK, escaped},
      {"longest", {.frame = reply_frame(0, longest)}, VKTL_OK, longest},
      {"empty", {.frame = reply_frame(0, {})}, VKTL_OK, {}},
      {"resent after a bad check", bad_once, VKTL_OK, {1, 2, 3, 4, 5}},
      {"behind a stray byte", stray, VKTL_OK, {9, 9}},
      {"a status", status, 0x04, {}},
      {"cut off", cut, VKTL_ERR_TIMEOUT, {}},
  };
  for (const Case& c : cases) {
    sim->inject(c.fault);
    link::Scratch reply;
    state::last_reply_length = 0xEE;
    const int16_t r = link::exchange(h, 0x4F, {}, reply);
    EXPECT_EQ(r, c.result) << c.name;
    if (r != VKTL_OK) continue;
    EXPECT_EQ(state::last_reply_length, c.data.size()) << c.name;
    EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + static_cast<long>(c.data.size())), c.data) << c.name;
  }
  // Nothing of those is left on the line for the next exchange.
  uint8_t buf[256];
  ASSERT_EQ(rf_get_status(h, buf), VKTL_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), state::last_reply_length), device().status_text);
}

// A card's block written and read back, the reader's serial number in two
// EEPROM chunks: the replies the families see are the same either way.
TEST_P(RunsExchange, CardAndEepromReads) {
  uint32_t serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), VKTL_OK);
  ASSERT_EQ(rf_authentication(h, 0, 1), VKTL_OK);
  uint8_t block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0x10 + i);  // starts with a DLE
  ASSERT_EQ(rf_write(h, 5, block), VKTL_OK);
  uint8_t back[16] = {};
  ASSERT_EQ(rf_read(h, 5, back), VKTL_OK);
  EXPECT_EQ(std::memcmp(back, block, 16), 0);
  EXPECT_EQ(rf_get_datalen(), 16);
  uint8_t snr[16];
  ASSERT_EQ(rf_srd_snr(h, 16, snr), VKTL_OK);
  EXPECT_EQ(std::memcmp(snr, "VKTL2026SIM00001", 16), 0);
}

// Once the line has been learnt (its rate, a reply that starts with the
// acknowledgement), a reply that starts late still has exactly the one read
// time-out after the acknowledgement: in time just under it, too late just
// over it.
TEST_P(RunsExchange, ReplyStartStillHasOneTimeOut) {
  uint8_t buf[256];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rf_get_status(h, buf), VKTL_OK);
  sim::Fault late;
  late.delay_ms = port::kNormalLimits.read_ms + 150;
  sim->inject(late);
  EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rf_get_status(h, buf), VKTL_OK);
  sim::Fault slow;
  slow.delay_ms = port::kNormalLimits.read_ms - 300;
  sim->inject(slow);
  EXPECT_EQ(rf_get_status(h, buf), VKTL_OK);
}

INSTANTIATE_TEST_SUITE_P(Lines, RunsExchange,
                         ::testing::Values(Mode{"unpaced_runs", false, true}, Mode{"unpaced_bytes", false, false},
                                           Mode{"paced_runs", true, true}, Mode{"paced_bytes", true, false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vktl::test
