// vktl-sim: a simulated reader on a pty, for trying applications without
// hardware. Prints the device path to open and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "sim/control.h"
#include "sim/simulator.h"
#include "sim/live.h"
#include "sim/reader/display.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

void usage() {
  std::puts(
      "usage: vktl-sim [--status TEXT] [--no-marker] [--display-bcd] [--pace] [--quiet]\n"
      "                [--cards LIST] [--slots LIST] [--control SOCKET] [--link PATH] [--version]\n"
      "Starts a simulated reader and prints the serial device path to open.\n"
      "  --status TEXT  status text the reader reports\n"
      "  --no-marker    leave the USB identity marker out of the EEPROM\n"
      "  --display-bcd  report the \"VKTL\" family tag once opened (BCD display format)\n"
      "  --pace         hold the line to 115200 baud wire time\n"
      "  --quiet        do not show the reader's display and buzzer\n"
      "  --cards LIST   cards in the field at start, comma-separated, or none\n"
      "                 (mifare1k mifare4k ultralight tcl-a tcl-b iso15693 icode1\n"
      "                 srix4k at88rf020 at080; default: the reader's full test field)\n"
      "  --slots LIST   cards in the SAM and contact slots (sam0..sam3 contact, or\n"
      "                 none; default: all)\n"
      "  --control SOCKET  take commands on this Unix socket, for example with\n"
      "                 socat - UNIX-CONNECT:SOCKET\n"
      "  --link PATH    keep a symbolic link PATH to the current line (gone while\n"
      "                 unplugged)\n"
      "  --version      print the version and exit");
  std::printf("Control %s\n", vktl::sim::control_help());
}
}  // namespace

int main(int argc, char** argv) {
  vktl::sim::Options opts;
  std::string status;
  std::string cards, slots, control, link;
  bool no_marker = false, quiet = false, display_bcd = false;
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
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else if (a == "--version") { std::printf("vktl-sim %s\n", VKTL_VERSION); return 0; }
    else { std::fprintf(stderr, "vktl-sim: unknown option %s\n", a.c_str()); usage(); return 2; }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    std::string error;
    vktl::sim::Device check;
    if ((!cards.empty() && !vktl::sim::set_field(check, cards, error)) ||
        (!slots.empty() && !vktl::sim::set_slots(check, slots, error))) {
      std::fprintf(stderr, "vktl-sim: %s\n", error.c_str());
      return 2;
    }
    vktl::sim::PluggableReader reader(
        opts,
        [&](vktl::sim::Device& dev) {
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
    std::printf("%s\n", reader.path().c_str());
    std::fflush(stdout);
    const bool live = !quiet && isatty(STDERR_FILENO);
    while (!stop_requested) {
      if (channel) channel->serve(100, [&](std::string_view line) { return reader.command(line); });
      else usleep(100000);
      if (live && reader.plugged()) vktl::sim::show_live(reader.simulator(), stderr);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vktl-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
