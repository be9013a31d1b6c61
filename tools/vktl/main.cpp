// vktl: command-line access to a VKTL card reader through libvktl32.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tools/vktl/cli.h"

#ifndef VKTL_VERSION
#error "VKTL_VERSION comes from the build (CMake's project version)"
#endif

namespace vktl::cli {
namespace {

// Shown both as the help footer and at the end of --help-all.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  done\n"
    "  1  the reader, the card or the tag refused or failed (also: part of the work failed)\n"
    "  2  usage error: the command line was wrong or incomplete; nothing was sent\n"
    "  3  a file could not be read or written\n"
    "  4  no reader: none found, or it could not be opened\n"
    "  130  interrupted (SIGINT): mf dump or mf restore stopped after a block\n"
    "They are the same for every command. vktl --help-all lists every command with its arguments.";

// The words a command line took apart: the chain of commands it names, an
// unknown command or option met on the way, and where.
struct Walk {
  // The program itself comes first, so a size of 1 means no command has been met yet, and back()
  // is the innermost command reached.
  std::vector<CLI::App*> chain;
  // The first of each is kept; the option is stored without its "=value".
  std::string unknown_command, unknown_option;
  bool option_before_command = false;  // the unknown option stood before any command
};

// Called with a filter, get_subcommands gives the commands defined; without one it would give
// those parsed. Aliases are listed too, so a typo can be matched to one.
std::vector<std::string> names_of(CLI::App* app) {
  std::vector<std::string> out;
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    out.push_back(sub->get_name());
    for (const auto& a : sub->get_aliases()) out.push_back(a);
  }
  return out;
}

// Searches from the innermost command outwards, so a command's own option comes before a global
// one of the same name.
CLI::Option* known_option(const std::vector<CLI::App*>& chain, const std::string& name) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (CLI::Option* o = (*it)->get_option_no_throw(name)) return o;
  return nullptr;
}

// Reads the command line a second time, since the parser's exception does not say which word went
// wrong or under which command. For "vktl mf dmup" the chain is vktl, mf and, if mf takes no
// positionals of its own, "dmup" is the unknown command.
Walk walk(CLI::App& app, int argc, char** argv) {
  Walk w;
  w.chain.push_back(&app);
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    // A lone "-" is not an option but an ordinary word.
    if (word.size() > 1 && word[0] == '-') {
      const std::string name = word.substr(0, word.find('='));
      CLI::Option* o = known_option(w.chain, name);
      if (!o) {
        if (w.unknown_option.empty()) {
          w.unknown_option = name;
          w.option_before_command = w.chain.size() == 1;
        }
        // Before the command, the word after a mistyped option (--devcie
        // PATH) is taken for its value unless it names a command.
        if (w.chain.size() == 1 && word.find('=') == std::string::npos && i + 1 < argc && argv[i + 1][0] != '-') {
          bool command = false;
          try {
            command = app.get_subcommand(argv[i + 1]) != nullptr;
          } catch (const CLI::OptionNotFound&) {
          }
          if (!command) ++i;
        }
        continue;
      }
      // Steps over the value, so the path in "--device PATH" is not taken for a command. A flag or
      // an optional value takes its text after "=" instead: in "--wait scan", scan is still the
      // command.
      if (word.find('=') == std::string::npos && o->get_type_size() != 0 && o->get_expected_min() > 0) ++i;
      continue;
    }
    CLI::App* at = w.chain.back();
    CLI::App* sub = nullptr;
    try {
      sub = at->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
    }
    if (sub) {
      w.chain.push_back(sub);
      continue;
    }
    // A word where only a command may stand.
    const bool takes_positionals = !at->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty();
    // Where the command takes positionals or has no commands under it, the word may be a plain
    // argument and is not reported.
    if (!takes_positionals && !names_of(at).empty() && w.unknown_command.empty()) w.unknown_command = word;
  }
  return w;
}

// Starts at 1 to leave out the program's name: vktl, mf, dump gives "mf dump", and an empty result
// means no command was reached.
std::string path_of(const std::vector<CLI::App*>& chain) {
  std::string p;
  for (size_t i = 1; i < chain.size(); ++i) p += (p.empty() ? "" : " ") + chain[i]->get_name();
  return p;
}

// The whole chain counts because global options may also follow the command. The parser keeps long
// names without dashes; they are put back to compare with what was typed.
std::vector<std::string> option_names(const std::vector<CLI::App*>& chain) {
  std::vector<std::string> out;
  for (CLI::App* a : chain)
    for (const CLI::Option* o : a->get_options([](const CLI::Option* o) { return !o->get_positional(); }))
      for (const auto& n : o->get_lnames()) out.push_back("--" + n);
  return out;
}

// A parse error as a usage error. The parser's own text may quote what was
// typed (a key among it), so it is rebuilt from names, or cleaned.
Error usage_of(const CLI::ParseError& e, CLI::App& app, int argc, char** argv) {
  const Walk w = walk(app, argc, argv);
  const std::string where = path_of(w.chain);
  std::string message;
  // The order of these tests matters: a bad option before the command is named first, then an
  // unknown command, as the options after it cannot be judged without knowing the command.
  if (!w.unknown_option.empty() && w.option_before_command) {
    message = "unknown global option '" + without_secrets(w.unknown_option) + "' (before the command)";
    const std::string near = closest(w.unknown_option, option_names({&app}));
    if (!near.empty()) message += "; did you mean '" + near + "'?";
    Error e = Error::usage(message);
    e.global_option = true;
    return e;
  } else if (!w.unknown_command.empty()) {
    const std::string shown = without_secrets(w.unknown_command);
    message = "unknown command '" + shown + "'" + (where.empty() ? "" : " for 'vktl " + where + "'");
    const std::string near = closest(w.unknown_command, names_of(w.chain.back()));
    // A word that was masked gets no suggestion.
    if (!near.empty() && shown == w.unknown_command) message += "; did you mean '" + near + "'?";
  } else if (!w.unknown_option.empty()) {
    message = "unknown option '" + without_secrets(w.unknown_option) + "'" + (where.empty() ? "" : " for 'vktl " + where + "'");
    const std::string near = closest(w.unknown_option, option_names(w.chain));
    if (!near.empty()) message += "; did you mean '" + near + "'?";
  } else if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // The parser's text would quote the surplus words, and a key may be among them.
    message = "too many arguments" + (where.empty() ? std::string() : " for 'vktl " + where + "'");
  } else if (const auto names = names_of(w.chain.back());
             dynamic_cast<const CLI::RequiredError*>(&e) &&
             std::string(e.what()).find("subcommand") != std::string::npos && !names.empty()) {
    // The parser throws RequiredError for a missing option as well, so the word "subcommand" in
    // its text picks out this case.
    std::string list;
    for (CLI::App* sub : w.chain.back()->get_subcommands([](CLI::App*) { return true; }))
      list += (list.empty() ? "" : ", ") + sub->get_name();
    message = where.empty() ? std::string("give a command") : "'vktl " + where + "' needs one of its commands: " + list;
  } else {
    message = without_secrets(e.what());
    if (!where.empty()) message = where + ": " + message;
  }
  return Error::usage(message);
}

// --json stands anywhere before "--"; it decides how even a parse error is shown.
bool wants_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    // The whole word must match; "--json=true" is left to the parser.
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

}  // namespace

// Returns the nearest candidate, or an empty string when none is near enough. On a tie the earlier
// candidate stays, since a later one must be strictly nearer.
std::string closest(const std::string& word, const std::vector<std::string>& candidates) {
  // Edits between the two, a swap of neighbours counting as one (the usual typo).
  auto distance = [](const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i letters of a into the first j of b; row
    // and column 0 are pure insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // "--devcie" is thus one edit from "--device", not two.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    return d[a.size()][b.size()];
  };
  std::string best;
  // One more than the edits allowed: 2 for words of up to 8 letters, a third of the length beyond
  // that. A word of 12 letters may differ by 4.
  size_t best_d = std::max<size_t>(2, word.size() / 3) + 1;
  for (const auto& c : candidates) {
    size_t d = distance(word, c);
    // "--dev" is 3 edits from "--device", over its limit of 2, but as a prefix it counts as 1. A
    // single letter is too little to go on.
    if (c.rfind(word, 0) == 0 && word.size() >= 2) d = std::min<size_t>(d, 1);  // a prefix
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  return best;
}

std::string without_secrets(const std::string& text) {
  // Runs of 8 or more hex digits (keys, passwords, data) are not repeated.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
    // The run is measured to its end before it is judged, so a key of 12 digits becomes one note.
    // Decimal digits count as well: 12345678 is masked, while the short runs in "COM10" are kept.
    if (j - i >= 8) {
      out += "(value not shown)";
      i = j;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

namespace {

// These options would otherwise appear in the usage line of each command that has them; help_all
// still lists them once among the global options.
bool is_help(const CLI::Option* o) {
  const auto& n = o->get_lnames();
  return std::find(n.begin(), n.end(), "help") != n.end() || std::find(n.begin(), n.end(), "help-all") != n.end() ||
         std::find(n.begin(), n.end(), "version") != n.end();
}

std::string option_words(const CLI::Option* o) {
  std::string name = o->get_positional() ? o->get_name(true) : o->get_name(false, true);
  // Positionals read as a list (v read: UID FIRST COUNT) are shown as that list.
  if (name == "ARGS") return o->get_type_name();
  const size_t comma = name.rfind(',');
  // The names come joined by commas, short ones first: "-q,--quiet" is shown as "--quiet".
  if (!o->get_positional() && comma != std::string::npos) name = name.substr(comma + 1);
  std::string w = name;
  if (!o->get_type_name().empty() && !o->get_positional()) w += " " + o->get_type_name();
  if (o->get_expected_max() > 1) w += " ...";
  return w;
}

// Appends the command's usage, description and options to out, then does the same for the commands
// under it, with path growing by one name at each level. A group that has no options of its own
// prints nothing for itself.
void describe(CLI::App* app, const std::string& path, std::string& out) {
  const auto subs = app->get_subcommands([](CLI::App*) { return true; });
  const auto options = app->get_options([](const CLI::Option* o) { return !is_help(o); });
  // A command that runs (a leaf, or one that also groups others like lcd).
  if (subs.empty() || !options.empty()) {
    std::string usage = "vktl " + path;
    for (const CLI::Option* o : options) {
      const std::string w = option_words(o);
      usage += " " + (o->get_required() ? w : "[" + w + "]");
    }
    if (!subs.empty()) usage += " | " + path + " COMMAND";
    out += usage + "\n    " + app->get_description() + "\n";
    for (const CLI::Option* o : options) {
      std::string left = o->get_positional() ? o->get_name(true) : option_words(o);
      // The type is added only where it differs from the name, so no "UID UID" appears.
      if (o->get_positional() && o->get_type_name() != o->get_name(true)) left += " " + o->get_type_name();
      std::string line = "      " + left;
      // Descriptions start at column 30; a longer left side pushes its own description two spaces
      // further instead of being cut.
      if (line.size() < 30) line.resize(30, ' ');
      else line += "  ";
      line += o->get_description();
      if (!o->get_default_str().empty()) line += " (default " + o->get_default_str() + ")";
      out += line + "\n";
    }
    out += "\n";
  }
  for (CLI::App* sub : subs) describe(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

}  // namespace

// Printed by main when the parser throws CallForAllHelp, in place of the parser's own text.
std::string help_all(CLI::App& app) {
  std::string out = app.get_description() +
                    "\n\nUsage: vktl [--device PATH | --sim] [--json] [-q | -v] [--check-mode MODE] [--wait[=SECONDS]] "
                    "COMMAND ...\n\n"
                    "Global options:\n";
  for (const CLI::Option* o : app.get_options([](const CLI::Option*) { return true; })) {
    std::string line = "  " + o->get_name(false, true);
    if (!o->get_type_name().empty()) line += " " + o->get_type_name();
    if (line.size() < 30) line.resize(30, ' ');
    else line += "  ";
    out += line + o->get_description() + "\n";
  }
  out += "\nCommands:\n\n";
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) describe(sub, sub->get_name(), out);
  return out + kExitCodes + "\n";
}

}  // namespace vktl::cli

// Sets up the options, lets each command family add its commands, then parses. Failures are
// gathered in error, so that success and failure leave through the same close and finish; help and
// version return earlier.
int main(int argc, char** argv) {
  using namespace vktl::cli;
  // Declared before app because the options write straight into its fields, so it must outlive
  // them.
  Context ctx;
  ctx.json_output = wants_json(argc, argv);
  CLI::App app{"vktl - talk to a VKTL contactless card reader (or its simulated one)"};
  app.name("vktl");
  app.set_version_flag("--version", std::string("vktl ") + VKTL_VERSION);
  app.set_help_all_flag("--help-all", "Show every command with its arguments");
  auto* device =
      text_arg(app, "--device", ctx.device,
               "Serial device of the reader, or rfc2217://HOST:PORT or tcp://HOST:PORT[?rtt_ms=N] for "
               "one behind a serial server such as ser2net (default: $VKTL_DEVICE, else search for it like Open_USB)",
               "PATH|URL");
  auto* sim = app.add_flag("--sim", ctx.use_sim, "Use a simulated reader started inside vktl");
  sim->excludes(device);
  app.add_flag("--json", ctx.json_output, "Print the result (or the error) as one JSON object");
  number_arg(app, "--check-mode", ctx.check_mode_text,
             "Check code the reader already speaks: 0 (XOR, the default), 1 (CRC-16) or 0x81 (CRC-8)");
  number_arg(app, "--sim-silent-after", ctx.sim_silent_after_text,
             "With --sim: the simulated reader stops answering after N exchanges (to see what a lost reader does)")
      ->needs(sim);
  // The library reads VKTL_TRACE at its first exchange, which comes after
  // the options are parsed.
  app.add_option("--trace", "Write every exchange with the reader to FILE (appended; FILE.pcap for "
                            "Wireshark, \"stderr\" for the terminal); the same as VKTL_TRACE=FILE")
      ->type_name("FILE")
      ->each([](const std::string& path) { setenv("VKTL_TRACE", path.c_str(), 1); });
  // ctx.wait records that the option was given at all, with or without seconds; the text itself
  // goes to wait_text.
  app.add_flag("--wait", ctx.wait_text,
               "Before a command that works on a card: poll until one answers (--wait=SECONDS: at most that long)")
      ->type_name("[=SECONDS]")
      ->each([&ctx](const std::string&) { ctx.wait = true; });
  app.add_flag("-q,--quiet", ctx.quiet, "No remarks on stderr: only the result and errors");
  auto* verbose = app.add_flag("-v,--verbose", ctx.verbose,
                               "Show each exchange with the reader on stderr, decoded (the trace's lines)");
  // A trace already chosen is kept. With --trace FILE the file wins in either order, as that
  // option overwrites the variable.
  verbose->each([](const std::string&) {
    if (!std::getenv("VKTL_TRACE")) setenv("VKTL_TRACE", "stderr", 1);
  });
  app.footer(kExitCodes);
  app.require_subcommand(1);
  // Lets global options stand after the command, as in "vktl scan --json". Commands copy this
  // setting and the footer from the app when they are created, so both must be set before the
  // adders run.
  app.fallthrough();

  auto adders = command_adders();
  // Puts the families in order by their first member; those with equal values keep the order
  // command_adders gave.
  std::stable_sort(adders.begin(), adders.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [family, add] : adders) add(app, ctx);

  std::optional<Error> error;
  try {
    // The help and version exceptions derive from ParseError too, so their handlers must stay
    // above that one, or --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help for a command that does not exist is an error, not the program's help.
    const Walk w = walk(app, argc, argv);
    if (w.unknown_command.empty()) return app.exit(e);
    // usage_of walks the line again and finds the unknown command itself, so the text of the error
    // made here is not used.
    error = usage_of(CLI::ExtrasError({w.unknown_command}), app, argc, argv);
    ctx.command = path_of(w.chain);
  } catch (const CLI::CallForAllHelp&) {
    std::cout << help_all(app);
    return kExitDone;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    error = usage_of(e, app, argc, argv);
    ctx.command = path_of(walk(app, argc, argv).chain);
  } catch (const Error& e) {
    error = e;
  }
  // Reached with or without an error; the context is closed before the result is reported.
  ctx.close();
  return ctx.finish(error);
}
