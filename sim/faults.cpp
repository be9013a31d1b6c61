/*
 * Turns fault texts such as "delay=50" into settings of a plan, then works out from the plan which
 * fault a given exchange gets. Parsing, range checks and the refusal texts are driven by one
 * table, whose rows each carry the function that writes their setting. The plan is filled first
 * and then asked by exchange number; asking changes nothing in it. The reverse path, from a fault
 * to text, also decides whether a plan is empty.
 */
#include "sim/faults.h"

#include <charconv>

namespace vktl::sim {
namespace {

// Ends the reply after sequence, status and length: the host waits in vain.
constexpr size_t kCutAfter = 3;
constexpr uint8_t kNoise = 0xFF;

// The whole text must be a decimal number: "12x", "+5", an empty text and a value too big for int
// all fail, and out is then left as it was.
bool number(std::string_view text, int low, int high, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in FaultKind.
// Rows without a value ignore the int they are handed.
const FaultKind kKinds[] = {
    {"no-wake", "", 0, 0, "leave the wake-up unanswered", [](FaultPlan& p, int) { p.each.ignore_wake = true; }},
    {"bad-check", "N", 1, 100, "send each reply with a bad check code N times before a good one",
     [](FaultPlan& p, int n) { p.each.bad_checks = n; }},
    {"cut-reply", "", 0, 0, "break each reply off after its header",
     [](FaultPlan& p, int) { p.each.cut_after = kCutAfter; }},
    {"delay", "MS", 1, 60000, "answer MS milliseconds late", [](FaultPlan& p, int n) { p.each.delay_ms = n; }},
    {"garbage", "", 0, 0, "send a noise byte ahead of each reply",
     [](FaultPlan& p, int) { p.each.before_stx = {kNoise}; }},
    // The line closes just after the reply to exchange N+1 goes out, and
    // vktl-sim sees it closed and exits.
    {"close-after", "N", 1, 1000000, "answer N exchanges, close the line after the next reply, and exit",
     [](FaultPlan& p, int n) { p.close_after = n; }},
};

}  // namespace

const std::span<const FaultKind> kFaultKinds{kKinds};

// Relies on describe naming whatever is set; a fault it left out would make the plan look empty. A
// changed `every` alone still counts as empty.
bool FaultPlan::empty() const { return describe(each).empty() && close_after == 0; }

Fault FaultPlan::for_exchange(int n) const {
  Fault f;
  // With every = 3 this picks exchanges 3, 6, 9. Testing <= 1 first also keeps a zero out of the
  // modulo.
  if (every <= 1 || n % every == 0) f = each;
  // Independent of `every`: close_after = 2 closes the line on exchange 3, even if that exchange
  // gets no other fault.
  if (close_after > 0 && n == close_after + 1) f.close_line = true;
  return f;
}

bool add_fault(std::string_view given, FaultPlan& plan, std::string* error) {
  const size_t eq = given.find('=');
  const std::string_view name = given.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string_view value = has_value ? given.substr(eq + 1) : std::string_view{};
  auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  for (const FaultKind& kind : kFaultKinds) {
    if (kind.name != name) continue;
    int n = 0;
    // "no-wake=" is refused too, since the equals sign alone counts as a value.
    if (kind.value.empty()) {
      if (has_value) return refuse(std::string(name) + " takes no value");
    } else if (!has_value || !number(value, kind.low, kind.high, n)) {
      return refuse(std::string(name) + " takes a number from " + std::to_string(kind.low) + " to " +
                    std::to_string(kind.high) + " (" + fault_usage(kind) + ")");
    }
    // Reached only once the value has passed, so a refusal never touches the plan. Different
    // faults add up; the same one given again overwrites its number.
    kind.apply(plan, n);
    return true;
  }
  std::string known;
  for (const FaultKind& kind : kFaultKinds) known += (known.empty() ? "" : ", ") + fault_usage(kind);
  return refuse("unknown fault '" + std::string(given) + "'; the faults are " + known);
}

std::string fault_usage(const FaultKind& kind) {
  return std::string(kind.name) + (kind.value.empty() ? "" : "=" + std::string(kind.value));
}

std::string describe(const Fault& f) {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  static const char* digits = "0123456789ABCDEF";
  if (f.ignore_wake) add("no-wake");
  // Two hex digits, high nibble first: 0x3C gives "3C".
  if (f.wake_answer) add(std::string("wake-answer=") + digits[*f.wake_answer >> 4] + digits[*f.wake_answer & 15]);
  if (f.no_reply) add("no-reply");
  if (!f.before_stx.empty()) add("garbage=" + std::to_string(f.before_stx.size()));
  if (f.bad_checks) add("bad-check=" + std::to_string(f.bad_checks));
  if (f.frame) add("reply-replaced");
  if (f.cut_after) add("cut-reply=" + std::to_string(*f.cut_after));
  if (f.delay_ms) add("delay=" + std::to_string(f.delay_ms));
  if (f.dribble_ms) add("dribble=" + std::to_string(f.dribble_ms));
  if (f.close_line) add("close");
  return s;
}

}  // namespace vktl::sim
