// The serial port's line model on a clock of the test's own: on a line that
// delivers faster than its rate (a pty, an adapter that buffers), the
// estimates of when bytes cross must not run ahead of the clock from one
// exchange to the next, or a read that sleeps by them stalls.
#include <gtest/gtest.h>

#include <chrono>

#include "link/port_pace.h"

namespace vktl::port::serial {
namespace {

using Clock = Pace::Clock;
using std::chrono::microseconds;

// One exchange as the port sees it on a fast line: the purge, the wake-up
// and its answer, the request, the acknowledgement with the reply's start,
// the go-ahead, the reply, the acceptance; every answer in at once. Returns
// when the exchange ended.
Clock::time_point fast_exchange(Pace& pace, Clock::time_point t, size_t request, size_t reply) {
  pace.purged(t);
  pace.wrote(t, 1);
  pace.came(t + microseconds(10), 1);
  pace.wrote(t + microseconds(20), request);
  pace.came(t + microseconds(40), 2);
  pace.wrote(t + microseconds(50), 1);
  pace.came(t + microseconds(60), reply);
  pace.wrote(t + microseconds(70), 1);
  return t + microseconds(100);
}

TEST(PortPace, EstimatesStayWithTheClockOnALineFasterThanItsRate) {
  struct Case {
    const char* what;
    int baud;
    size_t request, reply;
  };
  const Case cases[] = {
      {"status at 115200", 115200, 6, 80},
      {"EEPROM chunk at 115200", 115200, 10, 40},
      {"status at 9600", 9600, 6, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pace pace;
    pace.byte_time = std::chrono::nanoseconds(10'000'000'000LL / c.baud);
    auto t = Clock::time_point{} + std::chrono::seconds(1);
    for (int i = 0; i < 2000; ++i) t = fast_exchange(pace, t, c.request, c.reply);

    // Then a run comes in full after a wait for it, and the port takes the
    // line for one at its rate: the next answer is slept through from its
    // start, and that sleep ends when the bytes of this exchange could have
    // crossed, not at an estimate carried over from all the earlier ones.
    pace.at_rate = true;
    pace.purged(t);
    pace.wrote(t, 1);
    ASSERT_TRUE(pace.sleeps_through());
    const auto bound = pace.wire(1) + pace.lag + pace.wire(c.reply);
    EXPECT_LE(pace.all_in(c.reply) - t, bound);
    EXPECT_GE(pace.all_in(c.reply) - t, pace.wire(1 + c.reply));
  }
}

TEST(PortPace, PurgeKeepsWhatIsStillCrossing) {
  // On a line at its rate the purge comes once the last bytes are across;
  // an estimate in the past stays where it is.
  Pace pace;
  pace.byte_time = std::chrono::nanoseconds(86'805);
  const auto t = Clock::time_point{} + std::chrono::seconds(1);
  pace.wrote(t, 10);
  pace.purged(t + pace.wire(20));
  EXPECT_EQ(pace.sent_end, t + pace.wire(10));
}

TEST(PortPace, LagRisesAtOnceAndComesBackDownWithinAFewAnswers) {
  Pace pace;
  pace.byte_time = std::chrono::nanoseconds(86'805);
  const auto t = Clock::time_point{} + std::chrono::seconds(1);
  pace.wrote(t, 10);
  // One answer a millisecond late: nothing of it in when the run should
  // have been all in.
  pace.learn_lag(0, 20, 20, pace.sent_end + std::chrono::milliseconds(1), false);
  EXPECT_EQ(pace.lag, std::chrono::milliseconds(1));
  // Then answers in time: within ten the lag is under a byte time again,
  // so the runs after it are no longer slept for as if each were late.
  for (int i = 0; i < 10; ++i) pace.learn_lag(20, 20, 20, pace.sent_end, false);
  EXPECT_LT(pace.lag, pace.byte_time);
}

// An answer can be all in as far as it was known to come and still late:
// its last bytes came only while the line was watched after the wake, or
// the bytes hoped for beyond it came on the next read. Either is how late
// the reader is, and a lag that fell for it would leave every answer a
// wait short.
TEST(PortPace, LearnsTheLagFromBytesThatCameAfterTheWake) {
  const auto byte = std::chrono::nanoseconds(86'805);
  const auto t = Clock::time_point{} + std::chrono::seconds(1);
  struct Case {
    const char* what;
    size_t got, coming, hoped;
    bool waited;
    microseconds last_late;  // after the line could have carried it, or the next byte for rest_came
    bool rest;               // the next byte is asked for, and comes last_late late
    microseconds lag;        // what the lag is then, from 400 us
  };
  const Case cases[] = {
      {"last byte waited for, 600 us late", 2, 2, 2, true, microseconds(600), false, microseconds(600)},
      {"last byte waited for, in time", 2, 2, 2, true, microseconds(0), false, microseconds(300)},
      {"all in at the wake", 23, 6, 23, false, microseconds(0), false, microseconds(300)},
      {"hoped-for byte came on the next read, late", 22, 6, 23, false, microseconds(700), true, microseconds(700)},
      {"hoped-for byte came on the next read, in time", 22, 6, 23, false, microseconds(100), true, microseconds(300)},
      {"next byte after 3 ms: a card at work, not a late reader", 1, 1, 2, false, microseconds(3000), true,
       microseconds(400)},
      {"hoped-for byte never asked for: the guess was long", 22, 6, 23, false, microseconds(0), false,
       microseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pace pace;
    pace.byte_time = byte;
    pace.wrote(t, 1);
    pace.lag = microseconds(400);
    const auto sent = pace.sent_end;
    pace.learn_lag(c.got, c.coming, c.hoped, sent + pace.wire(c.got) + (c.waited ? c.last_late : microseconds(0)),
                   c.waited);
    if (c.rest) pace.rest_came(sent + pace.wire(c.got + 1) + c.last_late);
    pace.wrote(t + std::chrono::milliseconds(5), 1);  // the next go-ahead: the same kind of answer
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(pace.lag), c.lag);
  }
}

// The reader answers a go-ahead byte at once and a request once it has
// worked on it: what one kind teaches is not applied to the other.
TEST(PortPace, KeepsALagForEachKindOfAnswer) {
  Pace pace;
  pace.byte_time = std::chrono::nanoseconds(86'805);
  auto t = Clock::time_point{} + std::chrono::seconds(1);
  pace.wrote(t, 7);  // a request
  pace.learn_lag(1, 2, 2, pace.sent_end + pace.wire(1) + microseconds(200), false);
  const auto request_lag = pace.lag;
  EXPECT_GT(request_lag, microseconds(100));
  pace.wrote(t += std::chrono::milliseconds(1), 1);  // the go-ahead
  EXPECT_EQ(pace.lag, Clock::duration::zero());
  pace.wrote(t += std::chrono::milliseconds(3), 1);  // the acceptance, then the next request
  pace.wrote(t += std::chrono::milliseconds(1), 7);
  EXPECT_EQ(pace.lag, request_lag);
}

// A run slept for is woken early by as much as the host's timed sleeps end
// late, so that a loaded host does not add its lateness to every run, and a
// quiet one sleeps to the end and takes the run in one read.
TEST(PortPace, WakesEarlyOnlyAsMuchAsItsSleepsEndLate) {
  Pace pace;
  pace.byte_time = std::chrono::nanoseconds(86'805);
  const auto t = Clock::time_point{} + std::chrono::seconds(1);
  pace.wrote(t, 10);
  pace.woke(t, t);
  EXPECT_EQ(pace.wake(20), pace.all_in(20));
  pace.woke(t, t + microseconds(60));
  EXPECT_EQ(pace.all_in(20) - pace.wake(20), microseconds(60));
  // A stall wakes no run earlier than two byte times.
  pace.woke(t, t + std::chrono::milliseconds(5));
  EXPECT_EQ(pace.early(), 2 * pace.byte_time);
  // Back to waking in time: within a dozen sleeps, under a byte time early.
  for (int i = 0; i < 12; ++i) pace.woke(t, t);
  EXPECT_LT(pace.early(), pace.byte_time);
}

}  // namespace
}  // namespace vktl::port::serial
