#include "tools/vktl/simulated.h"

#include <cstdio>

#include "sim/live.h"
#include "sim/simulator.h"

namespace vktl::cli {

int32_t start_simulated(Context& ctx, std::shared_ptr<void>& keep) {
  auto sim = std::make_shared<sim::Simulator>();
  keep = sim;
  int32_t r = Open_Device(sim->path().c_str(), 115200);
  // Its thread may not have been given the processor within the 20 ms
  // of a wake-up on a busy machine: asked again, it answers.
  for (int again = 0; again < 2 && r == VKTL_ERR_NO_ANSWER; ++again) r = Open_Device(sim->path().c_str(), 115200);
  if (r <= 0)
    throw Error(kExitNoReader, "opening the simulated reader: " + ctx.explain(r, Hint::none),
                "opening the simulated reader", r);
  if (!ctx.sim_silent_after_text.empty()) {
    // After N more exchanges the reader stops answering, as one does when
    // its cable is pulled.
    const long n = parse_number(ctx.sim_silent_after_text, "--sim-silent-after", 0, 1000000);
    for (long i = 0; i < n; ++i) sim->inject({});
    sim::Fault silent;
    silent.ignore_wake = true;
    for (int i = 0; i < 5000; ++i) sim->inject(silent);
  }
  return r;
}

void show_simulated(const std::shared_ptr<void>& keep) {
  sim::show_live(*std::static_pointer_cast<sim::Simulator>(keep), stderr, "simulated reader: ");
}

}  // namespace vktl::cli
