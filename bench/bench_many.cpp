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
//   eight     eight paced simulators driven from eight threads at once
//             against eight times one reader alone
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

#include "link/exchange.h"
#include "link/frame.h"
#include "mifare/commands.h"
#include "sim/simulator.h"
#include "vktl32.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlock = 4;
constexpr int kSettle = 10;  // exchanges after a reopen, not counted

double thread_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
}

// Exchanges, wall time and host thread CPU, summed over the chunks of one
// side of a comparison.
struct Tally {
  double exchanges = 0, secs = 0, cpu_us = 0;
  bool ok = true;
  double rate() const { return exchanges / secs; }
  double cpu() const { return cpu_us / exchanges; }
  void add(const Tally& t) {
    exchanges += t.exchanges;
    secs += t.secs;
    cpu_us += t.cpu_us;
    ok = ok && t.ok;
  }
};

// A simulated reader with its first card selected and sector 1 open.
struct Reader {
  explicit Reader(bool paced) {
    vktl::sim::Options o;
    o.pace = paced;
    sim = std::make_unique<vktl::sim::Simulator>(o);
    h = Open_Device(sim->path().c_str(), 115200);
    uint32_t serial = 0;
    if (h <= 0 || rf_card(h, 1, &serial) != 0 || rf_authentication(h, 0, kBlock / 4) != 0) {
      std::fprintf(stderr, "bench_many: cannot open and authenticate the simulated reader\n");
      std::exit(1);
    }
  }
  ~Reader() {
    if (h > 0) Close_USB(h);
  }
  std::unique_ptr<vktl::sim::Simulator> sim;
  int32_t h = 0;
};

Tally library_reads(int32_t h, int n) {
  uint8_t data[16];
  Tally t;
  const double cpu0 = thread_cpu_us();
  const auto t0 = Clock::now();
  for (int i = 0; i < n && t.ok; ++i) t.ok = rf_read(h, kBlock, data) == 0;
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

Tally raw_reads(Reader& r, int n) {
  // The library lets go of the line; the card stays selected and open.
  Close_USB(r.h);
  Tally t;
  {
    RawHost raw(r.sim->path());
    const double cpu0 = thread_cpu_us();
    const auto t0 = Clock::now();
    for (int i = 0; i < n && t.ok; ++i) t.ok = raw.exchange();
    t.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu_us = thread_cpu_us() - cpu0;
    t.exchanges = n;
  }
  r.h = Open_Device(r.sim->path().c_str(), 115200);
  if (r.h <= 0) t.ok = false;
  // A reopened port learns its line afresh; the library's chunk measures
  // the handle as a program that keeps it open sees it.
  if (t.ok) t.ok = library_reads(r.h, kSettle).ok;
  return t;
}

// Readers driven at once, one thread each: the total exchanges over the
// wall time of all, and the CPU of every thread.
Tally side_by_side(std::vector<std::unique_ptr<Reader>>& readers, int n) {
  std::vector<Tally> each(readers.size());
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < readers.size(); ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(readers.size())) {}
      each[i] = library_reads(readers[i]->h, n);
    });
  for (auto& t : threads) t.join();
  Tally all;
  for (const Tally& e : each) all.add(e);
  all.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return all;
}

// One ratio over the rounds: its range and median, printed as "lo .. hi (median m)".
struct Range {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string text() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char out[64];
    std::snprintf(out, sizeof out, "%.2f .. %.2f (median %.2f)", v.front(), v.back(), median);
    return out;
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "bench_many: %s failed\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Per round: chunks of each side in turn, so that a change in the
  // machine's load falls on both.
  constexpr int kChunks = 4, kPaced = 60, kUnpaced = 500, kEight = 200;

  Range paced_cpu, paced_rate, old_paced_cpu, unpaced_rate, unpaced_cpu, eight_rate, eight_cpu;
  Reader paced(true), unpaced(false);
  std::vector<std::unique_ptr<Reader>> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(std::make_unique<Reader>(true));
  std::vector<std::unique_ptr<Reader>> one;
  one.push_back(std::move(eight.back()));
  eight.pop_back();

  std::printf("block reads (rf_read) against the simulated reader, %d rounds\n", rounds);
  for (int r = 0; r < rounds; ++r) {
    Tally lib, raw, old_lib, runs, bytewise, single, all;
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
    if (!lib.ok || !raw.ok || !old_lib.ok) fail("a paced block read");
    if (!runs.ok || !bytewise.ok) fail("an unpaced block read");
    single = side_by_side(one, kEight);
    eight.push_back(std::move(one.back()));
    one.clear();
    all = side_by_side(eight, kEight);
    one.push_back(std::move(eight.back()));
    eight.pop_back();
    if (!single.ok || !all.ok) fail("a block read on eight readers");

    paced_cpu.add(lib.cpu() / raw.cpu());
    paced_rate.add(lib.rate() / raw.rate());
    old_paced_cpu.add(old_lib.cpu() / raw.cpu());
    unpaced_rate.add(runs.rate() / bytewise.rate());
    unpaced_cpu.add(runs.cpu() / bytewise.cpu());
    eight_rate.add(all.rate() / (8 * single.rate()));
    eight_cpu.add(all.cpu() / raw.cpu());
    std::printf("round %d\n", r + 1);
    std::printf("  paced    library %6.1f/s %5.0f us | raw byte-wise %6.1f/s %5.0f us | byte-wise library %6.1f/s %5.0f us\n",
                lib.rate(), lib.cpu(), raw.rate(), raw.cpu(), old_lib.rate(), old_lib.cpu());
    std::printf("  unpaced  runs    %6.0f/s %5.1f us | byte-wise     %6.0f/s %5.1f us\n", runs.rate(), runs.cpu(),
                bytewise.rate(), bytewise.cpu());
    std::printf("  paced    one reader %6.1f/s | eight readers %6.1f/s, %5.0f us per exchange\n", single.rate(), all.rate(),
                all.cpu());
  }
  std::printf("\npaced at 115200 baud, library vs raw byte-wise ping-pong:\n");
  std::printf("  host CPU per exchange   %s, target <= 0.35 (byte-wise library %s)\n", paced_cpu.text().c_str(),
              old_paced_cpu.text().c_str());
  std::printf("  exchanges per second    %s, target >= 0.97\n", paced_rate.text().c_str());
  std::printf("unpaced, runs vs byte-wise reads:\n");
  std::printf("  exchanges per second    %s, target >= 0.97\n", unpaced_rate.text().c_str());
  std::printf("  host CPU per exchange   %s, target <= 1.0\n", unpaced_cpu.text().c_str());
  std::printf("eight paced readers from eight threads:\n");
  std::printf("  exchanges per second    %s of 8 x one reader, target >= 0.9\n", eight_rate.text().c_str());
  std::printf("  host CPU per exchange   %s of the raw ping-pong, target <= 0.35\n", eight_cpu.text().c_str());
  return 0;
}
