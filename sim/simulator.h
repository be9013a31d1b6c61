// A simulated reader on the master side of a pty. The library opens the
// slave path (path()) like any serial device; a thread here plays the
// reader's side of the line protocol and answers from the device model.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.h"

namespace vktl::trace {
class Writer;
}

namespace vktl::sim {

// What to do wrong in one exchange. Default: nothing.
struct Fault {
  bool ignore_wake = false;              // leave the wake-up STX unanswered
  std::optional<uint8_t> wake_answer;    // answer the wake-up with this byte
  std::vector<uint8_t> before_stx;       // sent ahead of the reply's STX (first attempt)
  int bad_checks = 0;                    // attempts sent with a corrupted check code
  std::optional<std::vector<uint8_t>> frame;  // unescaped reply frame sent instead
  std::optional<size_t> cut_after;       // stop the reply after this many line bytes
  int delay_ms = 0;                      // wait before the reply's STX
  bool close_line = false;               // close the line mid-reply
  bool no_reply = false;                 // acknowledge the request, then stay silent
  int dribble_ms = 0;                    // send the reply a byte at a time, this far apart,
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

struct Options {
  bool pace = false;     // hold both directions to the wire time at `baud`, replies a byte at a time
  int baud = 115200;
};

// Like a real reader's receiver, the simulator drops a request whose bytes
// stop for this long, and one that outgrows its buffer.
inline constexpr int kRequestGapMs = 100;

class Simulator {
 public:
  explicit Simulator(Options opts = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& path() const { return path_; }

  // The device model. Touch it between library calls, or under lock().
  Device& device() { return device_; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Faults for the coming exchanges, one entry each, in order.
  void inject(Fault f);
  // Faults for every exchange once the injected ones are used up: plan(n)
  // for the n-th wake-up since the start (from 1).
  void plan_faults(std::function<Fault(int exchange)> plan);

  // Writes the reader's side of every exchange to w (null: no trace).
  void trace(std::shared_ptr<trace::Writer> w);
  // Answers from r instead of the device model (null: the device again).
  void respond_with(std::shared_ptr<Responder> r);

  // The most recent requests (at most kLogLimit), oldest first.
  static constexpr size_t kLogLimit = 1000;
  std::vector<LoggedRequest> requests();
  void clear_log();
  LineStats stats();
  // CPU time the reader's thread has used so far, in microseconds (0 once
  // stopped): what simulating the line costs, apart from the host's side.
  double cpu_us();

  // Ends the thread and closes the line.
  void stop();

 private:
  class Line;  // the reader's side of the line protocol (simulator.cpp)
  void run(std::promise<void>& started);

  Options opts_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;   // held so the line stays up between openers
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  Device device_;
  std::deque<Fault> faults_;
  std::function<Fault(int)> plan_;
  std::shared_ptr<trace::Writer> trace_;
  std::shared_ptr<Responder> responder_;
  std::deque<LoggedRequest> log_;
  LineStats stats_;
  std::thread thread_;
};

}  // namespace vktl::sim
