// Faults of the simulated reader by name, as vktl-sim --fault takes them:
//   no-wake        leave every wake-up unanswered
//   bad-check=N    send each reply with a bad check code N times first
//   cut-reply      break each reply off after its three header bytes
//   delay=MS       hold each reply back MS milliseconds
//   garbage        a noise byte ahead of each reply's STX
//   close-after=N  close the line in the middle of the reply after N
//                  exchanges
#pragma once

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

// Adds one fault to the plan. false, with *error saying why, for a name it
// does not know or a number out of range; the plan is then unchanged.
bool add_fault(std::string_view given, FaultPlan& plan, std::string* error);

// The fault in the words of --fault ("bad-check=2 delay=50"); empty for none.
std::string describe(const Fault& f);

}  // namespace vktl::sim
