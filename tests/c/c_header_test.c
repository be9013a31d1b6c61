/* Compiled as C against the public header and linked to the shared library,
 * as an outside application would use it. With a device path argument it
 * also opens that reader (the test run passes a simulated one). */
#include <stdio.h>
#include <string.h>

#include "vktl32.h"

static int fail(const char *what, int code) {
  fprintf(stderr, "c_header_test: %s (%d)\n", what, code);
  return 1;
}

int main(int argc, char **argv) {
  unsigned char ver[19];
  char text[8];
  unsigned char bytes[256];
  unsigned char in[2] = {0x0A, 0xFF};
  int32_t h;
  int16_t r;

  if (lib_ver(ver) != VKTL_OK || memcmp(ver, "RF###DRVSFT-V8.2BJ", 19) != 0) return fail("lib_ver", 0);
  if (hex_a(in, text, 2) != 0 || strcmp(text, "0AFF") != 0) return fail("hex_a", 0);
  if (a_hex((char *)"0aff", bytes, 4) != 0 || bytes[0] != 0x0A || bytes[1] != 0xFF || bytes[2] != 0)
    return fail("a_hex", 0);
  if (rf_get_status(0, bytes) != VKTL_ERR_NULL_HANDLE) return fail("null handle", 0);
  if (Open_Device("/nonexistent/tty", 115200) != VKTL_ERR_NO_DEVICE) return fail("missing device", 0);
  if (strcmp(vktl_strerror(VKTL_ERR_NO_DEVICE), "no such device") != 0) return fail("vktl_strerror", 0);
  if (vktl_status_text(VKTL_TEXT_TAG_ISO15693, 0x12) == NULL) return fail("vktl_status_text", 0);

  if (argc > 1) {
    h = Open_Device(argv[1], 115200);
    if (h <= 0) return fail("Open_Device", h);
    memset(bytes, 0, sizeof bytes);
    r = rf_get_status(h, bytes);
    if (r != 0 || memcmp(bytes, "VKR", 3) != 0) return fail("rf_get_status", r);
    r = rf_srd_snr(h, 16, bytes);
    if (r != 0 || rf_get_datalen() != 16) return fail("rf_srd_snr", r);
    if (Close_USB(h) != 0) return fail("Close_USB", 0);
    if (Close_USB(h) != VKTL_ERR_CLOSE) return fail("Close_USB twice", 0);
  }
  puts("c header test passed");
  return 0;
}
