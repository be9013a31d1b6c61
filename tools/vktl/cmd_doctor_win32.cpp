// vktl doctor on Windows: the reasons a reader does not work here, from the
// registry entries Open_USB reads and the ports themselves, each with its fix.
#include "tools/vktl/cli.h"
#include "tools/vktl/survey_win32.h"

namespace vktl::cli {
namespace {

// Builds a view of the registry and the ports, lets the probe add to it unless --no-probe is
// given, and draws findings from the result. The diagnosis must come last, since it reads what the
// two earlier steps left in the view. Ports and findings go to both the JSON and the human text,
// and the number of real problems decides whether an error is recorded.
struct Args {
  bool no_probe = false;
};

void declare_doctor(CLI::App& c, Args& a) {
  c.add_flag("--no-probe", a.no_probe, "Do not open the ports to ask the reader (nothing is sent)");
}

void doctor(Context& ctx, Args& a) {
  registry::View v = registry::survey(ctx.device);
  if (!a.no_probe) registry::probe(v);
  const std::vector<registry::Finding> findings = registry::diagnose(v);

  json ports = json::array(), instances = json::array(), found = json::array();
  std::string human;
  auto add = [&](const std::string& line) { human += (human.empty() ? "" : "\n") + line; };
  for (const registry::Port& p : v.ports) {
    ports.push_back(registry::to_json(p));
    // A port with the given mark is described even when it is no bridge; other ports without a
    // bridge appear in the JSON alone.
    if (p.bridge || p.given)
      for (const std::string& line : registry::describe(p)) add(line);
  }
  // The instances have no human lines of their own, so a text reader learns of them just through
  // the findings.
  for (const registry::Instance& i : v.instances) instances.push_back(registry::to_json(i));
  int problems = 0;
  for (const registry::Finding& f : findings) {
    found.push_back({{"port", f.port}, {"problem", f.problem}, {"what", f.what}, {"fix", f.fix}});
    problems += f.problem ? 1 : 0;
    add(std::string(f.problem ? "problem: " : "note: ") + (f.port.empty() ? "" : f.port + ": ") + f.what);
    if (!f.fix.empty()) add("  fix: " + f.fix);
  }
  if (problems == 0) add("no problem found");
  ctx.print({{"ports", ports},
             {"bridge_key", v.bridge_key},
             {"bridge_instances", instances},
             {"findings", found},
             {"problems", problems}},
            human);
  // Notes do not count here: a run that yields nothing but notes records no error.
  if (problems > 0)
    ctx.record(Error(kExitRefused, std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                                       " found; the fix for each is given with it"));
}

const Command<Args> kCommands[] = {
    {"doctor",
     "Why a reader does not work here: the registry entries Open_USB reads, ports held by other programs, "
     "its check mode; each with its fix",
     declare_doctor, doctor},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::doctor, add);

}  // namespace
}  // namespace vktl::cli
