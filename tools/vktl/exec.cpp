// watch --exec: /bin/sh -c, waited for (exec_win32.cpp on Windows).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tools/vktl/cli.h"

namespace vktl::cli {

// Returns an empty string on success, else a phrase to follow the command's name.
std::string run_shell_command(const std::string& command,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              bool output_to_stderr) {
  const pid_t pid = fork();
  if (pid < 0) return "could not be started";
  if (pid == 0) {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // Ignored signals stay ignored across exec, so the defaults are restored here.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (output_to_stderr) dup2(STDERR_FILENO, STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // exit() would flush stdio buffers copied from the parent and print them twice.
    _exit(127);
  }
  int status = 0;
  // Without the retry, an interrupted wait would leave status 0, which reads as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return WIFEXITED(status) ? "ended with exit code " + std::to_string(WEXITSTATUS(status))
                           : "ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace vktl::cli
