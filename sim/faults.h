// Faults of the simulated reader by name, as vktl-sim --fault takes them.
// kFaultKinds is their one list: add_fault, the refusal of an unknown name,
// vktl-sim --help and (held to it by a test) the man page all come from it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sim/simulator.h"

namespace vktl::sim {

struct FaultPlan {
  Fault each;           // for every exchange picked by `every`
  int every = 1;        // every exchange (1), every second (2), ...
  int close_after = 0;  // exchanges before the line closes; 0: never

  bool empty() const;
  // The fault of the n-th exchange (from 1).
  Fault for_exchange(int n) const;
};

struct FaultKind {
  std::string_view name;
  std::string_view value;  // what the value stands for ("N", "MS"); empty: none taken
  int low = 0, high = 0;   // the value's range
  std::string_view help;   // one line for --help and the man page
  void (*apply)(FaultPlan& plan, int value);
};
extern const std::span<const FaultKind> kFaultKinds;

// "bad-check=N": the name with its value, as --fault takes it.
std::string fault_usage(const FaultKind& kind);

// Adds one fault to the plan. false, with *error saying why, for a name it
// does not know or a number out of range; the plan is then unchanged.
bool add_fault(std::string_view given, FaultPlan& plan, std::string* error);

// The fault in the words of --fault ("bad-check=2 delay=50"); empty for none.
std::string describe(const Fault& f);

}  // namespace vktl::sim
