// The reader's side of the line, byte by byte:
//   idle --STX--> answer one byte --> request frame (DLE-doubled) up to DLE x
//   --> acknowledge, answer from the device --> STX, wait for the host's DLE
//   --> reply frame + DLE ETX --> DLE ends the exchange, NAK sends it again.
// An STX while a reply waits for the host means the host gave up on it.
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "link/frame.h"

namespace vktl::sim {
namespace {

using frame::kDle;
using frame::kNak;
using frame::kStx;

constexpr size_t kMaxRequestStored = 600;

// Byte I/O on the master side, with optional wire-time pacing.
class LineIO {
 public:
  LineIO(int fd, int stop_fd, const Options& o) : fd_(fd), stop_fd_(stop_fd), pace_(o.pace) {
    byte_ns_ = 10LL * 1'000'000'000LL / (o.baud > 0 ? o.baud : 115200);
  }

  // Next byte from the host; -1 when stopped or the line is gone.
  int read() {
    if (head_ == tail_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return -1;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
      }
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n <= 0) {
        // No opener on the slave side yet (or any more): wait and go on.
        if (n < 0 && (errno == EIO || errno == EAGAIN)) {
          usleep(1000);
          return read();
        }
        return -1;
      }
      head_ = 0;
      tail_ = static_cast<size_t>(n);
      pace(n);
    }
    return buf_[head_++];
  }

  void write(std::span<const uint8_t> bytes) {
    pace(static_cast<long long>(bytes.size()));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      else if (n < 0 && errno == EAGAIN) usleep(100);
    }
  }
  void write_byte(uint8_t b) { write({&b, 1}); }

 private:
  // Half-duplex wire model: each byte occupies the line for one byte time.
  void pace(long long bytes) {
    if (!pace_) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long t = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    if (free_at_ < t) free_at_ = t;
    free_at_ += bytes * byte_ns_;
    // Sleep most of the way and spin the rest: a timer wake-up comes late by
    // tens of microseconds, which would add up over the bursts of an exchange.
    constexpr long long kSpinNs = 100'000;
    if (free_at_ - t > kSpinNs) {
      const long long wake = free_at_ - kSpinNs;
      timespec until{static_cast<time_t>(wake / 1'000'000'000LL), static_cast<long>(wake % 1'000'000'000LL)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
    }
    do {
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec * 1'000'000'000LL + now.tv_nsec < free_at_);
  }

  int fd_, stop_fd_;
  bool pace_;
  long long byte_ns_ = 0, free_at_ = 0;
  uint8_t buf_[512];
  size_t head_ = 0, tail_ = 0;
};

std::vector<uint8_t> escape(std::span<const uint8_t> f) {
  std::vector<uint8_t> out(2 * f.size() + 2);
  out.resize(frame::escape(f, out.data()));
  return out;
}

}  // namespace

Simulator::Simulator(Options opts) : opts_(opts) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("simulator: cannot create a pty");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("simulator: no pty name");
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("simulator: cannot open the pty's slave side");
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("simulator: no pipe");
  thread_ = std::thread([this] { run(); });
}

Simulator::~Simulator() { stop(); }

void Simulator::stop() {
  if (thread_.joinable()) {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
  }
  for (int* fd : {&master_, &slave_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Simulator::inject(Fault f) {
  std::lock_guard l(mutex_);
  faults_.push_back(std::move(f));
}

std::vector<LoggedRequest> Simulator::requests() {
  std::lock_guard l(mutex_);
  return log_;
}

void Simulator::clear_log() {
  std::lock_guard l(mutex_);
  log_.clear();
}

LineStats Simulator::stats() {
  std::lock_guard l(mutex_);
  return stats_;
}

void Simulator::run() {
  prctl(PR_SET_TIMERSLACK, 1UL);
  LineIO io(master_, stop_pipe_[0], opts_);
  enum class St { idle, request, await_start_ack, await_end } st = St::idle;

  Fault fault;
  std::vector<uint8_t> stored, raw, reply;
  bool after_dle = false;
  int attempt = 0;

  auto send_reply = [&] {
    std::vector<uint8_t> f = reply;
    if (attempt < fault.bad_checks && !f.empty()) f.back() ^= 0x01;
    std::vector<uint8_t> line = escape(f);
    if (fault.cut_after && *fault.cut_after < line.size()) line.resize(*fault.cut_after);
    io.write(line);
    if (fault.close_line) {
      ::close(master_);
      master_ = -1;
    }
  };

  auto wake = [&] {
    std::lock_guard l(mutex_);
    ++stats_.wakeups;
    fault = Fault{};
    if (!faults_.empty()) {
      fault = std::move(faults_.front());
      faults_.pop_front();
    }
    device_.check_mode_pending = false;
  };

  auto finish_request = [&] {
    uint8_t mode;
    Reply answer;
    Request req;
    bool ok;
    {
      std::lock_guard l(mutex_);
      mode = device_.check_mode;
      const size_t cs = frame::check_size(mode);
      ok = frame::verify(stored, mode) && stored.size() >= 3 + cs && stored[2] == stored.size() - 3 - cs;
      if (stored.size() >= 2) {
        req.sequence = stored[0];
        req.command = stored[1];
      }
      if (ok) req.data.assign(stored.begin() + 3, stored.end() - static_cast<long>(cs));
      log_.push_back({req.sequence, req.command, req.data, raw, ok});
      if (!fault.no_reply) answer = ok ? device_.handle(req) : Reply::error(kStatusBadCheck);
    }
    if (fault.no_reply) {
      io.write_byte(kDle);  // acknowledge the request, then nothing
      st = St::idle;
      return;
    }
    if (answer.data.size() > 255) answer.data.resize(255);
    if (fault.frame) {
      reply = *fault.frame;
      // A check-mode change holds only when the reply that went out accepted it.
      if (reply.size() < 2 || reply[1] != 0) {
        std::lock_guard l(mutex_);
        device_.check_mode_pending = false;
      }
    } else {
      reply = {req.sequence, answer.status, static_cast<uint8_t>(answer.data.size())};
      reply.insert(reply.end(), answer.data.begin(), answer.data.end());
      reply.resize(reply.size() + frame::check_size(mode));
      frame::append_check(reply.data(), reply.size() - frame::check_size(mode), mode);
    }
    attempt = 0;
    // The acknowledgement and the reply's start go out together unless the
    // reply is to be late.
    std::vector<uint8_t> lead{kDle};
    if (fault.delay_ms) {
      io.write(lead);
      lead.clear();
      usleep(static_cast<useconds_t>(fault.delay_ms) * 1000);
    }
    lead.insert(lead.end(), fault.before_stx.begin(), fault.before_stx.end());
    lead.push_back(kStx);
    io.write(lead);
    st = St::await_start_ack;
  };

  for (;;) {
    if (master_ < 0) return;
    const int c = io.read();
    if (c < 0) return;
    const auto b = static_cast<uint8_t>(c);

    if (b == kStx && (st == St::await_start_ack || st == St::await_end)) st = St::idle;  // host gave up
    switch (st) {
      case St::idle:
        if (b != kStx) break;
        wake();
        if (fault.ignore_wake) break;
        io.write_byte(fault.wake_answer.value_or(kDle));
        stored.clear();
        raw.clear();
        after_dle = false;
        st = St::request;
        break;
      case St::request:
        raw.push_back(b);
        if (after_dle) {
          after_dle = false;
          if (b != kDle) {
            finish_request();
            break;
          }
        } else if (b == kDle) {
          after_dle = true;
          break;
        }
        stored.push_back(b);
        if (stored.size() > kMaxRequestStored) st = St::idle;
        break;
      case St::await_start_ack:
        if (b == kDle) {
          send_reply();
          st = St::await_end;
        }
        break;
      case St::await_end:
        if (b == kDle) {
          std::lock_guard l(mutex_);
          ++stats_.completed;
          if (device_.check_mode_pending) device_.check_mode = device_.pending_check_mode;
          device_.check_mode_pending = false;
          st = St::idle;
        } else if (b == kNak) {
          {
            std::lock_guard l(mutex_);
            ++stats_.naks;
          }
          ++attempt;
          io.write_byte(kStx);
          st = St::await_start_ack;
        }
        break;
    }
  }
}

}  // namespace vktl::sim
