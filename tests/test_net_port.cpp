// The network port's bounds against a server of the test's own on the
// loopback: the exchange's deadline stretched by the round-trip allowance,
// and a read once that deadline has passed, as for a serial port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "link/port.h"
#include "link/state.h"
#include "tests/bytes.h"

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
  void open(int rtt_ms) {
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port_) + "?rtt_ms=" + std::to_string(rtt_ms);
    h_ = port::open(url.c_str(), 115200);
    ASSERT_GT(h_, 0) << url;
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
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

}  // namespace
}  // namespace vktl::test
