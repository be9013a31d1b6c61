// Exchanges per second and host CPU per exchange of rf_get_status against
// one simulated reader, reached three ways in the same run: its local pty,
// ser2net serving that pty raw over TCP, and ser2net serving it with
// RFC 2217. Printed as ratios to the local pty; ser2net's own CPU per
// exchange is shown beside them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "sim/simulator.h"
#include "tests/ser2net.h"
#include "vktl32.h"

namespace {

using vktl::test::Ser2net;
using vktl::test::Served;

struct Result {
  double rate = 0;       // exchanges per second (wall time)
  double cpu_us = 0;     // this thread's CPU per exchange
  double server_us = 0;  // ser2net's CPU per exchange
};
std::map<std::string, Result> results;

std::unique_ptr<vktl::sim::Simulator> sim;
std::unique_ptr<Ser2net> servers[2];

double thread_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
}

// utime + stime of a process, in microseconds.
double process_cpu_us(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; f >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void exchanges(benchmark::State& st, int server, const char* name) {
  Ser2net* s = server >= 0 ? servers[server].get() : nullptr;
  if (server >= 0 && (!s || s->pid() <= 0)) {
    st.SkipWithError("ser2net is not running (not installed?)");
    return;
  }
  // The device is free once any earlier user's server has let it go.
  for (auto& other : servers)
    for (int i = 0; other && other->holds_device() && i < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string device = s ? s->url() : sim->path();
  const int32_t h = Open_Device(device.c_str(), 115200);
  if (h <= 0) {
    st.SkipWithError(("cannot open " + device).c_str());
    return;
  }
  uint8_t buf[256];
  const double server0 = s ? process_cpu_us(s->pid()) : 0;
  const double cpu0 = thread_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st)
    if (rf_get_status(h, buf) != 0) {
      st.SkipWithError("exchange failed");
      break;
    }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double n = static_cast<double>(st.iterations());
  Result& r = results[name];
  r.rate = n / secs;
  r.cpu_us = (thread_cpu_us() - cpu0) / n;
  r.server_us = s ? (process_cpu_us(s->pid()) - server0) / n : 0;
  Close_USB(h);
  st.counters["exchanges_per_s"] = r.rate;
  st.counters["host_cpu_us"] = r.cpu_us;
  if (s) st.counters["ser2net_cpu_us"] = r.server_us;
}

BENCHMARK_CAPTURE(exchanges, local_pty, -1, "local")->Iterations(3000)->UseRealTime();
BENCHMARK_CAPTURE(exchanges, ser2net_raw, 0, "raw")->Iterations(3000)->UseRealTime();
BENCHMARK_CAPTURE(exchanges, ser2net_rfc2217, 1, "rfc2217")->Iterations(3000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  sim = std::make_unique<vktl::sim::Simulator>();
  if (!Ser2net::program().empty()) {
    servers[0] = std::make_unique<Ser2net>(sim->path(), Served::raw);
    servers[1] = std::make_unique<Ser2net>(sim->path(), Served::rfc2217);
    for (auto& s : servers)
      if (!s->start()) std::fprintf(stderr, "%s\n", s->log().c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& s : servers) s.reset();
  sim.reset();

  const Result& local = results["local"];
  std::printf("\nrf_get_status over the local pty: %.0f exchanges/s, %.1f us host CPU each\n", local.rate,
              local.cpu_us);
  for (const char* name : {"raw", "rfc2217"}) {
    const Result& r = results[name];
    if (r.rate <= 0 || local.rate <= 0) continue;
    std::printf("through ser2net, %-7s: %.0f exchanges/s (%.2f of the local pty), %.1f us host CPU each "
                "(%.2f of the local pty), ser2net %.1f us each\n",
                name, r.rate, r.rate / local.rate, r.cpu_us, r.cpu_us / local.cpu_us, r.server_us);
  }
  return 0;
}
