// Placeholder until port discovery lands: no bridge is ever found.
#include "vktl32.h"

extern "C" {
VKTL_API int32_t VKTL_CALL Open_USB(void) { return VKTL_ERR_NO_PORT; }
}
