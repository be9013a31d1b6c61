// Shared plumbing of the vktl commands: the reader connection, output in
// words or JSON, and failures with the library's code and its meaning.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vktl32.h"

namespace vktl::cli {

using json = nlohmann::json;

class Context {
 public:
  std::string device;  // --device PATH
  bool use_sim = false;
  bool json_output = false;
  // The check code the reader is known to speak (--check-mode), and after a
  // successful check-mode command the one it was switched to.
  std::string check_mode_text = "0";
  long check_mode = 0;
  int exit_code = 0;

  // The open reader; opens it on first use (simulator, device path, or the
  // Open_USB search). Throws Failure when it cannot be opened.
  ReaderHandle reader();
  void close();

  // Prints the result of a command: one JSON object with --json, else the
  // human line.
  void print(const json& object, const std::string& human);
  // Prints "what: meaning (code)" on stderr and records a failing exit.
  void fail(const std::string& what, int code);
  // Runs a library call and fails on a nonzero result; returns true on 0.
  bool check(const std::string& what, int code);

  ~Context();

 private:
  ReaderHandle handle_ = 0;
  std::shared_ptr<void> sim_;  // the in-process simulator, with --sim
};

// Thrown to end a command early; the message has already been printed.
struct Failure {
  int code;
};

// A family adds its commands through one registrar per file.
using CommandAdder = void (*)(CLI::App& app, Context& ctx);
struct CommandRegistrar {
  CommandRegistrar(int order, CommandAdder adder);
};
std::vector<std::pair<int, CommandAdder>>& command_adders();

// "XOR", "CRC-16" or "CRC-8".
std::string check_mode_name(long mode);

// Words for a library return code, from one table for all codes.
std::string code_message(int code);

// Hex helpers for command arguments.
std::vector<uint8_t> parse_hex(const std::string& text);  // throws CLI::ValidationError
std::string to_hex(const uint8_t* bytes, size_t n);
// Whole numbers in decimal or 0x hex; throws CLI::ValidationError.
long parse_number(const std::string& text);

// True when stderr is a terminal (progress bars are shown only then).
bool interactive();

}  // namespace vktl::cli
