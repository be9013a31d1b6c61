// vktl-sim: a simulated reader on a pty, for trying applications without
// hardware. Prints the device path to open and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "link/trace.h"
#include "sim/catalogue.h"
#include "sim/control.h"
#include "sim/faults.h"
#include "sim/live.h"
#include "sim/replay.h"
#include "sim/simulator.h"
#include "sim/reader/display.h"

namespace {
// volatile sig_atomic_t is the type a signal handler may portably write while the main program
// reads it.
volatile std::sig_atomic_t stop_requested = 0;
// Only sets the flag. The main loop sees it on its next pass and leaves normally, so the reader,
// control socket and trace are destroyed in order, which ending inside the handler would skip.
void on_signal(int) { stop_requested = 1; }

void usage() {
  std::puts(
      "usage: vktl-sim [--status TEXT] [--no-marker] [--display-bcd] [--pace] [--quiet]\n"
      "                [--cards LIST] [--slots LIST] [--control SOCKET] [--link PATH] [--version]\n"
      "                [--trace FILE] [--replay TRACE] [--fault FAULT]... [--fault-every N]\n"
      "Starts a simulated reader and prints the serial device path to open.\n"
      "  --status TEXT  status text the reader reports\n"
      "  --no-marker    leave the USB identity marker out of the EEPROM\n"
      "  --display-bcd  report the \"VKTL\" family tag once opened (BCD display format)\n"
      "  --pace         hold the line to 115200 baud wire time\n"
      "  --quiet        do not show the reader's display and buzzer\n"
      "  --cards LIST   cards in the field at start, comma-separated, or none\n"
      "                 (names below; default: the reader's full test field)\n"
      "  --slots LIST   cards in the SAM and contact slots, or none (default: all)\n"
      "  --control SOCKET  take commands on this Unix socket (mode 0600), for example\n"
      "                 with socat - UNIX-CONNECT:SOCKET\n"
      "  --link PATH    keep a symbolic link PATH to the current line (gone while\n"
      "                 unplugged); replaces only a link of ours, nothing else\n"
      "  --trace FILE   write the reader's side of every exchange to FILE (appended;\n"
      "                 FILE.pcap for Wireshark, \"stderr\" for the terminal)\n"
      "  --replay TRACE answer each request with the reply recorded in TRACE (a text\n"
      "                 or pcap trace of either side), checking that the requests\n"
      "                 come as recorded; exits 1 if one differs\n"
      "  --fault FAULT  misbehave in every exchange (give it again to combine):");
  // The faults here and the cards below are printed from the simulator's own tables, so a new
  // entry appears in the help without a change to this text.
  for (const auto& kind : vktl::sim::kFaultKinds)
    std::printf("                   %-14s %s\n", vktl::sim::fault_usage(kind).c_str(), std::string(kind.help).c_str());
  std::puts(
      "  --fault-every N  the faults hit every N-th exchange only (default 1)\n"
      "  --version      print the version and exit\n"
      "Cards (* in the default field or slot):");
  for (const auto& card : vktl::sim::kSimCards)
    std::printf("  %-10s %-5s %-16s %s%s\n", std::string(card.name).c_str(), card.slot ? "slot" : "field",
                std::string(card.uid).c_str(), std::string(card.what).c_str(), card.in_default_field ? " *" : "");
  std::printf("Control %s\n", vktl::sim::control_help());
}
}  // namespace

int main(int argc, char** argv) {
  vktl::sim::Options opts;
  std::string status;
  std::string cards, slots, control, link;
  std::string trace_path, replay_path;
  vktl::sim::FaultPlan faults;
  bool no_marker = false, quiet = false, display_bcd = false;
  // An option that takes a value matches only if another argument follows. A final --status
  // without its text therefore falls through to the unknown option message and exit code 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--status" && i + 1 < argc) status = argv[++i];
    else if (a == "--no-marker") no_marker = true;
    else if (a == "--pace") opts.pace = true;
    else if (a == "--display-bcd") display_bcd = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "--cards" && i + 1 < argc) cards = argv[++i];
    else if (a == "--slots" && i + 1 < argc) slots = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else if (a == "--link" && i + 1 < argc) link = argv[++i];
    else if (a == "--trace" && i + 1 < argc) trace_path = argv[++i];
    else if (a == "--replay" && i + 1 < argc) replay_path = argv[++i];
    else if (a == "--fault" && i + 1 < argc) {
      std::string error;
      // Each --fault adds to the same plan, which is how repeated options combine.
      if (!vktl::sim::add_fault(argv[++i], faults, &error)) {
        std::fprintf(stderr, "vktl-sim: --fault: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--fault-every" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      // "12x" stops at the x and is refused. An empty argument gives 0 and is refused by the lower
      // limit. A number too large for long comes back as the largest long and is refused by the
      // upper one, so the cast to int below cannot lose anything.
      if (*end != '\0' || n < 1 || n > 1000000) {
        std::fprintf(stderr, "vktl-sim: --fault-every takes a number from 1 to 1000000\n");
        return 2;
      }
      faults.every = static_cast<int>(n);
    }
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else if (a == "--version") { std::printf("vktl-sim %s\n", VKTL_VERSION); return 0; }
    else {
      // Not the usage on stdout: that is where the device path goes (vktl-sim > sim.dev).
      std::fprintf(stderr, "vktl-sim: unknown option %s\nRun 'vktl-sim --help' for the options.\n", a.c_str());
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    std::string error;
    // A scratch device on which the card lists are tried out, so a misspelt name ends the program
    // with code 2 before a reader exists.
    vktl::sim::Device check;
    if ((!cards.empty() && !vktl::sim::set_field(check, cards, error)) ||
        (!slots.empty() && !vktl::sim::set_slots(check, slots, error))) {
      std::fprintf(stderr, "vktl-sim: %s\n", error.c_str());
      return 2;
    }
    // Everything that can be refused is checked before the reader appears.
    std::shared_ptr<vktl::sim::Replay> replay;
    if (!replay_path.empty())
      replay = std::make_shared<vktl::sim::Replay>(vktl::sim::Replay::read(replay_path), stderr);
    std::shared_ptr<vktl::trace::Writer> trace;
    if (!trace_path.empty()) {
      trace = vktl::trace::Writer::open(trace_path, vktl::trace::Side::reader, &error);
      if (!trace) {
        std::fprintf(stderr, "vktl-sim: --trace %s: %s\n", trace_path.c_str(), error.c_str());
        return 2;
      }
    }
    // Every simulator the reader plugs in traces, replays and misbehaves alike.
    vktl::sim::Simulator* configured = nullptr;
    // Sets up each simulator once: it does nothing while the reader is unplugged or when the
    // current simulator is the one already configured.
    auto configure = [&](vktl::sim::PluggableReader& r) {
      if (!r.plugged() || &r.simulator() == configured) return;
      configured = &r.simulator();
      if (trace) configured->trace(trace);
      // Every simulator shares the same Replay object, so the summary and the exit code at the end
      // cover the whole run, not only the last one plugged in.
      if (replay) configured->respond_with(replay);
      // The plan is captured by value, so the callback does not depend on the local variable
      // staying alive.
      if (!faults.empty()) configured->plan_faults([faults](int n) { return faults.for_exchange(n); });
    };
    vktl::sim::PluggableReader reader(
        opts,
        [&](vktl::sim::Device& dev) {
          // The same lists were accepted by the scratch device above, so the error text is not
          // looked at again. The callback refers to locals by reference, which works because they
          // are declared before reader and so outlive it.
          std::string ignored;
          if (!status.empty()) dev.status_text = status;
          if (no_marker) dev.set_identity(false);
          if (display_bcd) vktl::sim::reader::display(dev).family_tag_after_open = true;
          if (!cards.empty()) vktl::sim::set_field(dev, cards, ignored);
          if (!slots.empty()) vktl::sim::set_slots(dev, slots, ignored);
        },
        link);
    std::unique_ptr<vktl::sim::ControlSocket> channel;
    if (!control.empty()) channel = std::make_unique<vktl::sim::ControlSocket>(control);
    // Comes before the path is printed: an application may connect as soon as it knows the path,
    // and its first exchange should already be traced, replayed or disturbed.
    configure(reader);
    std::printf("%s\n", reader.path().c_str());
    // Output to a file or pipe is held in a buffer. Without the flush, a script reading the path
    // from sim.dev would find the file empty while the simulator runs.
    std::fflush(stdout);
    // The display is drawn only on a terminal, so a stderr sent to a file receives just the
    // messages.
    const bool live = !quiet && isatty(STDERR_FILENO);
    // Control commands run on this thread, between the other steps of a pass. Without a control
    // socket a pass sleeps 100000 microseconds, a tenth of a second, before it looks at the flag
    // again.
    while (!stop_requested) {
      if (channel) channel->serve(100, [&](std::string_view line) { return reader.command(line); });
      else usleep(100000);
      // Repeated after serving commands, since one of them may have plugged in a new simulator
      // that has no trace, replay or faults yet.
      configure(reader);
      if (live && reader.plugged()) vktl::sim::show_live(reader.simulator(), stderr);
      // The count has to exceed the limit: with close_after 3 the loop ends once wakeups is 4. It
      // is looked at once a pass, so the message may come a little after the exchange itself.
      if (faults.close_after > 0 && reader.plugged() && reader.simulator().stats().wakeups > faults.close_after) {
        std::fprintf(stderr, "vktl-sim: the line was closed after %d exchanges (--fault close-after)\n",
                     faults.close_after);
        break;
      }
    }
    // Reached after a signal as well as after the close-after fault, so an interrupted replay
    // still reports its summary and returns 1 if it failed.
    if (replay) {
      std::fprintf(stderr, "vktl-sim: %s\n", replay->summary().c_str());
      if (replay->failed()) return 1;
    }
  } catch (const std::exception& e) {
    // An exception from setting up or serving the reader ends with 1, while arguments refused by
    // the checks above return 2.
    std::fprintf(stderr, "vktl-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
