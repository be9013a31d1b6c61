// Exchanges per second and host CPU per exchange of rf_get_status against
// the simulated reader over a pty, beside two raw pty ping-pongs that move
// the same bytes with the same turnarounds:
//   bytewise  one-byte reads and writes on both sides
//   framed    each burst written in one call, reads take what is there
// and the same exchange with the simulator paced to 115200 baud, beside the
// wire-time limit of its bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/state.h"
#include "sim/simulator.h"
#include "vktl32.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each benchmark stores its averages in a shared map under its own name, and main reads them back
// by those names to print the ratios, so the benchmarks have to run before the summary. The two
// ping-pongs replay the bursts from exchange_script on both ends of a pty, while the library runs
// make real calls against the simulator. The same script gives main the byte count for the wire
// limit.
struct Result {
  double rate = 0;        // exchanges per second (wall time)
  double cpu_us = 0;      // host thread CPU per exchange
  double longest_ms = 0;  // the longest single call
};
std::map<std::string, Result> results;

// User plus system time of the calling thread alone, so work on the ping-pong's peer thread stays
// out. Only the difference of two calls on the same thread means anything.
double thread_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
}

// The bursts of one exchange, in line order: who sends what.
struct Burst {
  bool host;
  Bytes bytes;
};

std::vector<Burst> exchange_script(const std::string& status_text) {
  uint8_t raw[256], line[600];
  size_t n = vktl::frame::build_request(0x21, 0x4F, {}, 0, raw);
  Bytes request(line, line + vktl::frame::escape({raw, n}, line));
  // Allocated at full frame size so that build_frame has room to write, then cut to the length it
  // returns.
  Bytes reply(vktl::frame::kMaxFrame);
  reply.resize(vktl::frame::build_frame(0x21, 0x00, {reinterpret_cast<const uint8_t*>(status_text.data()), status_text.size()},
                                        vktl::frame::kCheckXor, reply));
  Bytes reply_line(2 * reply.size() + 2);
  reply_line.resize(vktl::frame::escape(reply, reply_line.data()));
  return {
      {true, {0x02}},        // wake
      {false, {0x10}},       // awake
      {true, request},       // request
      {false, {0x10, 0x02}}, // acknowledgement, reply start
      {true, {0x10}},        // go ahead
      {false, reply_line},   // reply
      {true, {0x10}},        // accepted
  };
}

size_t script_bytes(const std::vector<Burst>& s) {
  size_t n = 0;
  for (auto& b : s) n += b.bytes.size();
  return n;
}

// Reads first and polls only when nothing is there, so a burst that has already arrived costs no
// poll. Returns only once all n bytes are in.
void read_exact(int fd, size_t n, bool bytewise) {
  uint8_t buf[512];
  while (n > 0) {
    // The cap at n leaves the next burst in the pty. An exchange ends and the next begins with a
    // host burst, so the peer may find 0x10 and 0x02 waiting together and must take just the
    // first.
    ssize_t r = ::read(fd, buf, bytewise ? 1 : std::min(n, sizeof buf));
    if (r > 0) {
      n -= static_cast<size_t>(r);
    } else {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 2000);
    }
  }
}

void write_all(int fd, const Bytes& b, bool bytewise) {
  if (bytewise) {
    for (uint8_t c : b) (void)!::write(fd, &c, 1);
  } else {
    (void)!::write(fd, b.data(), b.size());
  }
}

// Raw ping-pong over a fresh pty: the host side plays the host's bursts and
// waits for each of the peer's.
void ping_pong(benchmark::State& st, bool bytewise, const char* name) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios tio{};
  tcgetattr(slave, &tio);
  // Without raw mode the line discipline would echo bytes and hold input back until a newline.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  // With both ends non-blocking, an empty read falls through to the poll in read_exact.
  fcntl(master, F_SETFL, O_NONBLOCK);

  const auto script = exchange_script(vktl::sim::Device().status_text);
  std::atomic<bool> stop{false};
  // The peer must play exactly as many exchanges as the timed loop, or one side would wait for
  // bursts that never come.
  const int64_t total = st.max_iterations;
  std::thread peer([&] {
    for (int64_t i = 0; i < total; ++i)
      for (const auto& b : script) {
        if (b.host) read_exact(master, b.bytes.size(), bytewise);
        else write_all(master, b.bytes, bytewise);
      }
  });
  // Taken after the pty and the thread are set up, so neither is counted.
  const double cpu0 = thread_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st)
    for (const auto& b : script) {
      if (b.host) write_all(slave, b.bytes, bytewise);
      else read_exact(slave, b.bytes.size(), bytewise);
    }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  results[name] = {static_cast<double>(st.iterations()) / secs, (thread_cpu_us() - cpu0) / static_cast<double>(st.iterations())};
  stop = true;
  // The peer may still be reading the last host burst, so the descriptors stay open until it has
  // ended.
  peer.join();
  ::close(slave);
  ::close(master);
  st.counters["exchanges_per_s"] = results[name].rate;
  st.counters["host_cpu_us"] = results[name].cpu_us;
}

void library(benchmark::State& st, bool paced, const char* name) {
  vktl::sim::Options o;
  o.pace = paced;
  vktl::sim::Simulator sim(o);
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  if (h <= 0) {
    st.SkipWithError("cannot open the simulated reader");
    return;
  }
  uint8_t buf[256];
  const double cpu0 = thread_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  for (auto _ : st) {
    const auto c0 = std::chrono::steady_clock::now();
    const int16_t r = rf_get_status(h, buf);
    // Keeps a single stall visible that the average over thousands of calls would hide.
    longest = std::max(longest, std::chrono::steady_clock::now() - c0);
    if (r != 0) {
      st.SkipWithError("exchange failed");
      break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read before Close_USB, so closing the device adds no CPU to the figure.
  results[name] = {static_cast<double>(st.iterations()) / secs, (thread_cpu_us() - cpu0) / static_cast<double>(st.iterations()),
                   std::chrono::duration<double, std::milli>(longest).count()};
  Close_USB(h);
  st.counters["exchanges_per_s"] = results[name].rate;
  st.counters["host_cpu_us"] = results[name].cpu_us;
}

// The fixed count spares the library its trial runs to find one. Real time is used because much of
// an exchange is spent waiting, which CPU time would miss.
BENCHMARK_CAPTURE(ping_pong, bytewise, true, "bytewise")->Iterations(3000)->UseRealTime();
BENCHMARK_CAPTURE(ping_pong, framed, false, "framed")->Iterations(3000)->UseRealTime();
BENCHMARK_CAPTURE(library, rf_get_status, false, "library")->Iterations(3000)->UseRealTime();
BENCHMARK_CAPTURE(library, rf_get_status_paced, true, "paced")->Iterations(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A benchmark that was filtered out or could not open its reader has no entry; operator[] then
  // adds one of zeros, which the checks below keep out of the divisors. Adding entries to a
  // std::map leaves the earlier references valid.
  auto& lib = results["library"];
  auto& bw = results["bytewise"];
  auto& fr = results["framed"];
  auto& pc = results["paced"];
  const size_t bytes = script_bytes(exchange_script(vktl::sim::Device().status_text));
  // Ten bit times a byte make 11520 bytes per second; a script of 48 bytes would allow 240
  // exchanges. Both directions are summed because the sides take turns, and turnaround time is not
  // included.
  const double wire_rate = 115200.0 / 10.0 / static_cast<double>(bytes);
  std::printf("\nrf_get_status over a pty: %.0f exchanges/s, %.1f us host CPU each, longest call %.1f ms\n", lib.rate,
              lib.cpu_us, lib.longest_ms);
  if (bw.rate > 0) std::printf("  rate vs bytewise ping-pong: %.2f (target >= 1.0)\n", lib.rate / bw.rate);
  if (fr.rate > 0) std::printf("  rate vs framed ping-pong:   %.2f (aim 0.9)\n", lib.rate / fr.rate);
  if (fr.cpu_us > 0) std::printf("  host CPU vs framed ping-pong: %.2f (target <= 1.5)\n", lib.cpu_us / fr.cpu_us);
  if (pc.rate > 0)
    std::printf("paced at 115200 baud: %.1f exchanges/s, wire limit %.1f (%zu bytes): %.2f of the limit (target >= 0.9), "
                "longest call %.1f ms\n",
                pc.rate, wire_rate, bytes, pc.rate / wire_rate, pc.longest_ms);
  return 0;
}
