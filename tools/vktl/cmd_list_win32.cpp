// vktl list on Windows: the COM ports, the reader's bridge among them as
// Open_USB finds it in the registry, whether each opens; with --probe, what
// a reader on it answers.
#include "tools/vktl/cli.h"
#include "tools/vktl/survey_win32.h"

namespace vktl::cli {
namespace {

struct Args {
  bool probe = false;
};

void declare_list(CLI::App& c, Args& a) {
  c.add_flag("--probe", a.probe,
             "Open each port of the reader's bridge (058f:9720) that opens, and ask the reader for its status text "
             "and check mode");
}

void list(Context& ctx, Args& a) {
  registry::View v = registry::survey(ctx.device);
  if (a.probe) registry::probe(v);
  json ports = json::array(), instances = json::array();
  std::string human;
  for (const registry::Port& p : v.ports) {
    ports.push_back(registry::to_json(p));
    for (const std::string& line : registry::describe(p)) human += (human.empty() ? "" : "\n") + line;
  }
  for (const registry::Instance& i : v.instances) instances.push_back(registry::to_json(i));
  if (v.ports.empty()) human = "no COM port found";
  ctx.print({{"ports", ports}, {"bridge_key", v.bridge_key}, {"bridge_instances", instances}}, human);
}

const Command<Args> kCommands[] = {
    {"list",
     "Every COM port: the reader's bridges (058f:9720) first, as Open_USB finds them in the registry, whether "
     "each opens, and with --probe what the reader answers",
     declare_list, list},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::list, add);

}  // namespace
}  // namespace vktl::cli
