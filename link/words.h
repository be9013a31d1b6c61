// Words for every code the library and its readers give back: the one table
// behind vktl_strerror / vktl_status_text, the header's list of return
// codes (a test holds the two together) and the command line's messages.
#pragma once

#include <cstdint>
#include <span>

namespace vktl::words {

struct Entry {
  int32_t code;
  const char* name;  // the header's constant, or a short name of the value
  const char* text;
};

// The library's return codes (VKTL_OK and every VKTL_ERR_*), in header order.
std::span<const Entry> library_codes();
// Error codes an ISO 15693 tag sends behind its error flag.
std::span<const Entry> iso15693_errors();
// ISO 7816-4 status words (SW1 SW2 as one 16-bit value) of card answers.
std::span<const Entry> iso7816_status_words();
// The simulated reader's own frame status values (vktl-sim, `vktl --sim`):
// its meanings, not those of any real firmware.
std::span<const Entry> simulator_statuses();
// The simulated reader's vicinity answer bytes: the air status of ISO 15693
// requests and the per-slot status of I-CODE1 requests.
std::span<const Entry> simulator_vicinity();

// The entry for code in a table, or nullptr.
const Entry* find(std::span<const Entry> table, int32_t code);

// Words for a return code: the library's codes, "success" for 0, general
// words for a status byte (1..255); "unknown code" otherwise. Never null.
const char* return_code(int32_t code);

// Words for an ISO 7816-4 status word: the table's, else the words of its
// group (61xx, 62xx, 63Cx, 6Cxx ...). Null when it has none.
const char* status_word(uint16_t sw);

}  // namespace vktl::words
