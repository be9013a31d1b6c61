// What every way of opening a reader shares once it holds a configured port.
#pragma once

#include <cstdint>

#include "link/port.h"
#include "link/trace.h"
#include "vktl32.h"

namespace vktl::link {

// The status request of a freshly opened port: the handle, or silent_code
// (the port closed again) when the reader does not answer with status 0.
int32_t probe_reader(port::Handle h, int32_t silent_code = VKTL_ERR_OPEN, trace::Mark = {});

// port::open's finer codes as Open_USB reports them: no permission as
// VKTL_ERR_PORT_IN_USE, as the Windows port layer has it, the other causes
// as VKTL_ERR_OPEN.
int32_t usb_open_code(int32_t port_code);

// Maker tag in the status text, identity marker in EEPROM 315..374. Returns
// the handle, or closes the port and returns 0 (no maker tag),
// VKTL_ERR_IDENTITY (no marker) or the failing request's code.
int32_t identify_reader(port::Handle h, trace::Mark = {});

}  // namespace vktl::link
