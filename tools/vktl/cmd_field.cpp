// What is in the field: scan (everything, now), watch (arrivals and
// removals until interrupted), and --wait (the card a command needs).
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "tools/vktl/cli.h"
#include "tools/vktl/field_json.h"
#include "tools/vktl/watch.h"

namespace vktl::cli {
namespace {

using field::Card;
using field::Family;

// Polls the field once for scan, follows it for watch, and holds a command back until a fitting
// card comes for --wait. The --family names become a bit mask that limits which kinds of card are
// polled for. Watch and --wait share one interrupt flag, which a signal handler sets and the
// polling loops read through a callback, so each clears it before installing the handler. The
// functions after the unnamed namespace serve other commands: they check whether the card found
// suits the command and explain when it does not.
struct Args {
  std::string exec, count, timeout;
  std::vector<std::string> families;
};

void declare_families(CLI::App& c, Args& a) {
  std::string names;
  // The list in the help text comes from the same table that families_of checks against, so the
  // two cannot drift apart.
  for (Family f : field::families()) names += (names.empty() ? "" : ", ") + std::string(field::family_name(f));
  c.add_option("--family", a.families, "Only these families (" + names + "); the option may be repeated")
      ->type_name("FAMILY")
      ->delimiter(',');
}

unsigned families_of(const Args& a) {
  if (a.families.empty()) return field::kEveryFamily;
  unsigned out = 0;
  for (const std::string& name : a.families) {
    // A bit of 0 marks a name that matched no family. All names are collected on the way, so that
    // the error can suggest the closest one.
    unsigned bit = 0;
    std::vector<std::string> names;
    for (Family f : field::families()) {
      names.push_back(field::family_name(f));
      if (name == field::family_name(f)) bit = field::bit(f);
    }
    if (!bit) {
      const std::string near = closest(name, names);
      usage_error("--family: no family '" + name + "'" + (near.empty() ? "" : "; did you mean '" + near + "'?") +
                  " (vktl scan --help lists them)");
    }
    out |= bit;
  }
  return out;
}

// A signal handler may write only to an object like this one or a lock-free atomic, so
// on_interrupt sets the flag and leaves all other work to the loop that reads it.
volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

std::string spaced(const std::string& hex) {
  std::string s;
  // Puts a space between bytes, two digits at a time: "0400" becomes "04 00".
  for (size_t i = 0; i < hex.size(); i += 2) s += (i ? " " : "") + hex.substr(i, 2);
  return s;
}

std::string card_line(const Card& c) {
  std::string s = c.kind + "  UID " + c.uid;
  if (!c.atqa.empty()) s += "  ATQA " + spaced(c.atqa);
  // The SAK, DSFID and chip identifier are optionals, not plain bytes, so a value of 0 is still
  // shown.
  if (c.sak) s += "  SAK " + hex_byte(*c.sak);
  if (!c.ats.empty()) s += "  ATS " + c.ats;
  if (!c.atqb.empty()) s += "  ATQB " + c.atqb;
  if (c.dsfid) s += "  DSFID " + hex_byte(*c.dsfid);
  if (c.chip_id) s += "  chip identifier " + hex_byte(*c.chip_id);
  return s;
}

[[noreturn]] void reader_failed(Context& ctx, const std::string& step, int code) { ctx.fail(step, code); }

void scan(Context& ctx, Args& a) {
  field::PollOptions o;
  o.families = families_of(a);
  const field::Poll p = field::poll(ctx.reader(), o);
  json cards = json::array();
  std::string human;
  for (const Card& c : p.cards) {
    cards.push_back(card_json(c));
    human += (human.empty() ? "" : "\n") + card_line(c);
  }
  // Stored before the error check, so that cards found before a step failed are kept in the result
  // when reader_failed ends the command.
  ctx.result()["cards"] = cards;
  if (p.error) reader_failed(ctx, p.error_step, *p.error);
  ctx.print({{"cards", cards}}, human.empty() ? "no card or tag in the field" : human);
}

std::optional<int> milliseconds(const std::string& text, const std::string& what) {
  // No text means no limit, which is passed on as an empty optional rather than as 0.
  if (text.empty()) return std::nullopt;
  double v = 0;
  try {
    size_t used = 0;
    v = std::stod(text, &used);
    // stod stops at the first character it cannot use, so "10s" would pass as 10; comparing the
    // length used refuses it.
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    usage_error(what + ": give the seconds as a number, e.g. 10 or 0.5");
  }
  // Written as a negation so that "nan", which stod accepts, is refused too: every comparison with
  // it is false. The upper limit, 86400000 after the conversion, fits an int.
  if (!(v > 0) || v > 86400) usage_error(what + " must be more than 0 and at most 86400 seconds");
  return static_cast<int>(std::lround(v * 1000));
}

void declare_watch(CLI::App& c, Args& a) {
  declare_families(c, a);
  text_arg(c, "--exec", a.exec,
           "Run CMD (with /bin/sh) for each card that arrives, with VKTL_UID, VKTL_KIND and VKTL_FAMILY in its "
           "environment; watching goes on when it ends",
           "CMD");
  number_arg(c, "--count", a.count, "Stop after N arrivals and removals");
  text_arg(c, "--timeout", a.timeout, "Stop after SECONDS", "SECONDS");
}

// Runs the --exec command to its end. With --json its output goes to stderr,
// so that standard output holds only the JSON lines.
void run_exec(Context& ctx, const std::string& command, const Card& c) {
  // Pushes out what is still buffered, so the command's own output cannot appear ahead of the line
  // for its card.
  std::cout << std::flush;
  const std::string ended = run_shell_command(
      command, {{"VKTL_UID", c.uid}, {"VKTL_KIND", c.kind}, {"VKTL_FAMILY", field::family_name(c.family)}},
      ctx.json_output);
  if (!ended.empty() && !ctx.json_output) ctx.note("--exec: the command for " + c.uid + " " + ended);
}

void watch(Context& ctx, Args& a) {
  field::WatchOptions o;
  o.poll.families = families_of(a);
  o.timeout_ms = milliseconds(a.timeout, "--timeout");
  // Since --count must be at least 1, the value 0 is free to mean no limit.
  const long count = a.count.empty() ? 0 : parse_number(a.count, "--count", 1, 1000000000);
  const ReaderHandle h = ctx.reader();
  // Cleared before the handlers go in; the other way round, a signal arriving between the two
  // steps would be lost.
  interrupted = 0;
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  ctx.streamed = ctx.json_output;
  long seen = 0;
  std::string step;
  const int r = field::watch(
      h, o,
      [&](const field::Event& e) {
        json j = card_json(e.card);
        j["event"] = e.arrived ? "arrived" : "left";
        if (ctx.json_output) std::cout << j.dump() << "\n" << std::flush;
        else std::cout << (e.arrived ? "arrived  " : "left     ") << card_line(e.card) << "\n" << std::flush;
        // Runs inside the callback, before the count is checked, so the last counted arrival still
        // gets its command. Departures run nothing.
        if (e.arrived && !a.exec.empty()) run_exec(ctx, a.exec, e.card);
        // Returning false ends the watch. With --count 2 the first event makes seen 1 and goes on,
        // and the second makes it 2 and stops.
        return count == 0 || ++seen < count;
      },
      [] { return interrupted != 0; }, &step);
  // The default actions come back before the result is looked at, so they are in place on the
  // failure path as well.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (r != 0) reader_failed(ctx, step, r);
}

const Command<Args> kCommands[] = {
    {"scan",
     "Everything in the field, of every family: type A cards (ATQA, SAK, ATS), type B (ATQB), ISO 15693, I-CODE1, "
     "SRIX4K, AT88RF020 and at080 tags, each with its kind",
     declare_families, scan},
    {"watch", "Show each card or tag that arrives in the field or leaves it, until interrupted", declare_watch, watch},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::field, add);

}  // namespace

unsigned card_families(const std::string& command) {
  using field::bit;
  // The first word decides, so "mf read" is looked up as "mf"; without a space, find gives npos
  // and substr keeps the whole text.
  const std::string first = command.substr(0, command.find(' '));
  struct Row {
    const char* word;
    unsigned families;
  };
  static const Row rows[] = {
      {"card", bit(Family::type_a)},
      {"mf", bit(Family::type_a)},
      {"apdu", bit(Family::type_a) | bit(Family::type_b)},
      {"ats", bit(Family::type_a) | bit(Family::type_b)},
      {"srix4k", bit(Family::srix4k)},
      {"at88rf020", bit(Family::at88rf020)},
      {"at080", bit(Family::at080)},
      {"inventory", bit(Family::iso15693)},
      {"v", bit(Family::iso15693)},
      {"icode", bit(Family::icode1)},
      {"scan", field::kEveryFamily},
  };
  for (const Row& r : rows)
    if (first == r.word) return r.families;
  // An empty mask tells before_command that waiting makes no sense for this command.
  return 0;
}

void refuse_unless_mifare_classic(uint8_t sak) {
  if (field::is_mifare_classic(sak)) return;
  const std::string kind = field::type_a_kind(sak, "", 4);
  throw Error(kExitRefused,
              "the card (SAK " + hex_byte(sak) + ") is not a MIFARE Classic card: it is " +
                  (field::takes_apdus(sak) ? "an ISO 14443-4 type A card; talk to it with vktl apdu"
                                           : "a type A card of another kind (" + kind + "); vktl scan names it"),
              "selecting the card");
}

void warn_of_other_cards(Context& ctx, ReaderHandle h) {
  unsigned char tag[2] = {};
  // With the selected card halted, only another one answers a request for idle cards.
  if (rf_halt(h) == VKTL_OK && rf_request(h, 0, tag) == VKTL_OK) {
    ctx.note(
        "another type A card is in the field too: the ATQA shown is the cards' answers overlaid; vktl scan "
        "shows each card");
    ctx.result()["other_cards"] = true;
  }
}

std::string why_no_apdus(ReaderHandle h) {
  field::PollOptions o;
  o.families = field::bit(Family::type_a);
  const field::Poll p = field::poll(h, o);
  // An empty string means there is nothing to add: either no card was found, or one that takes
  // APDUs is present and the cause lies elsewhere.
  if (p.cards.empty()) return {};
  for (const Card& c : p.cards)
    if (c.sak && field::takes_apdus(*c.sak)) return {};
  // With several cards, none of which takes APDUs, the first one found stands for them all in the
  // message.
  const Card& c = p.cards.front();
  return "the card (SAK " + hex_byte(*c.sak) + ", " + c.kind + ") does not take APDUs; " +
         (field::is_mifare_classic(*c.sak) ? "use the mf commands for it" : "vktl scan shows what is in the field");
}

void Context::before_command() {
  if (json_output || quiet) no_remarks();
  // The reader's port from the environment, under --device and --sim.
  if (device.empty() && !use_sim)
    if (const char* d = std::getenv("VKTL_DEVICE"); d && *d) device = d;
  // The settings above apply to every command; what follows runs only with --wait.
  if (!wait) return;
  const unsigned families = card_families(command);
  if (families == 0) usage_error("--wait: 'vktl " + command + "' works on no card in the field");
  field::WatchOptions o;
  o.poll.families = families;
  // A bare --wait reaches here as the parser's "true": wait without end.
  if (wait_text == "true") wait_text.clear();
  o.timeout_ms = milliseconds(wait_text, "--wait");
  interrupted = 0;
  std::signal(SIGINT, on_interrupt);
  int code = 0;
  const auto found = field::wait_for_card(
      reader(), o, [] { return interrupted != 0; }, &code);
  std::signal(SIGINT, SIG_DFL);
  // A reader failure is reported ahead of an empty result, which would otherwise read as a
  // timeout.
  if (code != 0) fail("waiting for a card", code);
  if (!found) {
    // An interrupt and a timeout both end the wait without a card; the flag tells them apart.
    if (interrupted) throw Error(kExitRefused, "waiting for a card: interrupted");
    throw Error(kExitRefused, "waiting for a card: none came within " + wait_text + " seconds", "waiting for a card");
  }
}

}  // namespace vktl::cli
