// The reader's side of the line, byte by byte:
//   idle --STX--> answer one byte --> request frame (DLE-doubled) up to DLE x
//   --> acknowledge, answer from the device --> STX, wait for the host's DLE
//   --> reply frame + DLE ETX --> DLE ends the exchange, NAK sends it again.
// An STX while a reply waits for the host means the host gave up on it.
// A request whose bytes stop for kRequestGapMs is dropped, and one too long
// for the request buffer is dropped once the line goes quiet, so stray bytes
// (a host's wake-ups sent while the reader was busy) cannot hold the receiver.
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include "link/frame.h"
#include "link/trace.h"
#include "sim/faults.h"

namespace vktl::sim {
namespace {

using frame::kDle;
using frame::kNak;
using frame::kStx;

// Room for any frame a length byte can describe; a request that fills it is
// too long.
constexpr size_t kRequestRoom = frame::kMaxFrame + 1;

// Byte I/O on the master side, with optional wire-time pacing.
class LineIO {
 public:
  LineIO(int fd, int stop_fd, const Options& o) : fd_(fd), stop_fd_(stop_fd), pace_(o.pace) {
    byte_ns_ = 10LL * 1'000'000'000LL / (o.baud > 0 ? o.baud : 115200);
  }

  static constexpr int kStopped = -1;  // stopped, or the line is gone
  static constexpr int kSilent = -2;   // nothing within the time-out

  // Next byte from the host, kStopped, or kSilent after timeout_ms (< 0:
  // wait for ever).
  int read(int timeout_ms = -1) {
    const int r = fill(timeout_ms);
    return r < 0 ? r : buf_[head_++];
  }

  // Whether the host sends anything within timeout_ms; the byte stays unread.
  bool input_within(int timeout_ms) { return fill(timeout_ms) >= 0; }

  void write(std::span<const uint8_t> bytes) {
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
  void write_byte(uint8_t b) { write({&b, 1}); }

 private:
  // 0 once a byte is buffered, else kStopped or kSilent.
  int fill(int timeout_ms) {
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

  void write_now(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      else if (n < 0 && errno == EAGAIN) usleep(100);
    }
  }

  static long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  }

  static void sleep_until(long long ns) {
    const timespec until{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
  }

  // Half-duplex wire model: each byte occupies the line for one byte time.
  // The host's bytes are held here until their wire time is over.
  void pace(long long bytes) {
    if (!pace_) return;
    free_at_ = std::max(free_at_, now_ns()) + bytes * byte_ns_;
    arrive_at(free_at_);
  }

  // Sleeps to `ns`, never past it by more than the wake-up's own lateness.
  // A timer wakes a thread some microseconds late, more on a busy host: the
  // sleep aims early by the lateness learnt from the wake-ups before, and
  // only what is left then, at most kSpinNs, is spun. Many paced readers on
  // one host thus cost little CPU of their own, and a byte is never early.
  void arrive_at(long long ns) {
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

  int fd_, stop_fd_;
  bool pace_;
  long long byte_ns_ = 0, free_at_ = 0;
  long long lag_ns_ = 0;  // how late a timer wake-up comes, learnt
  uint8_t buf_[512];
  size_t head_ = 0, tail_ = 0;
};

std::vector<uint8_t> escape(std::span<const uint8_t> f) {
  std::vector<uint8_t> out(frame::escaped_size(f.size()));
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
  // The reader answers a wake-up within 20 ms; on a loaded host a thread
  // that has not run yet would miss the first one, so the line is up only
  // once the thread is in its loop.
  std::promise<void> started;
  std::future<void> up = started.get_future();
  thread_ = std::thread([this, &started] { run(started); });
  up.wait();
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

void Simulator::plan_faults(std::function<Fault(int)> plan) {
  std::lock_guard l(mutex_);
  plan_ = std::move(plan);
}

void Simulator::trace(std::shared_ptr<trace::Writer> w) {
  std::lock_guard l(mutex_);
  trace_ = std::move(w);
}

void Simulator::respond_with(std::shared_ptr<Responder> r) {
  std::lock_guard l(mutex_);
  responder_ = std::move(r);
}

std::vector<LoggedRequest> Simulator::requests() {
  std::lock_guard l(mutex_);
  return {log_.begin(), log_.end()};
}

void Simulator::clear_log() {
  std::lock_guard l(mutex_);
  log_.clear();
}

LineStats Simulator::stats() {
  std::lock_guard l(mutex_);
  return stats_;
}

double Simulator::cpu_us() {
  clockid_t clock{};
  timespec t{};
  if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &t) != 0)
    return 0;
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One exchange at a time, in the states below; each handler takes one byte
// from the host and names the state that follows.
class Simulator::Line {
 public:
  explicit Line(Simulator& sim) : sim_(sim), io_(sim.master_, sim.stop_pipe_[0], sim.opts_) {}

  void run() {
    while (sim_.master_ >= 0) {
      const bool receiving = state_ == State::request || state_ == State::discard;
      const int c = io_.read(receiving ? kRequestGapMs : -1);
      if (c == LineIO::kSilent) {
        if (trace_ && state_ == State::request)
          trace_->frame(0, trace::Dir::to_reader, raw_, mode_, "stopped coming: dropped");
        state_ = State::idle;  // the request stopped coming: dropped unanswered
        continue;
      }
      if (c < 0) return;
      state_ = step(static_cast<uint8_t>(c));
    }
  }

 private:
  enum class State {
    idle,             // waiting for the wake-up STX
    request,          // taking the request frame
    discard,          // request too long: ignoring the line until it goes quiet
    await_start_ack,  // reply's STX sent, waiting for the host's DLE
    await_end,        // reply sent, waiting for DLE (done) or NAK (again)
  };

  State step(uint8_t b) {
    // An STX while a reply waits for the host means the host gave up on it.
    if (b == kStx && (state_ == State::await_start_ack || state_ == State::await_end)) state_ = State::idle;
    switch (state_) {
      case State::idle: return on_idle(b);
      case State::request: return on_request(b);
      case State::discard: return State::discard;
      case State::await_start_ack: return on_start_ack(b);
      case State::await_end: return on_end(b);
    }
    return State::idle;
  }

  State on_idle(uint8_t b) {
    if (b != kStx) return stray(b, State::idle);
    take_fault();
    traced(Dir::to_reader, Event::wake, b);
    std::optional<uint8_t> awake;
    if (!fault_.ignore_wake) awake = fault_.wake_answer.value_or(kDle);
    if (awake && responder_) awake = responder_->wake();
    if (!awake) return State::idle;
    io_.write_byte(*awake);
    traced(Dir::to_host, Event::awake, *awake);
    request_.reset();
    raw_.clear();
    return State::request;
  }

  State on_request(uint8_t b) {
    raw_.push_back(b);
    switch (request_.feed(b)) {
      case frame::LineDecoder::Step::more: return State::request;
      case frame::LineDecoder::Step::overflow:
        if (trace_) trace_->frame(0, Dir::to_reader, raw_, sim_.device_.check_mode, "too long: dropped");
        return State::discard;
      case frame::LineDecoder::Step::done: break;
    }
    return answer();
  }

  State on_start_ack(uint8_t b) {
    if (b != kDle) return stray(b, State::await_start_ack);
    traced(Dir::to_reader, Event::go, b);
    send_reply();
    return State::await_end;
  }

  State on_end(uint8_t b) {
    if (b == kDle) {
      traced(Dir::to_reader, Event::accept, b);
      std::lock_guard l(sim_.mutex_);
      ++sim_.stats_.completed;
      Device& dev = sim_.device_;
      if (dev.check_mode_pending) dev.check_mode = dev.pending_check_mode;
      dev.check_mode_pending = false;
      return State::idle;
    }
    if (b != kNak) return stray(b, State::await_end);
    traced(Dir::to_reader, Event::nak, b);
    {
      std::lock_guard l(sim_.mutex_);
      ++sim_.stats_.naks;
    }
    ++attempt_;
    io_.write_byte(kStx);
    traced(Dir::to_host, Event::start, kStx);
    return State::await_start_ack;
  }

  using Dir = trace::Dir;
  using Event = trace::Event;
  void traced(Dir d, Event e, uint8_t b) const {
    if (trace_) trace_->byte(0, d, e, b);
  }
  State stray(uint8_t b, State next) const {
    traced(Dir::to_reader, Event::stray, b);
    return next;
  }

  // The wake-up starts an exchange: it takes the next injected fault.
  void take_fault() {
    std::lock_guard l(sim_.mutex_);
    ++sim_.stats_.wakeups;
    fault_ = Fault{};
    if (!sim_.faults_.empty()) {
      fault_ = std::move(sim_.faults_.front());
      sim_.faults_.pop_front();
    } else if (sim_.plan_) {
      fault_ = sim_.plan_(sim_.stats_.wakeups);
    }
    sim_.device_.check_mode_pending = false;
    mode_ = sim_.device_.check_mode;
    // What serves this exchange is fixed at its start.
    trace_ = sim_.trace_;
    responder_ = sim_.responder_;
    replayed_.clear();
    replayed_lead_.clear();
    if (trace_)
      if (const std::string f = describe(fault_); !f.empty()) trace_->note(0, Event::fault, f);
  }

  // The request is complete: log it, let the device answer, acknowledge and
  // open the reply.
  State answer() {
    const bool answered = take_request();
    if (!answered) {
      io_.write_byte(kDle);  // acknowledge the request, then nothing
      traced(Dir::to_host, Event::ack, kDle);
      return State::idle;
    }
    open_reply();
    return State::await_start_ack;
  }

  // Logs the request and, unless the fault keeps the reader silent, builds
  // reply_ from the device's answer (or the injected frame), or takes the
  // responder's attempts. Returns whether there is a reply.
  bool take_request() {
    Reply answer;
    uint8_t mode, sequence;
    {
      std::lock_guard l(sim_.mutex_);
      mode = sim_.device_.check_mode;
      frame::Request parsed;
      const bool ok = frame::parse_request(request_.stored(), mode, parsed) == frame::Parse::ok;
      Request req{parsed.sequence, parsed.command, {parsed.data.begin(), parsed.data.end()}};
      sequence = req.sequence;
      if (sim_.log_.size() >= kLogLimit) sim_.log_.pop_front();
      sim_.log_.push_back({req.sequence, req.command, req.data, raw_, ok});
      mode_ = mode;
      if (trace_) trace_->frame(0, Dir::to_reader, raw_, mode);
      if (fault_.no_reply) return false;
      if (!responder_) answer = ok ? sim_.device_.handle(req) : Reply::error(kStatusBadCheck);
    }
    attempt_ = 0;
    if (responder_) {
      Responder::Answer a = responder_->answer(raw_);
      replayed_ = std::move(a.attempts);
      replayed_lead_ = std::move(a.lead);
      return !replayed_.empty();
    }
    if (answer.data.size() > 255) answer.data.resize(255);
    if (fault_.frame) {
      reply_ = *fault_.frame;
      // A check-mode change holds only when the reply that went out accepted it.
      if (reply_.size() < 2 || reply_[1] != 0) {
        std::lock_guard l(sim_.mutex_);
        sim_.device_.check_mode_pending = false;
      }
    } else {
      reply_.resize(frame::kMaxFrame);
      reply_.resize(frame::build_frame(sequence, answer.status, answer.data, mode, reply_));
    }
    return true;
  }

  // The acknowledgement and the reply's start go out together unless the
  // reply is to be late.
  void open_reply() {
    std::vector<uint8_t> lead{kDle};
    lead.insert(lead.end(), replayed_lead_.begin(), replayed_lead_.end());
    if (fault_.delay_ms) {
      io_.write(lead);
      trace_lead(lead, true);
      lead.clear();
      usleep(static_cast<useconds_t>(fault_.delay_ms) * 1000);
    }
    lead.insert(lead.end(), fault_.before_stx.begin(), fault_.before_stx.end());
    lead.push_back(kStx);
    io_.write(lead);
    trace_lead(lead, fault_.delay_ms == 0);
  }

  // The acknowledgement (when `ack`), bytes ahead of the STX, and the STX,
  // as sent.
  void trace_lead(std::span<const uint8_t> lead, bool ack) const {
    if (!trace_ || lead.empty()) return;
    if (ack) traced(Dir::to_host, Event::ack, lead.front());
    const size_t from = ack ? 1 : 0;
    const bool stx = lead.size() > from && lead.back() == kStx;
    const size_t to = stx ? lead.size() - 1 : lead.size();
    if (to > from) trace_->bytes(0, Dir::to_host, Event::noise, lead.subspan(from, to - from));
    if (stx) traced(Dir::to_host, Event::start, kStx);
  }

  void send_reply() {
    std::vector<uint8_t> line;
    if (!replayed_.empty()) {
      line = replayed_[std::min<size_t>(attempt_, replayed_.size() - 1)];
    } else {
      std::vector<uint8_t> f = reply_;
      if (attempt_ < fault_.bad_checks && !f.empty()) f.back() ^= 0x01;
      line = escape(f);
      if (fault_.cut_after && *fault_.cut_after < line.size()) line.resize(*fault_.cut_after);
    }
    if (fault_.dribble_ms > 0)
      dribble(line);
    else
      io_.write(line);
    if (trace_) trace_->frame(0, Dir::to_host, line, mode_);
    if (fault_.close_line) {
      if (trace_) trace_->note(0, Event::close, {}, 0, "the line closed mid-reply");
      ::close(sim_.master_);
      sim_.master_ = -1;
    }
  }

  // A byte at a time, as long as the host listens: whatever it sends (an STX
  // when it gives up) is left for the state machine.
  void dribble(std::span<const uint8_t> line) {
    for (uint8_t b : line) {
      io_.write_byte(b);
      if (io_.input_within(fault_.dribble_ms)) return;
    }
  }

  Simulator& sim_;
  LineIO io_;
  State state_ = State::idle;
  Fault fault_;                     // of the exchange under way
  frame::DecoderBuffer<kRequestRoom> request_;
  std::vector<uint8_t> raw_;        // line bytes of the request, for the log
  std::vector<uint8_t> reply_;      // unescaped reply frame of this exchange
  int attempt_ = 0;                 // of the reply, for bad_checks
  uint8_t mode_ = 0;                // check mode of the exchange under way
  std::shared_ptr<trace::Writer> trace_;  // of the exchange under way
  std::shared_ptr<Responder> responder_;
  std::vector<std::vector<uint8_t>> replayed_;  // reply attempts from the responder
  std::vector<uint8_t> replayed_lead_;          // and what goes ahead of the first
};

void Simulator::run(std::promise<void>& started) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  Line line(*this);
  started.set_value();
  line.run();
}

}  // namespace vktl::sim
