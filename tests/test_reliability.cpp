// The link under trouble: every fault of the simulator followed by a normal
// call, signals during a wait, the simulated reader's receiver, the bounded
// request log, and reopening a reader as an ordinary user.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim_fixture.h"
#include "testkit/soak.h"

extern char** environ;

namespace vktl::soak {
// A failing case is named by its kind, not dumped as bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
}  // namespace vktl::soak

namespace vktl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

// ---- Every fault, then a normal call -------------------------------------

// On an unpaced line and on one paced to 115200 baud, where the reply comes a
// byte at a time and is read in runs.
class FaultThenNormalCall : public SimTest,
                            public ::testing::WithParamInterface<std::tuple<soak::FaultCase, bool>> {
 protected:
  sim::Options options() override {
    sim::Options o;
    o.pace = std::get<1>(GetParam());
    return o;
  }
};

TEST_P(FaultThenNormalCall, ResultAsDocumentedAndTheNextCallWorks) {
  const soak::FaultCase& c = std::get<0>(GetParam());
  sim->inject(c.fault);
  uint8_t buf[256] = {};
  auto t0 = Clock::now();
  const int16_t r = rf_get_status(h, buf);
  EXPECT_LE(since(t0), soak::kCallBound);
  EXPECT_NE(std::find(c.results.begin(), c.results.end(), r), c.results.end()) << "result " << r;

  if (c.ends_line) {
    // The reader is gone: calls fail at once until it is opened again.
    EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
    EXPECT_EQ(Close_USB(h), 0);
    h = 0;
    sim = std::make_unique<sim::Simulator>(options());
    h = Open_Device(sim->path().c_str(), 115200);
    ASSERT_GT(h, 0);
  }
  std::memset(buf, 0, sizeof buf);
  t0 = Clock::now();
  EXPECT_EQ(rf_get_status(h, buf), 0) << "the call after the fault";
  EXPECT_LE(since(t0), soak::kCallBound);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), state::last_reply_length), device().status_text);
  // And the one after that, with nothing left over.
  uint8_t snr[16];
  EXPECT_EQ(rf_srd_snr(h, 16, snr), 0);
}

INSTANTIATE_TEST_SUITE_P(Simulator, FaultThenNormalCall,
                         ::testing::Combine(::testing::ValuesIn(soak::fault_matrix()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<soak::FaultCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_paced" : "");
                         });

// ---- Signals --------------------------------------------------------------

std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1); }

// A program with a repeating timer (no SA_RESTART) still gets its time-outs:
// the signal lands on the calling thread every 5 ms, much more often than
// the 20 ms and 2000 ms waits of the exchange.
class Signals : public SimTest {
 protected:
  void SetUp() override {
    // Threads started here (the simulator's, the watchdog) keep SIGALRM
    // blocked, so the timer interrupts the library's own waits.
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old_mask_);
    SimTest::SetUp();
    // Should the call hang, the watchdog stops the timer so the test ends.
    watchdog_ = std::thread([this] {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, std::chrono::seconds(30), [this] { return done_; })) stop_timer();
    });
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void TearDown() override {
    stop_timer();
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    sigaction(SIGALRM, &old_action_, nullptr);
    SimTest::TearDown();
  }
  void start_timer() {
    struct sigaction sa {};
    sa.sa_handler = count_alarm;
    sa.sa_flags = 0;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_action_);
    alarms = 0;
    const itimerval every_5ms{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every_5ms, nullptr);
  }
  static void stop_timer() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }

  sigset_t old_mask_{};
  struct sigaction old_action_ {};
  std::thread watchdog_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

TEST_F(Signals, SilentReaderStillTimesOut) {
  sim->inject(sim::Fault{.no_reply = true});
  start_timer();
  uint8_t buf[256];
  const auto t0 = Clock::now();
  EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
  // 2 s for the reply's first byte; a wait restarted by each signal would
  // last until the watchdog stops the timer, 30 s.
  EXPECT_LT(since(t0), milliseconds(6000));
  EXPECT_GT(alarms.load(), 10) << "the timer did not interrupt the call";
  // And a normal exchange while the timer runs.
  EXPECT_EQ(rf_get_status(h, buf), 0);
  stop_timer();
}

TEST_F(Signals, UnansweredWakeUpStillTimesOut) {
  start_timer();
  uint8_t buf[256];
  for (int i = 0; i < 5; ++i) {
    sim->inject(sim::Fault{.ignore_wake = true});
    const auto t0 = Clock::now();
    EXPECT_EQ(rf_get_status(h, buf), VKTL_ERR_TIMEOUT);
    EXPECT_LT(since(t0), milliseconds(3000));
  }
  stop_timer();
}

// ---- The simulated reader's receiver, seen from a bare host --------------

// The slave side of a simulator opened raw, without the library.
class BareHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(sim_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const soak::Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // The next byte within a second, or -1.
  int next() {
    pollfd p{fd_, POLLIN, 0};
    uint8_t b;
    if (poll(&p, 1, 1000) != 1 || ::read(fd_, &b, 1) != 1) return -1;
    return b;
  }
  // A whole status exchange; true when the reader answered every step.
  bool status_exchange() {
    uint8_t raw[frame::kRequestBuffer], line[frame::escaped_size(frame::kRequestBuffer)];
    const size_t n = frame::build_request(0x21, 0x4F, {}, frame::kCheckXor, raw);
    send({frame::kStx});
    if (next() != frame::kDle) return false;
    send({line, line + frame::escape({raw, n}, line)});
    if (next() != frame::kDle || next() != frame::kStx) return false;
    send({frame::kDle});
    frame::Decoder d;
    for (int b; (b = next()) >= 0;) {
      if (d.feed(static_cast<uint8_t>(b)) != frame::Decoder::Step::more) break;
    }
    frame::Reply reply;
    if (frame::parse_reply(d.stored(), frame::kCheckXor, reply) != frame::Parse::ok) return false;
    send({frame::kDle});
    return reply.status == 0;
  }
  void quiet_longer_than_the_receiver_waits() {
    std::this_thread::sleep_for(milliseconds(3 * sim::kRequestGapMs));
  }

  sim::Simulator sim_;
  int fd_ = -1;
};

TEST_F(BareHost, RequestWhoseBytesStopIsDropped) {
  send({frame::kStx});
  ASSERT_EQ(next(), frame::kDle);
  send({0x00, 0x4F});  // and no more
  quiet_longer_than_the_receiver_waits();
  // A receiver still in the old request would take this STX as data and
  // stay silent.
  EXPECT_TRUE(status_exchange());
  EXPECT_EQ(sim_.requests().size(), 1u);
}

TEST_F(BareHost, WakeUpsSentWhileTheReaderWasBusyAreDropped) {
  // Three wake-ups reach the reader at once, as when a host retried while
  // the reader was busy: the first is answered, the others start a request
  // that never ends.
  send({frame::kStx, frame::kStx, frame::kStx});
  ASSERT_EQ(next(), frame::kDle);
  quiet_longer_than_the_receiver_waits();
  EXPECT_TRUE(status_exchange());
}

TEST_F(BareHost, RequestTooLongForTheBufferIsDroppedUntilTheLineIsQuiet) {
  send({frame::kStx});
  ASSERT_EQ(next(), frame::kDle);
  // Far more than any request frame, without an end; an STX inside it is
  // not taken for a wake-up.
  soak::Bytes noise(5000, 0x41);
  noise[3000] = frame::kStx;
  send(noise);
  EXPECT_EQ(next(), -1);
  quiet_longer_than_the_receiver_waits();
  EXPECT_TRUE(status_exchange());
  EXPECT_EQ(sim_.requests().size(), 1u);
}

// ---- Bounded request log ---------------------------------------------------

class RequestLog : public SimTest {};

TEST_F(RequestLog, KeepsTheMostRecentRequests) {
  const size_t extra = 40;
  state::frame_sequence = 0;
  for (size_t i = 0; i < sim::Simulator::kLogLimit + extra; ++i) ASSERT_EQ(rf_reset(h, static_cast<uint32_t>(i)), 0);
  const auto log = requests();
  ASSERT_EQ(log.size(), sim::Simulator::kLogLimit);
  // Oldest first: the first `extra` requests are gone.
  EXPECT_EQ(log.front().sequence, static_cast<uint8_t>(extra));
  EXPECT_EQ(log.front().data, (Bytes{static_cast<uint8_t>(extra), 0}));
  const size_t last = sim::Simulator::kLogLimit + extra - 1;
  EXPECT_EQ(log.back().sequence, static_cast<uint8_t>(last));
  EXPECT_EQ(log.back().data, (Bytes{static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8)}));
}

// ---- Handles ---------------------------------------------------------------

class Handles : public SimTest {};

TEST_F(Handles, ClosedHandleGivesTimeout) {
  const ReaderHandle closed = h;
  ASSERT_EQ(Close_USB(h), 0);
  h = 0;
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(closed, buf), VKTL_ERR_TIMEOUT);
  EXPECT_EQ(rf_srd_snr(closed, 16, buf), VKTL_ERR_TIMEOUT);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(Close_USB(closed), VKTL_ERR_CLOSE);
}

// ---- Exclusive mode --------------------------------------------------------

struct Outcome {
  int exit_code = -1;
  std::string output;
};

// Runs argv (found on PATH) and collects what it prints.
Outcome run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome r;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

class ExclusiveMode : public ::testing::Test {
 protected:
  void SetUp() override { state::reset(); }
  sim::Simulator sim_;
};

// The exclusive mode belongs to the tty and the lock to the open file, which
// a forked child shares: both must be undone, not merely the descriptor
// closed, for the next open to succeed.
TEST_F(ExclusiveMode, ClearedAndUnlockedOnClose) {
  const char* path = sim_.path().c_str();
  const int watch = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  ReaderHandle h = Open_Device(path, 115200);
  ASSERT_GT(h, 0);
  int exclusive = -1;
  ASSERT_EQ(ioctl(watch, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  const pid_t child = fork();
  if (child == 0) {  // holds the library's descriptor, as a worker process would
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(Close_USB(h), 0);
  ASSERT_EQ(ioctl(watch, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  h = Open_Device(path, 115200);
  EXPECT_GT(h, 0) << "the lock outlived Close_USB";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (h > 0) Close_USB(h);
  ::close(watch);
}

// The README's way of trying the tools: a simulator (or socat, ser2net)
// keeps the pty open while an ordinary user opens it again and again.
TEST_F(ExclusiveMode, OrdinaryUserOpensAgainAndAgain) {
  if (geteuid() != 0) {
    for (int i = 0; i < 3; ++i) {
      const ReaderHandle h = Open_Device(sim_.path().c_str(), 115200);
      ASSERT_GT(h, 0) << "open " << i + 1;
      EXPECT_EQ(Close_USB(h), 0);
    }
    return;
  }
  const std::filesystem::path vktl = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vktl";
  if (!std::filesystem::exists(vktl)) GTEST_SKIP() << "vktl is not built next to the tests";
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to run vktl as";
  if (run({"runuser", "-u", "nobody", "--", "true"}).exit_code != 0)
    GTEST_SKIP() << "runuser -u nobody does not work here";
  // The pty is root's; open it to everyone, as a dialout device is to its group.
  ASSERT_EQ(chmod(sim_.path().c_str(), 0666), 0);
  for (int i = 0; i < 3; ++i) {
    const Outcome r = run({"runuser", "-u", "nobody", "--", vktl.string(), "--device", sim_.path(), "info"});
    EXPECT_EQ(r.exit_code, 0) << "open " << i + 1 << " as nobody:\n" << r.output;
  }
}

}  // namespace
}  // namespace vktl::test
