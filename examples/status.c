/* Shows the reader's status: the library version, the reader's status text
 * and its serial number.
 *
 *   status [-d DEVICE]
 */
#include <stdio.h>

#include "reader.h"

int main(int argc, char **argv) {
  unsigned char version[19] = {0};
  unsigned char status[256] = {0};
  unsigned char serial[17] = {0};
  ReaderHandle h;
  int16_t r;

  lib_ver(version);
  printf("library  %s\n", (const char *)version);

  h = open_reader(&argc, &argv);
  if (h == 0) return 1;

  r = rf_get_status(h, status);
  if (r != VKTL_OK) {
    fprintf(stderr, "rf_get_status: code %d\n", r);
    Close_USB(h);
    return 1;
  }
  /* The text is as long as the reply was; a 256-byte buffer holds any. */
  printf("status   %.*s\n", (int)rf_get_datalen(), (const char *)status);

  r = rf_srd_snr(h, 16, serial);
  if (r != VKTL_OK) {
    fprintf(stderr, "rf_srd_snr: code %d\n", r);
    Close_USB(h);
    return 1;
  }
  printf("serial   %s\n", (const char *)serial);

  Close_USB(h);
  return 0;
}
