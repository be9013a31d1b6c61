/* Compiled as C against the public header and linked to the shared library,
 * as an outside application would use it. */
#include <stdio.h>
#include <string.h>

#include "vktl32.h"

int main(void) {
  unsigned char ver[19];
  char text[8];
  unsigned char bytes[3];
  unsigned char in[2] = {0x0A, 0xFF};
  if (lib_ver(ver) != VKTL_OK || memcmp(ver, "RF###DRVSFT-V8.2BJ", 19) != 0) return 1;
  if (hex_a(in, text, 2) != 0 || strcmp(text, "0AFF") != 0) return 2;
  if (a_hex("0aff", bytes, 4) != 0 || bytes[0] != 0x0A || bytes[1] != 0xFF || bytes[2] != 0) return 3;
  if (rf_get_status(0, bytes) != VKTL_ERR_NULL_HANDLE) return 4;
  if (Open_Device("/nonexistent/tty", 115200) != VKTL_ERR_OPEN) return 5;
  puts("c header test passed");
  return 0;
}
