// vktl-sim: a simulated reader on a pty, for trying applications without
// hardware. Prints the device path to open and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "sim/simulator.h"
#include "sim/live.h"
#include "sim/reader/display.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

void usage() {
  std::puts(
      "usage: vktl-sim [--status TEXT] [--no-marker] [--display-bcd] [--pace] [--quiet] [--version]\n"
      "Starts a simulated reader and prints the serial device path to open.\n"
      "  --status TEXT  status text the reader reports\n"
      "  --no-marker    leave the USB identity marker out of the EEPROM\n"
      "  --display-bcd  report the \"VKTL\" family tag once opened (BCD display format)\n"
      "  --pace         hold the line to 115200 baud wire time\n"
      "  --quiet        do not show the reader's display and buzzer\n"
      "  --version      print the version and exit");
}
}  // namespace

int main(int argc, char** argv) {
  vktl::sim::Options opts;
  std::string status;
  bool no_marker = false, quiet = false, display_bcd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--status" && i + 1 < argc) status = argv[++i];
    else if (a == "--no-marker") no_marker = true;
    else if (a == "--pace") opts.pace = true;
    else if (a == "--display-bcd") display_bcd = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else if (a == "--version") { std::printf("vktl-sim %s\n", VKTL_VERSION); return 0; }
    else { std::fprintf(stderr, "vktl-sim: unknown option %s\n", a.c_str()); usage(); return 2; }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    vktl::sim::Simulator sim(opts);
    {
      auto l = sim.lock();
      if (!status.empty()) sim.device().status_text = status;
      if (no_marker) sim.device().set_identity(false);
      if (display_bcd) vktl::sim::reader::display(sim.device()).family_tag_after_open = true;
    }
    std::printf("%s\n", sim.path().c_str());
    std::fflush(stdout);
    const bool live = !quiet && isatty(STDERR_FILENO);
    while (!stop_requested) {
      usleep(100000);
      if (live) vktl::sim::show_live(sim, stderr);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vktl-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
