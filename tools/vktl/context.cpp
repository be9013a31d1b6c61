#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "sim/live.h"
#include "sim/simulator.h"
#include "tools/vktl/cli.h"

namespace vktl::cli {

ReaderHandle Context::reader() {
  if (handle_ > 0) return handle_;
  check_mode = parse_number(check_mode_text);
  if (set_host_check(static_cast<uint32_t>(check_mode)) != VKTL_OK || check_mode > 0xFF)
    throw CLI::ValidationError("--check-mode", "must be 0, 1 or 0x81");
  int32_t r;
  std::string what;
  if (use_sim) {
    auto sim = std::make_shared<sim::Simulator>();
    r = Open_Device(sim->path().c_str(), 115200);
    sim_ = sim;
    what = "open simulated reader";
  } else if (!device.empty()) {
    r = Open_Device(device.c_str(), 115200);
    what = "open " + device;
  } else {
    r = Open_USB();
    what = "find reader";
  }
  if (r <= 0) {
    if (r == 0) {
      std::cerr << "vktl: " << what << ": the device is not a reader of this family\n";
      exit_code = 1;
      throw Failure{0};
    }
    fail(what, r);
    throw Failure{r};
  }
  handle_ = r;
  return handle_;
}

void Context::close() {
  if (handle_ > 0) Close_USB(handle_);
  handle_ = 0;
  // What the in-process reader showed (display, beeps, LCD), as vktl-sim would.
  if (sim_ && interactive()) sim::show_live(*std::static_pointer_cast<sim::Simulator>(sim_), stderr, "simulated reader: ");
  sim_.reset();
}

Context::~Context() { close(); }

void Context::print(const json& object, const std::string& human) {
  if (json_output) std::cout << object.dump() << "\n";
  else std::cout << human << "\n";
}

void Context::fail(const std::string& what, int code) {
  std::cerr << "vktl: " << what << ": " << code_message(code) << " (" << code << ")\n";
  if (json_output) std::cout << json{{"error", code_message(code)}, {"code", code}, {"operation", what}}.dump() << "\n";
  exit_code = 1;
}

bool Context::check(const std::string& what, int code) {
  if (code == 0) return true;
  fail(what, code);
  throw Failure{code};
}

CommandRegistrar::CommandRegistrar(int order, CommandAdder adder) {
  command_adders().emplace_back(order, adder);
}

std::vector<std::pair<int, CommandAdder>>& command_adders() {
  static std::vector<std::pair<int, CommandAdder>> list;
  return list;
}

std::vector<uint8_t> parse_hex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':' && c != '-') digits += c;
  if (digits.size() % 2 != 0) throw CLI::ValidationError("hex", "odd number of hex digits in '" + text + "'");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto nib = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw CLI::ValidationError("hex", "not a hex digit in '" + text + "'");
    };
    out.push_back(static_cast<uint8_t>(nib(digits[i]) * 16 + nib(digits[i + 1])));
  }
  return out;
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

long parse_number(const std::string& text) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
  } catch (const std::exception&) {
    throw CLI::ValidationError("number", "not a number: '" + text + "'");
  }
}

std::string check_mode_name(long mode) {
  return mode == 1 ? "CRC-16" : mode == 0x81 ? "CRC-8" : "XOR";
}

bool interactive() { return isatty(STDERR_FILENO) != 0; }

}  // namespace vktl::cli
