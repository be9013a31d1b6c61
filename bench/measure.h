// What the benchmarks measure with: CPU of a thread or a process, and the
// range of a ratio over rounds.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vktl::bench {

// This thread's user + system CPU so far, in microseconds.
inline double thread_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
}

// utime + stime of a process (or, as "pid/task/tid", of one thread), in
// microseconds; 0 when it cannot be read.
inline double proc_cpu_us(const std::string& which) {
  std::ifstream in("/proc/" + which + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 > s.size()) return 0;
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
inline double process_cpu_us(pid_t pid) { return pid > 0 ? proc_cpu_us(std::to_string(pid)) : 0; }

// One figure over the rounds: its range and median, printed as
// "lo .. hi (median m)".
struct Range {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::string text(const char* format = "%.2f") const {
    if (values.empty()) return "(not measured)";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    char a[32], b[32], m[32], out[128];
    std::snprintf(a, sizeof a, format, *lo);
    std::snprintf(b, sizeof b, format, *hi);
    std::snprintf(m, sizeof m, format, median());
    std::snprintf(out, sizeof out, "%s .. %s (median %s)", a, b, m);
    return out;
  }
};

}  // namespace vktl::bench
