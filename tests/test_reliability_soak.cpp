// A short soak of the link: a few thousand exchanges against the simulator
// with a random fault (of those that do not wait out a time-out) in a few
// percent of them. bench_soak runs the long one with every fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "sim_fixture.h"
#include "testkit/soak.h"

namespace vktl::test {
namespace {

TEST(Soak, ThousandsOfExchangesUnderFaults) {
  state::reset();
  soak::Options o;
  o.seed = 20260110;
  if (const char* s = std::getenv("VKTL_SOAK_SEED")) o.seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  o.exchanges = 3000;
  o.fault_rate = 0.02;
  o.waiting_faults = false;
  const soak::Report r = soak::run(o);
  std::printf("seed %u (VKTL_SOAK_SEED): %ld exchanges, %ld faults, longest call %.0f ms, fds %ld -> %ld\n", o.seed,
              r.exchanges, r.faults, r.longest_ms, r.fds_before, r.fds_after);
  EXPECT_EQ(r.failures, 0) << r.first_failure << " (seed " << o.seed << ")";
  EXPECT_GT(r.faults, 0);
  EXPECT_EQ(r.fds_after, r.fds_before);
  EXPECT_LE(r.log_entries, static_cast<long>(sim::Simulator::kLogLimit));
}

}  // namespace
}  // namespace vktl::test
