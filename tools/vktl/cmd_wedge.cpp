// vktl wedge: each card that arrives is typed into the window that has the
// keyboard focus, as a keyboard-wedge reader does: its UID, or one MIFARE
// block, in the format asked for.
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>

#include "tools/vktl/serve_reader.h"
#include "tools/vktl/watch.h"
#include "tools/vktl/wedge.h"

namespace vktl::cli {
namespace {

using wedge::Format;

struct Args {
  std::string format = "hex", order = "msb", prefix, suffix = "\\n", backend = "auto", count, interval = "250",
              block;
  std::vector<std::string> keys;
};

std::atomic<bool> stopped{false};
extern "C" void on_stop(int) { stopped = true; }

std::unique_ptr<wedge::Typist> choose(const std::string& backend) {
  std::string x11_why, uinput_why;
  if (backend == "x11" || backend == "auto")
    if (auto t = wedge::x11_typist(x11_why)) return t;
  if (backend == "uinput" || backend == "auto")
    if (auto t = wedge::uinput_typist(uinput_why)) return t;
  std::string why = backend == "x11"      ? x11_why
                    : backend == "uinput" ? uinput_why
                                          : "X11: " + x11_why + "; uinput: " + uinput_why;
  throw Error(kExitRefused, "no way to type into the focused window: " + why + " (--backend stdout prints instead)",
              "finding a way to type");
}

std::vector<uint8_t> bytes_of(const json& card) { return parse_hex(card["uid"].get<std::string>(), "UID"); }

void declare(CLI::App& c, Args& a) {
  text_arg(c, "--format", a.format, "hex (upper case, the default), hex-lower, or dec (the bytes as one number)", "FORMAT")
      ->check(CLI::IsMember({"hex", "hex-lower", "dec"}));
  text_arg(c, "--order", a.order, "msb (as the card gives them, the default) or lsb (reversed)", "ORDER")
      ->check(CLI::IsMember({"msb", "lsb"}));
  text_arg(c, "--prefix", a.prefix, "Text typed before each card", "PREFIX");
  text_arg(c, "--suffix", a.suffix, "Text typed after each card (default \\n, Enter; \\t is Tab; empty for none)", "SUFFIX");
  text_arg(c, "--backend", a.backend, "auto (X11, then uinput), x11, uinput, or stdout (print instead of typing)",
           "BACKEND")
      ->check(CLI::IsMember({"auto", "x11", "uinput", "stdout"}));
  number_arg(c, "--count", a.count, "Stop after this many cards (default: until interrupted)");
  number_arg(c, "--interval", a.interval, "Milliseconds between looks at the field (default 250)");
  number_arg(c, "--block", a.block, "Type this MIFARE block's 16 bytes instead of the UID (needs --key)");
  c.add_option("--key", a.keys, "With --block: key to try, A:HEX, B:HEX or HEX (repeatable; never printed)")
      ->type_name("KEY")
      ->expected(1)
      ->take_all();
}

void run(Context& ctx, Args& a) {
  Format f;
  f.digits = a.format == "hex-lower" ? Format::hex_lower : a.format == "dec" ? Format::decimal : Format::hex_upper;
  f.reversed = a.order == "lsb";
  const auto prefix = wedge::unescape(a.prefix), suffix = wedge::unescape(a.suffix);
  if (!prefix || !suffix) usage_error("--prefix and --suffix take text with \\n, \\t and \\\\ as the only escapes");
  f.prefix = *prefix;
  f.suffix = *suffix;
  const long count = a.count.empty() ? 0 : parse_number(a.count, "--count", 1, 1000000);
  const long interval = parse_number(a.interval, "--interval", 50, 60000);
  std::optional<long> block;
  if (!a.block.empty()) block = parse_number(a.block, "--block", 0, 255);
  if (block && a.keys.empty()) usage_error("--block needs the key that opens its sector (--key)");
  if (!block && !a.keys.empty()) usage_error("--key goes with --block");

  std::unique_ptr<wedge::Typist> typist;
  if (a.backend != "stdout") {
    typist = choose(a.backend);
    ctx.note("typing through " + typist->name());
  }
  ctx.reader();  // a missing reader is said before anything waits

  std::mutex m;
  std::condition_variable arrived;
  std::deque<json> cards;
  serve::ReaderWorker reader(ctx, std::chrono::milliseconds(interval));
  reader.listen([&](json event) {
    if (event["event"] != "card") return;
    std::lock_guard lock(m);
    cards.push_back(event["card"]);
    arrived.notify_all();
  });
  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);

  long typed = 0;
  json texts = json::array();  // what --backend stdout gave, in JSON mode
  while (!stopped && (!count || typed < count)) {
    json card;
    {
      std::unique_lock lock(m);
      if (!arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !cards.empty(); })) continue;
      card = cards.front();
      cards.pop_front();
    }
    std::vector<uint8_t> bytes;
    if (block) {
      if (card["family"] != field::family_name(field::Family::type_a)) continue;
      std::promise<json> answer;
      const json params = {{"block", *block}, {"keys", a.keys}};
      reader.submit([&](Context& c) { return serve::mifare_read(c, params); }, [&](json j) { answer.set_value(j); });
      const json j = answer.get_future().get();
      if (j.contains("error")) {
        ctx.note("card " + card["uid"].get<std::string>() + ": " + j["error"]["message"].get<std::string>());
        continue;
      }
      bytes = parse_hex(j["result"]["data"].get<std::string>());
    } else {
      bytes = bytes_of(card);
    }
    const std::string text = wedge::render(bytes, f);
    if (!typist && ctx.json_output) {
      texts.push_back(text);
    } else if (!typist) {
      std::cout << text << std::flush;
    } else {
      std::string why;
      if (!typist->type(text, why)) throw Error(kExitRefused, "typing the card: " + why, "typing");
      ctx.say("typed " + card["kind"].get<std::string>() + " " + card["uid"].get<std::string>());
    }
    ++typed;
  }
  reader.listen(nullptr);
  json result = {{"typed", typed}, {"backend", typist ? typist->name() : "stdout"}};
  if (!typist) result["texts"] = texts;
  if (typist || ctx.json_output) ctx.print(result, std::to_string(typed) + " card(s) typed");
}

const Command<Args> kCommands[] = {
    {"wedge", "Type each arriving card's UID (or a MIFARE block) into the focused window", declare, run},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }
CommandRegistrar reg(CommandFamily::wedge, add);

}  // namespace

}  // namespace vktl::cli
