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
  pace.learn_lag(0, 20, pace.sent_end + std::chrono::milliseconds(1));
  EXPECT_EQ(pace.lag, std::chrono::milliseconds(1));
  // Then answers in time: within four the lag is under a byte time again,
  // so the runs after it are no longer slept for as if each were late.
  for (int i = 0; i < 4; ++i) pace.learn_lag(20, 20, pace.sent_end);
  EXPECT_LT(pace.lag, pace.byte_time);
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
