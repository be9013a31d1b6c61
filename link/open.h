// What every way of opening a reader shares once it holds a configured port.
#pragma once

#include <cstdint>

#include "link/port.h"

namespace vktl::link {

// The status request of a freshly opened port: VKTL_ERR_OPEN (port closed)
// when the reader does not answer with status 0, else the handle.
int32_t probe_reader(port::Handle h);

// Maker tag in the status text, identity marker in EEPROM 315..374. Returns
// the handle, or closes the port and returns 0 (no maker tag),
// VKTL_ERR_IDENTITY (no marker) or the failing request's code.
int32_t identify_reader(port::Handle h);

}  // namespace vktl::link
