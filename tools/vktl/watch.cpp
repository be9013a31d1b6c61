#include "tools/vktl/watch.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vktl::field {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWakeAll = 1, kIdleOnly = 0;  // request modes: halted cards too, or not
constexpr uint8_t kCascadeTag = 0x88;            // first level-1 byte of a 7-byte UID
constexpr uint32_t kRatsParameter = 0x80;        // FSDI 8 (256 bytes), CID 0
constexpr size_t kMaxCards = 16;                 // a field never holds more; a card that does not halt ends the loop

std::string hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

std::string reversed_hex(const uint8_t* b, size_t n) {
  Bytes r(b, b + n);
  std::reverse(r.begin(), r.end());
  return hex(r.data(), r.size());
}

uint32_t le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
}

// Codes that say the reader itself did not answer, as opposed to a card
// that is not there.
bool link_failed(int code) {
  return code == VKTL_ERR_SEND || code == VKTL_ERR_TIMEOUT || code == VKTL_ERR_NULL_HANDLE || code == VKTL_ERR_CLOSE;
}

// One family's look, counting the exchanges and stopping at a link failure.
class Asker {
 public:
  Asker(ReaderHandle h, Poll& p) : h(h), p_(p) {}
  // True when the call returned 0; a link failure is kept for the poll.
  bool ok(int code, const char* step) {
    ++p_.exchanges;
    if (link_failed(code) && !p_.error) {
      p_.error = code;
      p_.error_step = step;
    }
    return code == 0;
  }
  bool failed() const { return p_.error.has_value(); }
  ReaderHandle h;

 private:
  Poll& p_;
};

struct TypeA {
  Card card;
  Bytes level1, level2;  // the serials of the cascade levels (level2 empty for a 4-byte UID)
};

// Selects a card by its serials; the card must be ready.
bool select_a(Asker& a, const TypeA& t, uint8_t* sak) {
  uint8_t answer[256] = {};
  Bytes l1 = t.level1, l2 = t.level2;
  if (l2.empty()) {
    if (!a.ok(rf_select(a.h, le32(l1.data()), answer), "selecting a type A card")) return false;
  } else {
    if (!a.ok(rf_select_2(a.h, l1.data(), answer), "selecting a type A card")) return false;
    if (!a.ok(rf_select_2(a.h, l2.data(), answer), "selecting a type A card")) return false;
  }
  if (sak) *sak = answer[0];
  return true;
}

std::string atqa_text(const uint8_t* tag) {
  // The card sends the low byte first; users read it the other way.
  const uint8_t b[2] = {tag[1], tag[0]};
  return hex(b, 2);
}

void poll_type_a(Asker& a, const std::vector<Card>& known, std::vector<Card>& out) {
  uint8_t tag[2] = {};
  if (!a.ok(rf_request(a.h, kWakeAll, tag), "asking for type A cards")) return;
  std::vector<TypeA> found;
  std::vector<std::string> atqa_of_rest;  // the request's answer before each card: the OR of those left
  std::string atqa = atqa_text(tag);
  while (found.size() < kMaxCards) {
    uint8_t s1[4] = {}, answer[256] = {};
    if (!a.ok(rf_anticoll(a.h, 0, s1), "type A anticollision")) break;
    TypeA t;
    t.level1.assign(s1, s1 + 4);
    uint8_t sak = 0;
    if (s1[0] == kCascadeTag) {
      uint8_t s2[4] = {};
      if (!a.ok(rf_select_2(a.h, s1, answer), "selecting a type A card")) break;
      if (!a.ok(rf_anticoll_level(a.h, 2, s2), "type A anticollision, level 2")) break;
      if (!a.ok(rf_select_2(a.h, s2, answer), "selecting a type A card")) break;
      t.level2.assign(s2, s2 + 4);
      const uint8_t uid[7] = {s1[1], s1[2], s1[3], s2[0], s2[1], s2[2], s2[3]};
      t.card.uid = hex(uid, 7);
    } else {
      if (!a.ok(rf_select(a.h, le32(s1), answer), "selecting a type A card")) break;
      t.card.uid = hex(s1, 4);
    }
    sak = answer[0];
    t.card.sak = sak;
    atqa_of_rest.push_back(atqa);
    const bool again =
        std::any_of(found.begin(), found.end(), [&](const TypeA& f) { return f.card.uid == t.card.uid; });
    a.ok(rf_halt(a.h), "halting a type A card");
    if (again || a.failed()) break;
    found.push_back(t);
    if (!a.ok(rf_request(a.h, kIdleOnly, tag), "asking for type A cards")) break;
    atqa = atqa_text(tag);
  }
  if (a.failed()) return;
  for (size_t i = 0; i < found.size(); ++i) {
    Card& c = found[i].card;
    c.family = Family::type_a;
    const auto seen = std::find_if(known.begin(), known.end(), [&](const Card& k) { return k.key() == c.key(); });
    if (seen != known.end() && seen->sak == c.sak) {
      c.atqa = seen->atqa;
      c.ats = seen->ats;
      c.kind = seen->kind;
      continue;
    }
    if (i + 1 == found.size()) {
      c.atqa = atqa_of_rest[i];  // the last one answered alone
    } else {
      // Several answered that request together, and their ATQAs overlapped:
      // with every other card halted, this one answers alone.
      if (!a.ok(rf_request(a.h, kWakeAll, tag), "asking for type A cards")) return;
      for (size_t j = 0; j < found.size(); ++j) {
        if (j == i) continue;
        if (!select_a(a, found[j], nullptr)) return;
        a.ok(rf_halt(a.h), "halting a type A card");
        if (!a.ok(rf_request(a.h, kIdleOnly, tag), "asking for type A cards")) return;
      }
      c.atqa = atqa_text(tag);
      uint8_t sak = 0;
      if (select_a(a, found[i], &sak)) a.ok(rf_halt(a.h), "halting a type A card");
      if (a.failed()) return;
    }
    if (takes_apdus(*c.sak)) {
      uint8_t ats[256] = {};
      if (a.ok(rf_request(a.h, kWakeAll, tag), "asking for type A cards") && select_a(a, found[i], nullptr) &&
          a.ok(rf_desfile_ats(a.h, kRatsParameter, ats), "asking for the ATS")) {
        c.ats = hex(ats, std::min<size_t>(static_cast<size_t>(std::max<int>(rf_get_datalen(), 0)), sizeof ats));
        a.ok(rf_pro_halt(a.h), "deselecting the card");
      }
      if (a.failed()) return;
    }
    c.kind = type_a_kind(*c.sak, c.atqa, c.uid.size() / 2);
  }
  for (auto& t : found) out.push_back(t.card);
}

void poll_type_b(Asker& a, std::vector<Card>& out) {
  uint8_t atqb[256] = {};
  // WUPB for every AFI, one slot: the simulated field and most real ones
  // hold one type B card; a halted one stays quiet for the next request.
  for (size_t n = 0; n < kMaxCards; ++n) {
    if (!a.ok(rf_requestb(a.h, n == 0 ? 1 : 0, 0, 0, atqb), "asking for type B cards")) return;
    const size_t len = static_cast<size_t>(std::max<int>(rf_get_datalen(), 0));
    if (len < 12 || atqb[0] != 0x50) return;
    Card c;
    c.family = Family::type_b;
    c.uid = hex(atqb + 1, 4);  // the PUPI
    c.atqb = hex(atqb, std::min(len, sizeof atqb));
    c.kind = (atqb[10] & 0x01) ? "ISO 14443-4 type B" : "ISO 14443-3 type B";
    const bool again = std::any_of(out.begin(), out.end(), [&](const Card& k) { return k.key() == c.key(); });
    if (again) return;
    out.push_back(c);
    if (!a.ok(rf_haltb(a.h, le32(atqb + 1)), "halting the type B card")) return;
  }
}

std::string iso15693_kind(uint8_t maker) {
  switch (maker) {
    case 0x02:
      return "ISO 15693 (STMicroelectronics)";
    case 0x04:
      return "ISO 15693 (NXP ICODE)";
    case 0x07:
      return "ISO 15693 (Texas Instruments Tag-it)";
    case 0x16:
      return "ISO 15693 (EM Microelectronic)";
    default:
      return "ISO 15693";
  }
}

void poll_iso15693(Asker& a, std::vector<Card>& out) {
  uint8_t found[145] = {};
  const int r = rf_inventory(a.h, 0, 0, found);  // sixteen slots, every AFI
  if (!a.ok(r, "ISO 15693 inventory")) return;
  const size_t records = found[0] >= 1 ? std::min<size_t>((found[0] - 1u) / 9u, 16) : 0;
  for (size_t i = 0, at = 1; i < records; ++i, at += 9) {
    Card c;
    c.family = Family::iso15693;
    c.dsfid = found[at];
    c.uid = reversed_hex(found + at + 1, 8);  // sent E0 last
    c.kind = iso15693_kind(found[at + 7]);
    out.push_back(c);
  }
}

void poll_icode1(Asker& a, std::vector<Card>& out) {
  uint8_t serials[256] = {};
  if (!a.ok(rf_icode_anticoll(a.h, 0, 1, serials), "I-CODE1 anticollision")) return;  // four slots
  const size_t len = std::min<size_t>(static_cast<size_t>(std::max<int>(rf_get_datalen(), 0)), sizeof serials);
  for (size_t at = 0; at + 8 <= len; at += 8) {
    Card c;
    c.family = Family::icode1;
    c.uid = reversed_hex(serials + at, 8);  // sent least significant byte first
    c.kind = "I-CODE1";
    out.push_back(c);
  }
}

void poll_srix4k(Asker& a, std::vector<Card>& out) {
  uint8_t chip = 0, uid[8] = {};
  if (!a.ok(srix4k_poll(a.h, &chip), "polling for an SRIX4K")) return;
  if (!a.ok(srix4k_select(a.h, chip), "selecting the SRIX4K")) return;
  if (!a.ok(srix4k_getuid(a.h, uid), "reading the SRIX4K UID")) return;
  Card c;
  c.family = Family::srix4k;
  c.uid = reversed_hex(uid, 8);  // sent least significant byte first
  c.chip_id = chip;
  c.kind = "SRIX4K";
  out.push_back(c);
}

void poll_at88rf020(Asker& a, std::vector<Card>& out) {
  uint8_t page[8] = {};
  if (!a.ok(at88rf020_read(a.h, 0, 0, page), "reading AT88RF020 page 0")) return;
  Card c;
  c.family = Family::at88rf020;
  c.uid = hex(page, 4);  // page 0 starts with the PUPI
  c.kind = "AT88RF020";
  out.push_back(c);
}

void poll_at080(Asker& a, std::vector<Card>& out) {
  uint32_t serial = 0;
  if (!a.ok(at080_request(a.h, &serial), "asking for an at080 tag")) return;
  const uint8_t b[4] = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                        static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
  Card c;
  c.family = Family::at080;
  c.uid = hex(b, 4);
  c.kind = "at080";
  out.push_back(c);
  a.ok(at080_halt(a.h), "halting the at080 tag");
}

}  // namespace

const char* family_name(Family f) {
  switch (f) {
    case Family::type_a:
      return "type-a";
    case Family::type_b:
      return "type-b";
    case Family::iso15693:
      return "iso15693";
    case Family::icode1:
      return "icode1";
    case Family::srix4k:
      return "srix4k";
    case Family::at88rf020:
      return "at88rf020";
    case Family::at080:
      return "at080";
  }
  return "?";
}

const std::vector<Family>& families() {
  static const std::vector<Family> all = {Family::type_a, Family::type_b,    Family::iso15693, Family::icode1,
                                          Family::srix4k, Family::at88rf020, Family::at080};
  return all;
}

std::string Card::key() const { return std::string(family_name(family)) + ":" + uid; }

bool is_mifare_classic(uint8_t sak) { return (sak & 0x08) != 0; }
bool takes_apdus(uint8_t sak) { return (sak & 0x20) != 0; }

std::string type_a_kind(uint8_t sak, const std::string& atqa, size_t uid_size) {
  switch (sak) {
    case 0x08:
      return "MIFARE Classic 1K";
    case 0x18:
      return "MIFARE Classic 4K";
    case 0x09:
      return "MIFARE Mini";
    case 0x88:
      return "MIFARE Classic 1K";
    case 0x10:
      return "MIFARE Plus 2K";
    case 0x11:
      return "MIFARE Plus 4K";
    case 0x28:
      return "MIFARE Classic 1K, ISO 14443-4";
    case 0x38:
      return "MIFARE Classic 4K, ISO 14443-4";
    case 0x00:
      if (uid_size == 7 && atqa == "0044") return "MIFARE Ultralight or NTAG";
      return "ISO 14443-3 type A";
    default:
      break;
  }
  if (takes_apdus(sak)) return "ISO 14443-4 type A";
  return "ISO 14443-3 type A";
}

Poll poll(ReaderHandle h, const PollOptions& options, const std::vector<Card>& known) {
  Poll p;
  Asker a(h, p);
  for (Family f : families()) {
    if (!(options.families & bit(f))) continue;
    switch (f) {
      case Family::type_a:
        poll_type_a(a, known, p.cards);
        break;
      case Family::type_b:
        // The type B radio for the type B card and tags, type A again after.
        if (!a.ok(rf_select_protocal(h, 1), "switching to type B")) break;
        poll_type_b(a, p.cards);
        if (!a.failed()) a.ok(rf_select_protocal(h, 0), "switching to type A");
        break;
      case Family::iso15693:
        poll_iso15693(a, p.cards);
        break;
      case Family::icode1:
        poll_icode1(a, p.cards);
        break;
      case Family::srix4k:
        poll_srix4k(a, p.cards);
        break;
      case Family::at88rf020:
        poll_at88rf020(a, p.cards);
        break;
      case Family::at080:
        poll_at080(a, p.cards);
        break;
    }
    if (a.failed()) break;
  }
  return p;
}

std::vector<Event> Watcher::step() {
  last_ = poll(h_, options_, present_);
  std::vector<Event> events;
  if (last_.error) return events;
  auto in = [](const std::vector<Card>& list, const Card& c) {
    return std::any_of(list.begin(), list.end(), [&](const Card& k) { return k.key() == c.key(); });
  };
  for (const Card& c : present_)
    if (!in(last_.cards, c)) events.push_back({false, c});
  for (const Card& c : last_.cards)
    if (!in(present_, c)) events.push_back({true, c});
  present_ = last_.cards;
  return events;
}

int watch(ReaderHandle h, const WatchOptions& options, const std::function<bool(const Event&)>& on_event,
          const std::function<bool()>& stop, std::string* step) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline =
      options.timeout_ms ? start + std::chrono::milliseconds(*options.timeout_ms) : clock::time_point::max();
  Watcher w(h, options.poll);
  while (true) {
    const auto began = clock::now();
    for (const Event& e : w.step())
      if (!on_event(e)) return 0;
    if (w.last().error) {
      if (step) *step = w.last().error_step;
      return *w.last().error;
    }
    const auto next = std::min(began + std::chrono::milliseconds(options.interval_ms), deadline);
    // Slept in short steps, so that an interruption is seen at once.
    while (clock::now() < next) {
      if (stop && stop()) return 0;
      std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(20), next - clock::now()));
    }
    if ((stop && stop()) || clock::now() >= deadline) return 0;
  }
}

std::optional<Card> wait_for_card(ReaderHandle h, const WatchOptions& options, const std::function<bool()>& stop,
                                  int* code) {
  std::optional<Card> first;
  std::string step;
  const int r = watch(
      h, options,
      [&](const Event& e) {
        if (!e.arrived) return true;
        first = e.card;
        return false;
      },
      stop, &step);
  if (code) *code = r;
  return first;
}

}  // namespace vktl::field
