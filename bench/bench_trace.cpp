// What the wire trace costs. Runs the link benchmark (bench_link, its
// rf_get_status exchange over a pty) in three forms, in alternating rounds
// so that the machine's load falls on all of them alike:
//   untraced  bench_link built on an exchange without the trace's hooks
//   off       bench_link as shipped, VKTL_TRACE unset
//   on        the same with VKTL_TRACE=FILE (text, and FILE.pcap)
// and prints the rate and host CPU of each, the off/untraced ratios, and
// what the trace adds per exchange when it writes. Ratios and costs are the
// medians of each round's own (neighbours in time see the same load).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 9;

struct Figures {
  double rate = 0;    // exchanges per second
  double cpu_us = 0;  // host CPU per exchange
};

// One run of a bench_link program, its exchange figures read off its summary
// line ("rf_get_status over a pty: N exchanges/s, X us host CPU each").
Figures run(const std::string& program, const std::string& env) {
  const std::string cmd = env + " " + program + " --benchmark_filter='rf_get_status/' 2>/dev/null";
  Figures f;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return f;
  char line[512];
  while (std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "rf_get_status over a pty: %lf exchanges/s, %lf us host CPU each", &f.rate, &f.cpu_us) == 2)
      break;
  while (std::fgets(line, sizeof line, p)) {
  }
  pclose(p);
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string traced = (here / "bench_link").string(), untraced = (here / "untraced" / "bench_link").string();
  if (!fs::exists(traced) || !fs::exists(untraced)) {
    std::fprintf(stderr, "bench_trace: %s and %s are needed (build the bench targets)\n", traced.c_str(),
                 untraced.c_str());
    return 1;
  }
  char dir_template[] = "/tmp/vktl-bench-trace-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  const std::string text = dir + "/trace.txt", pcap = dir + "/trace.pcap";

  const char* names[] = {"untraced", "off", "on, text", "on, pcap"};
  // Figures of each form, and of each against the untraced or the off run
  // of its own round (neighbours in time see the same load).
  std::map<std::string, std::vector<double>> rate, cpu, rate_ratio, cpu_ratio, wall_cost, cpu_cost;
  for (int round = 0; round < kRounds; ++round) {
    const Figures f[] = {run(untraced, ""), run(traced, "env -u VKTL_TRACE"), run(traced, "VKTL_TRACE=" + text),
                         run(traced, "VKTL_TRACE=" + pcap)};
    for (int i = 0; i < 4; ++i) {
      rate[names[i]].push_back(f[i].rate);
      cpu[names[i]].push_back(f[i].cpu_us);
    }
    if (f[0].rate > 0 && f[0].cpu_us > 0) {
      rate_ratio["off"].push_back(f[1].rate / f[0].rate);
      cpu_ratio["off"].push_back(f[1].cpu_us / f[0].cpu_us);
    }
    for (int i = 2; i < 4; ++i)
      if (f[i].rate > 0 && f[1].rate > 0) {
        wall_cost[names[i]].push_back(1e6 / f[i].rate - 1e6 / f[1].rate);
        cpu_cost[names[i]].push_back(f[i].cpu_us - f[1].cpu_us);
      }
  }
  // Each run does the same exchanges; bench_link opens the reader first.
  const double text_bytes = static_cast<double>(fs::file_size(text));
  const double pcap_bytes = static_cast<double>(fs::file_size(pcap));
  fs::remove_all(dir);

  std::printf("rf_get_status over a pty, medians of %d alternating rounds:\n", kRounds);
  for (const char* n : names)
    std::printf("  %-9s %8.0f exchanges/s, %6.1f us host CPU each\n", n, median(rate[n]), median(cpu[n]));
  std::printf("trace compiled in, off: rate %.3f of the untraced build, host CPU %.3f of it (target 1.0)\n",
              median(rate_ratio["off"]), median(cpu_ratio["off"]));
  for (const char* n : {"on, text", "on, pcap"})
    std::printf("trace %s: %+.1f us per exchange (wall), %+.1f us host CPU per exchange\n", n, median(wall_cost[n]),
                median(cpu_cost[n]));
  // The runs of one file add up: 3000 timed exchanges each, plus what
  // Google Benchmark and the opening add.
  std::printf("trace size: about %.0f bytes (text) and %.0f bytes (pcap) per exchange\n",
              text_bytes / (kRounds * 3000.0), pcap_bytes / (kRounds * 3000.0));
  return 0;
}
