// vktl.exe has no simulated reader of its own: the simulator needs a pty.
#include "tools/vktl/simulated.h"

namespace vktl::cli {

int32_t start_simulated(Context&, std::shared_ptr<void>&) {
  Error e(kExitUsage,
          "--sim: the simulated reader runs on Linux only (vktl --sim, or vktl-sim); here, name the reader's "
          "port: vktl --device COM3 ...");
  e.global_option = true;
  throw e;
}

void show_simulated(const std::shared_ptr<void>&) {}

}  // namespace vktl::cli
