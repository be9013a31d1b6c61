// Opening a reader by its device path, for POSIX systems where applications
// (and tests) name their serial port. Unlike Open_USB it reports each cause
// of failure with its own code: the caller named the port and wants to know
// what to fix.
#include "link/open.h"
#include "link/port.h"
#include "vktl32.h"

extern "C" {

VKTL_API int32_t VKTL_CALL Open_Device(const char* path, int32_t baud) {
  if (path == nullptr) return VKTL_ERR_OPEN;
  const int32_t h = vktl::port::open(path, baud);
  if (h <= 0) return h;
  const int32_t probed = vktl::link::probe_reader(h, VKTL_ERR_NO_ANSWER);
  if (probed <= 0) return probed;
  return vktl::link::identify_reader(h);
}

}  // extern "C"
