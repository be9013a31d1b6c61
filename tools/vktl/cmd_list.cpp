// vktl list: every USB serial port, what sits behind it, and whether this
// user may open it; with --probe, what a reader on it answers.
#include "tools/vktl/cli.h"
#include "tools/vktl/survey.h"
#include "tools/vktl/survey_json.h"

namespace vktl::cli {
namespace {

// An empty root stands for the running system's own tree.
struct Args {
  bool probe = false;
  std::string root;
};

void declare_list(CLI::App& c, Args& a) {
  c.add_flag("--probe", a.probe,
             "Open each port of the reader's bridge (058f:9720) this user may open, and ask the reader for its status "
             "text and check mode");
  text_arg(c, "--root", a.root, "Look at the system tree under DIR (its sys, dev, proc and etc) instead of /", "DIR");
}

void list(Context& ctx, Args& a) {
  const survey::System sys = survey::System::current(a.root);
  survey::Scan s = survey::scan(sys, ctx.device.empty() ? std::vector<std::string>{} : std::vector{ctx.device});
  if (a.probe) survey::probe(s);
  json ports = json::array();
  std::string human;
  for (const survey::Port& p : s.ports) {
    ports.push_back(survey::to_json(p));
    for (const std::string& line : survey::describe(p)) human += (human.empty() ? "" : "\n") + line;
  }
  if (s.ports.empty() && s.sysfs_readable) human = "no USB serial port found";
  ctx.result()["ports"] = ports;
  ctx.result()["sysfs_readable"] = s.sysfs_readable;
  if (!human.empty()) ctx.say(human);
  // Without sysfs (some containers) the list says nothing about the USB
  // ports; a port given with --device is still looked at.
  if (!s.sysfs_readable && ctx.device.empty())
    ctx.record(Error(kExitNoReader, "cannot read " + sys.path("/sys/bus/usb/devices") +
                                        ": the USB devices cannot be seen here (is /sys mounted?); give the reader's "
                                        "port with --device PATH"));
}

const Command<Args> kCommands[] = {
    {"list", "Every USB serial port: the reader's bridges (058f:9720) first, who may open them, and with --probe what "
             "the reader answers",
     declare_list, list},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::list, add);

}  // namespace
}  // namespace vktl::cli
