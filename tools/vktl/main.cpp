// vktl: command-line access to a VKTL card reader through libvktl32.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "tools/vktl/cli.h"

int main(int argc, char** argv) {
  using namespace vktl::cli;
  Context ctx;
  CLI::App app{"vktl - talk to a VKTL contactless card reader"};
  app.set_help_all_flag("--help-all", "Show help for every command");
  app.add_option("--device", ctx.device, "Serial device of the reader (default: find it like Open_USB)");
  app.add_flag("--sim", ctx.use_sim, "Use a simulated reader started inside vktl");
  app.add_flag("--json", ctx.json_output, "Print one JSON object per result");
  app.add_option("--check-mode", ctx.check_mode_text,
                 "Check code the reader already speaks: 0 (XOR, the default), 1 (CRC-16) or 0x81 (CRC-8)");
  // The library reads VKTL_TRACE at its first exchange, which comes after
  // the options are parsed.
  app.add_option("--trace", "Write every exchange with the reader to FILE (appended; FILE.pcap for "
                            "Wireshark, \"stderr\" for the terminal); the same as VKTL_TRACE=FILE")
      ->type_name("FILE")
      ->each([](const std::string& path) { setenv("VKTL_TRACE", path.c_str(), 1); });
  app.require_subcommand(1);
  app.fallthrough();

  auto adders = command_adders();
  std::stable_sort(adders.begin(), adders.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [order, add] : adders) add(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const Failure&) {
    return ctx.exit_code ? ctx.exit_code : 1;
  }
  return ctx.exit_code;
}
