// What a person sees on the simulated reader: its display, LCD and buzzer.
#pragma once

#include <cstdio>

namespace vktl::sim {

class Simulator;

// Prints a line for each change since the last call (peripheral modules
// report through Device::event()).
void show_live(Simulator& sim, std::FILE* out, const char* prefix = "");

}  // namespace vktl::sim
