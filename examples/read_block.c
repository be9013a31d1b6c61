/* Reads one block of the MIFARE Classic card in the field: activates the
 * card, authenticates the block's sector with key A and reads 16 bytes.
 *
 *   read_block [-d DEVICE] BLOCK [KEY]
 *
 * KEY is key A as 12 hex digits; without it the transport key FFFFFFFFFFFF.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reader.h"

int main(int argc, char **argv) {
  char key_text[13] = "FFFFFFFFFFFF";
  unsigned char key[7];
  unsigned char data[16];
  char hex[33];
  uint32_t serial = 0;
  char *end;
  long block;
  ReaderHandle h;
  int16_t r;

  h = open_reader(&argc, &argv);
  if (h == 0) return 1;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: read_block [-d DEVICE] BLOCK [KEY]\n");
    Close_USB(h);
    return 2;
  }
  block = strtol(argv[1], &end, 0);
  if (*end != '\0' || block < 0 || block > 255) {
    fprintf(stderr, "read_block: BLOCK is 0 to 255\n");
    Close_USB(h);
    return 2;
  }
  if (argc == 3) {
    if (strlen(argv[2]) != 12) {
      fprintf(stderr, "read_block: a key is 12 hex digits\n");
      Close_USB(h);
      return 2;
    }
    memcpy(key_text, argv[2], 12);
  }
  /* The library's own hex conversion; it refuses a non-hex character. */
  if (a_hex(key_text, key, 12) != VKTL_OK) {
    fprintf(stderr, "read_block: a key is 12 hex digits\n");
    Close_USB(h);
    return 2;
  }

  /* Mode 1 wakes halted cards too. */
  r = rf_card(h, 1, &serial);
  if (r == VKTL_OK) r = rf_authentication_key(h, 0, (uint32_t)block / 4, key);
  if (r == VKTL_OK) r = rf_read(h, (uint32_t)block, data);
  memset(key, 0, sizeof key);
  if (r != VKTL_OK) {
    fprintf(stderr, "read_block: reading block %ld failed (code %d)\n", block, r);
    Close_USB(h);
    return 1;
  }
  hex_a(data, hex, 16);
  /* The serial number as the card sends it, byte 0 first. */
  printf("card %02X%02X%02X%02X block %ld: %s\n", (unsigned)(serial & 0xFF), (unsigned)((serial >> 8) & 0xFF),
         (unsigned)((serial >> 16) & 0xFF), (unsigned)(serial >> 24), block, hex);

  rf_halt(h);
  Close_USB(h);
  return 0;
}
