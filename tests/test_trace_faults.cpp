// vktl-sim --fault: the names it takes, what each does to an exchange, and
// what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/faults.h"

namespace vktl::sim {
namespace {

// The two texts differ where a fault given without a number gets one: "cut-reply" is described as
// "cut-reply=3" and "garbage" as "garbage=1".
struct SpecCase {
  const char* given;
  const char* described;  // describe() of the fault each exchange gets
};

TEST(FaultSpec, EachNameSetsItsFault) {
  const SpecCase cases[] = {
      {"no-wake", "no-wake"},   {"bad-check=2", "bad-check=2"}, {"cut-reply", "cut-reply=3"},
      {"delay=250", "delay=250"}, {"garbage", "garbage=1"},
  };
  for (const SpecCase& c : cases) {
    // Each case needs a fresh plan, since add_fault() adds to what the plan already holds.
    FaultPlan plan;
    std::string error;
    ASSERT_TRUE(add_fault(c.given, plan, &error)) << c.given << ": " << error;
    EXPECT_EQ(describe(plan.for_exchange(1)), c.described) << c.given;
    // With no interval set, a later exchange gets the same fault as the first.
    EXPECT_EQ(describe(plan.for_exchange(7)), c.described) << c.given;
  }
}

TEST(FaultSpec, FaultsCombineAndCanSkipExchanges) {
  FaultPlan plan;
  ASSERT_TRUE(add_fault("bad-check=1", plan, nullptr));
  ASSERT_TRUE(add_fault("delay=5", plan, nullptr));
  // Exchanges count from 1 and every third one is hit: 3 and 6 get both faults together, 1 and 4
  // get none.
  plan.every = 3;
  EXPECT_EQ(describe(plan.for_exchange(1)), "");
  EXPECT_EQ(describe(plan.for_exchange(3)), "bad-check=1 delay=5");
  EXPECT_EQ(describe(plan.for_exchange(4)), "");
  EXPECT_EQ(describe(plan.for_exchange(6)), "bad-check=1 delay=5");
}

TEST(FaultSpec, CloseAfterHitsOneExchange) {
  FaultPlan plan;
  ASSERT_TRUE(add_fault("close-after=4", plan, nullptr));
  // The number is how many exchanges go through untouched: with 4, exchanges 1 to 4 are normal and
  // the fifth is closed.
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(describe(plan.for_exchange(n)), "") << n;
  EXPECT_EQ(describe(plan.for_exchange(5)), "close");
  // A plan counts as non-empty even while the exchanges at hand get no fault.
  EXPECT_FALSE(plan.empty());
}

// The reasons are matched as parts of the message, so some rows give only its start. The value
// must be a number to its last character: "2x" is refused, not read as 2.
TEST(FaultSpec, RefusedWithAReasonAndThePlanUnchanged) {
  const struct {
    const char* given;
    const char* reason;
  } cases[] = {
      {"no-wakes", "unknown fault 'no-wakes'; the faults are no-wake, bad-check=N"},
      {"bad-check", "bad-check takes a number from 1 to 100 (bad-check=N)"},
      {"bad-check=0", "bad-check takes a number from 1 to 100"},
      {"bad-check=2x", "bad-check takes a number"},
      {"delay=-5", "delay takes a number from 1 to 60000"},
      {"close-after=0", "close-after takes a number from 1"},
      {"garbage=3", "garbage takes no value"},
      {"", "unknown fault ''"},
  };
  for (const auto& c : cases) {
    FaultPlan plan;
    std::string error;
    EXPECT_FALSE(add_fault(c.given, plan, &error)) << c.given;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.given << ": " << error;
    EXPECT_TRUE(plan.empty()) << c.given;
  }
}

// Takes its cases from kFaultKinds, so a kind added there is tested without a change here.
TEST(FaultSpec, EveryKindTakesExactlyItsRange) {
  for (const FaultKind& kind : kFaultKinds) {
    const std::string name(kind.name);
    std::vector<std::pair<std::string, bool>> cases;  // given, taken
    // An empty value text marks a kind that takes no number; for it "=1" is the error, for the
    // others the bare name is.
    if (kind.value.empty()) {
      cases = {{name, true}, {name + "=1", false}};
    } else {
      // Tests both limits and their outer neighbours. For bad-check, with its range of 1 to 100,
      // that is 1 and 100 taken, 0 and 101 refused.
      cases = {{name, false},
               {name + "=" + std::to_string(kind.low), true},
               {name + "=" + std::to_string(kind.high), true},
               {name + "=" + std::to_string(kind.low - 1), false},
               {name + "=" + std::to_string(kind.high + 1), false}};
    }
    for (const auto& [given, taken] : cases) {
      FaultPlan plan;
      std::string error;
      EXPECT_EQ(add_fault(given, plan, &error), taken) << given << ": " << error;
      EXPECT_EQ(plan.empty(), !taken) << given;
      if (!taken) {
        // A refusal must also tell the user how this kind is written.
        EXPECT_NE(error.find(fault_usage(kind)), std::string::npos) << given << ": " << error;
      }
    }
  }
}

// The message is checked against the same table, so a new kind must show up in it too.
TEST(FaultSpec, AnUnknownNameIsToldEveryKind) {
  std::string error;
  FaultPlan plan;
  ASSERT_FALSE(add_fault("jitter=3", plan, &error));
  for (const FaultKind& kind : kFaultKinds) EXPECT_NE(error.find(fault_usage(kind)), std::string::npos) << error;
}

}  // namespace
}  // namespace vktl::sim
