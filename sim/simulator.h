// A simulated reader on the master side of a pty. The library opens the
// slave path (path()) like any serial device; a thread here plays the
// reader's side of the line protocol (sim/line_engine.h) over the pty
// (sim/pty.h) and answers from the device model.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.h"
#include "sim/line_engine.h"
#include "sim/pty.h"

namespace vktl::trace {
class Writer;
}

namespace vktl::sim {

struct Options {
  bool pace = false;  // hold both directions to the wire time at `baud`, replies a byte at a time
  int baud = 115200;
};

class Simulator {
 public:
  explicit Simulator(Options opts = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& path() const { return pty_.path(); }

  // The device model. Touch it between library calls, or under lock().
  Device& device() { return ctx_.device; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(ctx_.mutex); }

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
  static constexpr size_t kLogLimit = LineContext::kLogLimit;
  std::vector<LoggedRequest> requests();
  void clear_log();
  LineStats stats();
  // CPU time the reader's thread has used so far, in microseconds (0 once
  // stopped): what simulating the line costs, apart from the host's side.
  double cpu_us();

  // Ends the thread and closes the line.
  void stop();

 private:
  void run(std::promise<void>& started);

  Options opts_;
  Pty pty_;
  LineContext ctx_;
  std::thread thread_;
};

}  // namespace vktl::sim
