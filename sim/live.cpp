/*
 * Drains the device's pending event lines under the simulator lock, then prints them with the lock
 * released.
 */
#include "sim/live.h"

#include "sim/simulator.h"

namespace vktl::sim {

void show_live(Simulator& sim, std::FILE* out, const char* prefix) {
  std::vector<std::string> events;
  {
    auto l = sim.lock();
    events.swap(sim.device().events);
  }
  for (const auto& e : events) std::fprintf(out, "%s%s\n", prefix, e.c_str());
  std::fflush(out);
}

}  // namespace vktl::sim
