#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/vktl/cli.h"
#include "tools/vktl/probe.h"
#include "tools/vktl/simulated.h"

namespace vktl::cli {

void usage_error(const std::string& message) { throw Error::usage(message); }

Error Error::usage(const std::string& message) {
  Error e(kExitUsage, message);
  e.usage_footer = true;
  return e;
}

void file_error(const std::string& message) { throw Error(kExitFile, message); }

// Opens on first use, so a command that never asks for the reader runs without one. open_reader()
// returns a handle above 0 or throws, so callers need not test the result.
ReaderHandle Context::reader() {
  if (handle_ <= 0) handle_ = open_reader();
  return handle_;
}

ReaderHandle Context::open_reader() {
  try {
    check_mode = parse_number(check_mode_text, "--check-mode", 0, 0xFF);
    if (set_host_check(static_cast<uint32_t>(check_mode)) != VKTL_OK) usage_error("--check-mode must be 0, 1 or 0x81");
  } catch (Error& e) {
    e.global_option = true;
    throw;
  }
  if (use_sim) return start_simulated(*this, sim_);
  const std::string what = device.empty() ? "finding the reader" : "opening " + device;
  auto open = [this] { return device.empty() ? Open_USB() : Open_Device(device.c_str(), 115200); };
  int32_t r = open();
  if (r > 0) return r;
  const bool silent = r == VKTL_ERR_NO_ANSWER || (device.empty() && r == VKTL_ERR_OPEN);
  // The wake-up waits only 20 ms; one that went unanswered (a reader still
  // waking, a busy machine) is tried once more.
  if (silent && (r = open()) > 0) return r;
  // A silent reader may be one left in another check mode by an earlier
  // session: try the others once, and say which it speaks (it is not
  // switched back unasked).
  if (silent) {
    if (const auto other = other_check_mode()) {
      const std::string mode = check_mode_text_of(*other);
      throw Error(kExitNoReader, what + ": the reader answers in " + check_mode_name(*other) + " check codes, not in " +
                             check_mode_name(check_mode) + ": pass --check-mode " + mode +
                             " (or switch it back to XOR: vktl" + (device.empty() ? "" : " --device " + device) +
                             " --check-mode " + mode + " check-mode 0)", what, r);
    }
  }
  open_failed(what, r);
}

// Tries the two modes that were not asked for and returns the first that gets an answer. The
// connection is only a probe: it is closed again, and both ways out restore the host's setting to
// check_mode.
std::optional<long> Context::other_check_mode() {
  for (long mode : {0L, 1L, 0x81L}) {
    if (mode == check_mode) continue;
    set_host_check(static_cast<uint32_t>(mode));
    const int32_t r = device.empty() ? Open_USB() : Open_Device(device.c_str(), 115200);
    if (r > 0) {
      Close_USB(r);
      set_host_check(static_cast<uint32_t>(check_mode));
      return mode;
    }
  }
  set_host_check(static_cast<uint32_t>(check_mode));
  return std::nullopt;
}

// Must throw on every path: open_reader() ends with this call and has no value to return after it.
void Context::open_failed(const std::string& what, int code) {
  throw Error(kExitNoReader, what + ": " + diagnose_open(device, code, [this](int c) { return explain(c, Hint::none); }),
              what, code);
}

bool Context::simulated() {
  if (use_sim) return true;
  // The first answer is kept, so the status is asked for at most once. With no open handle the
  // answer is false, and that is kept as well.
  if (!simulated_) {
    // The simulated reader says so in its status text.
    unsigned char status[256] = {};
    // The buffer starts zeroed and the length is capped at 255, so the string ends inside it even
    // if the status fills it.
    simulated_ = handle_ > 0 && rf_get_status(handle_, status) == VKTL_OK &&
                 std::string(reinterpret_cast<char*>(status), strnlen(reinterpret_cast<char*>(status), 255))
                         .find("(sim)") != std::string::npos;
  }
  return *simulated_;
}

void Context::close() {
  if (handle_ > 0) Close_USB(handle_);
  handle_ = 0;
  // What the in-process reader showed (display, beeps, LCD), as vktl-sim would.
  if (sim_ && interactive()) show_simulated(sim_);
  sim_.reset();
}

Context::~Context() { close(); }

void Context::print(const json& object, const std::string& human) {
  if (json_output) {
    // Merged key by key: a command may print several times, and a later value replaces an earlier
    // one under the same key.
    for (auto it = object.begin(); it != object.end(); ++it) result_[it.key()] = it.value();
  } else {
    std::cout << human << "\n" << std::flush;
  }
}

void Context::say(const std::string& human) {
  // Dropped with JSON output, where stdout carries nothing but the object from finish(). note()
  // writes to stderr and so appears either way.
  if (!json_output) std::cout << human << "\n" << std::flush;
}

// In --json mode stderr stays empty: remarks go into the object.
void Context::note(const std::string& text) {
  if (json_output) {
    if (!streamed) result_["notes"].push_back(text);
  } else if (!quiet) {
    std::cerr << "vktl: " << text << "\n";
  }
}

void Context::fail(const std::string& step, int code, Hint hint) {
  throw Error(kExitRefused, step + ": " + explain(code, hint), step, code);
}

void Context::check(const std::string& step, int code, Hint hint) {
  // Only 0 passes; a positive code fails like a negative one.
  if (code != 0) fail(step, code, hint);
}

void Context::record(const Error& e) {
  if (!json_output || recorded_) note(e.message);
  if (!recorded_) recorded_ = e;
}

int Context::finish(const std::optional<Error>& error) {
  const std::optional<Error>& shown = error ? error : recorded_;
  if (error && !json_output) {
    std::cerr << "vktl: " << error->message << "\n";
    if (error->usage_footer && error->global_option)
      std::cerr << "Run 'vktl --help' for the options before the command.\n";
    else if (error->usage_footer)
      std::cerr << "Run 'vktl " << (command.empty() ? "" : command + " ") << "--help' for "
                << (command.empty() ? "the commands" : "its arguments") << ".\n";
  }
  if (json_output && (shown || !streamed)) {
    if (streamed) result_ = json::object();
    if (shown) {
      json e = {{"code", shown->code ? json(*shown->code) : json(nullptr)},
                {"message", shown->message},
                {"exit_code", shown->exit_code}};
      if (!shown->step.empty()) e["step"] = shown->step;
      result_["error"] = e;
    }
    std::cout << result_.dump() << "\n" << std::flush;
  }
  return shown ? shown->exit_code : kExitDone;
}

// ---- the table of commands ---------------------------------------------------

CLI::App* find_or_fail(CLI::App& top, const std::string& path, std::string& leaf) {
  // Returns the parent of the last word and puts that word in leaf without looking it up, so the
  // caller can add it there. "a b c" gives the subcommand b of a, with leaf "c". The path must
  // hold at least one word; extra spaces are ignored.
  std::vector<std::string> words;
  std::string w;
  for (char c : path) {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  leaf = words.back();
  CLI::App* at = &top;
  for (size_t i = 0; i + 1 < words.size(); ++i) at = at->get_subcommand(words[i]);  // throws when missing
  return at;
}

CommandRegistrar::CommandRegistrar(CommandFamily family, CommandAdder adder) {
  command_adders().emplace_back(family, adder);
}

std::vector<std::pair<CommandFamily, CommandAdder>>& command_adders() {
  static std::vector<std::pair<CommandFamily, CommandAdder>> list;
  return list;
}

CLI::Option* number_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help) {
  return c.add_option(name, into, help)->type_name("NUMBER");
}
CLI::Option* hex_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help) {
  return c.add_option(name, into, help)->type_name("HEX");
}
CLI::Option* file_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help) {
  return c.add_option(name, into, help)->type_name("FILE");
}
CLI::Option* text_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help,
                      const char* type) {
  return c.add_option(name, into, help)->type_name(type);
}
CLI::Option* secret_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help,
                        const char* type) {
  return c.add_option(name, into, help + " (never printed)")->type_name(type);
}

// ---- values ------------------------------------------------------------------

std::vector<uint8_t> parse_hex(const std::string& text, const std::string& what) {
  // Spaces, colons and dashes may stand anywhere, so "04:a2-1F" gives the bytes 04 A2 1F.
  // Positions in the error below count the characters left after they are dropped. Empty text
  // gives no bytes.
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':' && c != '-') digits += c;
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < digits.size(); ++i)
    if (nib(digits[i]) < 0) usage_error(what + ": not hex (character " + std::to_string(i + 1) + " is no hex digit)");
  if (digits.size() % 2 != 0)
    usage_error(what + ": an odd number of hex digits (" + std::to_string(digits.size()) + "); give two per byte");
  // Each pair is high digit first: "A2" is 10 * 16 + 2 = 162.
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(digits[i]) * 16 + nib(digits[i + 1])));
  return out;
}

std::vector<uint8_t> exact_hex(const std::string& text, size_t n, const std::string& what) {
  auto bytes = parse_hex(text, what);
  // Counted in digits for the user: with n = 6, ten digits give "12 hex digits (6 bytes) expected,
  // got 10".
  if (bytes.size() != n)
    usage_error(what + ": " + std::to_string(2 * n) + " hex digits (" + std::to_string(n) + " bytes) expected, got " +
                std::to_string(2 * bytes.size()));
  return bytes;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[bytes[i] >> 4];
    s += d[bytes[i] & 15];
  }
  return s;
}

std::string hex_byte(unsigned value) {
  char b[16];
  // At least two digits: 5 gives "0x05". The buffer also holds a full 32-bit value, ten characters
  // and the terminator.
  std::snprintf(b, sizeof b, "0x%02X", value);
  return b;
}

long parse_number(const std::string& text, const std::string& what, long min, long max) {
  long v = 0;
  try {
    // Decimal, or hex behind 0x; a leading zero does not make it octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t used = 0;
    // stol stops quietly at the first character it cannot use, so used must equal the length:
    // "12x" stops at 2 of 3 and is refused. "010" is 10 and "0x10" is 16. A value too large for
    // long throws as well and gets the same message.
    v = std::stol(text, &used, hex ? 16 : 10);
    if (used != text.size() || text.empty()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    usage_error(what + ": not a number (give it in decimal, or in hex as 0x..)");
  }
  if (v < min || v > max) usage_error(what + " must be " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

std::string check_mode_name(long mode) { return mode == 1 ? "CRC-16" : mode == 0x81 ? "CRC-8" : "XOR"; }
std::string check_mode_text_of(long mode) { return mode == 0x81 ? "0x81" : std::to_string(mode); }

namespace {
bool remarks_off = false;
}

void no_remarks() { remarks_off = true; }
bool interactive() { return !remarks_off && isatty(STDERR_FILENO) != 0; }

}  // namespace vktl::cli
