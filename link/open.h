// What every way of opening a reader shares once it holds a configured port.
#pragma once

#include <cstdint>

#include "link/port.h"
#include "link/trace.h"

namespace vktl::link {

// The status request of a freshly opened port: -32 (port closed) when the
// reader does not answer with status 0, else the handle.
int32_t probe_reader(port::Handle h, trace::Mark = {});

// Maker tag in the status text, identity marker in EEPROM 315..374. Returns
// the handle, or closes the port and returns 0 (no maker tag), -97 (no
// marker) or the failing request's code.
int32_t identify_reader(port::Handle h, trace::Mark = {});

}  // namespace vktl::link
