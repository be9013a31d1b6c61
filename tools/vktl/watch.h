// What is in the reader's field, of every family it speaks, and what came
// and went between two looks. One poll asks each family in turn; a watcher
// polls and reports arrivals and removals. Plain C++ over the library's
// exports, so that any front end (the scan, watch and --wait commands, a
// bridge, a keyboard wedge) can drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vktl32.h"

namespace vktl::field {

enum class Family : unsigned {
  type_a = 1u << 0,     // ISO 14443 type A: MIFARE Classic, Ultralight, CPU cards
  type_b = 1u << 1,     // ISO 14443 type B cards
  iso15693 = 1u << 2,   // ISO 15693 vicinity tags
  icode1 = 1u << 3,     // I-CODE1 tags
  srix4k = 1u << 4,     // SRIX4K tags
  at88rf020 = 1u << 5,  // AT88RF020 tags
  at080 = 1u << 6,      // at080 tags
};
inline constexpr unsigned kEveryFamily = 0x7F;
inline constexpr unsigned bit(Family f) { return static_cast<unsigned>(f); }

// The family's short name ("type-a", "iso15693", ...), as JSON and the
// environment of watch --exec show it.
const char* family_name(Family f);
// Every family in the order a poll asks them.
const std::vector<Family>& families();

// One card or tag found. Byte strings are upper-case hex without blanks.
// UIDs are written the way they are printed on cards and tags: type A as
// the card sends it (byte 0 first); ISO 15693, I-CODE1 and SRIX4K most
// significant byte first (E0... for ISO 15693).
struct Card {
  Family family = Family::type_a;
  std::string uid;
  std::string kind;  // "MIFARE Classic 1K", "ISO 14443-4 type A", "ISO 15693 (NXP)", ...
  // Type A: ATQA most significant byte first ("0004"), SAK, ATS when the
  // card speaks ISO 14443-4.
  std::string atqa, ats;
  std::optional<uint8_t> sak;
  std::string atqb;                // type B
  std::optional<uint8_t> dsfid;    // ISO 15693
  std::optional<uint8_t> chip_id;  // SRIX4K

  // Family and UID: what tells two cards apart.
  std::string key() const;
};

// The type A kinds by SAK (and ATQA).
std::string type_a_kind(uint8_t sak, const std::string& atqa, size_t uid_size);
// A SAK that says the card speaks MIFARE Classic (its crypto and blocks).
bool is_mifare_classic(uint8_t sak);
// A SAK that says the card speaks ISO 14443-4 (takes APDUs).
bool takes_apdus(uint8_t sak);

struct Poll {
  std::vector<Card> cards;
  int exchanges = 0;  // requests sent to the reader in this poll
  // Set when the reader itself failed (not answering, gone): the cards are
  // then those found before it.
  std::optional<int> error;
  std::string error_step;
};

struct PollOptions {
  unsigned families = kEveryFamily;
};

// One look at the field. Cards in `known` (the previous poll's) keep their
// details (type A ATQA and ATS), which are then not asked again. Every card
// found is left halted or deselected, so the next command or poll starts
// from a quiet field.
Poll poll(ReaderHandle h, const PollOptions& options = {}, const std::vector<Card>& known = {});

struct Event {
  bool arrived = true;  // false: the card left the field
  Card card;
};

// Arrivals and removals between two polls; a poll that failed changes
// nothing (the cards it could not see are not reported gone).
class Watcher {
 public:
  explicit Watcher(ReaderHandle h, PollOptions options = {}) : h_(h), options_(options) {}
  // Polls once; returns what changed, removals first.
  std::vector<Event> step();
  const Poll& last() const { return last_; }
  const std::vector<Card>& present() const { return present_; }

 private:
  ReaderHandle h_;
  PollOptions options_;
  Poll last_;
  std::vector<Card> present_;
};

// How often watch and --wait poll.
inline constexpr int kPollIntervalMs = 250;

struct WatchOptions {
  PollOptions poll;
  int interval_ms = kPollIntervalMs;  // from the start of one poll to the next
  // Stop after this long (none: until stop() says so or on_event returns false).
  std::optional<int> timeout_ms;
};

// Polls until on_event returns false, stop() returns true, the time is up or
// the reader fails. Returns 0, or the failing code (with the step in *step).
int watch(ReaderHandle h, const WatchOptions& options, const std::function<bool(const Event&)>& on_event,
          const std::function<bool()>& stop = {}, std::string* step = nullptr);

// Polls until a card of the families answers; the first one found, or none
// when the time ran out or stop() said so. A reader failure gives its code
// in *code.
std::optional<Card> wait_for_card(ReaderHandle h, const WatchOptions& options, const std::function<bool()>& stop = {},
                                  int* code = nullptr);

}  // namespace vktl::field
