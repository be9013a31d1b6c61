/* A C program as an integrator writes one, linked against each import
 * library by each linker (scripts/test-windows.sh): finds the reader as
 * Open_USB does, prints its status text and serial number, closes it.
 * It needs no C runtime, so that lld-link links it with the import library
 * and kernel32 alone, as with MSVC's own link.exe and /SAFESEH. */
#include "vktl32.h"

#if defined(_M_IX86) || defined(__i386__)
#  define WINAPI_CALL __stdcall
#else
#  define WINAPI_CALL
#endif

__declspec(dllimport) void *WINAPI_CALL GetStdHandle(unsigned long which);
__declspec(dllimport) int WINAPI_CALL
    WriteFile(void *file, const void *data, unsigned long size, unsigned long *written, void *overlapped);
__declspec(dllimport) void WINAPI_CALL ExitProcess(unsigned int code);

static void put(const char *text, unsigned long n) {
  unsigned long written;
  WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static void put_text(const char *text) {
  unsigned long n = 0;
  while (text[n]) ++n;
  put(text, n);
}

static void put_number(long value) {
  char digits[16];
  int i = 16;
  unsigned long v = value < 0 ? (unsigned long)-value : (unsigned long)value;
  do {
    digits[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v && i > 1);
  if (value < 0) digits[--i] = '-';
  put(digits + i, (unsigned long)(16 - i));
}

static int run(void) {
  unsigned char status[256];
  unsigned char serial[17];
  ReaderHandle h = Open_USB();
  int16_t r;
  if (h <= 0) {
    put_text("Open_USB: code ");
    put_number(h);
    put_text("\n");
    return 1;
  }
  r = rf_get_status(h, status);
  if (r != VKTL_OK) {
    put_text("rf_get_status: code ");
    put_number(r);
    put_text("\n");
    Close_USB(h);
    return 1;
  }
  put_text("status   ");
  put((const char *)status, (unsigned long)rf_get_datalen());
  put_text("\n");
  serial[16] = 0;
  r = rf_srd_snr(h, 16, serial);
  if (r != VKTL_OK) {
    put_text("rf_srd_snr: code ");
    put_number(r);
    put_text("\n");
    Close_USB(h);
    return 1;
  }
  put_text("serial   ");
  put_text((const char *)serial);
  put_text("\n");
  return Close_USB(h) == 0 ? 0 : 1;
}

/* The entry point: main under the MinGW runtime, the image's entry (no
 * runtime) under lld-link. */
#ifdef VKTL_NO_RUNTIME
void WINAPI_CALL entry(void) { ExitProcess((unsigned int)run()); }
#else
int main(void) { return run(); }
#endif
