// The reader vktl starts inside itself with --sim. It sits on a pty, so it
// exists where vktl-sim does (simulated.cpp); the Windows build says where
// to go instead (simulated_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "tools/vktl/cli.h"

namespace vktl::cli {

// Starts the simulated reader, kept alive in keep, and opens it; honours
// ctx.sim_silent_after_text. Throws Error (exit 4) when it cannot be opened.
int32_t start_simulated(Context& ctx, std::shared_ptr<void>& keep);

// What the simulated reader showed (display, beeps, LCD), as vktl-sim would.
void show_simulated(const std::shared_ptr<void>& keep);

}  // namespace vktl::cli
