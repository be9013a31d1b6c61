// Open_USB's steps, over the discovery interface so that they run the same
// on every platform; tests call them with discovery roots of their own.
#pragma once

#include <cstdint>
#include <span>

#include "link/discovery.h"
#include "link/trace.h"

namespace vktl::link {

// Scans for bridge ports into found and tries each found one (open without
// sharing, close at once). Lists the usable ones' indices (port number - 1)
// in the order found into listed and returns how many; 0 when the scan found
// nothing or was broken off; -1 for an unknown OS family.
int probe_ports(std::span<int, discovery::kMaxFoundPorts> listed, discovery::PortList& found,
                const discovery::Roots& roots = {});

// Opens, configures and probes a port: the first usable one at 115200 when
// there is one, else the port with this index (-1: none, giving
// VKTL_ERR_NO_PORT) at baud. The handle, VKTL_ERR_NO_PORT, or port::open's
// codes.
int32_t open_port(int index, int32_t baud, const discovery::Roots& roots = {}, trace::Mark = {});

// Open_USB: open_port, then the identity check.
int32_t open_usb(const discovery::Roots& roots = {}, trace::Mark = {});

}  // namespace vktl::link
