// watch --exec on Windows: the command interpreter (cmd /c), waited for.
#include <cstdlib>

#include "tools/vktl/cli.h"

namespace vktl::cli {

std::string run_shell_command(const std::string& command,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              bool output_to_stderr) {
  // The child inherits vktl's environment; the card's values are left set
  // until the next card replaces them.
  for (const auto& [name, value] : environment) _putenv_s(name.c_str(), value.c_str());
  const int status = std::system((output_to_stderr ? "(" + command + ") 1>&2" : command).c_str());
  if (status == 0) return {};
  return status < 0 ? "could not be started" : "ended with exit code " + std::to_string(status);
}

}  // namespace vktl::cli
