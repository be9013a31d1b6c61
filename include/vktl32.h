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
/* Contactless CPU cards (ISO 14443-4), pass-through set: the library looks at
 * none of the bytes. Answers go to reply (out, 256 bytes); their length is
 * then rf_get_datalen(). Each returns 0, a reader status (1..255) or a link
 * code (-17, -37); nothing is written on failure. */
/* Resets the card's protocol layer; reply gets the card's answer. */
VKTL_API int16_t VKTL_CALL rf_pro_rst(ReaderHandle handle, unsigned char *reply);
/* Passes request (in: 4 header bytes, byte 3 the length L, then L bytes)
 * through the reader. -48 when L + 4 exceeds 251, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_pro_trn(ReaderHandle handle, unsigned char *request, unsigned char *reply);
/* Ends the dialogue with the card. */
VKTL_API int16_t VKTL_CALL rf_pro_halt(ReaderHandle handle);
/* Asks the reader for a card; value (out) gets the first 4 answer bytes,
 * byte 0 least significant, zero where the answer is shorter. */
VKTL_API int16_t VKTL_CALL SeekCard(ReaderHandle handle, uint32_t *value);
/* Sends the 16-bit parameter, length (0..17) and data (in, length bytes);
 * the answer is discarded. -48 for a length above 17, nothing sent. */
VKTL_API int16_t VKTL_CALL mf2_protocol(ReaderHandle handle, uint32_t parameter, uint32_t length, unsigned char *data);

/* Contactless CPU cards, tested set. */
/* Requests the answer to select with parameter (8 bits, remembered for
 * rf_desfile_pps once the request is sent); reply (out, 256 bytes). */
VKTL_API int16_t VKTL_CALL rf_desfile_ats(ReaderHandle handle, uint32_t parameter, unsigned char *reply);
/* PPS with parameter (8 bits). 0 when the answer starts with 0xD0 OR the
 * last rf_desfile_ats parameter, else -84 (an empty answer too). */
VKTL_API int16_t VKTL_CALL rf_desfile_pps(ReaderHandle handle, uint32_t parameter);
/* PPS with parameter (8 bits). 0 when the answer starts with 0xD0, else -95. */
VKTL_API int16_t VKTL_CALL TCL_Command_PPS(ReaderHandle handle, uint32_t parameter);
/* One block: control (8-bit protocol control byte), then length (8 bits,
 * at most 250) bytes of data (in). On 0, out gets the answer behind its
 * control byte and out_length (out, 1 byte) its size. -85 when the answer's
 * control byte differs or the answer is empty (outputs untouched); -48 for
 * a length above 250, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_desfile_trn(ReaderHandle handle, uint32_t control, unsigned char *data, uint32_t length,
                                          unsigned char *out, unsigned char *out_length);

/* ISO 14443 type B. Parameters are 8-bit and passed to the reader as given. */
/* Switches the reader's radio protocol. */
VKTL_API int16_t VKTL_CALL rf_select_protocal(ReaderHandle handle, uint32_t protocol);
/* REQB with three parameters; reply (out, 256 bytes) gets the card's answer
 * (its length from rf_get_datalen()). */
VKTL_API int16_t VKTL_CALL rf_requestb(ReaderHandle handle, uint32_t p1, uint32_t p2, uint32_t p3, unsigned char *reply);
/* ATTRIB for the card with identifier pupi (sent least significant byte
 * first); sends p2, p3, p4 and then p1. */
VKTL_API int16_t VKTL_CALL rf_attrib(ReaderHandle handle, uint32_t pupi, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
/* Sends header bytes h0, h1, h2, length L (8 bits) and L bytes of data (in)
 * as one frame; reply (out, 256 bytes) gets the answer: the 4 header bytes,
 * then the card's bytes. -48 when L + 4 exceeds 251, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_apdu_trn(ReaderHandle handle, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                                       unsigned char *data, unsigned char *reply);
/* HLTB for the card pupi. 0 when the card answers 0; its nonzero answer byte
 * as a positive code; -17 when the reply holds no answer byte. */
VKTL_API int16_t VKTL_CALL rf_haltb(ReaderHandle handle, uint32_t pupi);

/* SAM and contact CPU-card slots. Answers go to answer (out, 256 bytes),
 * their length from rf_get_datalen(). A framed request (in) holds two header
 * bytes, the length L and L bytes; -48 when a request would exceed 251 bytes
 * or a slot (low 8 bits) is out of range, nothing sent. */
/* Resets the SAM (parameter 8 bits); answer gets its answer to reset. */
VKTL_API int16_t VKTL_CALL rf_sam_rst(ReaderHandle handle, uint32_t parameter, unsigned char *answer);
/* Framed exchange with the SAM. */
VKTL_API int16_t VKTL_CALL rf_sam_trn(ReaderHandle handle, unsigned char *request, unsigned char *answer);
/* Switches the SAM off. */
VKTL_API int16_t VKTL_CALL rf_sam_off(ReaderHandle handle);
/* Resets the contact CPU card; answer gets its answer to reset. */
VKTL_API int16_t VKTL_CALL rf_cpu_rst(ReaderHandle handle, uint32_t parameter, unsigned char *answer);
/* Framed exchange with the contact CPU card. */
VKTL_API int16_t VKTL_CALL rf_cpu_trn(ReaderHandle handle, unsigned char *request, unsigned char *answer);
/* Reset of the card in slot 0..3. */
VKTL_API int16_t VKTL_CALL rf_sam_sel_rst(ReaderHandle handle, uint32_t slot, uint32_t parameter, unsigned char *answer);
/* Framed exchange with slot 0..3. */
VKTL_API int16_t VKTL_CALL rf_sam_sel_trn(ReaderHandle handle, uint32_t slot, unsigned char *request, unsigned char *answer);
/* PPS of slot 0 or 1 with *value (in, sent low byte first). */
VKTL_API int16_t VKTL_CALL rf_sam_sel_pps(ReaderHandle handle, uint32_t slot, uint16_t *value);
/* Sends length L (8 bits, at most 249) bytes of data (in) to slot 0..3
 * asking for answer_length R (8 bits) bytes; on 0 answer (out) gets exactly R
 * bytes: a shorter answer padded with zeros, a longer one cut. */
VKTL_API int16_t VKTL_CALL rf_sam_sel_trans(ReaderHandle handle, uint32_t slot, uint32_t length, unsigned char *data,
                                            uint32_t answer_length, unsigned char *answer);
/* The same three for readers with the ARM slot table. */
VKTL_API int16_t VKTL_CALL ARM_sam_sel_rst(ReaderHandle handle, uint32_t slot, uint32_t parameter, unsigned char *answer);
VKTL_API int16_t VKTL_CALL ARM_sam_sel_pps(ReaderHandle handle, uint32_t slot, uint16_t *value);
/* Sends length L (8 bits, at most 250) bytes of data (in) to slot 0..3. */
VKTL_API int16_t VKTL_CALL ARM_sam_sel_trn(ReaderHandle handle, uint32_t slot, uint32_t length, unsigned char *data,
                                           unsigned char *answer);

/* ---- AT88RF020, SRIX4K, at080 tags --------------------------------------- */
/* AT88RF020 tags, reached through the type B frame exchange (rf_apdu_trn with
 * header 00 00 00 and a 10-byte tag command). selector: only its low 4 bits
 * are sent, in the high nibble of the command byte; page: low 8 bits. Each
 * returns 0; a link code or reader status of the exchange unchanged; the
 * tag's status byte (1..255) when its low 4 bits are nonzero (read: when it
 * is not the page address); or -65 when the tag's answer is missing or
 * shorter than its echo and status, runs past the received reply, or does
 * not echo the command byte (read: or carries status 0 for another page, or
 * other than 8 data bytes). */
/* Reads one page into data (out, 8 bytes); written only on 0. */
VKTL_API int16_t VKTL_CALL at88rf020_read(ReaderHandle handle, uint32_t selector, uint32_t page, unsigned char *data);
/* Writes the 8 bytes at data (in) to a page. */
VKTL_API int16_t VKTL_CALL at88rf020_write(ReaderHandle handle, uint32_t selector, uint32_t page, unsigned char *data);
/* Sends the 4 lock bytes at bits (in). */
VKTL_API int16_t VKTL_CALL at88rf020_lock(ReaderHandle handle, uint32_t selector, unsigned char *bits);
/* Presents the 8-byte check value (password) at password (in). */
VKTL_API int16_t VKTL_CALL at88rf020_check(ReaderHandle handle, uint32_t selector, unsigned char *password);
/* Deselects the tag. */
VKTL_API int16_t VKTL_CALL at88rf020_deselect(ReaderHandle handle, uint32_t selector);
/* Sends the count command with the 6 bytes at signature (in). */
VKTL_API int16_t VKTL_CALL at88rf020_count(ReaderHandle handle, uint32_t selector, unsigned char *signature);

/* SRIX4K tags. Each returns 0, or a link code or reader status unchanged
 * with no output written. Outputs are taken from fixed reply positions: answer
 * bytes the tag did not send read as 0. */
/* Finds a tag; its 8-bit chip identifier to chip_id (out, 1 byte). */
VKTL_API int16_t VKTL_CALL srix4k_poll(ReaderHandle handle, unsigned char *chip_id);
/* Selects the tag with chip_id (low 8 bits). -86 when the answer does not
 * echo that identifier (an empty answer reads as 0). */
VKTL_API int16_t VKTL_CALL srix4k_select(ReaderHandle handle, uint32_t chip_id);
/* Ends the session with the selected tag (completion). */
VKTL_API int16_t VKTL_CALL srix4k_completion(ReaderHandle handle);
/* Returns the selected tag to the inventory state. */
VKTL_API int16_t VKTL_CALL srix4k_reset_to_inventory(ReaderHandle handle);
/* Reads a 32-bit block (address: low 8 bits) into value (out), bytes in the
 * tag's order. */
VKTL_API int16_t VKTL_CALL srix4k_read(ReaderHandle handle, uint32_t block, uint32_t *value);
/* Writes the 4 bytes of value (in), in memory order, to a block. */
VKTL_API int16_t VKTL_CALL srix4k_write(ReaderHandle handle, uint32_t block, uint32_t *value);
/* The tag's 8-byte UID to uid (out, 8 bytes). */
VKTL_API int16_t VKTL_CALL srix4k_getuid(ReaderHandle handle, unsigned char *uid);

/* at080 tags. Parameters are passed through as their low 8 bits (16-bit ones
 * low byte first); values and amounts are 4 bytes in memory order. Each
 * returns 0, or a link code or reader status unchanged (outputs are then not
 * written). Exports that change the tag return their own code when the
 * answer does not begin with the command code (an empty answer included).
 * Outputs come from fixed reply positions: missing answer bytes read as 0. */
/* Requests a tag; the first 4 answer bytes to serial (out). */
VKTL_API int16_t VKTL_CALL at080_request(ReaderHandle handle, uint32_t *serial);
/* Authenticates: param16, param, then the 8 bytes at operand (in). -87. */
VKTL_API int16_t VKTL_CALL at080_authen(ReaderHandle handle, uint32_t param16, uint32_t param, unsigned char *operand);
/* Reads a 16-byte block into data (out, 16 bytes). */
VKTL_API int16_t VKTL_CALL at080_read(ReaderHandle handle, uint32_t block, unsigned char *data);
/* Writes the 16 bytes at data (in) to a block. -65. */
VKTL_API int16_t VKTL_CALL at080_write(ReaderHandle handle, uint32_t block, unsigned char *data);
/* Writes the value (in). -88. */
VKTL_API int16_t VKTL_CALL at080_write_val(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *value);
/* Reads a value into value (out). */
VKTL_API int16_t VKTL_CALL at080_read_val(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *value);
/* Decrements by amount (in). -89. */
VKTL_API int16_t VKTL_CALL at080_decrement(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *amount);
/* Increments by amount (in). -92. */
VKTL_API int16_t VKTL_CALL at080_increment(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *amount);
/* Decrements by amount (in); the answer's 4-byte result to result (out). */
VKTL_API int16_t VKTL_CALL at080_common_decrement(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *amount, uint32_t *result);
/* Commits the value changes. -90. */
VKTL_API int16_t VKTL_CALL at080_commit(ReaderHandle handle);
/* Halts the tag. -91. */
VKTL_API int16_t VKTL_CALL at080_halt(ReaderHandle handle);
/* Writes the 4 key bytes at key (in) under param. -93. */
VKTL_API int16_t VKTL_CALL at080_write_key(ReaderHandle handle, uint32_t param, unsigned char *key);
/* Writes the AFI: param16, param1, param2. -94. */
VKTL_API int16_t VKTL_CALL at080_write_afi(ReaderHandle handle, uint32_t param16, uint32_t param1, uint32_t param2);

/* ---- I-CODE1 and ISO 15693 ----------------------------------------------- */
/* (iso15693 section) */

/* ---- Terminal peripherals ------------------------------------------------ */
/* (terminal section) */

#ifdef __cplusplus
}
#endif

#endif /* VKTL32_H */
