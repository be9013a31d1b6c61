#include "sim/live.h"

#include "sim/simulator.h"

namespace vktl::sim {

void show_live(Simulator& sim, std::FILE* out) {
  std::vector<std::string> events;
  {
    auto l = sim.lock();
    events.swap(sim.device().events);
  }
  for (const auto& e : events) std::fprintf(out, "%s\n", e.c_str());
  std::fflush(out);
}

}  // namespace vktl::sim
