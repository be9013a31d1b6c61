/*
 * Turns the text of fault options into a FaultPlan, and a plan into the Fault that applies to one
 * numbered exchange. Each add_fault call works on the same plan, so different names add up while a
 * repeated one replaces its earlier number. Values are checked in full before the plan is touched.
 * describe turns a Fault back into text, and FaultPlan::empty relies on that text.
 */
#include "sim/faults.h"

#include <charconv>

namespace vktl::sim {
namespace {

// Ends the reply after sequence, status and length: the host waits in vain.
constexpr size_t kCutAfter = 3;
constexpr uint8_t kNoise = 0xFF;

// The whole text must be one decimal number: "5x", "+5" and an empty text fail, and out then keeps
// its old value.
bool number(std::string_view text, int low, int high, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

}  // namespace

// A field that describe leaves out does not count here, so a new kind of fault has to be added
// there too.
bool FaultPlan::empty() const { return describe(each).empty() && close_after == 0; }

// With every = 3, exchanges 3, 6 and 9 get the faults. The test for every <= 1 comes first and
// keeps zero out of the modulo.
Fault FaultPlan::for_exchange(int n) const {
  Fault f;
  if (every <= 1 || n % every == 0) f = each;
  // Independent of every: close_after = 2 closes the line in exchange 3, even if that one is
  // otherwise spared.
  if (close_after > 0 && n == close_after + 1) f.close_line = true;
  return f;
}

bool add_fault(std::string_view given, FaultPlan& plan, std::string* error) {
  const size_t eq = given.find('=');
  const std::string_view name = given.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : given.substr(eq + 1);
  // Kept apart from value because "delay=" has an equals sign but an empty value; "no-wake=" is
  // refused for the same reason.
  const bool has_value = eq != std::string_view::npos;
  auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  auto needs = [&](int low, int high, int& out) {
    if (!has_value || !number(value, low, high, out))
      return refuse(std::string(name) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                    " (" + std::string(name) + "=N)");
    return true;
  };
  auto plain = [&] { return has_value ? refuse(std::string(name) + " takes no value") : true; };

  int n = 0;
  if (name == "no-wake") {
    if (!plain()) return false;
    plan.each.ignore_wake = true;
  } else if (name == "bad-check") {
    if (!needs(1, 100, n)) return false;
    plan.each.bad_checks = n;
  } else if (name == "cut-reply") {
    if (!plain()) return false;
    plan.each.cut_after = kCutAfter;
  } else if (name == "delay") {
    if (!needs(1, 60000, n)) return false;
    plan.each.delay_ms = n;
  } else if (name == "garbage") {
    if (!plain()) return false;
    plan.each.before_stx = {kNoise};
  } else if (name == "close-after") {
    if (!needs(1, 1000000, n)) return false;
    plan.close_after = n;
  } else {
    return refuse("unknown fault '" + std::string(given) +
                  "'; the faults are no-wake, bad-check=N, cut-reply, delay=MS, garbage, close-after=N");
  }
  return true;
}

std::string describe(const Fault& f) {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  static const char* digits = "0123456789ABCDEF";
  if (f.ignore_wake) add("no-wake");
  // Tested for presence, not value, so an answer of 00 is still listed; two hex digits, high one
  // first.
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
