// The network port against a server of the test's own on the loopback: the
// exchange's deadline stretched by the round-trip allowance, a read once that
// deadline has passed, as for a serial port, when it acknowledges what it
// took at once, and how many waits and reads a run costs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with its segment counts
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "link/port.h"
#include "link/state.h"
#include "tests/bytes.h"

namespace {
// The quick acknowledgements the port asks for, counted on their way to the
// C library: this program's setsockopt stands in front of it. So do its poll
// and recv, which count the waits for the server and the reads of the
// thread that counts.
std::atomic<int> quick_acks{0};
thread_local bool counting = false;
std::atomic<int> polls{0}, recvs{0};
}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t size) noexcept {
  using Real = int (*)(int, int, int, const void*, socklen_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
  if (level == IPPROTO_TCP && name == TCP_QUICKACK) quick_acks.fetch_add(1);
  return real(fd, level, name, value, size);
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeout_ms) {
  using Real = int (*)(pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "poll"));
  if (counting) ++polls;
  return real(fds, n, timeout_ms);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Real = ssize_t (*)(int, void*, size_t, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recv"));
  if (counting && !(flags & MSG_TRUNC)) ++recvs;  // a recv that drops bytes read already reads nothing
  return real(fd, buf, n, flags);
}

namespace vktl::test {
namespace {

using std::chrono::milliseconds;

// A raw TCP server that takes one connection and writes what the test says.
class NetPort : public ::testing::Test {
 protected:
  void SetUp() override {
    state::reset();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (h_ > 0) port::close(h_);
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }

  // Opens tcp:// to the server with this allowance and takes the connection.
  void open(int rtt_ms, int32_t baud = 115200) {
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port_) + "?rtt_ms=" + std::to_string(rtt_ms);
    h_ = port::open(url.c_str(), baud);
    ASSERT_GT(h_, 0) << url;
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    const int on = 1;  // each send of the server's in a segment of its own
    setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    port::set_timeouts(h_, port::Timeouts::normal);
  }
  void send(const Bytes& b) { ASSERT_EQ(::write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  int listener_ = -1, peer_ = -1, port_ = 0;
  port::Handle h_ = 0;
};

// The deadline of an exchange is the limit plus the allowance, as every
// other wait on the handle: a byte 300 ms into a 50 ms bound with 600 ms of
// allowance still arrives.
TEST_F(NetPort, DeadlineGetsTheRoundTripAllowance) {
  ASSERT_NO_FATAL_FAILURE(open(600));
  port::set_deadline(h_, 50);
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(300));
    send({0x5A});
  });
  const int b = port::read_byte(h_);
  late.join();
  EXPECT_EQ(b, 0x5A);
  port::set_deadline(h_, 0);
}

// Bytes waiting on the socket or taken already are not handed out once the
// exchange's deadline has passed, by either read.
TEST_F(NetPort, DeadlinePassedReadsNothing) {
  const std::function<int(port::Handle)> reads[] = {
      [](port::Handle h) { return port::read_byte(h); },
      [](port::Handle h) {
        uint8_t buf[4];
        return port::read(h, {buf, 3}, 3);
      },
  };
  ASSERT_NO_FATAL_FAILURE(open(0));
  for (const auto& read : reads) {
    send({1, 2, 3});
    std::this_thread::sleep_for(milliseconds(20));  // on the host's socket by now
    port::set_deadline(h_, 1);
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(read(h_), port::kTimedOut);
    port::set_deadline(h_, 0);
    port::clear_and_purge(h_);
  }
}

// A server that leaves Nagle's algorithm on holds its next bytes until we
// acknowledge the last; the delayed acknowledgement would take 40 ms or more
// each time. Bytes that our next write answers are acknowledged by that
// write; an acknowledgement of its own goes out only before a wait for more.
// Here the server sends the rest of a run only once an acknowledgement has
// gone out, as such a server would, and the host then answers with a byte.
TEST_F(NetPort, AcknowledgesQuicklyOnlyBeforeAWait) {
  struct Case {
    const char* what;
    Bytes first;    // sent before the host reads
    size_t coming;  // what the first read is told is on its way
    Bytes rest;     // sent once an acknowledgement has gone out
    int acks;
  };
  const Case cases[] = {
      {"a run taken whole and answered", {1, 2}, 2, {}, 0},
      {"a run taken whole, then more waited for", {1, 2}, 2, {3, 4, 5}, 1},
      {"the rest of a run waited for", {1, 2}, 5, {3, 4, 5}, 1},
  };
  ASSERT_NO_FATAL_FAILURE(open(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = quick_acks.load();
    send(c.first);
    std::thread rest;
    if (!c.rest.empty())
      rest = std::thread([&] {
        for (int i = 0; i < 2000 && quick_acks.load() == before; ++i) std::this_thread::sleep_for(milliseconds(1));
        send(c.rest);
      });
    Bytes sent = c.first;
    sent.insert(sent.end(), c.rest.begin(), c.rest.end());
    Bytes got(sent.size());
    size_t taken = 0;
    for (size_t coming = c.coming; taken < got.size(); coming = got.size() - taken) {
      const int n = port::read(h_, {got.data() + taken, got.size() - taken}, coming);
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    if (rest.joinable()) rest.join();
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(port::write_byte(h_, 0x10));
    uint8_t answer = 0;
    EXPECT_EQ(::read(peer_, &answer, 1), 1);
    EXPECT_EQ(quick_acks.load() - before, c.acks);
  }
}

// A paced reader's answer comes through the server a byte to a segment, and
// the host answers it at once. Taking such a run off the socket would make
// the kernel acknowledge it in a segment of its own, which on the loopback
// costs the host as much as a send; the host's answer carries the
// acknowledgement instead. Counted at the server: one segment from the host
// for each run slept through, its answer.
TEST_F(NetPort, ItsAnswerCarriesTheAcknowledgementOfARun) {
  // 9600 baud: a run of six takes 6 ms, well inside the kernel's delayed
  // acknowledgement (40 ms at least), and the server's turns take no part.
  ASSERT_NO_FATAL_FAILURE(open(0, 9600));
  const int from_start = 0;
  if (setsockopt(peer_, SOL_SOCKET, SO_PEEK_OFF, &from_start, sizeof from_start) != 0)
    GTEST_SKIP() << "this kernel keeps no peek offset on TCP sockets (Linux 6.9 and later do), so the port reads plainly";
  auto segments_in = [this] {
    tcp_info info{};
    socklen_t size = sizeof info;
    EXPECT_EQ(getsockopt(peer_, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    return static_cast<int>(info.tcpi_segs_in);
  };
  auto read_all = [this](size_t size) {
    Bytes got(size);
    for (size_t taken = 0; taken < got.size();) {
      const int n = port::read(h_, {got.data() + taken, got.size() - taken}, got.size() - taken);
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    return got;
  };
  auto go_ahead = [this] {
    EXPECT_TRUE(port::write_byte(h_, 0x10));
    uint8_t b = 0;
    EXPECT_EQ(::read(peer_, &b, 1), 1);
  };
  // A new connection acknowledges its first segments at once whatever the
  // host does; some turns take it past that.
  for (int i = 0; i < 20; ++i) {
    send({0x10});
    EXPECT_EQ(read_all(1), Bytes{0x10});
    go_ahead();
  }
  // The line shows its rate: a first byte once it could have crossed, the
  // rest soon after, there when the host's sleep for them ends.
  go_ahead();
  std::thread rest([this] {
    std::this_thread::sleep_for(milliseconds(5));
    send({0x10});
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    send({0x02, 0x41});
  });
  const Bytes shown = read_all(3);
  rest.join();
  ASSERT_EQ(shown, (Bytes{0x10, 0x02, 0x41}));

  // The first run after that may still bring the window's growth, which
  // the kernel announces at once; from then on the count is the port's.
  const Bytes run = {0x02, 0x41, 0x42, 0x43, 0x10, 0x03};
  int extra = 0;
  for (int i = 0; i < 7; ++i) {
    go_ahead();
    const int before = segments_in();
    for (uint8_t b : run) send({b});  // a segment each
    EXPECT_EQ(read_all(run.size()), run);
    go_ahead();
    if (i >= 2) extra += segments_in() - before - 1;
  }
  // A port that takes each run off the socket sends one for every run; the
  // kernel may still send one of its own now and then (a window update).
  EXPECT_LE(extra, 1);
}

// A paced reader behind the server answers a byte at a time at the line's
// rate. Once a run has come at that rate, the port sleeps through the next
// from its start and takes it with one read, rather than waiting for its
// first byte; a run not begun by then is still waited for. The line runs at
// 1200 baud (8.3 ms a byte), so the server's own turns take no part in it.
TEST_F(NetPort, SleepsThroughARunOnceTheLineKeepsItsRate) {
  const Bytes run = {0x10, 0x02, 0x41, 0x42, 0x43};
  ASSERT_NO_FATAL_FAILURE(open(0, 1200));
  // Sends `bytes` once the host has made `reads` reads.
  auto send_after = [&](int reads, Bytes bytes) {
    return std::thread([this, reads, bytes] {
      for (int i = 0; i < 2000 && recvs.load() < reads; ++i) std::this_thread::sleep_for(milliseconds(1));
      send(bytes);
    });
  };
  // One request byte, then the host reads the run as counted.
  auto exchange = [&](const std::function<void()>& serve) {
    EXPECT_TRUE(port::write_byte(h_, 0x01));
    uint8_t request = 0;
    EXPECT_EQ(::read(peer_, &request, 1), 1);
    polls = recvs = 0;
    counting = true;
    serve();
    Bytes got(run.size());
    const int n = port::read(h_, got, got.size());
    counting = false;
    EXPECT_EQ(n, static_cast<int>(run.size()));
    EXPECT_EQ(got, run);
  };
  // The line shows its rate: the first byte once it could have crossed, and
  // the rest once the host has taken it, there when the host's sleep for
  // them ends.
  std::thread rest;
  exchange([&] {
    std::this_thread::sleep_for(milliseconds(25));
    send({run[0]});
    rest = send_after(1, {run.begin() + 1, run.end()});
  });
  rest.join();

  struct Case {
    const char* what;
    bool early;  // the run is on the host's socket before the read, or sent once the host found nothing
    int polls, recvs;
  };
  const Case cases[] = {
      {"a run slept through", true, 0, 1},
      {"a run not begun by the end of the sleep", false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread late;
    exchange([&] {
      if (c.early) {
        send(run);
        std::this_thread::sleep_for(milliseconds(5));  // on the host's socket by now
      } else {
        late = send_after(1, run);
      }
    });
    if (late.joinable()) late.join();
    EXPECT_EQ(polls.load(), c.polls);
    EXPECT_EQ(recvs.load(), c.recvs);
  }
}

}  // namespace
}  // namespace vktl::test
