#include "sim/simulator.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

namespace vktl::sim {

Simulator::Simulator(Options opts) : opts_(opts) {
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
    pty_.stop();
    thread_.join();
  }
  pty_.close();
}

void Simulator::inject(Fault f) {
  std::lock_guard l(ctx_.mutex);
  ctx_.faults.push_back(std::move(f));
}

void Simulator::plan_faults(std::function<Fault(int)> plan) {
  std::lock_guard l(ctx_.mutex);
  ctx_.plan = std::move(plan);
}

void Simulator::trace(std::shared_ptr<trace::Writer> w) {
  std::lock_guard l(ctx_.mutex);
  ctx_.trace = std::move(w);
}

void Simulator::respond_with(std::shared_ptr<Responder> r) {
  std::lock_guard l(ctx_.mutex);
  ctx_.responder = std::move(r);
}

std::vector<LoggedRequest> Simulator::requests() {
  std::lock_guard l(ctx_.mutex);
  return {ctx_.log.begin(), ctx_.log.end()};
}

void Simulator::clear_log() {
  std::lock_guard l(ctx_.mutex);
  ctx_.log.clear();
}

LineStats Simulator::stats() {
  std::lock_guard l(ctx_.mutex);
  return ctx_.stats;
}

double Simulator::cpu_us() {
  clockid_t clock{};
  timespec t{};
  if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &t) != 0)
    return 0;
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void Simulator::run(std::promise<void>& started) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  PtyLine line(pty_, opts_.pace, opts_.baud);
  LineEngine engine(ctx_, line);
  started.set_value();
  line.serve(engine);
}

}  // namespace vktl::sim
