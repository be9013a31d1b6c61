/* Opening the reader, shared by the examples.
 *
 * "-d DEVICE" before the other arguments names the reader's serial device
 * (Linux: /dev/ttyUSB0, /dev/vktl0, or the path vktl-sim prints). Without it
 * the reader is searched for as Open_USB does: the USB-serial bridge
 * 058f:9720 on Linux, the bridge's COM port in the registry on Windows. */
#ifndef VKTL_EXAMPLES_READER_H
#define VKTL_EXAMPLES_READER_H

#include <stdio.h>
#include <string.h>

#include <vktl32.h>

/* Takes "-d DEVICE" off the front of the arguments. Returns the open
 * reader, or 0 after saying on stderr why there is none. */
static ReaderHandle open_reader(int *argc, char ***argv) {
  const char *device = NULL;
  int32_t h;

  if (*argc > 2 && strcmp((*argv)[1], "-d") == 0) {
    device = (*argv)[2];
    (*argv)[2] = (*argv)[0];
    *argc -= 2;
    *argv += 2;
  }
#if defined(_WIN32)
  if (device != NULL) {
    fprintf(stderr, "-d is for Linux; on Windows the reader is found through the registry\n");
    return 0;
  }
  h = Open_USB();
#else
  h = device != NULL ? Open_Device(device, 115200) : Open_USB();
#endif
  if (h > 0) return h;
  if (h == 0)
    fprintf(stderr, "%s: the device is not a reader of this family\n", device != NULL ? device : "Open_USB");
  else if (h == VKTL_ERR_NO_PORT)
    fprintf(stderr, "no reader found (USB 058f:9720); name its device with -d DEVICE\n");
  else
    fprintf(stderr, "%s: cannot open the reader (code %d)\n", device != NULL ? device : "Open_USB", (int)h);
  return 0;
}

#endif
