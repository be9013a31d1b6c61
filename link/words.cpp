/*
 * Turns numeric codes into words by searching constant tables, one for each source of codes,
 * because the same number means different things in different tables. Callers either take a whole
 * table as a span and search it with find, or use the two ready lookups for library codes and for
 * card status words. These differ on a miss: return_code falls back to a general phrase, while
 * status_word tries groups of codes and then returns null. The tables are fixed at compile time,
 * so lookups share no changing state and need no lock.
 */
#include "link/words.h"

#include <algorithm>

#include "vktl32.h"

namespace vktl::words {
namespace {

// The header repeats these words beside each constant; a test compares them.
constexpr Entry kLibrary[] = {
    {VKTL_OK, "VKTL_OK", "success"},
    {VKTL_ERR_HEX_CHAR, "VKTL_ERR_HEX_CHAR", "invalid character in hex text"},
    {VKTL_ERR_SEND, "VKTL_ERR_SEND", "the request could not be sent"},
    {VKTL_ERR_TIMEOUT, "VKTL_ERR_TIMEOUT", "no answer from the reader, or its reply broke off or failed its check"},
    {VKTL_ERR_SHORT_REPLY, "VKTL_ERR_SHORT_REPLY", "the reply was too short for the output it had to fill"},
    {VKTL_ERR_OPEN, "VKTL_ERR_OPEN", "the port could not be opened, or the reader on it did not answer"},
    {VKTL_ERR_GET_STATE, "VKTL_ERR_GET_STATE", "the port's settings could not be read"},
    {VKTL_ERR_SET_STATE, "VKTL_ERR_SET_STATE", "the port could not be configured"},
    {VKTL_ERR_CLOSE, "VKTL_ERR_CLOSE", "the handle is not open, or could not be closed"},
    {VKTL_ERR_PORT_IN_USE, "VKTL_ERR_PORT_IN_USE", "the port is in use by another program"},
    {VKTL_ERR_NULL_HANDLE, "VKTL_ERR_NULL_HANDLE", "no reader handle (null handle)"},
    {VKTL_ERR_PERMISSION, "VKTL_ERR_PERMISSION", "no permission to open the port"},
    {VKTL_ERR_NO_DEVICE, "VKTL_ERR_NO_DEVICE", "no such device"},
    {VKTL_ERR_IS_DIRECTORY, "VKTL_ERR_IS_DIRECTORY", "the path is a directory, not a serial port"},
    {VKTL_ERR_NOT_TTY, "VKTL_ERR_NOT_TTY", "the path is not a serial port (not a terminal device)"},
    {VKTL_ERR_NO_ANSWER, "VKTL_ERR_NO_ANSWER", "the port opened, but no reader answered on it"},
    {VKTL_ERR_ARG, "VKTL_ERR_ARG", "argument out of range or malformed"},
    {VKTL_ERR_VALUE, "VKTL_ERR_VALUE", "value refused, or the value block's copies disagree"},
    {VKTL_ERR_VALUE_READ, "VKTL_ERR_VALUE_READ", "the value block could not be read"},
    {VKTL_ERR_READBACK, "VKTL_ERR_READBACK", "the data read back differs, or the reply did not echo the command"},
    {VKTL_ERR_UNDERFLOW, "VKTL_ERR_UNDERFLOW", "the decrement is larger than the value"},
    {VKTL_ERR_OVERFLOW, "VKTL_ERR_OVERFLOW", "the increment would make the value 0xFFFFFFFF"},
    {VKTL_ERR_COMPARE, "VKTL_ERR_COMPARE", "the data read back or compared differs"},
    {VKTL_ERR_PORT_READBACK, "VKTL_ERR_PORT_READBACK", "the port value read back differs from the one sent"},
    {VKTL_ERR_PPS, "VKTL_ERR_PPS", "the card did not accept the PPS parameters"},
    {VKTL_ERR_PCB, "VKTL_ERR_PCB", "the card's protocol control byte differs from the one sent"},
    {VKTL_ERR_CHIP_ID, "VKTL_ERR_CHIP_ID", "the tag did not echo its chip identifier"},
    {VKTL_ERR_AT080_AUTHEN, "VKTL_ERR_AT080_AUTHEN", "the tag did not confirm the authentication"},
    {VKTL_ERR_AT080_WRITE_VAL, "VKTL_ERR_AT080_WRITE_VAL", "the tag did not confirm the value write"},
    {VKTL_ERR_AT080_DECREMENT, "VKTL_ERR_AT080_DECREMENT", "the tag did not confirm the decrement"},
    {VKTL_ERR_AT080_COMMIT, "VKTL_ERR_AT080_COMMIT", "the tag did not confirm the commit"},
    {VKTL_ERR_AT080_HALT, "VKTL_ERR_AT080_HALT", "the tag did not confirm the halt"},
    {VKTL_ERR_AT080_INCREMENT, "VKTL_ERR_AT080_INCREMENT", "the tag did not confirm the increment"},
    {VKTL_ERR_AT080_WRITE_KEY, "VKTL_ERR_AT080_WRITE_KEY", "the tag did not confirm the key write"},
    {VKTL_ERR_AT080_WRITE_AFI, "VKTL_ERR_AT080_WRITE_AFI", "the tag did not confirm the AFI write"},
    {VKTL_ERR_TCL_PPS, "VKTL_ERR_TCL_PPS", "the card did not accept the PPS request"},
    {VKTL_ERR_NO_PORT, "VKTL_ERR_NO_PORT", "no reader port was found"},
    {VKTL_ERR_IDENTITY, "VKTL_ERR_IDENTITY", "the device on the port failed the reader identity check"},
    {VKTL_ERR_TOO_MANY_OPEN, "VKTL_ERR_TOO_MANY_OPEN", "too many readers open at once, or no file descriptor left"},
};

// ISO/IEC 15693-3 error codes.
constexpr Entry kIso15693[] = {
    {0x01, "not supported", "the command is not supported"},
    {0x02, "not recognised", "the command is not recognised (format error)"},
    {0x03, "option not supported", "the command option is not supported"},
    {0x0F, "no information", "error with no information given"},
    {0x10, "block not available", "the block is not available (it does not exist)"},
    {0x11, "already locked", "the block is already locked and cannot be locked again"},
    {0x12, "locked", "the block is locked: its content cannot be changed"},
    {0x13, "not programmed", "the block was not programmed"},
    {0x14, "not locked", "the block was not locked"},
};

// ISO/IEC 7816-4 status words.
constexpr Entry kIso7816[] = {
    {0x9000, "9000", "success"},
    {0x6281, "6281", "part of the data may be corrupted"},
    {0x6282, "6282", "end of file reached before the length asked for"},
    {0x6283, "6283", "the selected file is invalidated"},
    {0x6284, "6284", "the file control information is not formatted as it should be"},
    {0x6581, "6581", "memory failure"},
    {0x6700, "6700", "wrong length"},
    {0x6881, "6881", "logical channel not supported"},
    {0x6882, "6882", "secure messaging not supported"},
    {0x6982, "6982", "security status not satisfied"},
    {0x6983, "6983", "authentication method blocked"},
    {0x6984, "6984", "referenced data invalidated"},
    {0x6985, "6985", "conditions of use not satisfied"},
    {0x6986, "6986", "command not allowed (no current file)"},
    {0x6A80, "6A80", "incorrect data"},
    {0x6A81, "6A81", "function not supported"},
    {0x6A82, "6A82", "file or application not found"},
    {0x6A83, "6A83", "record not found"},
    {0x6A84, "6A84", "not enough memory space in the file"},
    {0x6A86, "6A86", "incorrect parameters P1-P2"},
    {0x6A88, "6A88", "referenced data not found"},
    {0x6B00, "6B00", "wrong parameters (offset outside the file)"},
    {0x6D00, "6D00", "instruction not supported"},
    {0x6E00, "6E00", "class not supported"},
    {0x6F00, "6F00", "no precise diagnosis"},
};

// sim/device.h names these; a test keeps the two in step.
constexpr Entry kSimulator[] = {
    {0x01, "unknown command", "the reader does not know the command"},
    {0x02, "bad parameter", "the reader refused a parameter of the request"},
    {0x04, "no card", "no card or tag answered"},
    {0x05, "authentication failed", "the authentication failed"},
    {0x06, "not allowed", "the card's access conditions do not allow it"},
    {0x07, "card error", "the card reported an error"},
    {0xE1, "bad check", "the request failed the reader's check code"},
};

// Kept apart from the table above because the numbers overlap: 0x01 is "unknown command" there and
// "no tag" here, and 0x02 differs as well. The code alone cannot tell which table applies, so the
// caller has to choose by what it asked for.
constexpr Entry kSimulatorVicinity[] = {
    {0x01, "no tag", "no tag answered"},
    {0x02, "collision", "more than one tag answered"},
    {0x03, "refused", "the tag refused the request"},
};

// Groups of status words whose second byte carries a number.
struct SwGroup {
  // A status word belongs to the group when its bits under mask equal value. A value with a bit
  // outside its mask would never match.
  uint16_t mask, value;
  const char* text;
};
// Order matters, as the first match wins. 0x63C2 fits both 0x63C0 under mask 0xFFF0 and 0x6300
// under 0xFF00, so the narrower entry has to stand before the wider one; the other way round, the
// tries left would never be mentioned. A new narrow group likewise belongs above the wide group
// that covers it.
constexpr SwGroup kSwGroups[] = {
    {0xFF00, 0x6100, "success; more response bytes are available (SW2 gives how many)"},
    {0xFFF0, 0x63C0, "verification failed (the low digit of SW2 gives the tries left)"},
    {0xFF00, 0x6C00, "wrong expected length (SW2 gives the length available)"},
    {0xFF00, 0x6200, "warning: the card's memory is unchanged"},
    {0xFF00, 0x6300, "warning: the card's memory has changed"},
    {0xFF00, 0x6400, "execution error: the card's memory is unchanged"},
    {0xFF00, 0x6500, "execution error: the card's memory has changed"},
    {0xFF00, 0x6600, "security error"},
    {0xFF00, 0x6800, "functions in the class byte not supported"},
    {0xFF00, 0x6900, "command not allowed"},
    {0xFF00, 0x6A00, "wrong parameters P1-P2"},
};

}  // namespace

// The spans are views of arrays that live as long as the program, so callers may keep them, or
// pointers to their entries, without copying.
std::span<const Entry> library_codes() { return kLibrary; }
std::span<const Entry> iso15693_errors() { return kIso15693; }
std::span<const Entry> iso7816_status_words() { return kIso7816; }
std::span<const Entry> simulator_statuses() { return kSimulator; }
std::span<const Entry> simulator_vicinity() { return kSimulatorVicinity; }

// Searches from the front and returns the first entry with this code, so a duplicate further down
// would never be found. The table need not be sorted. The pointer leads into the table itself and
// stays valid as long as the table does; null means the code is not listed.
const Entry* find(std::span<const Entry> table, int32_t code) {
  const auto it = std::find_if(table.begin(), table.end(), [code](const Entry& e) { return e.code == code; });
  return it == table.end() ? nullptr : &*it;
}

// Never returns null, so the result can be printed without a test. The library's own table is
// asked first, and only a code it lacks is judged by its range.
const char* return_code(int32_t code) {
  if (const Entry* e = find(kLibrary, code)) return e->text;
  // What a status byte means is the reader's firmware's (or the tag's) to say.
  if (code > 0 && code <= 255) return "a status byte from the reader or the tag (its meaning is theirs)";
  // Reached by negative codes missing from the table and by unlisted codes above 255, which cannot
  // be a single status byte.
  return "unknown code";
}

// May return null, unlike return_code, so the caller has to test the result.
const char* status_word(uint16_t sw) {
  // Exact entries go before the groups, or the general words would hide the particular ones:
  // 0x6982 gives "security status not satisfied" here, although the group 0x6900 would match it
  // too.
  if (const Entry* e = find(kIso7816, sw)) return e->text;
  // Words with no exact entry fall back on their group: 0x6C10 under mask 0xFF00 is 0x6C00, the
  // wrong expected length.
  for (const SwGroup& g : kSwGroups)
    if ((sw & g.mask) == g.value) return g.text;
  // First bytes without a group match only by their exact entry: 0x6D00 has words, 0x6D01 ends
  // here.
  return nullptr;
}

}  // namespace vktl::words
