// Shared plumbing of the vktl commands: the reader connection, output in
// words or as one JSON object, failures with their step, words and exit
// code, and the table each family's commands are declared in.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vktl32.h"

namespace vktl::cli {

using json = nlohmann::json;

// Exit codes, the same for every command; `vktl --help` and the README list them.
enum Exit : int {
  kExitDone = 0,
  kExitRefused = 1,   // the reader, card or tag refused or failed
  kExitUsage = 2,     // the command line was wrong or incomplete; nothing was sent
  kExitFile = 3,      // a file could not be read or written
  kExitNoReader = 4,  // no reader found, or it could not be opened
};

// What ends a command early. The message says what happened and what to do
// about it, and never holds a key or password.
struct Error {
  Error(int exit, std::string text, std::string what = {}, std::optional<int> with_code = {})
      : exit_code(exit), message(std::move(text)), step(std::move(what)), code(with_code) {}
  static Error usage(const std::string& message);

  int exit_code = kExitRefused;
  std::string message;
  std::string step;             // what was being done, for reader failures
  std::optional<int> code;      // the library's or the reader's code
  bool usage_footer = false;    // usage errors point at --help
  bool global_option = false;   // ... at vktl --help, which lists the options before COMMAND
};
[[noreturn]] void usage_error(const std::string& message);
[[noreturn]] void file_error(const std::string& message);

// What a reader's refusal in a step may mean, for the hint that follows it.
enum class Hint {
  none,
  card,          // asking for a card: none in the field?
  auth,          // authentication: wrong key, key type or sector?
  tag,           // a memory tag (SRIX4K, at080): none in the field?
  tag_answer,    // an AT88RF020 command: the code may be the tag's own status byte
  vicinity,      // an ISO 15693 request: the code may be the tag's ISO 15693 error
  vicinity_any,  // one without a UID (--any, one slot): several tags may answer
};

class Context {
 public:
  // Global options.
  std::string device;  // --device PATH
  bool use_sim = false;
  bool json_output = false;
  std::string check_mode_text = "0";
  long check_mode = 0;
  std::string sim_silent_after_text;  // --sim-silent-after N
  // The command being run ("mf read"), for the pointer to its help.
  std::string command;
  // --wait[=SECONDS]: poll until a card the command works on answers (empty
  // text: wait without end).
  bool wait = false;
  std::string wait_text;
  bool quiet = false;    // -q: no remarks on stderr, errors only
  bool verbose = false;  // -v: the wire trace's decoded lines on stderr
  // The command printed its results as they came (JSON lines): finish()
  // adds only an error.
  bool streamed = false;

  // Runs before the command: --wait's polling.
  void before_command();

  // The open reader; opens it on first use (simulator, device path, or the
  // Open_USB search). Throws Error (exit 4) with the diagnosis when it cannot.
  ReaderHandle reader();
  void close();
  // Whether the reader is vktl's simulated one, whose status values have
  // documented words.
  bool simulated();

  // The command's result: merged into the one JSON object with --json, else
  // the human text printed at once.
  void print(const json& object, const std::string& human);
  // Human text printed at once (a step of a longer command); nothing in JSON.
  void say(const std::string& human);
  // Fields of the one JSON object set before the command ends (results so
  // far, when it may still fail).
  json& result() { return result_; }
  // A remark on stderr (both modes).
  void note(const std::string& text);

  // Ends the command with the reader's code for this step.
  [[noreturn]] void fail(const std::string& step, int code, Hint hint = Hint::none);
  // fail() unless code is 0.
  void check(const std::string& step, int code, Hint hint = Hint::none);
  // Records a failure that does not end the command (the rest goes on); the
  // exit code becomes 1 and the JSON object carries it as its error.
  void record(const Error& e);
  // Words for a reader's nonzero code in a step.
  std::string explain(int code, Hint hint);

  // Prints the error (stderr, and into the JSON object) and the JSON object;
  // returns the exit code.
  int finish(const std::optional<Error>& error);

  ~Context();

 private:
  ReaderHandle open_reader();
  [[noreturn]] void open_failed(const std::string& what, int code);
  std::optional<long> other_check_mode();

  ReaderHandle handle_ = 0;
  std::shared_ptr<void> sim_;  // the in-process simulator, with --sim
  std::optional<bool> simulated_;
  json result_ = json::object();
  std::optional<Error> recorded_;
};

// ---- the commands' table ---------------------------------------------------

// One command: its words from the top ("mf value inc"), its help, what it
// takes on the command line, and the function that runs it. A command
// without a run function groups the ones below it. Args is the family's
// option storage, owned by the command tree (never a global).
template <class Args>
struct Command {
  const char* path;
  const char* help;
  void (*declare)(CLI::App&, Args&);
  void (*run)(Context&, Args&);
  const char* alias = nullptr;
};

CLI::App* find_or_fail(CLI::App& top, const std::string& path, std::string& leaf);

template <class Args, size_t N>
void add_commands(CLI::App& app, Context& ctx, const Command<Args> (&table)[N]) {
  auto args = std::make_shared<Args>();
  for (const Command<Args>& c : table) {
    std::string leaf;
    CLI::App* parent = find_or_fail(app, c.path, leaf);
    CLI::App* sub = parent->add_subcommand(leaf, c.help);
    if (c.alias) sub->alias(c.alias);
    if (c.declare) c.declare(*sub, *args);
    if (c.run) {
      // A command that also groups others (lcd TEXT | lcd clear) runs only
      // when none of them was given.
      sub->callback([&ctx, sub, args, run = c.run, path = c.path] {
        if (!sub->get_subcommands().empty()) return;
        ctx.command = path;
        ctx.before_command();
        run(ctx, *args);
      });
    } else {
      sub->require_subcommand(1);
    }
  }
}

// The families of commands in the order vktl --help shows them. Each file
// cmd_NAME.cpp adds its commands with
//   CommandRegistrar reg(CommandFamily::NAME, add);
// so a new file needs its NAME here, where it is to appear in the help (a
// name missing here does not build). A family built only on some systems
// (serve and wedge are Linux commands) is simply absent elsewhere.
#define VKTL_CLI_FAMILIES(X) \
  X(list)                    \
  X(doctor)                  \
  X(field)                   \
  X(link)                    \
  X(mifare)                  \
  X(reader)                  \
  X(clock)                   \
  X(des)                     \
  X(apdu)                    \
  X(tags)                    \
  X(iso15693)                \
  X(terminal)                \
  X(serve)                   \
  X(wedge)                   \
  X(help)

#define VKTL_CLI_FAMILY(name) name,
enum class CommandFamily { VKTL_CLI_FAMILIES(VKTL_CLI_FAMILY) };
#undef VKTL_CLI_FAMILY

using CommandAdder = void (*)(CLI::App& app, Context& ctx);
struct CommandRegistrar {
  CommandRegistrar(CommandFamily family, CommandAdder adder);
  // A bare number no longer orders the commands.
  template <typename T>
  CommandRegistrar(T, CommandAdder) {
    static_assert(sizeof(T) == 0,
                  "register as CommandRegistrar reg(CommandFamily::NAME, add), NAME listed in "
                  "VKTL_CLI_FAMILIES (tools/vktl/cli.h)");
  }
};
std::vector<std::pair<CommandFamily, CommandAdder>>& command_adders();

// Arguments with the type name --help-all shows. Values are kept as text
// and checked when the command runs, so that an error never echoes them.
CLI::Option* number_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help);
CLI::Option* hex_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help);
CLI::Option* file_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help);
CLI::Option* text_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help,
                      const char* type = "TEXT");
CLI::Option* secret_arg(CLI::App& c, const std::string& name, std::string& into, const std::string& help,
                        const char* type = "HEX");

// The card families (field::Family bits) a command works on, 0 for one that
// needs no card: what --wait waits for.
unsigned card_families(const std::string& command);

// Ends a MIFARE Classic command when the card selected (its SAK) is of
// another kind, saying which.
void refuse_unless_mifare_classic(uint8_t sak);
// After a card was selected: a remark when another type A card answers too
// (whose ATQA then overlapped with its own), pointing at vktl scan. Halts
// the selected card.
void warn_of_other_cards(Context& ctx, ReaderHandle h);
// Why no card answered as an ISO 14443-4 type A card, when one of another
// kind is in the field ("the card (SAK 0x08) does not take APDUs ..."); empty
// when none is.
std::string why_no_apdus(ReaderHandle h);

// Runs command with the system's shell, with these variables added to its
// environment, and waits for it; its standard output goes to stderr when
// asked. "" when it ended well, else how it ended ("ended with exit code 3").
std::string run_shell_command(const std::string& command,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              bool output_to_stderr);

// ---- values ------------------------------------------------------------------

// "XOR", "CRC-16" or "CRC-8"; and the mode as --check-mode takes it.
std::string check_mode_name(long mode);
std::string check_mode_text_of(long mode);

// Hex text to bytes; what names the value in the message, which never shows it.
std::vector<uint8_t> parse_hex(const std::string& text, const std::string& what = "hex data");
// Exactly n bytes of hex.
std::vector<uint8_t> exact_hex(const std::string& text, size_t n, const std::string& what);
std::string to_hex(const uint8_t* bytes, size_t n);
std::string hex_byte(unsigned value);  // "0x05"
// Whole numbers in decimal or 0x hex, within [min, max]; what names the value.
long parse_number(const std::string& text, const std::string& what, long min, long max);

// True when stderr is a terminal (progress bars are shown only then) and
// remarks are wanted there (not with --json or -q).
bool interactive();
void no_remarks();

// ---- files ---------------------------------------------------------------------

// The whole contents of a file given to read, of at most `most` bytes; a
// clear file error otherwise (missing, a directory, a pipe or a device,
// unreadable, larger). Never more than most + 1 bytes are read.
inline constexpr size_t kInputFileLimit = 1 << 20;
std::vector<uint8_t> read_input_file(const std::string& path, const std::string& what, size_t most = kInputFileLimit);

// An output file written whole or not at all. Created (as a temporary beside
// the target) when constructed, so a bad path fails before any work; the
// target is replaced only by commit(), once everything is written and on
// disk. A target that exists and is no regular file (a pipe, a device) is
// written directly. A symbolic link is followed unless it is another user's
// in a folder anyone can write to (then the file is refused).
class OutputFile {
 public:
  OutputFile(std::string path, const std::string& what, bool secret = false);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void commit(std::span<const uint8_t> bytes);
  void discard();
  const std::string& path() const { return path_; }

 private:
  std::string path_, what_, temp_, target_;  // temp_ and target_: names in the folder dir_
  int dir_ = -1;
  int fd_ = -1;
  bool direct_ = false;
};

// ---- the command line itself (main.cpp) ------------------------------------

// The closest of the candidates to word, or "" when none is close.
std::string closest(const std::string& word, const std::vector<std::string>& candidates);
// Text from the argument parser with anything that looks like key material
// taken out.
std::string without_secrets(const std::string& text);
// Every leaf command with its arguments (--help-all).
std::string help_all(CLI::App& app);

}  // namespace vktl::cli
