// Servers that never stop sending: Telnet commands without data (IAC NOP,
// offers of options we refuse, empty subnegotiations) or raw bytes that are
// no reply. Every call still ends by its time-outs, and a Close_USB from
// another thread returns.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/port_net.h"
#include "link/state.h"
#include "link/telnet.h"
#include "sim/simulator.h"
#include "tests/bytes.h"
#include "vktl32.h"

namespace vktl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace vktl::telnet;

// A flood ends by itself after this long, so that a library that waits for
// its end still returns and the test fails on its time instead of hanging.
constexpr milliseconds kFloodLimit{6000};

// A serial server of the test's own in front of the simulated reader's pty:
// it relays bytes (Telnet-coded for rfc2217://) until told to flood, then
// sends nothing but the flood unit, over and over, and drops what it gets.
class FloodingServer {
 public:
  FloodingServer(std::string pty, bool telnet, Bytes unit, bool flood_at_once)
      : pty_(std::move(pty)), telnet_(telnet), unit_(std::move(unit)), flood_at_once_(flood_at_once) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodingServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const {
    return std::string(telnet_ ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_) + "?rtt_ms=0";
  }
  // COM port purges the client has asked for.
  int purges() const { return purges_; }
  void flood() {
    flood_since_ = Clock::now();
    flooding_ = true;
  }

 private:
  void serve() {
    while (!stop_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (flood_at_once_) flood();
      talk(fd);
      ::close(fd);
    }
  }

  void talk(int client) {
    int line = -1;
    if (!flood_at_once_) {
      line = ::open(pty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      termios tio{};
      tcgetattr(line, &tio);
      cfmakeraw(&tio);
      tcsetattr(line, TCSANOW, &tio);
    }
    if (telnet_) {
      // Binary both ways and the COM port option agreed; when relaying, every
      // line setting answered as taken.
      Bytes hello = {kIac, kDo, kComPortOption};
      if (!flood_at_once_) {
        hello.insert(hello.end(), {kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kSuppressGoAhead, kIac, kWill,
                                   kSuppressGoAhead});
        for (const Bytes& answer :
             {Bytes{101, 0, 1, 0xC2, 0}, Bytes{102, 8}, Bytes{103, 1}, Bytes{104, 1}, Bytes{112, 1}}) {
          hello.insert(hello.end(), {kIac, kSb, kComPortOption});
          hello.insert(hello.end(), answer.begin(), answer.end());
          hello.insert(hello.end(), {kIac, kSe});
        }
      }
      send_some(client, hello);
    }
    Bytes flood;
    while (!unit_.empty() && flood.size() < 4096) flood.insert(flood.end(), unit_.begin(), unit_.end());
    Session decoder;  // takes the client's Telnet apart; its answers are not needed
    while (!stop_) {
      if (flooding_ && Clock::now() - flood_since_.load() > kFloodLimit) return;
      pollfd p[2] = {{client, static_cast<short>(POLLIN | (flooding_ ? POLLOUT : 0)), 0}, {line, POLLIN, 0}};
      if (poll(p, line >= 0 && !flooding_ ? 2 : 1, 10) < 0) return;
      uint8_t buf[4096], data[4096];
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        for (ssize_t i = 0; i < n; ++i) {
          recent_ = recent_ << 8 | buf[i];
          if (telnet_ && recent_ == 0xFFFA2C0Cu) ++purges_;  // IAC SB 44 12
        }
        if (n > 0 && !flooding_ && line >= 0) {
          const size_t k = telnet_ ? decoder.receive({buf, static_cast<size_t>(n)}, data) : static_cast<size_t>(n);
          (void)!::write(line, telnet_ ? data : buf, k);
        }
      }
      if (flooding_ && (p[0].revents & POLLOUT)) send(client, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (!flooding_ && line >= 0 && (p[1].revents & POLLIN)) {
        const ssize_t n = ::read(line, buf, sizeof buf);
        Bytes wire;
        for (ssize_t i = 0; i < n; ++i) {
          wire.push_back(buf[i]);
          if (telnet_ && buf[i] == kIac) wire.push_back(kIac);
        }
        send_some(client, wire);
      }
    }
    if (line >= 0) ::close(line);
  }

  static void send_some(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string pty_;
  bool telnet_;
  Bytes unit_;
  bool flood_at_once_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flooding_{false};
  std::atomic<int> purges_{0};
  uint32_t recent_ = 0;
  std::atomic<Clock::time_point> flood_since_{};
  std::thread thread_;
};

template <class F>
milliseconds time_of(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

struct Flood {
  const char* what;
  bool telnet;
  Bytes unit;
};

const Flood kFloods[] = {
    {"IAC NOP", true, {kIac, kNop}},
    {"WILL of an option refused", true, {kIac, kWill, 99}},
    {"DO of an option refused", true, {kIac, kDo, 99}},
    {"empty COM port subnegotiation", true, {kIac, kSb, kComPortOption, kIac, kSe}},
    {"empty subnegotiation of no option", true, {kIac, kSb, kIac, kSe}},
    {"raw bytes that are no reply", false, {'x'}},
};

class RemoteFlood : public ::testing::TestWithParam<Flood> {
 protected:
  void SetUp() override { state::reset(); }
};

TEST_P(RemoteFlood, OpeningEndsByItsTimeOut) {
  sim::Simulator sim;
  FloodingServer server(sim.path(), GetParam().telnet, GetParam().unit, true);
  int32_t h = 0;
  // The opening's own bound, then the reader check's wake-up and one
  // exchange at most; a flood makes neither longer.
  const auto took = time_of([&] { h = Open_Device(server.url().c_str(), 115200); });
  EXPECT_LE(h, 0);
  if (h > 0) Close_USB(h);
  EXPECT_LT(took, milliseconds(port::net::kOpenTimeoutMs + 1500));
}

TEST_P(RemoteFlood, CallsEndByTheirTimeOutsAndCloseReturns) {
  sim::Simulator sim;
  FloodingServer server(sim.path(), GetParam().telnet, GetParam().unit, false);
  const int32_t h = Open_Device(server.url().c_str(), 115200);
  ASSERT_GT(h, 0) << server.url();
  unsigned char status[256];
  ASSERT_EQ(rf_get_status(h, status), 0);

  server.flood();
  // A flood of Telnet commands carries no byte, so the wake-up goes
  // unanswered within its window; raw bytes that are no reply cost the
  // exchange at most.
  int16_t r = 0;
  const auto took = time_of([&] { r = rf_get_status(h, status); });
  EXPECT_NE(r, 0);
  EXPECT_LT(took, milliseconds(GetParam().telnet ? 1000 : VKTL_EXCHANGE_LIMIT_MS + 1000));

  // A call under way in another thread ends, and the close after it.
  std::atomic<bool> done{false};
  std::thread caller([&] {
    unsigned char s[256];
    while (!done) {
      rf_get_status(h, s);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::this_thread::sleep_for(milliseconds(50));
  int32_t closed = -1;
  const auto close_took = time_of([&] { closed = Close_USB(h); });
  done = true;
  caller.join();
  EXPECT_EQ(closed, 0);
  EXPECT_LT(close_took, milliseconds(GetParam().telnet ? 1000 : VKTL_EXCHANGE_LIMIT_MS + 1000));
}

// The server is asked to purge only when something of an exchange may be
// left in its buffer: after one that failed, not after each that went well.
TEST(RemotePurge, OnlyAfterAFailedExchange) {
  state::reset();
  sim::Simulator sim;
  FloodingServer server(sim.path(), true, {}, false);
  const int32_t h = Open_Device(server.url().c_str(), 115200);
  ASSERT_GT(h, 0);
  unsigned char status[256];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rf_get_status(h, status), 0);
  const int opening = server.purges();  // the opening's own
  EXPECT_EQ(opening, 1);

  sim.inject(sim::Fault{.bad_checks = 3});
  EXPECT_NE(rf_get_status(h, status), 0);
  EXPECT_EQ(rf_get_status(h, status), 0);
  // Purges go out before the next request; the server has them by the time
  // the reply came back.
  EXPECT_GE(server.purges(), opening + 1);
  const int after_failure = server.purges();
  EXPECT_EQ(rf_get_status(h, status), 0);
  EXPECT_EQ(server.purges(), after_failure);
  EXPECT_EQ(Close_USB(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Floods, RemoteFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace vktl::test
