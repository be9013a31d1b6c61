/*
 * vktl32: host-side driver library for VKTL desktop contactless card readers.
 *
 * Every export takes its scalar arguments as 32-bit integers and narrows them
 * to the width it documents (a byte argument uses its low 8 bits, a 16-bit one
 * its low 16). Results are 16-bit codes unless noted: 0 is success, 1..255 a
 * status byte passed through from the reader (or a tag status that the export
 * tests), negative values are the library's own codes below.
 *
 * Threads: calls on different handles may run at the same time from
 * different threads. Calls on one handle run one at a time: the library
 * holds a lock per handle for the whole call, so two threads never mix their
 * exchanges on one line, and a call of several exchanges (rf_card, the rf_HL_
 * calls, EEPROM reads and writes in chunks) is never split by another
 * thread's. Close_USB waits for a call under way on its handle. The few
 * process-wide values keep their meaning for a program that makes one call at
 * a time, and are safe to touch from any thread:
 *  - the frame sequence number is one counter for the process, each request
 *    taking the next;
 *  - the check mode (rf_comm_check, set_host_check) is one setting for the
 *    process, read once per exchange: a change while another thread's
 *    exchange is under way takes effect with its next one. Readers in one
 *    process should all speak the same mode;
 *  - rf_get_datalen gives the length of the calling thread's own last good
 *    reply (each thread has its own);
 *  - set_host_485, Set_Reader_Mode and the stored ATS parameter and I-CODE1
 *    slot count are single process-wide values, last writer wins.
 * Open_USB and Open_Device may run on any thread; of two opens of one port
 * the second finds it in use. Functions that touch no reader (rf_encrypt,
 * rf_decrypt, hex_a, a_hex, lib_ver) may run anywhere, any time.
 *
 * Byte buffers that receive reply data should hold 256 bytes unless the
 * function documents a smaller size. An output of a fixed size (a tag type,
 * a serial number, a block, a clock reading, an EEPROM area, a value) is
 * written only from a reply that fills it: a longer reply is cut to it, a
 * shorter one returns VKTL_ERR_SHORT_REPLY (-18) and leaves the output as it
 * was (an output filled by several exchanges keeps the parts before), never
 * old bytes or zeros standing in for bytes the reader did not send.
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
/* Each constant's comment gives the words vktl_strerror returns for it (the
 * same table; a test keeps the two alike). -38 to -42 come only from
 * Open_Device, which tells apart what Open_USB reports as -32 and -36. */
#define VKTL_OK                  0     /**< success */
#define VKTL_ERR_HEX_CHAR        (-1)  /**< invalid character in hex text */
#define VKTL_ERR_SEND            (-16) /**< the request could not be sent */
#define VKTL_ERR_TIMEOUT         (-17) /**< no answer from the reader, or its reply broke off or failed its check */
#define VKTL_ERR_SHORT_REPLY     (-18) /**< the reply was too short for the output it had to fill */
#define VKTL_ERR_OPEN            (-32) /**< the port could not be opened, or the reader on it did not answer */
#define VKTL_ERR_GET_STATE       (-33) /**< the port's settings could not be read */
#define VKTL_ERR_SET_STATE       (-34) /**< the port could not be configured */
#define VKTL_ERR_CLOSE           (-35) /**< the handle is not open, or could not be closed */
#define VKTL_ERR_PORT_IN_USE     (-36) /**< the port is in use by another program */
#define VKTL_ERR_NULL_HANDLE     (-37) /**< no reader handle (null handle) */
#define VKTL_ERR_PERMISSION      (-38) /**< no permission to open the port */
#define VKTL_ERR_NO_DEVICE       (-39) /**< no such device */
#define VKTL_ERR_IS_DIRECTORY    (-40) /**< the path is a directory, not a serial port */
#define VKTL_ERR_NOT_TTY         (-41) /**< the path is not a serial port (not a terminal device) */
#define VKTL_ERR_NO_ANSWER       (-42) /**< the port opened, but no reader answered on it */
#define VKTL_ERR_ARG             (-48) /**< argument out of range or malformed */
#define VKTL_ERR_VALUE           (-49) /**< value refused, or the value block's copies disagree */
#define VKTL_ERR_VALUE_READ      (-64) /**< the value block could not be read */
#define VKTL_ERR_READBACK        (-65) /**< the data read back differs, or the reply did not echo the command */
#define VKTL_ERR_UNDERFLOW       (-80) /**< the decrement is larger than the value */
#define VKTL_ERR_OVERFLOW        (-81) /**< the increment would make the value 0xFFFFFFFF */
#define VKTL_ERR_COMPARE         (-82) /**< the data read back or compared differs */
#define VKTL_ERR_PORT_READBACK   (-83) /**< the port value read back differs from the one sent */
#define VKTL_ERR_PPS             (-84) /**< the card did not accept the PPS parameters */
#define VKTL_ERR_PCB             (-85) /**< the card's protocol control byte differs from the one sent */
#define VKTL_ERR_CHIP_ID         (-86) /**< the tag did not echo its chip identifier */
#define VKTL_ERR_AT080_AUTHEN    (-87) /**< the tag did not confirm the authentication */
#define VKTL_ERR_AT080_WRITE_VAL (-88) /**< the tag did not confirm the value write */
#define VKTL_ERR_AT080_DECREMENT (-89) /**< the tag did not confirm the decrement */
#define VKTL_ERR_AT080_COMMIT    (-90) /**< the tag did not confirm the commit */
#define VKTL_ERR_AT080_HALT      (-91) /**< the tag did not confirm the halt */
#define VKTL_ERR_AT080_INCREMENT (-92) /**< the tag did not confirm the increment */
#define VKTL_ERR_AT080_WRITE_KEY (-93) /**< the tag did not confirm the key write */
#define VKTL_ERR_AT080_WRITE_AFI (-94) /**< the tag did not confirm the AFI write */
#define VKTL_ERR_TCL_PPS         (-95) /**< the card did not accept the PPS request */
#define VKTL_ERR_NO_PORT         (-96) /**< no reader port was found */
#define VKTL_ERR_IDENTITY        (-97) /**< the device on the port failed the reader identity check */
#define VKTL_ERR_TOO_MANY_OPEN   (-99) /**< too many readers open at once, or no file descriptor left */

/* ---- Time-outs and what a failed exchange returns ------------------------
 *
 * Every reader command is one exchange on the line: a wake-up byte that the
 * reader must answer within 20 ms, the request, then the reply, where each
 * further byte may take up to 2000 ms (a write up to 700 ms). On top of these,
 * no exchange takes longer than VKTL_EXCHANGE_LIMIT_MS in all, however slowly
 * a reader or line noise keeps sending: the call then returns -17. No real
 * reader comes near it: the largest reply (159 bytes, at most 321 on the
 * line) takes a third of a second at 9600 baud, so even three attempts of it,
 * each after a pause of nearly 2 s, fit with room to spare.
 * Commands that make several exchanges (EEPROM areas, the rf_HL_ calls,
 * Open_USB) take up to this long for each. Waits are measured on the
 * monotonic clock and are not restarted by signals: a program with a
 * periodic timer or SIGCHLD gets the same time-outs.
 *
 * When an exchange failed while the reader owed a reply, the next call on
 * the same handle first lets the late reply finish and discards it: it waits
 * up to 2000 ms after the failure for a reply to begin, or reads out the rest
 * of a reply that had begun, before its own wake-up. After an unanswered
 * wake-up it keeps the line quiet for 120 ms after the failure, so that a
 * reader that took the wake-up byte as the start of a request drops it. One
 * fault on the line therefore costs the call it hit and at most delays the
 * next one.
 *
 * What a failed exchange returns:
 *  - -17 when the reader does not answer the wake-up, a byte does not come in
 *    time, the exchange reaches its limit, or the line is gone (a reader
 *    unplugged, a closed or unknown handle).
 *  - After three reply attempts that all failed (a bad check code, bytes
 *    other than the reply's start), the result is the last byte read, as
 *    this interface has always defined it: normally 3, the byte after a
 *    refused reply's closing DLE. A result 1..255 can therefore be line noise
 *    rather than a status the reader sent; a last byte of 0 comes back as
 *    -17, never as success.
 *
 * Narrowing: EEPROM addresses and lengths (rf_srd_eeprom, rf_swr_eeprom,
 * rf_srd_snr) are taken as signed 16-bit values, so 65536 + n acts as n, and
 * 32768..65535 act as negative numbers and are refused with -48.
 */
#define VKTL_EXCHANGE_LIMIT_MS 10000

/* ---- Opening and closing ------------------------------------------------ */

/** Finds the reader's USB bridge, opens its port at 115200 baud, probes the
 * reader and checks its identity. Returns the handle (> 0); 0 when the device
 * is not a reader of this family; -96 no port found; -36 port in use; -32 port
 * not opened or reader silent; -33/-34 port settings failed; -99 too many
 * handles open; a reader status or link code of the identity requests; -97
 * identity marker missing. */
VKTL_API int32_t VKTL_CALL Open_USB(void);

/** Closes a handle from Open_USB or Open_Device, once a call under way on it
 * from another thread has ended, and forgets all the library kept for it.
 * 0, or -35 when the handle is not open. At most 64 handles are open at once
 * in a process (Open_USB and Open_Device together); one more open returns
 * -99 until one is closed, as does an open for which the process has no file
 * descriptor left. */
VKTL_API int32_t VKTL_CALL Close_USB(ReaderHandle handle);

#if !defined(_WIN32) || defined(VKTL_LINKED_IN)
/* Linux-only extras (the DLL has exactly its 176 exports): Open_Device,
 * vktl_strerror, vktl_status_text and vktl_command. (VKTL_LINKED_IN: vktl.exe,
 * which has the library linked in, has them on Windows too.) */

/** Opens the serial device at path (for example /dev/ttyUSB0) at baud (1200,
 * 9600, 14400, 19200, 28800, 38400, 57600 or 115200; others become 9600) and
 * checks the reader as Open_USB does. Returns the handle (> 0), or what went
 * wrong, each cause with its own code:
 *   -39 no such device (nothing at path, or a device node without its device)
 *   -40 path is a directory;  -41 path is not a serial port (a file, /dev/null)
 *   -38 no permission (on Linux: the user is not in the group owning the
 *       device, usually dialout, and no udev rule grants access)
 *   -36 the port is held by another program (or by this one): the device is
 *       held without sharing (exclusive tty mode and a lock) until Close_USB,
 *       which gives both up again, so other users and programs can open it
 *       next
 *   -99 64 handles are open already, or the process has no file descriptor
 *       left (see the limit above)
 *   -32 the port could not be opened for another reason, or path is null
 *   -33 / -34 the port's settings could not be read / set
 *   -42 the port opened, but no reader answered the status request (nothing
 *       attached, or a reader speaking another check mode: see set_host_check)
 *   0, -97, a reader status or a link code: as Open_USB's identity check.
 *
 * path may also name a reader behind a network serial server (ser2net, a
 * serial device server); these URLs are Linux-only, like Open_Device:
 *   rfc2217://HOST:PORT  Telnet with the COM port option (RFC 2217): the
 *                        line is set to baud, 8N1, DTR and RTS on, no flow
 *                        control, and the purge reaches the server.
 *   tcp://HOST:PORT      raw TCP: the server's configuration fixes the line
 *                        settings and baud is not used.
 * HOST is a name, an IPv4 address or an IPv6 address in brackets. Appending
 * ?rtt_ms=N (0..2000) sets the round-trip allowance that is added to every
 * time-out of the port (so the wake-up waits 20 + N ms, other reads 2000 + N);
 * without it the allowance is twice the round trip measured while connecting
 * plus 30 ms, at most 2000; VKTL_EXCHANGE_LIMIT_MS gets it once as well.
 * Local ports keep exactly 20 / 2000 / 700 ms.
 * Connecting and negotiating take at most 2 s plus rtt_ms. A lost connection
 * makes every call on the handle return -17 within its time-outs; close the
 * handle and open the URL again to reconnect. Results for URLs: -48
 * malformed URL (nothing is sent); -32 no connection, or the server hung up;
 * -36 the server hung up saying the port is in use (a server that hangs up
 * is asked again for half a second, as ser2net refuses a new user for a
 * moment after the last one left); -33 no answer to the Telnet negotiation
 * (not an RFC 2217 server); -34 the server refused the COM port option; -42
 * connected, but no reader answered; then as for a device. */
VKTL_API int32_t VKTL_CALL Open_Device(const char *path, int32_t baud);

/** Words for a return code: every VKTL_ERR_* constant above and VKTL_OK, and
 * general words for a status byte 1..255 (whose meaning is the reader's or
 * the tag's). Never null; the text is static. */
VKTL_API const char *VKTL_CALL vktl_strerror(int32_t code);

/** Words for values that have a defined meaning elsewhere; null when value has
 * none. kind:
 *   VKTL_TEXT_TAG_ISO15693  the error code of an ISO 15693 tag, which the
 *       ISO 15693 exports return: 0x01 not supported, 0x02 not recognised,
 *       0x03 option not supported, 0x0F no information, 0x10 block not
 *       available, 0x11 already locked, 0x12 locked, 0x13 not programmed,
 *       0x14 not locked
 *   VKTL_TEXT_CARD_ISO7816  an ISO 7816-4 status word SW1 SW2 (0x6A82 ...)
 *       that a CPU card answers an APDU with, including the groups 61xx,
 *       62xx, 63Cx, 6Cxx
 *   VKTL_TEXT_SIM_STATUS    the simulated reader's (vktl-sim's) own status
 *       values, not those of any real reader's firmware: 0x01 unknown
 *       command, 0x02 bad parameter, 0x04 no card, 0x05 authentication
 *       failed, 0x06 not allowed, 0x07 card error, 0xE1 bad check
 *   VKTL_TEXT_SIM_VICINITY  the simulated reader's ISO 15693 air status and
 *       I-CODE1 per-slot status (0x02: more than one tag answered): 0x01 no
 *       tag, 0x02 collision, 0x03 refused */
VKTL_API const char *VKTL_CALL vktl_status_text(int32_t kind, int32_t value);
#define VKTL_TEXT_TAG_ISO15693 1
#define VKTL_TEXT_CARD_ISO7816 2
#define VKTL_TEXT_SIM_STATUS   3
#define VKTL_TEXT_SIM_VICINITY 4

/** Sends one reader command and hands back the reply's data with its length:
 * the request frame carries command (0..255) and length bytes of data (in;
 * may be null when length is 0), and the reply's data go to reply (out,
 * reply_size bytes; may be null when reply_size is 0), *received (out; may be
 * null) getting the number of data bytes the reader sent. An exchange like
 * every export's: the handle's lock, the time-outs above, and the trace
 * (its result line names vktl_command; key material masked as for the
 * exports).
 *
 * A reply longer than reply_size is cut: reply gets its first reply_size
 * bytes and *received its true length, so *received > reply_size tells that
 * bytes were left out (the command has run by then; its reply is not
 * dropped). Nothing is written past reply_size; a buffer of 256 bytes holds
 * any reply. rf_get_datalen gives the length too, as after every export.
 *
 * Returns 0 with the reply; the reader's status 1..255 when it refused, with
 * nothing written and *received 0; -48 before anything is sent for command
 * above 255, data or reply null with a non-zero length or size, or length
 * over what a request frame carries (252 bytes, 251 in check mode CRC-16);
 * -37 for handle 0; -17 and the other results of a failed exchange as
 * described above. */
VKTL_API int16_t VKTL_CALL vktl_command(ReaderHandle handle, uint32_t command, unsigned char *data, uint32_t length,
                                        unsigned char *reply, uint32_t reply_size, uint32_t *received);
#endif

/* ---- Reader status and link settings ------------------------------------ */

/** Reader status text into status (out, 256 bytes). Its first 11 bytes are
 * zeroed first, so a short text is terminated. */
VKTL_API int16_t VKTL_CALL rf_get_status(ReaderHandle handle, unsigned char *status);
/** Resets the reader's radio side; value is passed through (16 bits). */
VKTL_API int16_t VKTL_CALL rf_reset(ReaderHandle handle, uint32_t value);
/** @{ */
/** Sets / clears one of the reader's control bits (8-bit number). */
VKTL_API int16_t VKTL_CALL rf_set_control_bit(ReaderHandle handle, uint32_t bit);
VKTL_API int16_t VKTL_CALL rf_clr_control_bit(ReaderHandle handle, uint32_t bit);
/** @} */
/** Sends two configuration bytes. -16 when the request could not be sent. */
VKTL_API int16_t VKTL_CALL rf_config(ReaderHandle handle, uint32_t first, uint32_t second);
/** Switches reader and host to check mode 0 (XOR), 1 (CRC-16) or 0x81
 * (CRC-8); the host follows only once the reader has accepted. -48 for any
 * other mode, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_comm_check(ReaderHandle handle, uint32_t mode);
/** Writes the reader's RS-485 setting byte (EEPROM 396). */
VKTL_API int16_t VKTL_CALL rf_set_485(ReaderHandle handle, uint32_t value);
/** Host-only: sets the check mode without telling the reader. 0 or -48. */
VKTL_API int16_t VKTL_CALL set_host_check(uint32_t mode);
/** Host-only: stores the RS-485 flag (nonzero low byte = 1). Always 0. */
VKTL_API int16_t VKTL_CALL set_host_485(uint32_t flag);
/** Host-only: stores the reader mode (low 8 bits) used by rf_load_key; returns it. */
VKTL_API int16_t VKTL_CALL Set_Reader_Mode(uint32_t mode);
/** Library version text, 18 characters and a zero byte (buffer >= 19 bytes). */
VKTL_API int16_t VKTL_CALL lib_ver(unsigned char *version);
/** Data length of the calling thread's last good reply (0..255). */
VKTL_API int16_t VKTL_CALL rf_get_datalen(void);

/* ---- Reader EEPROM ------------------------------------------------------- */

/** @{ */
/** User area 0..299: address + length <= 300, length >= 1, else -48. Both
 * work in chunks of 40 bytes and stop at the first that fails, the chunks
 * before it done (a read's written to data). A read chunk that comes back
 * short gives -18, its place in data left as it was. */
VKTL_API int16_t VKTL_CALL rf_swr_eeprom(ReaderHandle handle, int32_t address, int32_t length, unsigned char *data);
VKTL_API int16_t VKTL_CALL rf_srd_eeprom(ReaderHandle handle, int32_t address, int32_t length, unsigned char *data);
/** @} */
/** Reader serial number: length must be 16; snr (out) holds 16 bytes; -18 as
 * for rf_srd_eeprom. */
VKTL_API int16_t VKTL_CALL rf_srd_snr(ReaderHandle handle, int32_t length, unsigned char *snr);

/* ---- Hex text -------------------------------------------------------------- */

/** count (low 8 bits) bytes to 2*count upper-case hex characters and a zero
 * byte. Always 0. */
VKTL_API int16_t VKTL_CALL hex_a(unsigned char *bytes, char *text, int32_t count);
/** count (low 8 bits) hex characters to count/2 bytes and a zero byte. -1 on
 * the first non-hex character (bytes converted before it stay, no zero byte
 * is written). Nothing past the count is read: with an odd count the last
 * character must still be a hex digit, but as half a byte it is not stored. */
VKTL_API int16_t VKTL_CALL a_hex(char *text, unsigned char *bytes, int32_t count);

/* ---- MIFARE Classic ------------------------------------------------------ */
/* MIFARE Classic. Every call returns 0, a reader status (for example no card
 * answering, a wrong key) or a link code (-17 no answer, -37 null handle),
 * plus the codes listed with it. Outputs of a fixed size (tag type, serial,
 * block, its hex text) are written only from a reply that fills them; a
 * shorter reply gives -18 (VKTL_ERR_SHORT_REPLY) with the output untouched.
 *
 * Card activation. mode: only bits 0 and 7 are sent (mode & 0x81); their
 * meaning is the reader's. */
/** Requests cards in the field; tag_type (out, 2 bytes) gets the card's type. */
VKTL_API int16_t VKTL_CALL rf_request(ReaderHandle handle, uint32_t mode, unsigned char *tag_type);
/** The same with the reader's standard request command (0x2F). */
VKTL_API int16_t VKTL_CALL rf_request_std(ReaderHandle handle, uint32_t mode, unsigned char *tag_type);
/** Anticollision from bit_count known bits (8-bit; usually 0); serial (out,
 * 4 bytes) gets the serial number, byte 0 first as the card sends it. */
VKTL_API int16_t VKTL_CALL rf_anticoll(ReaderHandle handle, uint32_t bit_count, unsigned char *serial);
/** Selects the card whose serial number is serial (sent low byte first, so
 * the value built from rf_anticoll's bytes, byte 0 lowest, selects that card);
 * answer (out, 256 bytes) gets the select answer. */
VKTL_API int16_t VKTL_CALL rf_select(ReaderHandle handle, uint32_t serial, unsigned char *answer);
/** Halts the selected card. */
VKTL_API int16_t VKTL_CALL rf_halt(ReaderHandle handle);
/** Anticollision at cascade level (8-bit); serial (out, 4 bytes). */
VKTL_API int16_t VKTL_CALL rf_anticoll_level(ReaderHandle handle, uint32_t level, unsigned char *serial);
/** Selects by the 4 serial bytes (in) of one cascade level, sent as given;
 * answer (out, 256 bytes). */
VKTL_API int16_t VKTL_CALL rf_select_2(ReaderHandle handle, unsigned char *serial, unsigned char *answer);
/** rf_request, rf_anticoll (bit count 0) and rf_select in one call; *serial
 * (out) gets the serial number, written only on success. Returns the first
 * failing step's code. */
VKTL_API int16_t VKTL_CALL rf_card(ReaderHandle handle, uint32_t mode, uint32_t *serial);

/* Keys. key_mode 0..7 names a key of the reader; sector is 8-bit (a block's
 * sector is block / 4). */
/** Loads a 6-byte key (in) into the reader for key_mode and sector. The
 * request also carries a 6-byte entry of a built-in table chosen by
 * Set_Reader_Mode (0 or 1). Returns the exchange result. */
VKTL_API int16_t VKTL_CALL rf_load_key(ReaderHandle handle, uint32_t key_mode, uint32_t sector, unsigned char *key);
/** rf_load_key with the key as 12 hex characters (in). -48 for a non-hex
 * character, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_load_key_hex(ReaderHandle handle, uint32_t key_mode, uint32_t sector, char *key);
/** Authenticates the sector with the reader's key for key_mode. -48 for a key
 * mode above 7 (nothing sent); a reader status when the key is wrong. */
VKTL_API int16_t VKTL_CALL rf_authentication(ReaderHandle handle, uint32_t key_mode, uint32_t sector);
/** Authenticates the sector with the 6-byte key (in) given. -48 for a key mode
 * above 7 (nothing sent). */
VKTL_API int16_t VKTL_CALL rf_authentication_key(ReaderHandle handle, uint32_t key_mode, uint32_t sector, unsigned char *key);
/** Authentication with three 8-bit values passed through to the reader. */
VKTL_API int16_t VKTL_CALL rf_authentication_2(ReaderHandle handle, uint32_t first, uint32_t second, uint32_t third);
/** Writes the trailer of sector (block sector * 4 + 3, in 8 bits): key_a (in,
 * 6 bytes), the access conditions of blocks 0, 1, 2 and of the trailer (each
 * a 3-bit C1 C2 C3 value; 0,0,0,1 is the transport setting FF 07 80), the
 * user byte and key_b (in, 6 bytes). Returns rf_write's result. A wrong
 * access setting can lock the sector for good. */
VKTL_API int16_t VKTL_CALL rf_changeb3(ReaderHandle handle, uint32_t sector, unsigned char *key_a, uint32_t access0,
                                       uint32_t access1, uint32_t access2, uint32_t access3, uint32_t user_byte,
                                       unsigned char *key_b);

/* Blocks and values (the sector must be authenticated). block is 8-bit.
 * Value blocks hold an unsigned 32-bit value in the MIFARE value format. */
/** Reads a block into data (out, 16 bytes). */
VKTL_API int16_t VKTL_CALL rf_read(ReaderHandle handle, uint32_t block, unsigned char *data);
/** Reads a block as 32 hex characters and a zero byte into text (out, 33);
 * untouched on failure. */
VKTL_API int16_t VKTL_CALL rf_read_hex(ReaderHandle handle, uint32_t block, char *text);
/** Writes 16 bytes (in) to a block. */
VKTL_API int16_t VKTL_CALL rf_write(ReaderHandle handle, uint32_t block, unsigned char *data);
/** Writes a block given as 32 hex characters (in). -48 for a non-hex
 * character, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_write_hex(ReaderHandle handle, uint32_t block, char *text);
/** @{ */
/** Loads a value block into the card's transfer buffer / stores the transfer
 * buffer into a block. */
VKTL_API int16_t VKTL_CALL rf_restore(ReaderHandle handle, uint32_t block);
VKTL_API int16_t VKTL_CALL rf_transfer(ReaderHandle handle, uint32_t block);
/** @} */
/** Adds amount to a value block and transfers it back. -64 when the block is
 * unreadable or not a consistent value block; -81 when the sum would be
 * 0xFFFFFFFF (a sum that wraps is allowed); else the step's result. */
VKTL_API int16_t VKTL_CALL rf_increment(ReaderHandle handle, uint32_t block, uint32_t amount);
/** Subtracts amount and transfers. -64 as above; -80 when amount exceeds the
 * value. */
VKTL_API int16_t VKTL_CALL rf_decrement(ReaderHandle handle, uint32_t block, uint32_t amount);
/** The reader's own decrement-and-transfer, no checks. */
VKTL_API int16_t VKTL_CALL rf_decrement_transfer(ReaderHandle handle, uint32_t block, uint32_t amount);
/** Reads a value block into *value (out, written only on success). -64 read
 * failed or the reply held less than 16 bytes; -49 the block's copies of
 * value or address disagree. */
VKTL_API int16_t VKTL_CALL rf_readval(ReaderHandle handle, uint32_t block, uint32_t *value);
/** Formats a block as a value block holding value. -49 for 0xFFFFFFFF,
 * nothing sent. */
VKTL_API int16_t VKTL_CALL rf_initval(ReaderHandle handle, uint32_t block, uint32_t value);
/** 16-bit counter in block 4 (two bytes and their inverse, optionally a second
 * copy in bytes 4..7). Reads the first valid copy into *value (out). -64 read
 * failed or short of 16 bytes; -48 no valid copy. */
VKTL_API int16_t VKTL_CALL rf_readval_ml(ReaderHandle handle, uint16_t *value);
/** Writes the counter (16-bit) to block 4, bytes 4..15 set to 0xFF. */
VKTL_API int16_t VKTL_CALL rf_initval_ml(ReaderHandle handle, uint32_t counter);
/** Decrements the counter by amount (16-bit): through the reader's
 * decrement-and-transfer when it answers the port request, else by a
 * decrement of the valid copy (-64 read failed, -48 no valid copy). */
VKTL_API int16_t VKTL_CALL rf_decrement_ml(ReaderHandle handle, uint32_t amount);

/* One-call operations. mode (8-bit): bits 0 and 7 the request mode; bit 1 or
 * bit 7 set: select the caller's serial without anticollision; bits 2..4 the
 * key mode. Each requests, (anticollides,) selects, authenticates, operates,
 * verifies and halts, stopping at the first failure with its code. -82: data
 * read back differs (a read-back short of 16 bytes counts as differing).
 * Value operations use blocks sector*4+1 and its backup
 * sector*4+2. */
/** Subtracts amount from the value and its backup. -80 value too small, -82
 * backup differs (nothing written). On success *new_value and *serial_out
 * (out) are set; *new_value is also set by the read-back even when a later
 * step fails. */
VKTL_API int16_t VKTL_CALL rf_HL_decrement(ReaderHandle handle, uint32_t mode, uint32_t sector, uint32_t amount,
                                           uint32_t serial, uint32_t *new_value, uint32_t *serial_out);
/** Adds amount; -81 when the sum would be 0xFFFFFFFF; else as rf_HL_decrement. */
VKTL_API int16_t VKTL_CALL rf_HL_increment(ReaderHandle handle, uint32_t mode, uint32_t sector, uint32_t amount,
                                           uint32_t serial, uint32_t *new_value, uint32_t *serial_out);
/** Writes 16 bytes (in) and reads them back. *serial (in/out) is overwritten as
 * soon as anticollision succeeds. */
VKTL_API int16_t VKTL_CALL rf_HL_write(ReaderHandle handle, uint32_t mode, uint32_t block, uint32_t *serial,
                                       unsigned char *data);
/** rf_HL_write with 32 hex characters (in); -48 for a non-hex character. */
VKTL_API int16_t VKTL_CALL rf_HL_writehex(ReaderHandle handle, uint32_t mode, uint32_t block, uint32_t *serial,
                                          char *text);
/** Reads a block twice; out (20 bytes) gets the 16 data bytes and the 4 serial
 * bytes; *serial_out the serial. Written only on success. -82 when the reads
 * differ or either holds less than 16 bytes. */
VKTL_API int16_t VKTL_CALL rf_HL_read(ReaderHandle handle, uint32_t mode, uint32_t block, uint32_t serial,
                                      unsigned char *out, uint32_t *serial_out);
/** rf_HL_read as 32 hex characters and a zero byte (text, 33 bytes). */
VKTL_API int16_t VKTL_CALL rf_HL_readhex(ReaderHandle handle, uint32_t mode, uint32_t block, uint32_t serial,
                                         char *text, uint32_t *serial_out);
/** Sets the value and its backup. -49 for 0xFFFFFFFF, nothing sent. *serial as
 * for rf_HL_write. */
VKTL_API int16_t VKTL_CALL rf_HL_initval(ReaderHandle handle, uint32_t mode, uint32_t sector, uint32_t value,
                                         uint32_t *serial);
/** Activates and authenticates sector with key_mode (0..7), leaving the card
 * selected and authenticated. */
VKTL_API int16_t VKTL_CALL rf_HL_authentication(ReaderHandle handle, uint32_t mode, uint32_t serial, uint32_t key_mode,
                                                uint32_t sector);
/** Checks that a block of the card with this serial holds the 16 expected
 * bytes (in): 0 if so, -82 if not (also for a read short of 16 bytes). Writes nothing and leaves the card
 * selected and authenticated; no anticollision is done. */
VKTL_API int16_t VKTL_CALL rf_check_write(ReaderHandle handle, uint32_t serial, uint32_t key_mode, uint32_t block,
                                          unsigned char *expected);
/** rf_check_write with 32 hex characters (in); -48 for a non-hex character. */
VKTL_API int16_t VKTL_CALL rf_check_writehex(ReaderHandle handle, uint32_t serial, uint32_t key_mode, uint32_t block,
                                             char *text);
/** Reads a 7-byte serial number (out, 7 bytes) from pages 0 and 1 of the card
 * found by request and anticollision: bytes 0..2 from page 0, 3..6 from page
 * 1. A page reply short of its bytes gives -18 and writes none of them;
 * bytes 0..2 stay written when page 1 fails. No authentication, no halt. */
VKTL_API int16_t VKTL_CALL rf_get_snr(ReaderHandle handle, unsigned char *snr);

/* ---- Buzzer and LED display ---------------------------------------------- */
/** Sounds the buzzer. value: 16 bits, passed to the reader (the simulated
 * reader takes it as milliseconds). Returns 0, -37, a link code or a reader
 * status. */
VKTL_API int16_t VKTL_CALL rf_beep(ReaderHandle handle, uint32_t value);
/** Shows number (0..9999) on the LED display with a decimal point at the
 * units (point 1), tens (2), hundreds (3) or thousands (4) digit, or none
 * (0). Asks the reader's status text first to pick the display format
 * (readers whose text starts with "VKTL" take a BCD format). Returns 0; -48
 * for point > 4 or number > 9999 (nothing shown); -37, a link code or a
 * reader status. */
VKTL_API int16_t VKTL_CALL rf_disp(ReaderHandle handle, uint32_t point, uint32_t number);
/** Shows caller-made digit bytes (bits 3..0 the digit, 0x0F blank, bit 7 the
 * point). On a reader of the digit format count (16 bits) must be 8 and the
 * 8 bytes (in) go out as they are, leftmost position first; else -48. On a
 * "VKTL" reader only bytes 0..3 count (thousands first, count is not looked
 * at): each is reduced in place to its low 4 bits (out), values above 9
 * show as 0, and the point nearest the units digit is shown. Returns as
 * rf_disp. */
VKTL_API int16_t VKTL_CALL rf_disp8(ReaderHandle handle, uint32_t count, unsigned char *digits);
/** @{ */
/** Stores the display brightness (8 bits) in reader EEPROM byte 393, or the
 * display mode (8 bits) in byte 392; any value is stored as given. Returns 0,
 * -37, a link code or a reader status. */
VKTL_API int16_t VKTL_CALL rf_setbright(ReaderHandle handle, uint32_t brightness);
VKTL_API int16_t VKTL_CALL rf_disp_mode(ReaderHandle handle, uint32_t mode);
/** @} */

/* ---- Clock, I/O port and control mode ------------------------------------ */
/** Writes one byte (8-bit) to the reader's I/O port. */
VKTL_API int16_t VKTL_CALL rf_setport(ReaderHandle handle, uint32_t value);
/** Reads the I/O port; port (out) gets the reply as received (256 bytes to be
 * safe; rf_get_datalen gives its length). */
VKTL_API int16_t VKTL_CALL rf_getport(ReaderHandle handle, unsigned char *port);
/** Sets the clock from 7 BCD bytes (in), passed through in order. */
VKTL_API int16_t VKTL_CALL rf_settime(ReaderHandle handle, unsigned char *time);
/** Reads the clock; time (out) gets the reply as received (7 bytes from a
 * normal reader; 256 to be safe). */
VKTL_API int16_t VKTL_CALL rf_gettime(ReaderHandle handle, unsigned char *time);
/** rf_settime from 14 decimal digits (in, no terminator needed; characters
 * after the 14th are not read). -48 for a non-digit, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_settimehex(ReaderHandle handle, char *text);
/** rf_gettime as 14 decimal digits (out, no terminating zero); untouched on
 * failure, and -18 when the reader sent fewer than 7 bytes. */
VKTL_API int16_t VKTL_CALL rf_gettimehex(ReaderHandle handle, char *text);
/** Stores the control-mode byte (8-bit) in reader EEPROM address 394. */
VKTL_API int16_t VKTL_CALL rf_ctl_mode(ReaderHandle handle, uint32_t mode);

/* ---- DES ----------------------------------------------------------------- */
/** @{ */
/** Single DES (FIPS 46-3), ECB, on the host; no reader involved and no
 * shared state touched, so these may run on any thread at any time.
 * key (in): 8 bytes, parity bits ignored. src (in): length bytes are read.
 * length: low 16 bits count (0..65535). dst (out): receives length rounded
 * up to a multiple of 8 bytes; a short last block is padded with 0x00 bytes
 * before it is enciphered (nothing is stripped on decryption). src and dst
 * may be the same buffer or overlap in any way. Always returns 0. */
VKTL_API int16_t VKTL_CALL rf_encrypt(unsigned char *key, unsigned char *src, uint32_t length, unsigned char *dst);
VKTL_API int16_t VKTL_CALL rf_decrypt(unsigned char *key, unsigned char *src, uint32_t length, unsigned char *dst);
/** @} */

/** Has the reader run its own DES operation (its key, its direction) on one
 * block. ignored: not used. input (in): 8 bytes. output (out): 8 bytes, the
 * reader's answer, written only on success. Returns 0, -37 null handle, a
 * link code, a reader status, or -18 for an answer of fewer than 8 bytes. */
VKTL_API int16_t VKTL_CALL des_op(ReaderHandle handle, uint32_t ignored, unsigned char *input, unsigned char *output);

/* ---- CPU cards, type B, SAM and contact slots ---------------------------- */
/* Contactless CPU cards (ISO 14443-4), pass-through set: the library looks at
 * none of the bytes. Answers go to reply (out, 256 bytes); their length is
 * then rf_get_datalen(). Each returns 0, a reader status (1..255) or a link
 * code (-17, -37); nothing is written on failure. */
/** Resets the card's protocol layer; reply gets the card's answer. */
VKTL_API int16_t VKTL_CALL rf_pro_rst(ReaderHandle handle, unsigned char *reply);
/** Passes request (in: 4 header bytes, byte 3 the length L, then L bytes)
 * through the reader. -48 when L + 4 exceeds 251, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_pro_trn(ReaderHandle handle, unsigned char *request, unsigned char *reply);
/** Ends the dialogue with the card. */
VKTL_API int16_t VKTL_CALL rf_pro_halt(ReaderHandle handle);
/** Asks the reader for a card; value (out) gets the first 4 answer bytes,
 * byte 0 least significant; -18 (value untouched) for a shorter answer. */
VKTL_API int16_t VKTL_CALL SeekCard(ReaderHandle handle, uint32_t *value);
/** Sends the 16-bit parameter, length (0..17) and data (in, length bytes);
 * the answer is discarded. -48 for a length above 17, nothing sent. */
VKTL_API int16_t VKTL_CALL mf2_protocol(ReaderHandle handle, uint32_t parameter, uint32_t length, unsigned char *data);

/* Contactless CPU cards, tested set. */
/** Requests the answer to select with parameter (8 bits, remembered for
 * rf_desfile_pps once the request is sent); reply (out, 256 bytes). */
VKTL_API int16_t VKTL_CALL rf_desfile_ats(ReaderHandle handle, uint32_t parameter, unsigned char *reply);
/** PPS with parameter (8 bits). 0 when the answer starts with 0xD0 OR the
 * last rf_desfile_ats parameter, else -84 (an empty answer too). */
VKTL_API int16_t VKTL_CALL rf_desfile_pps(ReaderHandle handle, uint32_t parameter);
/** PPS with parameter (8 bits). 0 when the answer starts with 0xD0, else -95. */
VKTL_API int16_t VKTL_CALL TCL_Command_PPS(ReaderHandle handle, uint32_t parameter);
/** One block: control (8-bit protocol control byte), then length (8 bits,
 * at most 250) bytes of data (in). On 0, out gets the answer behind its
 * control byte and out_length (out, 1 byte) its size. -85 when the answer's
 * control byte differs or the answer is empty (outputs untouched); -48 for
 * a length above 250, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_desfile_trn(ReaderHandle handle, uint32_t control, unsigned char *data, uint32_t length,
                                          unsigned char *out, unsigned char *out_length);

/* ISO 14443 type B. Parameters are 8-bit and passed to the reader as given. */
/** Switches the reader's radio protocol. */
VKTL_API int16_t VKTL_CALL rf_select_protocal(ReaderHandle handle, uint32_t protocol);
/** REQB with three parameters; reply (out, 256 bytes) gets the card's answer
 * (its length from rf_get_datalen()). */
VKTL_API int16_t VKTL_CALL rf_requestb(ReaderHandle handle, uint32_t p1, uint32_t p2, uint32_t p3, unsigned char *reply);
/** ATTRIB for the card with identifier pupi (sent least significant byte
 * first); sends p2, p3, p4 and then p1. */
VKTL_API int16_t VKTL_CALL rf_attrib(ReaderHandle handle, uint32_t pupi, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
/** Sends header bytes h0, h1, h2, length L (8 bits) and L bytes of data (in)
 * as one frame; reply (out, 256 bytes) gets the answer: the 4 header bytes,
 * then the card's bytes. -48 when L + 4 exceeds 251, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_apdu_trn(ReaderHandle handle, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                                       unsigned char *data, unsigned char *reply);
/** HLTB for the card pupi. 0 when the card answers 0; its nonzero answer byte
 * as a positive code; -17 when the reply holds no answer byte. */
VKTL_API int16_t VKTL_CALL rf_haltb(ReaderHandle handle, uint32_t pupi);

/* SAM and contact CPU-card slots. Answers go to answer (out, 256 bytes),
 * their length from rf_get_datalen(). A framed request (in) holds two header
 * bytes, the length L and L bytes; -48 when a request would exceed 251 bytes
 * or a slot (low 8 bits) is out of range, nothing sent. */
/** Resets the SAM (parameter 8 bits); answer gets its answer to reset. */
VKTL_API int16_t VKTL_CALL rf_sam_rst(ReaderHandle handle, uint32_t parameter, unsigned char *answer);
/** Framed exchange with the SAM. */
VKTL_API int16_t VKTL_CALL rf_sam_trn(ReaderHandle handle, unsigned char *request, unsigned char *answer);
/** Switches the SAM off. */
VKTL_API int16_t VKTL_CALL rf_sam_off(ReaderHandle handle);
/** Resets the contact CPU card; answer gets its answer to reset. */
VKTL_API int16_t VKTL_CALL rf_cpu_rst(ReaderHandle handle, uint32_t parameter, unsigned char *answer);
/** Framed exchange with the contact CPU card. */
VKTL_API int16_t VKTL_CALL rf_cpu_trn(ReaderHandle handle, unsigned char *request, unsigned char *answer);
/** Reset of the card in slot 0..3. */
VKTL_API int16_t VKTL_CALL rf_sam_sel_rst(ReaderHandle handle, uint32_t slot, uint32_t parameter, unsigned char *answer);
/** Framed exchange with slot 0..3. */
VKTL_API int16_t VKTL_CALL rf_sam_sel_trn(ReaderHandle handle, uint32_t slot, unsigned char *request, unsigned char *answer);
/** PPS of slot 0 or 1 with *value (in, sent low byte first). */
VKTL_API int16_t VKTL_CALL rf_sam_sel_pps(ReaderHandle handle, uint32_t slot, uint16_t *value);
/** Sends length L (8 bits, at most 249) bytes of data (in) to slot 0..3
 * asking for answer_length R (8 bits) bytes; on 0 answer (out) gets exactly R
 * bytes: a shorter answer padded with zeros, a longer one cut. */
VKTL_API int16_t VKTL_CALL rf_sam_sel_trans(ReaderHandle handle, uint32_t slot, uint32_t length, unsigned char *data,
                                            uint32_t answer_length, unsigned char *answer);
/** @{ */
/** The same three for readers with the ARM slot table. */
VKTL_API int16_t VKTL_CALL ARM_sam_sel_rst(ReaderHandle handle, uint32_t slot, uint32_t parameter, unsigned char *answer);
VKTL_API int16_t VKTL_CALL ARM_sam_sel_pps(ReaderHandle handle, uint32_t slot, uint16_t *value);
/** @} */
/** Sends length L (8 bits, at most 250) bytes of data (in) to slot 0..3. */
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
/** Reads one page into data (out, 8 bytes); written only on 0. */
VKTL_API int16_t VKTL_CALL at88rf020_read(ReaderHandle handle, uint32_t selector, uint32_t page, unsigned char *data);
/** Writes the 8 bytes at data (in) to a page. */
VKTL_API int16_t VKTL_CALL at88rf020_write(ReaderHandle handle, uint32_t selector, uint32_t page, unsigned char *data);
/** Sends the 4 lock bytes at bits (in). */
VKTL_API int16_t VKTL_CALL at88rf020_lock(ReaderHandle handle, uint32_t selector, unsigned char *bits);
/** Presents the 8-byte check value (password) at password (in). */
VKTL_API int16_t VKTL_CALL at88rf020_check(ReaderHandle handle, uint32_t selector, unsigned char *password);
/** Deselects the tag. */
VKTL_API int16_t VKTL_CALL at88rf020_deselect(ReaderHandle handle, uint32_t selector);
/** Sends the count command with the 6 bytes at signature (in). */
VKTL_API int16_t VKTL_CALL at88rf020_count(ReaderHandle handle, uint32_t selector, unsigned char *signature);

/* SRIX4K tags. Each returns 0, or a link code or reader status unchanged
 * with no output written. Outputs are taken from fixed reply positions: an
 * answer too short for its output gives -18, the output untouched. */
/** Finds a tag; its 8-bit chip identifier to chip_id (out, 1 byte). */
VKTL_API int16_t VKTL_CALL srix4k_poll(ReaderHandle handle, unsigned char *chip_id);
/** Selects the tag with chip_id (low 8 bits). -86 when the answer does not
 * begin with that identifier (an empty answer never does). */
VKTL_API int16_t VKTL_CALL srix4k_select(ReaderHandle handle, uint32_t chip_id);
/** Ends the session with the selected tag (completion). */
VKTL_API int16_t VKTL_CALL srix4k_completion(ReaderHandle handle);
/** Returns the selected tag to the inventory state. */
VKTL_API int16_t VKTL_CALL srix4k_reset_to_inventory(ReaderHandle handle);
/** Reads a 32-bit block (address: low 8 bits) into value (out), bytes in the
 * tag's order. */
VKTL_API int16_t VKTL_CALL srix4k_read(ReaderHandle handle, uint32_t block, uint32_t *value);
/** Writes the 4 bytes of value (in), in memory order, to a block. */
VKTL_API int16_t VKTL_CALL srix4k_write(ReaderHandle handle, uint32_t block, uint32_t *value);
/** The tag's 8-byte UID to uid (out, 8 bytes). */
VKTL_API int16_t VKTL_CALL srix4k_getuid(ReaderHandle handle, unsigned char *uid);

/* at080 tags. Parameters are passed through as their low 8 bits (16-bit ones
 * low byte first); values and amounts are 4 bytes in memory order. Each
 * returns 0, or a link code or reader status unchanged (outputs are then not
 * written). Exports that change the tag return their own code when the
 * answer does not begin with the command code (an empty answer included).
 * Outputs come from fixed reply positions: an answer too short for its
 * output gives -18, the output untouched. */
/** Requests a tag; the first 4 answer bytes to serial (out). */
VKTL_API int16_t VKTL_CALL at080_request(ReaderHandle handle, uint32_t *serial);
/** Authenticates: param16, param, then the 8 bytes at operand (in). -87. */
VKTL_API int16_t VKTL_CALL at080_authen(ReaderHandle handle, uint32_t param16, uint32_t param, unsigned char *operand);
/** Reads a 16-byte block into data (out, 16 bytes). */
VKTL_API int16_t VKTL_CALL at080_read(ReaderHandle handle, uint32_t block, unsigned char *data);
/** Writes the 16 bytes at data (in) to a block. -65. */
VKTL_API int16_t VKTL_CALL at080_write(ReaderHandle handle, uint32_t block, unsigned char *data);
/** Writes the value (in). -88. */
VKTL_API int16_t VKTL_CALL at080_write_val(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *value);
/** Reads a value into value (out). */
VKTL_API int16_t VKTL_CALL at080_read_val(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *value);
/** Decrements by amount (in). -89. */
VKTL_API int16_t VKTL_CALL at080_decrement(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *amount);
/** Increments by amount (in). -92. */
VKTL_API int16_t VKTL_CALL at080_increment(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *amount);
/** Decrements by amount (in); the answer's 4-byte result to result (out). */
VKTL_API int16_t VKTL_CALL at080_common_decrement(ReaderHandle handle, uint32_t param1, uint32_t param2, uint32_t *amount, uint32_t *result);
/** Commits the value changes. -90. */
VKTL_API int16_t VKTL_CALL at080_commit(ReaderHandle handle);
/** Halts the tag. -91. */
VKTL_API int16_t VKTL_CALL at080_halt(ReaderHandle handle);
/** Writes the 4 key bytes at key (in) under param. -93. */
VKTL_API int16_t VKTL_CALL at080_write_key(ReaderHandle handle, uint32_t param, unsigned char *key);
/** Writes the AFI: param16, param1, param2. -94. */
VKTL_API int16_t VKTL_CALL at080_write_afi(ReaderHandle handle, uint32_t param16, uint32_t param1, uint32_t param2);

/* ---- I-CODE1 and ISO 15693 ----------------------------------------------- */
/* Vicinity tags. I-CODE1 requests go out as command 0x10, ISO 15693 requests
 * as command 0x20, each led by a sub-command byte. Every export returns 0, a
 * link code, or the reader's status (1..255). Buffers marked "256" receive the
 * reply data as the reader sends it and must hold 256 bytes; its length is
 * then rf_get_datalen().
 *
 * ISO 15693 flags arguments: bit 0 select (inventories: AFI given), bit 1
 * address (inventories: one slot instead of 16), bit 2 option; each export
 * honours the bits it names. A uid argument points to 8 bytes, least
 * significant byte first as the inventories give it (a valid UID ends with
 * 0xE0); it is read only when the address bit is honoured and set, and may be
 * null otherwise. Beyond the reader's status, the ISO 15693 exports return the
 * tag's ISO 15693 error code (1..255; 0x0F when the tag flags an error without
 * a code), and -17 when the answer is shorter than what it announces: nothing
 * is written to an output then. */

/** I-CODE1: sends two configuration values. 0, or the reader's nonzero answer
 * byte as a positive code. */
VKTL_API int16_t VKTL_CALL rf_icode_config(ReaderHandle handle, uint32_t value_a, uint32_t value_b);
/** I-CODE1: the reader's information bytes (normally 3) into info (out, 256). */
VKTL_API int16_t VKTL_CALL rf_icode_get_info(ReaderHandle handle, unsigned char *info);
/** I-CODE1: sets the reader's port value (8 bits). -83 when the reply does not
 * echo it (also when the reply carries no byte). */
VKTL_API int16_t VKTL_CALL rf_icode_set_port(ReaderHandle handle, uint32_t value);
/** I-CODE1: the reader's port value into *value (out, 1 byte); -18 when the
 * reply has none. */
VKTL_API int16_t VKTL_CALL rf_icode_get_port(ReaderHandle handle, unsigned char *value);
/** I-CODE1: reads count blocks from block on, from every tag, in the time
 * slots of timeslot_code (0..7: 1, 4, 8, ... 256 slots), into data (out, 256).
 * The second argument has no effect. -48 for a code above 7, nothing sent.
 * Leaves rf_get_timeslots() as it was. */
VKTL_API int16_t VKTL_CALL rf_icode_read_unselected(ReaderHandle handle, uint32_t unused, uint32_t timeslot_code,
                                                    uint32_t block, uint32_t count, unsigned char *data);
/** I-CODE1 anticollision over the slots of timeslot_code (0..7); flag is sent
 * in bit 0. The tags' 8-byte serial numbers, one per answering slot, into
 * serials (out, 256). The slot count becomes rf_get_timeslots() (0 for 256)
 * even when the exchange fails. -48 for a code above 7, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_icode_anticoll(ReaderHandle handle, uint32_t flag, uint32_t timeslot_code,
                                             unsigned char *serials);
/** I-CODE1: reads count (0..16) 4-byte blocks from block (0..15) in the slots
 * of the last anticollision into data (out, 256). -48 out of range. */
VKTL_API int16_t VKTL_CALL rf_icode_read(ReaderHandle handle, uint32_t block, uint32_t count, unsigned char *data);
/** I-CODE1: writes 4 bytes block_data (in) to block (0..15) in the tags of the
 * slots selected by slot_mask (in, one bit per slot of the last
 * anticollision: (rf_get_timeslots() + 7) / 8 bytes). Only the low 5 bits of
 * mode are sent. Per-slot results into result (out, 256). -48 block out of
 * range. */
VKTL_API int16_t VKTL_CALL rf_icode_write(ReaderHandle handle, uint32_t mode, uint32_t block,
                                          unsigned char *block_data, unsigned char *slot_mask, unsigned char *result);
/** I-CODE1 halt with mode and 4 parameter bytes (in); per-slot results into
 * result (out, 256). */
VKTL_API int16_t VKTL_CALL rf_icode_halt(ReaderHandle handle, uint32_t mode, unsigned char *parameter,
                                         unsigned char *result);
/** I-CODE1: releases halted and quiet tags. 0, or the reader's nonzero answer
 * byte. */
VKTL_API int16_t VKTL_CALL rf_reset_quiet_bit(ReaderHandle handle);
/** I-CODE1 EAS check; the reader's answer (normally 1 byte) into result (out, 256). */
VKTL_API int16_t VKTL_CALL rf_eas(ReaderHandle handle, unsigned char *result);
/** Slot count of the last I-CODE1 anticollision (1 before any; 0 for 256). */
VKTL_API int32_t VKTL_CALL rf_get_timeslots(void);

/** Reader setting for vicinity tags: mode 0 sends value as I-CODE1
 * configuration 2, mode 1 as a reader request of its own. -49 for another
 * mode, nothing sent. */
VKTL_API int16_t VKTL_CALL rf_config_mode(ReaderHandle handle, uint32_t mode, uint32_t value);
/** ISO 15693 inventory (flags bits 0, 1), with afi sent when bit 0 is set.
 * out: byte 0 = 1 + 9 x records, then per tag its DSFID and 8 UID bytes
 * (16 slots: up to 145 bytes; one slot: 10 bytes). 16 slots: 1 when no tag
 * answered (out untouched). */
VKTL_API int16_t VKTL_CALL rf_inventory(ReaderHandle handle, uint32_t flags, uint32_t afi, unsigned char *out);
/** Selects the tag with this uid (in). */
VKTL_API int16_t VKTL_CALL rf_select_uid(ReaderHandle handle, unsigned char *uid);
/** Returns the tag(s) to the ready state (flags bits 0, 1). */
VKTL_API int16_t VKTL_CALL rf_reset_to_ready(ReaderHandle handle, uint32_t flags, unsigned char *uid);
/** Sends the tag with this uid (in) to the quiet state; only the reader's
 * status is returned, as a quiet tag does not answer. */
VKTL_API int16_t VKTL_CALL rf_stay_quiet(ReaderHandle handle, unsigned char *uid);
/** System information (flags bits 0, 1) into out (out, 14 bytes): byte 0 = L
 * (9..13), then the information flags, the UID, and one byte each for the
 * DSFID, AFI, memory size and IC reference that the flags announce. */
VKTL_API int16_t VKTL_CALL rf_get_sysinfo(ReaderHandle handle, uint32_t flags, unsigned char *uid, unsigned char *out);
/** Inventory that also reads count blocks from first (flags bits 0..2; with
 * bit 2 each record starts with the UID). A record is R = 4 x count (+ 8)
 * bytes; out (1 + 16 x R bytes) gets byte 0 = R x records (mod 256) and the
 * records. One slot: reader status or tag error code; 16 slots: 0 also with
 * no record. */
VKTL_API int16_t VKTL_CALL rf_inventory_read(ReaderHandle handle, uint32_t flags, uint32_t afi, uint32_t first,
                                             uint32_t count, unsigned char *out);
/** As rf_inventory_read, with the tags answering at the fast data rate. */
VKTL_API int16_t VKTL_CALL rf_fast_inventory_read(ReaderHandle handle, uint32_t flags, uint32_t afi, uint32_t first,
                                                  uint32_t count, unsigned char *out);

/** Reads count blocks from first (flags bits 0..2; with bit 2 each block comes
 * behind its security status byte) into out (out, 1 + 4 x count bytes, or
 * 1 + 5 x count with bit 2): byte 0 = data length, then the data. -17 for
 * a reply without the reader's two status bytes or with more data than the
 * blocks asked for. */
VKTL_API int16_t VKTL_CALL rf_read_mulblock(ReaderHandle handle, uint32_t flags, uint32_t first, uint32_t count,
                                            unsigned char *uid, unsigned char *out);
/** Writes count blocks of data (in, 4 x count bytes) from first (flags bits
 * 0..2). -48 when they do not fit one request (more than 60 blocks, 59 with
 * the CRC-16 check), nothing sent. */
VKTL_API int16_t VKTL_CALL rf_write_mulblock(ReaderHandle handle, uint32_t flags, uint32_t first, uint32_t count,
                                             unsigned char *uid, unsigned char *data);
/** Locks one block for good (flags bits 0..2). */
VKTL_API int16_t VKTL_CALL rf_lock_block(ReaderHandle handle, uint32_t flags, uint32_t block, unsigned char *uid);
/** Security status of count blocks from first (flags bits 0, 1) into out
 * (out, 1 + count bytes): byte 0 = number of status bytes, one per block;
 * -17 as for rf_read_mulblock. */
VKTL_API int16_t VKTL_CALL rf_get_mulblock_security(ReaderHandle handle, uint32_t flags, uint32_t first,
                                                    uint32_t count, unsigned char *uid, unsigned char *out);
/** Writes 8 bytes of data (in) to the even block and the one after it (flags
 * bits 0, 1; the option flag is always sent). -49 for an odd block, nothing
 * sent. */
VKTL_API int16_t VKTL_CALL rf_write_2_blocks(ReaderHandle handle, uint32_t flags, uint32_t block, unsigned char *uid,
                                             unsigned char *data);
/** Locks block and the one after it (flags bits 0, 1; option always sent). */
VKTL_API int16_t VKTL_CALL rf_lock_2_blocks(ReaderHandle handle, uint32_t flags, uint32_t block, unsigned char *uid);
/** Writes 4 bytes of data (in) to block and reads it back (flags bits 0, 1;
 * option always sent). 0 when the block holds the data afterwards (even if
 * the write itself failed), -65 when it holds other data, else the read's
 * code. */
VKTL_API int16_t VKTL_CALL rf_write_single_block(ReaderHandle handle, uint32_t flags, uint32_t block,
                                                 unsigned char *uid, unsigned char *data);

/** @{ */
/** Writes / locks the tag's AFI or DSFID (flags bits 0..2). */
VKTL_API int16_t VKTL_CALL rf_write_AFI(ReaderHandle handle, uint32_t flags, uint32_t afi, unsigned char *uid);
VKTL_API int16_t VKTL_CALL rf_lock_AFI(ReaderHandle handle, uint32_t flags, unsigned char *uid);
VKTL_API int16_t VKTL_CALL rf_write_DSFID(ReaderHandle handle, uint32_t flags, uint32_t dsfid, unsigned char *uid);
VKTL_API int16_t VKTL_CALL rf_lock_DSFID(ReaderHandle handle, uint32_t flags, unsigned char *uid);
/** @} */
/** @{ */
/** Sets, clears or locks the tag's EAS bit (flags bit 0 only; never addressed). */
VKTL_API int16_t VKTL_CALL rf_set_EAS(ReaderHandle handle, uint32_t flags);
VKTL_API int16_t VKTL_CALL rf_clear_EAS(ReaderHandle handle, uint32_t flags);
VKTL_API int16_t VKTL_CALL rf_lock_EAS(ReaderHandle handle, uint32_t flags);
/** @} */
/** EAS alarm (flags bit 0 only): the 32-byte answer of a tag whose EAS bit is
 * set into out (out, 32 bytes). Returns the tag's code when its answer
 * carries any flag bit, -18 for an answer of fewer than 32 bytes, and then
 * writes nothing. */
VKTL_API int16_t VKTL_CALL rf_alarm_EAS(ReaderHandle handle, uint32_t flags, unsigned char *out);

/* ---- Terminal peripherals ------------------------------------------------ */
/* Terminal models only. Each call is one request; every one returns 0, -37
 * for a null handle, a link code or the terminal's status, and writes its
 * outputs only on 0. A reply too short for the outputs gives -18. */

/** Sets the terminal's work mode (8 bits, passed through). */
VKTL_API int16_t VKTL_CALL set_work_mode(ReaderHandle handle, uint32_t mode);
/** Opens the card in the slot: status (out, 1 byte) and value (out, the 4
 * reply bytes stored byte for byte, so the first is the low byte on a
 * little-endian host). */
VKTL_API int16_t VKTL_CALL open_card(ReaderHandle handle, unsigned char *status, uint32_t *value);
/** @{ */
/** Card slot state (out, 1 byte) / pushes the card out of the slot. */
VKTL_API int16_t VKTL_CALL FNK_CheckCard(ReaderHandle handle, unsigned char *state);
VKTL_API int16_t VKTL_CALL FNK_PushCard(ReaderHandle handle);
/** @} */
/** @{ */
/** LCD of 2 lines x 16 characters: on, off, clear. */
VKTL_API int16_t VKTL_CALL LCD_On(ReaderHandle handle);
VKTL_API int16_t VKTL_CALL LCD_Off(ReaderHandle handle);
VKTL_API int16_t VKTL_CALL LCD_Clear(ReaderHandle handle);
/** @} */
/** Moves the LCD cursor to position (8 bits): 0x00..0x0F line 1, 0x40..0x4F
 * line 2; -48 for any other position, nothing sent. */
VKTL_API int16_t VKTL_CALL LCD_move_cursor(ReaderHandle handle, uint32_t position);
/** Writes length (8 bits) bytes of text (in, sent unchanged, one per cell) on
 * line 1 or 2 from column (8 bits, 0-based). -48, nothing sent, for another
 * line or when column + length is above 16. */
VKTL_API int16_t VKTL_CALL LCD_Line(ReaderHandle handle, uint32_t line, uint32_t column, uint32_t length, char *text);
/** The next key code (out): first reply byte in the high half, 0 for none. */
VKTL_API int16_t VKTL_CALL Get_Keyboard(ReaderHandle handle, uint16_t *key);
/** @{ */
/** Reads the input lines (out, 1 byte) / drives the output lines (8 bits),
 * one bit per line. */
VKTL_API int16_t VKTL_CALL IO_Input_Control(ReaderHandle handle, unsigned char *inputs);
VKTL_API int16_t VKTL_CALL IO_Output_Control(ReaderHandle handle, uint32_t outputs);
/** @} */

/** @{ */
/** The terminal's serial memories, at most 64 bytes per call: -48 (nothing
 * sent) for a longer length. FM24C16: address low 16 bits, length low 8
 * bits. AT45DB161B: 32-bit address, length low 16 bits. Addresses are not
 * checked; the terminal answers for them. Reads copy exactly length bytes to
 * data (out), or give -18 with data untouched when the reply was shorter;
 * writes send length bytes of data (in). */
VKTL_API int16_t VKTL_CALL FM24C16_Read(ReaderHandle handle, uint32_t address, uint32_t length, unsigned char *data);
VKTL_API int16_t VKTL_CALL FM24C16_Write(ReaderHandle handle, uint32_t address, uint32_t length, unsigned char *data);
VKTL_API int16_t VKTL_CALL AT45DB161B_Read(ReaderHandle handle, uint32_t address, uint32_t length, unsigned char *data);
VKTL_API int16_t VKTL_CALL AT45DB161B_Write(ReaderHandle handle, uint32_t address, uint32_t length, unsigned char *data);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VKTL32_H */
