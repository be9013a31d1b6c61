// vktl doctor: the reasons a reader does not work here, each with its fix.
#include "tools/vktl/cli.h"
#include "tools/vktl/survey.h"
#include "tools/vktl/survey_json.h"

namespace vktl::cli {
namespace {

// Looks over the system for reader ports, asks the reader on them unless told not to, and reports
// what stands in the way. The steps depend on their order: the scan builds the list of ports, the
// probe works on that same object, and the diagnosis reads it last. One pass over the ports and
// one over the findings fill the JSON and the human text side by side. Findings marked as problems
// are counted and lead to a recorded error, while notes are only shown.
struct Args {
  bool no_probe = false;
  std::string root;
};

void declare_doctor(CLI::App& c, Args& a) {
  c.add_flag("--no-probe", a.no_probe, "Do not open the ports to ask the reader (nothing is sent)");
  text_arg(c, "--root", a.root, "Look at the system tree under DIR (its sys, dev, proc and etc) instead of /", "DIR");
}

void doctor(Context& ctx, Args& a) {
  const survey::System sys = survey::System::current(a.root);
  survey::Scan s = survey::scan(sys, ctx.device.empty() ? std::vector<std::string>{} : std::vector{ctx.device});
  if (!a.no_probe) survey::probe(s);
  const std::vector<survey::Finding> findings = survey::diagnose(sys, s);

  json ports = json::array(), found = json::array();
  std::string human;
  auto add = [&](const std::string& line) { human += (human.empty() ? "" : "\n") + line; };
  for (const survey::Port& p : s.ports) {
    ports.push_back(survey::to_json(p));
    // A port without a bridge goes into the JSON list alone, which keeps the human text to likely
    // readers.
    if (p.bridge)
      for (const std::string& line : survey::describe(p)) add(line);
  }
  int problems = 0;
  for (const survey::Finding& f : findings) {
    found.push_back({{"tty", f.port}, {"problem", f.problem}, {"what", f.what}, {"fix", f.fix}});
    problems += f.problem ? 1 : 0;
    add(std::string(f.problem ? "problem: " : "note: ") + (f.port.empty() ? "" : f.port + ": ") + f.what);
    if (!f.fix.empty()) add("  fix: " + f.fix);
  }
  if (problems == 0) add("no problem found");
  ctx.print({{"ports", ports}, {"findings", found}, {"problems", problems}}, human);
  // Recorded after printing, so the full report is already out when the error is noted.
  if (problems > 0)
    ctx.record(Error(kExitRefused, std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                                       " found; the fix for each is given with it"));
}

const Command<Args> kCommands[] = {
    {"doctor", "Why a reader does not work here: permissions, programs holding its port, the udev rule, its check "
               "mode; each with its fix",
     declare_doctor, doctor},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::doctor, add);

}  // namespace
}  // namespace vktl::cli
