// The link soaked under faults: 100,000 exchanges against the simulated
// reader with a random fault of the simulator's fault matrix in a few percent
// of them, each checked against the results documented for its fault and
// followed by a normal call that must succeed; no call may run past the
// exchange limit. Prints the seed, the exchanges, the faults by kind, the
// longest call, and each worker's descriptors and memory before and after.
// Exits 1 when anything failed.
//
//   bench_soak [--exchanges N] [--fault-rate R] [--seed S] [--jobs J]
//
// The faults that wait out a time-out take seconds each, so the exchanges
// are shared among J worker processes (default 10), each with its own
// simulated reader and its own library state; --jobs 1 keeps them all in
// one process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit/soak.h"

namespace {

using vktl::soak::Report;

struct Worker {
  pid_t pid = -1;
  int pipe = -1;
  uint32_t seed = 0;
  Report report;
  bool reported = false;
};

void usage() {
  std::fprintf(stderr, "usage: bench_soak [--exchanges N] [--fault-rate R] [--seed S] [--jobs J]\n");
}

bool read_all(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long exchanges = 100000;
  double rate = 0.02;
  int jobs = 10;
  uint32_t seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--exchanges" && v) exchanges = std::atol(argv[++i]);
    else if (a == "--fault-rate" && v) rate = std::atof(argv[++i]);
    else if (a == "--seed" && v) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--jobs" && v) jobs = std::atoi(argv[++i]);
    else {
      usage();
      return 2;
    }
  }
  if (exchanges <= 0 || jobs <= 0 || rate < 0 || rate > 1) {
    usage();
    return 2;
  }
  if (jobs > exchanges) jobs = static_cast<int>(exchanges);

  std::printf("bench_soak: seed %u, %ld exchanges, fault rate %.1f %%, %d worker%s\n", seed, exchanges, rate * 100,
              jobs, jobs == 1 ? "" : "s");
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<Worker> workers(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    Worker& w = workers[static_cast<size_t>(i)];
    w.seed = seed + static_cast<uint32_t>(i) * 0x9E3779B9u;
    vktl::soak::Options o;
    o.seed = w.seed;
    o.exchanges = exchanges / jobs + (i < exchanges % jobs ? 1 : 0);
    o.fault_rate = rate;
    o.waiting_faults = true;
    int fds[2];
    if (pipe(fds) != 0) {
      std::perror("bench_soak: pipe");
      return 1;
    }
    std::fflush(stdout);
    w.pid = fork();
    if (w.pid < 0) {
      std::perror("bench_soak: fork");
      return 1;
    }
    if (w.pid == 0) {
      close(fds[0]);
      for (int j = 0; j < i; ++j) close(workers[static_cast<size_t>(j)].pipe);
      const Report r = vktl::soak::run(o);
      const bool sent = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
      _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    w.pipe = fds[0];
  }

  for (Worker& w : workers) {
    w.reported = read_all(w.pipe, &w.report, sizeof w.report);
    close(w.pipe);
    waitpid(w.pid, nullptr, 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const auto& matrix = vktl::soak::fault_matrix();
  Report total;
  bool all_reported = true;
  for (const Worker& w : workers) {
    if (!w.reported) {
      all_reported = false;
      continue;
    }
    const Report& r = w.report;
    total.exchanges += r.exchanges;
    total.faults += r.faults;
    total.failures += r.failures;
    total.reopened += r.reopened;
    total.longest_ms = std::max(total.longest_ms, r.longest_ms);
    for (size_t k = 0; k < vktl::soak::kMaxKinds; ++k) {
      total.by_kind[k] += r.by_kind[k];
      total.longest_by_kind_ms[k] = std::max(total.longest_by_kind_ms[k], r.longest_by_kind_ms[k]);
    }
  }

  std::printf("exchanges        %ld in %.0f s\n", total.exchanges, seconds);
  std::printf("faults           %ld (%.2f %%)\n", total.faults,
              total.exchanges ? 100.0 * static_cast<double>(total.faults) / static_cast<double>(total.exchanges) : 0.0);
  for (size_t k = 0; k < matrix.size() && k < vktl::soak::kMaxKinds; ++k)
    std::printf("  %-24s %6ld   longest %6.0f ms\n", matrix[k].name, total.by_kind[k], total.longest_by_kind_ms[k]);
  std::printf("longest call     %.0f ms (exchange limit %d ms)\n", total.longest_ms, VKTL_EXCHANGE_LIMIT_MS);
  std::printf("readers reopened %ld (after the line closed)\n", total.reopened);
  std::printf("worker  seed        descriptors  heap in use (bytes): start, half, end  RSS (kB): start, half, end  log\n");
  for (size_t i = 0; i < workers.size(); ++i) {
    const Worker& w = workers[i];
    if (!w.reported) {
      std::printf("%6zu  %-10u  no report (the worker died)\n", i, w.seed);
      continue;
    }
    const Report& r = w.report;
    std::printf("%6zu  %-10u  %4ld -> %-4ld  %9ld %9ld %9ld             %6ld %6ld %6ld        %ld\n", i, w.seed,
                r.fds_before, r.fds_after, r.heap_before, r.heap_half, r.heap_after, r.rss_before_kb, r.rss_half_kb,
                r.rss_after_kb, r.log_entries);
  }
  for (size_t i = 0; i < workers.size(); ++i)
    if (workers[i].reported && workers[i].report.failures)
      std::printf("worker %zu: %ld failures, first: %s\n", i, workers[i].report.failures,
                  workers[i].report.first_failure);
  std::printf("failures         %ld\n", total.failures);
  return total.failures == 0 && all_reported ? 0 : 1;
}
