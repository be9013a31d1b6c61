// Many readers on one host: host CPU and exchanges per second of a block
// read (rf_read of one authenticated block) against the simulated reader,
// side by side in one run:
//   paced     the simulator held to 115200 baud, its replies a byte at a
//             time as from a UART: the library against a raw byte-wise
//             ping-pong (one-byte reads and writes, the same bytes and
//             turnarounds) on the same simulator
//   unpaced   the library reading replies in runs against the library
//             reading them a byte at a time (link::set_bulk_reads(false),
//             the path before runs)
//   many      8 and 32 paced simulators driven from as many threads at
//             once against that many times one reader alone, with the CPU
//             the simulators' own threads used beside the host's: the
//             figure measures the library only while they stay small
// Within a round the sides take turns in chunks, so a change in the
// machine's load falls on both; each round prints its figures, the end the
// range and median of every ratio over the rounds (bench_many N: N rounds,
// 5 by default). The machine may be shared: read the ranges, not one figure.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "protocol/mifare.h"
#include "sim/simulator.h"
#include "vktl32.h"

namespace {

using Clock = std::chrono::steady_clock;
using vktl::bench::Range;
using vktl::bench::thread_cpu_us;
constexpr uint32_t kBlock = 4;
constexpr int kSettle = 10;  // exchanges after a reopen, not counted

// Exchanges that failed: on a busy host a thread that does not run for
// 20 ms misses a wake-up, on either side. Counted and shown, not fatal.
std::atomic<long> failed_library{0}, failed_raw{0};

// Exchanges, wall time and host thread CPU, summed over the chunks of one
// side of a comparison.
struct Tally {
  double exchanges = 0, secs = 0, cpu_us = 0;
  double sim_cpu_us = 0;  // the simulators' threads, where measured
  bool ok = true;
  double rate() const { return exchanges / secs; }
  double cpu() const { return cpu_us / exchanges; }
  double sim_cpu() const { return sim_cpu_us / exchanges; }
  void add(const Tally& t) {
    exchanges += t.exchanges;
    secs += t.secs;
    cpu_us += t.cpu_us;
    sim_cpu_us += t.sim_cpu_us;
    ok = ok && t.ok;
  }
};

// A simulated reader with its first card selected and sector 1 open.
struct Reader {
  explicit Reader(bool paced) {
    vktl::sim::Options o;
    o.pace = paced;
    sim = std::make_unique<vktl::sim::Simulator>(o);
    // On a busy host one attempt may miss a wake-up; three in a row is a fault.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (h <= 0) h = Open_Device(sim->path().c_str(), 115200);
      uint32_t serial = 0;
      if (h > 0 && rf_card(h, 1, &serial) == 0 && rf_authentication(h, 0, kBlock / 4) == 0) return;
    }
    std::fprintf(stderr, "bench_many: cannot open and authenticate the simulated reader\n");
    std::exit(1);
  }
  ~Reader() {
    if (h > 0) Close_USB(h);
  }
  // After a raw ping-pong; the card stays selected and open.
  bool reopen() {
    for (int attempt = 0; attempt < 3 && h <= 0; ++attempt) h = Open_Device(sim->path().c_str(), 115200);
    return h > 0;
  }
  std::unique_ptr<vktl::sim::Simulator> sim;
  int32_t h = 0;
};

Tally library_reads(int32_t h, int n) {
  uint8_t data[16];
  Tally t;
  const double cpu0 = thread_cpu_us();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (const int32_t rc = rf_read(h, kBlock, data); rc != 0) {
      failed_library.fetch_add(1);
      std::fprintf(stderr, "bench_many: rf_read: %s\n", vktl_strerror(rc));
    }
  t.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu_us = thread_cpu_us() - cpu0;
  t.exchanges = n;
  return t;
}

// ---- the raw ping-pong: what the host side does, one byte per call ----

class RawHost {
 public:
  explicit RawHost(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    uint8_t raw[vktl::frame::kRequestBuffer];
    const uint8_t block = kBlock;
    const size_t n = vktl::frame::build_request(0x21, vktl::cmd::mifare::kRead, {&block, 1}, vktl::frame::kCheckXor, raw);
    request_.resize(vktl::frame::escaped_size(n));
    request_.resize(vktl::frame::escape({raw, n}, request_.data()));
  }
  ~RawHost() { ::close(fd_); }

  bool exchange() {
    put(vktl::frame::kStx);
    if (get() < 0) return false;  // awake
    for (uint8_t b : request_) put(b);
    if (get() < 0 || get() != vktl::frame::kStx) return false;  // acknowledgement, reply start
    put(vktl::frame::kDle);
    vktl::frame::Decoder reply;
    for (;;) {
      const int b = get();
      if (b < 0) return false;
      const auto step = reply.feed(static_cast<uint8_t>(b));
      if (step == vktl::frame::Decoder::Step::overflow) return false;
      if (step == vktl::frame::Decoder::Step::done) break;
    }
    put(vktl::frame::kDle);
    return reply.stored().size() == 3 + 16 + 1 && reply.stored()[1] == 0;
  }

 private:
  void put(uint8_t b) {
    while (::write(fd_, &b, 1) != 1) {}
  }
  int get() {
    uint8_t b;
    for (;;) {
      if (::read(fd_, &b, 1) == 1) return b;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return -1;
    }
  }

  int fd_ = -1;
  std::vector<uint8_t> request_;
};

// n exchanges of the raw ping-pong in a Tally, the line's simulator's CPU
// beside.
Tally raw_exchanges(RawHost& raw, vktl::sim::Simulator& sim, int n) {
  Tally t;
  const double sim0 = sim.cpu_us();
  const double cpu0 = thread_cpu_us();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!raw.exchange()) failed_raw.fetch_add(1);
  t.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu_us = thread_cpu_us() - cpu0;
  t.sim_cpu_us = sim.cpu_us() - sim0;
  t.exchanges = n;
  return t;
}

// The raw ping-pong on a reader's line: the library lets go of the line
// meanwhile, the card stays selected and open.
Tally raw_reads(Reader& r, int n) {
  Close_USB(r.h);
  Tally t;
  {
    RawHost raw(r.sim->path());
    t = raw_exchanges(raw, *r.sim, n);
  }
  r.h = 0;
  if (!r.reopen()) t.ok = false;
  // A reopened port learns its line afresh; the library's chunk measures
  // the handle as a program that keeps it open sees it.
  if (t.ok) library_reads(r.h, kSettle);
  return t;
}

// The first k readers driven at once, one thread each, by the library or by
// the raw ping-pong: the total exchanges over the wall time from the common
// start to the last one's end, the CPU of every host thread and of every
// simulator.
Tally side_by_side(std::vector<std::unique_ptr<Reader>>& readers, size_t k, int n, bool raw = false) {
  std::vector<Tally> each(k);
  std::vector<Clock::time_point> start(k), end(k);
  std::atomic<size_t> ready{0};
  auto all_ready = [&] {
    ready.fetch_add(1);
    while (ready.load() < k) {
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < k; ++i)
    threads.emplace_back([&, i] {
      Reader& r = *readers[i];
      auto timed = [&](auto&& run) {
        start[i] = Clock::now();
        each[i] = run();
        end[i] = Clock::now();
      };
      if (raw) {
        Close_USB(r.h);
        {
          RawHost host(r.sim->path());
          all_ready();
          timed([&] { return raw_exchanges(host, *r.sim, n); });
        }
        r.h = 0;
        if (!r.reopen()) each[i].ok = false;
        else library_reads(r.h, kSettle);
      } else {
        all_ready();
        timed([&] {
          const double sim0 = r.sim->cpu_us();
          Tally t = library_reads(r.h, n);
          t.sim_cpu_us = r.sim->cpu_us() - sim0;
          return t;
        });
      }
    });
  for (auto& t : threads) t.join();
  Tally all;
  for (const Tally& e : each) all.add(e);
  all.secs = std::chrono::duration<double>(*std::max_element(end.begin(), end.end()) -
                                           *std::min_element(start.begin(), start.end()))
                 .count();
  return all;
}

void fail(const char* what) {
  std::fprintf(stderr, "bench_many: %s failed\n", what);
  std::exit(1);
}

// Of n readers driven at once against n times one reader alone.
struct Many {
  size_t n;
  Range rate, cpu, host_cores, sim_cpu, sim_cores, raw_rate, vs_raw;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Per round: chunks of each side in turn, so that a change in the
  // machine's load falls on both.
  constexpr int kChunks = 4, kPaced = 60, kUnpaced = 500, kMany = 100;

  Range paced_cpu, paced_rate, old_paced_cpu, unpaced_rate, unpaced_cpu;
  Many many[] = {{8, {}, {}, {}, {}, {}, {}, {}}, {32, {}, {}, {}, {}, {}, {}, {}}};
  Reader paced(true), unpaced(false);
  std::vector<std::unique_ptr<Reader>> fleet;
  for (size_t i = 0; i < many[1].n; ++i) fleet.push_back(std::make_unique<Reader>(true));

  std::printf("block reads (rf_read) against the simulated reader, %d rounds\n", rounds);
  for (int r = 0; r < rounds; ++r) {
    Tally lib, raw, old_lib, runs, bytewise, single, all[2], raw_single, raw_all[2];
    for (int c = 0; c < kChunks; ++c) {
      vktl::link::set_bulk_reads(true);
      lib.add(library_reads(paced.h, kPaced));
      raw.add(raw_reads(paced, kPaced));
      vktl::link::set_bulk_reads(false);
      old_lib.add(library_reads(paced.h, kPaced));

      bytewise.add(library_reads(unpaced.h, kUnpaced));
      vktl::link::set_bulk_reads(true);
      runs.add(library_reads(unpaced.h, kUnpaced));
    }
    if (!raw.ok) fail("reopening the paced reader after the raw ping-pong");
    for (int c = 0; c < kChunks / 2; ++c) {
      single.add(side_by_side(fleet, 1, kMany));
      raw_single.add(side_by_side(fleet, 1, kMany, true));
      for (size_t m = 0; m < 2; ++m) {
        all[m].add(side_by_side(fleet, many[m].n, kMany));
        raw_all[m].add(side_by_side(fleet, many[m].n, kMany, true));
      }
    }
    if (!raw_single.ok || !raw_all[0].ok || !raw_all[1].ok) fail("reopening a reader after the raw ping-pong");

    paced_cpu.add(lib.cpu() / raw.cpu());
    paced_rate.add(lib.rate() / raw.rate());
    old_paced_cpu.add(old_lib.cpu() / raw.cpu());
    unpaced_rate.add(runs.rate() / bytewise.rate());
    unpaced_cpu.add(runs.cpu() / bytewise.cpu());
    std::printf("round %d\n", r + 1);
    if (failed_library.load() || failed_raw.load())
      std::printf("  failed exchanges so far: library %ld, raw ping-pong %ld\n", failed_library.load(),
                  failed_raw.load());
    std::printf("  paced    library %6.1f/s %5.0f us | raw byte-wise %6.1f/s %5.0f us | byte-wise library %6.1f/s %5.0f us\n",
                lib.rate(), lib.cpu(), raw.rate(), raw.cpu(), old_lib.rate(), old_lib.cpu());
    std::printf("  unpaced  runs    %6.0f/s %5.1f us | byte-wise     %6.0f/s %5.1f us\n", runs.rate(), runs.cpu(),
                bytewise.rate(), bytewise.cpu());
    std::printf("  paced    one reader %6.1f/s, %4.0f us host, %4.0f us simulator per exchange\n", single.rate(),
                single.cpu(), single.sim_cpu());
    for (size_t m = 0; m < 2; ++m) {
      const Tally& t = all[m];
      Many& g = many[m];
      g.rate.add(t.rate() / (static_cast<double>(g.n) * single.rate()));
      g.cpu.add(t.cpu() / raw.cpu());
      g.host_cores.add(t.cpu_us / 1e6 / t.secs);
      g.sim_cpu.add(t.sim_cpu() / t.cpu());
      g.sim_cores.add(t.sim_cpu_us / 1e6 / t.secs);
      g.raw_rate.add(raw_all[m].rate() / (static_cast<double>(g.n) * raw_single.rate()));
      g.vs_raw.add(t.rate() / raw_all[m].rate());
      std::printf("  paced    %2zu readers %6.1f/s, %4.0f us host, %4.0f us simulators per exchange; "
                  "cores: host %.2f, simulators %.2f\n",
                  g.n, t.rate(), t.cpu(), t.sim_cpu(), t.cpu_us / 1e6 / t.secs, t.sim_cpu_us / 1e6 / t.secs);
      std::printf("           raw ping-pongs %6.1f/s, %4.0f us host, %4.0f us simulators per exchange (one: %6.1f/s)\n",
                  raw_all[m].rate(), raw_all[m].cpu(), raw_all[m].sim_cpu(), raw_single.rate());
    }
  }
  std::printf("\npaced at 115200 baud, library vs raw byte-wise ping-pong:\n");
  std::printf("  host CPU per exchange   %s, target <= 0.33 (byte-wise library %s)\n", paced_cpu.text().c_str(),
              old_paced_cpu.text().c_str());
  std::printf("  exchanges per second    %s, target >= 0.97\n", paced_rate.text().c_str());
  std::printf("unpaced, runs vs byte-wise reads:\n");
  std::printf("  exchanges per second    %s, target >= 0.97\n", unpaced_rate.text().c_str());
  std::printf("  host CPU per exchange   %s, target <= 1.0\n", unpaced_cpu.text().c_str());
  std::printf("failed exchanges: library %ld, raw ping-pong %ld\n", failed_library.load(), failed_raw.load());
  for (Many& g : many) {
    std::printf("%zu paced readers from %zu threads of one process:\n", g.n, g.n);
    std::printf("  exchanges per second    %s of %zu x one reader, target >= 0.95\n", g.rate.text().c_str(), g.n);
    std::printf("                          %s of %zu raw ping-pongs at once, which reach %s of %zu x one\n",
                g.vs_raw.text().c_str(), g.n, g.raw_rate.text().c_str(), g.n);
    std::printf("  host CPU per exchange   %s of the raw ping-pong, target <= 0.33\n", g.cpu.text().c_str());
    std::printf("  simulators' CPU         %s of the host's per exchange\n", g.sim_cpu.text().c_str());
    std::printf("  cores used              host %s, simulators %s\n", g.host_cores.text().c_str(),
                g.sim_cores.text().c_str());
  }
  return 0;
}
