// The reader's side of the line protocol, as a state machine over bytes.
// The host's bytes go in through feed(), and quiet() when they stop; the
// reader's bytes go out through a Wire, in the order a reader sends them.
// No descriptor and no clock in here: the pty (sim/pty.h) drives it for the
// simulator, a test can drive it directly.
//
//   idle --STX--> answer one byte --> request frame (DLE-doubled) up to DLE x
//   --> acknowledge, answer from the device --> STX, wait for the host's DLE
//   --> reply frame + DLE ETX --> DLE ends the exchange, NAK sends it again.
// An STX while a reply waits for the host means the host gave up on it.
// A request whose bytes stop for kRequestGapMs is dropped, and one too long
// for the request buffer is dropped once the line goes quiet, so stray bytes
// (a host's wake-ups sent while the reader was busy) cannot hold the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "link/frame.h"
#include "sim/device.h"

namespace vktl::trace {
class Writer;
}

namespace vktl::sim {

// What to do wrong in one exchange. Default: nothing.
struct Fault {
  bool ignore_wake = false;                   // leave the wake-up STX unanswered
  std::optional<uint8_t> wake_answer;         // answer the wake-up with this byte
  std::vector<uint8_t> before_stx;            // sent ahead of the reply's STX (first attempt)
  int bad_checks = 0;                         // attempts sent with a corrupted check code
  std::optional<std::vector<uint8_t>> frame;  // unescaped reply frame sent instead
  std::optional<size_t> cut_after;            // stop the reply after this many line bytes
  int delay_ms = 0;                           // wait before the reply's STX
  bool close_line = false;                    // close the line mid-reply
  bool no_reply = false;                      // acknowledge the request, then stay silent
  int dribble_ms = 0;                         // send the reply a byte at a time, this far apart,
                                              // until the host sends anything
};

struct LoggedRequest {
  uint8_t sequence = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> raw;  // line bytes from the first frame byte to ETX
  bool check_ok = true;
};

struct LineStats {
  int wakeups = 0;
  int naks = 0;
  int completed = 0;  // exchanges closed by the host's DLE
};

// Answers in place of the device model (a recorded trace, sim/replay.h).
class Responder {
 public:
  virtual ~Responder() = default;
  // The answer to the wake-up that starts the next exchange; none: stay silent.
  virtual std::optional<uint8_t> wake() = 0;
  struct Answer {
    std::vector<uint8_t> lead;                   // sent between acknowledgement and STX
    std::vector<std::vector<uint8_t>> attempts;  // reply line bytes, one per attempt
  };
  // The request as it came over the line (escaped, to its terminator). No
  // attempts: acknowledge and stay silent. A NAK past the last attempt gets
  // the last one again.
  virtual Answer answer(std::span<const uint8_t> line) = 0;
};

// Like a real reader's receiver, the simulator drops a request whose bytes
// stop for this long, and one that outgrows its buffer.
inline constexpr int kRequestGapMs = 100;

// What the engine shares with those who set up and watch the reader from
// other threads, all under `mutex`.
struct LineContext {
  static constexpr size_t kLogLimit = 1000;  // requests kept in `log`

  std::mutex mutex;
  Device device;
  std::deque<Fault> faults;        // for the coming exchanges, in order
  std::function<Fault(int)> plan;  // then for the n-th wake-up
  std::shared_ptr<trace::Writer> trace;
  std::shared_ptr<Responder> responder;
  std::deque<LoggedRequest> log;  // oldest first
  LineStats stats;
};

// Where the reader's bytes go.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual void send(std::span<const uint8_t> bytes) = 0;
  // Holds the line for this long before what comes next (a late reply).
  virtual void pause(int ms) = 0;
  // Whether the host sends anything within ms; what it sends is left for
  // feed().
  virtual bool host_sends_within(int ms) = 0;
  // Drops the line: nothing more goes out or comes in.
  virtual void close() = 0;
};

class LineEngine {
 public:
  LineEngine(LineContext& ctx, Wire& wire) : ctx_(ctx), wire_(wire) {}
  LineEngine(const LineEngine&) = delete;
  LineEngine& operator=(const LineEngine&) = delete;

  // How long the host may stay silent before quiet() is due; -1: for ever.
  int quiet_after_ms() const;
  // One byte from the host.
  void feed(uint8_t b);
  // The host sent nothing for quiet_after_ms(): a request under way is
  // dropped unanswered.
  void quiet();

 private:
  enum class State {
    idle,             // waiting for the wake-up STX
    request,          // taking the request frame
    discard,          // request too long: ignoring the line until it goes quiet
    await_start_ack,  // reply's STX sent, waiting for the host's DLE
    await_end,        // reply sent, waiting for DLE (done) or NAK (again)
  };

  // Room for any frame a length byte can describe; a request that fills it
  // is too long.
  static constexpr size_t kRequestRoom = frame::kMaxFrame + 1;

  State step(uint8_t b);
  State on_idle(uint8_t b);
  State on_request(uint8_t b);
  State on_start_ack(uint8_t b);
  State on_end(uint8_t b);
  State stray(uint8_t b, State next) const;
  void send(std::span<const uint8_t> bytes) { wire_.send(bytes); }
  void send_byte(uint8_t b) { wire_.send({&b, 1}); }
  void take_fault();
  State answer();
  bool take_request();
  void open_reply();
  void trace_lead(std::span<const uint8_t> lead, bool ack) const;
  void send_reply();
  void dribble(std::span<const uint8_t> line);

  LineContext& ctx_;
  Wire& wire_;
  State state_ = State::idle;
  Fault fault_;  // of the exchange under way
  frame::DecoderBuffer<kRequestRoom> request_;
  std::vector<uint8_t> raw_;              // line bytes of the request, for the log
  std::vector<uint8_t> reply_;            // unescaped reply frame of this exchange
  int attempt_ = 0;                       // of the reply, for bad_checks
  uint8_t mode_ = 0;                      // check mode of the exchange under way
  std::shared_ptr<trace::Writer> trace_;  // of the exchange under way
  std::shared_ptr<Responder> responder_;
  std::vector<std::vector<uint8_t>> replayed_;  // reply attempts from the responder
  std::vector<uint8_t> replayed_lead_;          // and what goes ahead of the first
};

}  // namespace vktl::sim
