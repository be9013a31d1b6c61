/* Sends one command APDU to the contactless CPU card (ISO 14443-4, type A)
 * in the field and prints the response with its status word.
 *
 *   apdu [-d DEVICE] [APDU]
 *
 * APDU is hex; without it SELECT of the application A0000000031010.
 */
#include <stdio.h>
#include <string.h>

#include "reader.h"

int main(int argc, char **argv) {
  char apdu_text[2 * 247 + 1] = "00A4040007A0000000031010";
  unsigned char request[4 + 247];
  unsigned char reply[256] = {0};
  char hex[2 * 256 + 1];
  size_t length, received, count;
  ReaderHandle h;
  int16_t r;

  h = open_reader(&argc, &argv);
  if (h == 0) return 1;
  if (argc > 2) {
    fprintf(stderr, "usage: apdu [-d DEVICE] [APDU]\n");
    Close_USB(h);
    return 2;
  }
  if (argc == 2) {
    if (strlen(argv[1]) % 2 != 0 || strlen(argv[1]) < 8 || strlen(argv[1]) >= sizeof apdu_text) {
      fprintf(stderr, "apdu: an APDU is 4 to 247 bytes of hex\n");
      Close_USB(h);
      return 2;
    }
    strcpy(apdu_text, argv[1]);
  }
  length = strlen(apdu_text) / 2;
  /* Three bytes the reader's protocol layer fills in, then the length. */
  memset(request, 0, 4);
  request[3] = (unsigned char)length;
  if (a_hex(apdu_text, request + 4, (int32_t)(2 * length)) != VKTL_OK) {
    fprintf(stderr, "apdu: not hex: %s\n", apdu_text);
    Close_USB(h);
    return 2;
  }

  r = rf_pro_rst(h, reply);
  if (r != VKTL_OK) {
    fprintf(stderr, "apdu: no CPU card answered (code %d)\n", r);
    Close_USB(h);
    return 1;
  }
  r = rf_pro_trn(h, request, reply);
  if (r != VKTL_OK) {
    fprintf(stderr, "apdu: the exchange failed (code %d)\n", r);
    rf_pro_halt(h);
    Close_USB(h);
    return 1;
  }
  /* The answer has the same 4-byte header; byte 3 counts the card's bytes. */
  received = (size_t)rf_get_datalen();
  count = reply[3];
  if (received < 4 + 2 || count < 2 || count > received - 4) {
    fprintf(stderr, "apdu: the card's answer is cut short\n");
    rf_pro_halt(h);
    Close_USB(h);
    return 1;
  }
  hex_a(reply + 4, hex, (int32_t)(count - 2));
  printf("response %s\nstatus   %02X%02X\n", hex, reply[4 + count - 2], reply[4 + count - 1]);

  rf_pro_halt(h);
  Close_USB(h);
  return 0;
}
