#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vktl::sim {
namespace {

long long now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void sleep_until(long long ns) {
  const timespec until{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

// What is already open is closed again when a later step fails.
void Pty::fail(const char* what) {
  close();
  throw std::runtime_error(what);
}

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("simulator: cannot create a pty");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) fail("simulator: no pty name");
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail("simulator: cannot open the pty's slave side");
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("simulator: no pipe");
}

void Pty::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void Pty::stop() {
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
}

void Pty::close() {
  for (int* fd : {&master_, &slave_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

PtyLine::PtyLine(Pty& pty, bool pace, int baud) : pty_(pty), fd_(pty.master()), stop_fd_(pty.stop_fd()), pace_(pace) {
  byte_ns_ = 10LL * 1'000'000'000LL / (baud > 0 ? baud : 115200);
}

void PtyLine::serve(LineEngine& engine) {
  while (pty_.master() >= 0) {
    const int c = read(engine.quiet_after_ms());
    if (c == kSilent) {
      engine.quiet();
      continue;
    }
    if (c < 0) return;
    engine.feed(static_cast<uint8_t>(c));
  }
}

int PtyLine::read(int timeout_ms) {
  const int r = fill(timeout_ms);
  return r < 0 ? r : buf_[head_++];
}

void PtyLine::send(std::span<const uint8_t> bytes) {
  if (!pace_) return write_now(bytes);
  // As from a UART: each byte reaches the host once its own wire time is
  // over, so a paced reply arrives a byte at a time. The times are
  // absolute: a late wake-up sends every byte already due at once and the
  // line keeps its rate.
  const long long first_done = std::max(free_at_, now_ns()) + byte_ns_;
  free_at_ = first_done + static_cast<long long>(bytes.size() - 1) * byte_ns_;
  size_t sent = 0;
  while (sent < bytes.size()) {
    arrive_at(first_done + static_cast<long long>(sent) * byte_ns_);
    const size_t due = std::min(bytes.size(), static_cast<size_t>((now_ns() - first_done) / byte_ns_ + 1));
    write_now(bytes.subspan(sent, due - sent));
    sent = due;
  }
}

void PtyLine::pause(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

int PtyLine::fill(int timeout_ms) {
  if (head_ < tail_) return 0;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return kSilent;
      wait = static_cast<int>(left);
    }
    const int r = ::poll(p, 2, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return kStopped;
    if (r == 0) return kSilent;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      head_ = 0;
      tail_ = static_cast<size_t>(n);
      pace(n);
      return 0;
    }
    // No opener on the slave side yet (or any more): wait and go on.
    if (n < 0 && (errno == EIO || errno == EAGAIN)) {
      usleep(1000);
      continue;
    }
    return kStopped;
  }
}

void PtyLine::write_now(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    else if (n < 0 && errno == EAGAIN) usleep(100);
  }
}

// Half-duplex wire model: each byte occupies the line for one byte time.
// The host's bytes are held here until their wire time is over.
void PtyLine::pace(long long bytes) {
  if (!pace_) return;
  free_at_ = std::max(free_at_, now_ns()) + bytes * byte_ns_;
  arrive_at(free_at_);
}

// Sleeps to `ns`, never past it by more than the wake-up's own lateness.
// A timer wakes a thread some microseconds late, more on a busy host: the
// sleep aims early by the lateness learnt from the wake-ups before, and
// only what is left then, at most kSpinNs, is spun. Many paced readers on
// one host thus cost little CPU of their own, and a byte is never early.
void PtyLine::arrive_at(long long ns) {
  constexpr long long kSpinNs = 4'000;
  constexpr long long kMaxLagNs = 200'000;
  long long now = now_ns();
  while (ns - now > kSpinNs) {
    // Aimed early by the learnt lag; a wake-up that came early anyway
    // sleeps the rest without it, so a sleep never aims into the past.
    long long aim = ns - kSpinNs / 2 - lag_ns_;
    if (aim <= now) aim = ns - kSpinNs / 2;
    sleep_until(aim);
    now = now_ns();
    // Up slowly, down quickly: one long stall (a preemption) does not
    // make the following wake-ups early.
    const long long late = std::clamp(now - aim, 0LL, kMaxLagNs);
    lag_ns_ += late > lag_ns_ ? (late - lag_ns_) / 8 : (late - lag_ns_) / 2;
  }
  while (now < ns) now = now_ns();
}

}  // namespace vktl::sim
