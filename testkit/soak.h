// The simulator's faults, one case per kind with the results a call hit by it
// may give, and a soak run of the link under them: many exchanges with a
// random fault in some, each followed by a normal call that must succeed.
// Shared by the fault tests, the short soak in the test suite and
// bench/bench_soak.cpp.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/frame.h"
#include "sim/simulator.h"
#include "testkit/bytes.h"
#include "vktl32.h"

namespace vktl::soak {

using test::Bytes;

struct FaultCase {
  const char* name;              // also names the test of the case
  sim::Fault fault;
  std::vector<int16_t> results;  // what the call hit by the fault may return
  bool waits = false;            // waits out a time-out: seconds, not milliseconds
  bool ends_line = false;        // the reader is gone afterwards
};

// A reply frame with a good XOR check over body (header and data, the
// length byte as given, true or not).
inline Bytes framed(Bytes body) {
  body.resize(body.size() + 1);
  frame::append_check(body.data(), body.size() - 1, frame::kCheckXor);
  return body;
}

inline sim::Fault make_fault(void (*set)(sim::Fault&)) {
  sim::Fault f;
  set(f);
  return f;
}

// Every kind of fault the simulator injects. Results: after three failed
// attempts the last byte read is the result (ETX after a refused frame, the
// third stray byte), never 0; a reply that never comes or stops gives -17.
inline const std::vector<FaultCase>& fault_matrix() {
  using sim::Fault;
  static const std::vector<FaultCase> cases = {
      {"no_wake_answer", make_fault([](Fault& f) { f.ignore_wake = true; }), {VKTL_ERR_TIMEOUT}},
      {"odd_wake_answer", make_fault([](Fault& f) { f.wake_answer = 0xA5; }), {VKTL_OK}},
      {"one_stray_byte", make_fault([](Fault& f) { f.before_stx = {0x55}; }), {VKTL_OK}},
      {"three_stray_bytes", make_fault([](Fault& f) { f.before_stx = {0x41, 0x42, 0x43}; }), {0x43}},
      {"three_zero_bytes", make_fault([](Fault& f) { f.before_stx = {0, 0, 0}; }), {VKTL_ERR_TIMEOUT}},
      {"one_bad_check", make_fault([](Fault& f) { f.bad_checks = 1; }), {VKTL_OK}},
      {"three_bad_checks", make_fault([](Fault& f) { f.bad_checks = 3; }), {frame::kEtx}},
      {"length_claims_too_much", make_fault([](Fault& f) { f.frame = framed({0x00, 0x00, 0xFF, 0xAA}); }),
       {frame::kEtx}},
      {"shorter_than_a_header", make_fault([](Fault& f) { f.frame = framed({0x00, 0x00}); }), {frame::kEtx}},
      {"over_long_frame", make_fault([](Fault& f) { f.frame = framed(Bytes(200, 0x41)); }), {0x41}},
      {"status_instead_of_data", make_fault([](Fault& f) { f.frame = framed({0x00, 0x05, 0x00}); }), {5}},
      {"slow_reply", make_fault([](Fault& f) { f.delay_ms = 300; }), {VKTL_OK}},
      {"late_reply", make_fault([](Fault& f) { f.delay_ms = 2100; }), {VKTL_ERR_TIMEOUT}, true},
      {"reply_lost", make_fault([](Fault& f) { f.no_reply = true; }), {VKTL_ERR_TIMEOUT}, true},
      {"reply_cut_off", make_fault([](Fault& f) { f.cut_after = 5; }), {VKTL_ERR_TIMEOUT}, true},
      {"dribbling_reply", make_fault([](Fault& f) { f.dribble_ms = 1000; }), {VKTL_ERR_TIMEOUT}, true},
      {"line_closed", make_fault([](Fault& f) { f.cut_after = 4; f.close_line = true; }), {VKTL_ERR_TIMEOUT},
       false, true},
  };
  return cases;
}

inline constexpr size_t kMaxKinds = 32;

// The longest any call may take: the exchange limit, plus room for a busy
// machine to schedule the caller once it is over.
inline constexpr std::chrono::milliseconds kCallBound{VKTL_EXCHANGE_LIMIT_MS + 2000};

struct Options {
  uint32_t seed = 1;
  long exchanges = 3000;
  double fault_rate = 0.02;
  bool waiting_faults = true;  // include the faults that wait out a time-out
};

// Plain data, so a worker process can hand it back through a pipe.
struct Report {
  long exchanges = 0;
  long faults = 0;
  long failures = 0;
  long reopened = 0;                                // readers replaced after the line closed
  std::array<long, kMaxKinds> by_kind{};
  std::array<double, kMaxKinds> longest_by_kind_ms{};
  double longest_ms = 0;                            // any call
  long fds_before = 0, fds_after = 0;
  long heap_before = 0, heap_half = 0, heap_after = 0;  // bytes in use (malloc), at the start,
  long rss_before_kb = 0, rss_half_kb = 0, rss_after_kb = 0;  // half way through and at the end
  long log_entries = 0;                             // simulator's request log at the end
  char first_failure[256] = {};
};

inline long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

inline long heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

inline long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o), rng_(o.seed) {}

  Report run() {
    start_reader();
    // Settle the allocator and the simulator's log before measuring.
    for (int i = 0; i < 1200 && report_.failures == 0; ++i) normal_call("warm-up");
    report_.exchanges = 0;
    report_.fds_before = open_descriptors();
    report_.heap_before = heap_in_use();
    report_.rss_before_kb = rss_kb();

    std::vector<size_t> kinds;
    const auto& matrix = fault_matrix();
    for (size_t k = 0; k < matrix.size() && k < kMaxKinds; ++k)
      if (o_.waiting_faults || !matrix[k].waits) kinds.push_back(k);
    std::uniform_real_distribution<double> chance(0, 1);
    std::uniform_int_distribution<size_t> pick(0, kinds.size() - 1);

    while (report_.exchanges < o_.exchanges) {
      if (report_.heap_half == 0 && report_.exchanges >= o_.exchanges / 2) {
        report_.heap_half = heap_in_use();
        report_.rss_half_kb = rss_kb();
      }
      if (chance(rng_) >= o_.fault_rate) {
        normal_call("normal call");
        continue;
      }
      const size_t k = kinds[pick(rng_)];
      faulted_call(k, matrix[k]);
      normal_call(matrix[k].name);  // the call after the fault
    }

    report_.log_entries = static_cast<long>(sim_->requests().size());
    report_.fds_after = open_descriptors();
    report_.heap_after = heap_in_use();
    report_.rss_after_kb = rss_kb();
    if (h_ > 0) Close_USB(h_);
    return report_;
  }

 private:
  void start_reader() {
    if (h_ > 0) Close_USB(h_);
    h_ = 0;
    sim_.reset();
    sim_ = std::make_unique<sim::Simulator>();
    status_text_ = sim_->device().status_text;
    h_ = Open_Device(sim_->path().c_str(), 115200);
    if (h_ <= 0) fail("opening the simulated reader: " + std::to_string(h_));
  }

  // Alternates two reads whose answers are known: the status text and the
  // serial number.
  int16_t call(uint8_t* buf, bool& status_call) {
    status_call = (report_.exchanges & 1) == 0;
    ++report_.exchanges;
    return status_call ? rf_get_status(h_, buf) : rf_srd_snr(h_, 16, buf);
  }

  void normal_call(const char* after) {
    uint8_t buf[256] = {};
    bool status_call = false;
    timed([&] { return call(buf, status_call); }, result_);
    if (result_ != VKTL_OK) return fail(std::string("call after ") + after + " returned " + std::to_string(result_));
    const std::string want = status_call ? status_text_ : "VKTL2026SIM00001";
    if (std::memcmp(buf, want.data(), want.size()) != 0) fail(std::string("wrong data after ") + after);
  }

  void faulted_call(size_t k, const FaultCase& c) {
    sim_->inject(c.fault);
    uint8_t buf[256] = {};
    bool status_call = false;
    const double ms = timed([&] { return call(buf, status_call); }, result_);
    ++report_.faults;
    ++report_.by_kind[k];
    report_.longest_by_kind_ms[k] = std::max(report_.longest_by_kind_ms[k], ms);
    if (std::find(c.results.begin(), c.results.end(), result_) == c.results.end())
      fail(std::string(c.name) + " gave " + std::to_string(result_));
    if (c.ends_line) {
      start_reader();  // the reader is plugged in again
      ++report_.reopened;
    }
  }

  template <class F>
  double timed(F f, int16_t& result) {
    const auto t0 = std::chrono::steady_clock::now();
    result = f();
    const auto took = std::chrono::steady_clock::now() - t0;
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    report_.longest_ms = std::max(report_.longest_ms, ms);
    if (took > kCallBound) fail("a call took " + std::to_string(static_cast<long>(ms)) + " ms");
    return ms;
  }

  void fail(const std::string& what) {
    if (report_.failures++ == 0)
      std::snprintf(report_.first_failure, sizeof report_.first_failure, "exchange %ld: %s", report_.exchanges,
                    what.c_str());
  }

  Options o_;
  std::mt19937 rng_;
  std::unique_ptr<sim::Simulator> sim_;
  std::string status_text_;
  ReaderHandle h_ = 0;
  int16_t result_ = 0;
  Report report_;
};

inline Report run(const Options& o) { return Soak(o).run(); }

}  // namespace vktl::soak
