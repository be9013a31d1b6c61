// The paced simulated reader as a UART at its baud rate: no byte it sends
// reaches the host before the wire time of everything ahead of it on the
// half-duplex line is over, counted from when the host's own bytes went
// out, however early it aims its sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "protocol/commands.h"
#include "link/frame.h"
#include "sim/simulator.h"
#include "tests/bytes.h"

namespace vktl::test {
namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

class PacedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options o;
    o.pace = true;
    sim_ = std::make_unique<sim::Simulator>(o);
    fd_ = ::open(sim_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes the bytes; the time just before, which the reader cannot have
  // seen them ahead of.
  long long send(const Bytes& b) {
    const long long t = now_ns();
    EXPECT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    return t;
  }

  // The next byte and the time it was there to read; false after 2 s.
  bool take(uint8_t& b, long long& at) {
    for (;;) {
      if (::read(fd_, &b, 1) == 1) {
        at = now_ns();
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
    }
  }

  // The reader's next n bytes, each no sooner than `sent` plus `ahead` and
  // its own place in the burst in byte times.
  Bytes expect_burst(size_t n, long long sent, size_t ahead, const char* what) {
    Bytes got;
    for (size_t k = 0; k < n; ++k) {
      uint8_t b = 0;
      long long at = 0;
      if (!take(b, at)) {
        ADD_FAILURE() << what << ": byte " << k << " did not come";
        break;
      }
      got.push_back(b);
      EXPECT_GE(at, sent + static_cast<long long>(ahead + k + 1) * byte_ns_) << what << ": byte " << k << " came early";
    }
    return got;
  }

  const long long byte_ns_ = 10'000'000'000LL / 115200;
  std::unique_ptr<sim::Simulator> sim_;
  int fd_ = -1;
};

TEST_F(PacedLine, NoByteComesBeforeItsWireTime) {
  uint8_t raw[frame::kRequestBuffer];
  const size_t n = frame::build_request(0x21, cmd::core::kStatus, {}, frame::kCheckXor, raw);
  Bytes request(frame::escaped_size(n));
  request.resize(frame::escape({raw, n}, request.data()));
  const Bytes reply = [] {
    const std::string text = sim::Device().status_text;
    Bytes f(frame::kMaxFrame);
    f.resize(frame::build_frame(0x21, 0x00, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                frame::kCheckXor, f));
    Bytes line(frame::escaped_size(f.size()));
    line.resize(frame::escape(f, line.data()));
    return line;
  }();
  // Several exchanges: the later ones sleep with what the first ones taught.
  for (int exchange = 0; exchange < 5; ++exchange) {
    SCOPED_TRACE("exchange " + std::to_string(exchange + 1));
    long long t = send({frame::kStx});
    EXPECT_EQ(expect_burst(1, t, 1, "awake"), Bytes{frame::kDle});
    t = send(request);
    EXPECT_EQ(expect_burst(2, t, request.size(), "acknowledgement"), (Bytes{frame::kDle, frame::kStx}));
    t = send({frame::kDle});
    EXPECT_EQ(expect_burst(reply.size(), t, 1, "reply"), reply);
    send({frame::kDle});
  }
}

}  // namespace
}  // namespace vktl::test
