/*
 * vktl32: host-side driver library for VKTL desktop contactless card readers.
 *
 * Every export takes its scalar arguments as 32-bit integers and narrows them
 * to the width it documents (a byte argument uses its low 8 bits, a 16-bit one
 * its low 16). Results are 16-bit codes unless noted: 0 is success, 1..255 a
 * status byte passed through from the reader (or a tag status that the export
 * tests), negative values are the library's own codes below.
 *
 * Calls are not thread-safe: the library keeps a little process-wide state
 * (check mode, frame sequence, last reply length) and expects one call at a
 * time. Byte buffers that receive reply data should hold 256 bytes unless the
 * function documents a smaller size.
 */
#ifndef VKTL32_H
#define VKTL32_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(VKTL_BUILDING)
#    define VKTL_API __declspec(dllexport)
#  else
#    define VKTL_API __declspec(dllimport)
#  endif
#  if defined(_M_IX86) || defined(__i386__)
#    define VKTL_CALL __stdcall
#  else
#    define VKTL_CALL
#  endif
#else
#  define VKTL_API __attribute__((visibility("default")))
#  define VKTL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of an opened reader port. Never 0 when valid. */
typedef int32_t ReaderHandle;

/* ---- Return codes ------------------------------------------------------ */
#define VKTL_OK                   0    /* success */
#define VKTL_ERR_HEX_CHAR        (-1)  /* invalid character in hex text (a_hex) */
#define VKTL_ERR_SEND           (-16)  /* request could not be sent (rf_config) */
#define VKTL_ERR_TIMEOUT        (-17)  /* reader did not answer, or reply broken off */
#define VKTL_ERR_OPEN           (-32)  /* port could not be opened, or no status answer */
#define VKTL_ERR_GET_STATE      (-33)  /* port settings could not be read */
#define VKTL_ERR_SET_STATE      (-34)  /* port could not be configured */
#define VKTL_ERR_CLOSE          (-35)  /* handle could not be closed */
#define VKTL_ERR_PORT_IN_USE    (-36)  /* port held by another program */
#define VKTL_ERR_NULL_HANDLE    (-37)  /* null handle */
#define VKTL_ERR_ARG            (-48)  /* argument out of range or malformed */
#define VKTL_ERR_VALUE          (-49)  /* value refused or value block inconsistent */
#define VKTL_ERR_VALUE_READ     (-64)  /* value block could not be read */
#define VKTL_ERR_READBACK       (-65)  /* data read back differs / no command echo */
#define VKTL_ERR_UNDERFLOW      (-80)  /* decrement larger than the value */
#define VKTL_ERR_OVERFLOW       (-81)  /* increment would reach 0xFFFFFFFF */
#define VKTL_ERR_COMPARE        (-82)  /* data read back or compared differs */
#define VKTL_ERR_PORT_READBACK  (-83)  /* port value read back differs */
#define VKTL_ERR_PPS            (-84)  /* PPS answer not 0xD0 | parameter */
#define VKTL_ERR_PCB            (-85)  /* protocol control byte differs */
#define VKTL_ERR_CHIP_ID        (-86)  /* chip identifier not echoed */
#define VKTL_ERR_AT080_AUTHEN   (-87)  /* no command echo: at080_authen */
#define VKTL_ERR_AT080_WRITE_VAL (-88) /* no command echo: at080_write_val */
#define VKTL_ERR_AT080_DECREMENT (-89) /* no command echo: at080_decrement */
#define VKTL_ERR_AT080_COMMIT   (-90)  /* no command echo: at080_commit */
#define VKTL_ERR_AT080_HALT     (-91)  /* no command echo: at080_halt */
#define VKTL_ERR_AT080_INCREMENT (-92) /* no command echo: at080_increment */
#define VKTL_ERR_AT080_WRITE_KEY (-93) /* no command echo: at080_write_key */
#define VKTL_ERR_AT080_WRITE_AFI (-94) /* no command echo: at080_write_afi */
#define VKTL_ERR_TCL_PPS        (-95)  /* PPS answer not 0xD0 (TCL_Command_PPS) */
#define VKTL_ERR_NO_PORT        (-96)  /* no reader port found */
#define VKTL_ERR_IDENTITY       (-97)  /* reader failed the identity check */

/* ---- Opening and closing ------------------------------------------------ */

/* Finds the reader's USB bridge, opens its port at 115200 baud, probes the
 * reader and checks its identity. Returns the handle (> 0); 0 when the device
 * is not a reader of this family; -96 no port found; -36 port in use; -32 port
 * not opened or reader silent; -33/-34 port settings failed; a reader status
 * or link code of the identity requests; -97 identity marker missing. */
VKTL_API int32_t VKTL_CALL Open_USB(void);

/* Closes a handle from Open_USB or Open_Device. 0, or -35 when the handle is
 * not open. */
VKTL_API int32_t VKTL_CALL Close_USB(ReaderHandle handle);

#if !defined(_WIN32)
/* Opens the serial device at path (for example /dev/ttyUSB0) at baud (1200,
 * 9600, 14400, 19200, 28800, 38400, 57600 or 115200; others become 9600) and
 * checks the reader as Open_USB does. Same results as Open_USB, with -32 for a
 * path that cannot be opened. */
VKTL_API int32_t VKTL_CALL Open_Device(const char *path, int32_t baud);
#endif

/* ---- Reader status and link settings ------------------------------------ */

/* Reader status text into status (out, 256 bytes). Its first 11 bytes are
 * zeroed first, so a short text is terminated. */
VKTL_API int16_t VKTL_CALL rf_get_status(ReaderHandle handle, unsigned char *status);
/* Resets the reader's radio side; value is passed through (16 bits). */
VKTL_API int16_t VKTL_CALL rf_reset(ReaderHandle handle, uint32_t value);
/* Sets / clears one of the reader's control bits (8-bit number). */
VKTL_API int16_t VKTL_CALL rf_set_control_bit(ReaderHandle handle, uint32_t bit);
VKTL_API int16_t VKTL_CALL rf_clr_control_bit(ReaderHandle handle, uint32_t bit);
/* Sends two configuration bytes. -16 when the request could not be sent. */
VKTL_API int16_t VKTL_CALL rf_config(ReaderHandle handle, uint32_t first, uint32_t second);
/* Switches reader and host to check mode 0 (XOR), 1 (CRC-16) or 0x81
 * (CRC-8); the host follows only once the reader has accepted. -48 for any
 * other mode, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_comm_check(ReaderHandle handle, uint32_t mode);
/* Writes the reader's RS-485 setting byte (EEPROM 396). */
VKTL_API int16_t VKTL_CALL rf_set_485(ReaderHandle handle, uint32_t value);
/* Host-only: sets the check mode without telling the reader. 0 or -48. */
VKTL_API int16_t VKTL_CALL set_host_check(uint32_t mode);
/* Host-only: stores the RS-485 flag (nonzero low byte = 1). Always 0. */
VKTL_API int16_t VKTL_CALL set_host_485(uint32_t flag);
/* Host-only: stores the reader mode (low 8 bits) used by rf_load_key; returns it. */
VKTL_API int16_t VKTL_CALL Set_Reader_Mode(uint32_t mode);
/* Library version text, 18 characters and a zero byte (buffer >= 19 bytes). */
VKTL_API int16_t VKTL_CALL lib_ver(unsigned char *version);
/* Data length of the last good reply (0..255). */
VKTL_API int16_t VKTL_CALL rf_get_datalen(void);

/* ---- Reader EEPROM ------------------------------------------------------- */

/* User area 0..299: address + length <= 300, length >= 1, else -48. */
VKTL_API int16_t VKTL_CALL rf_swr_eeprom(ReaderHandle handle, int32_t address, int32_t length, unsigned char *data);
VKTL_API int16_t VKTL_CALL rf_srd_eeprom(ReaderHandle handle, int32_t address, int32_t length, unsigned char *data);
/* Reader serial number: length must be 16; snr (out) holds 16 bytes. */
VKTL_API int16_t VKTL_CALL rf_srd_snr(ReaderHandle handle, int32_t length, unsigned char *snr);

/* ---- Hex text -------------------------------------------------------------- */

/* count (low 8 bits) bytes to 2*count upper-case hex characters and a zero
 * byte. Always 0. */
VKTL_API int16_t VKTL_CALL hex_a(unsigned char *bytes, char *text, int32_t count);
/* count (low 8 bits) hex characters to count/2 bytes and a zero byte. -1 on
 * the first non-hex character (bytes converted before it stay). */
VKTL_API int16_t VKTL_CALL a_hex(char *text, unsigned char *bytes, int32_t count);

/* ---- MIFARE Classic ------------------------------------------------------ */
/* (mifare section) */

/* ---- Buzzer and LED display ---------------------------------------------- */
/* (reader display section) */

/* ---- Clock, I/O port and control mode ------------------------------------ */
/* (reader clock section) */

/* ---- DES ----------------------------------------------------------------- */
/* (crypto section) */

/* ---- CPU cards, type B, SAM and contact slots ---------------------------- */
/* (iso14443 section) */

/* ---- AT88RF020, SRIX4K, at080 tags --------------------------------------- */
/* (tags section) */

/* ---- I-CODE1 and ISO 15693 ----------------------------------------------- */
/* (iso15693 section) */

/* ---- Terminal peripherals ------------------------------------------------ */
/* (terminal section) */

#ifdef __cplusplus
}
#endif

#endif /* VKTL32_H */
