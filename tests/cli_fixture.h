// The vktl command line as a user runs it: the built vktl next to the tests,
// a folder of its own, and, for state that lasts across commands, a vktl-sim
// on a pty.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace vktl::test {

namespace fs = std::filesystem;

struct CliRun {
  int exit_code = -1;
  std::string out, err;
  std::string both() const { return out + err; }
};

inline fs::path tool(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(tool("vktl")) || !fs::exists(tool("vktl-sim")))
      GTEST_SKIP() << "vktl and vktl-sim are not built next to the tests";
    char tmpl[] = "/tmp/vktl-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    stop_sim();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // Runs vktl with these arguments (no shell). With a device from
  // start_sim(), "--device DEV" goes first unless the arguments hold
  // --sim. as_uid >= 0 runs it as that user (the test must be root).
  CliRun vktl(std::vector<std::string> args, int as_uid = -1) {
    bool sim = false;
    for (const auto& a : args) sim = sim || a == "--sim";
    if (!device_.empty() && !sim) args.insert(args.begin(), {"--device", device_});
    return run(tool("vktl").string(), args, as_uid);
  }

  static CliRun run(const std::string& program, const std::vector<std::string>& args, int as_uid = -1) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1], null}) ::close(fd);
      if (as_uid >= 0 && (setgid(static_cast<gid_t>(as_uid)) != 0 || setuid(static_cast<uid_t>(as_uid)) != 0)) _exit(125);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    CliRun r;
    // Both pipes at once, so a long output on one cannot stall the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int open_pipes = 2;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(fds, 2, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
    if (open_pipes > 0) kill(pid, SIGKILL);
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // A vktl-sim whose reader lasts across commands; later vktl() calls use
  // it. Its standard error goes to the file sim-stderr of the folder.
  void start_sim(const std::vector<std::string>& options = {}) {
    device_.clear();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string err = path("sim-stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{tool("vktl-sim").string(), "--quiet"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&sim_pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The simulator's first line is the device to open.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') device_ += c;
    ::close(out[0]);
    ASSERT_FALSE(device_.empty());
  }

  // Stops the simulator (SIGTERM): its exit status (-1 when none ran), and
  // with `err` what it wrote on its standard error.
  int stop_sim(std::string* err = nullptr) {
    int status = -1;
    if (sim_pid_ > 0) {
      kill(sim_pid_, SIGTERM);
      waitpid(sim_pid_, &status, 0);
      sim_pid_ = 0;
    }
    if (err) *err = read_file("sim-stderr");
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits up to 5 s for the simulator to end by itself: its exit status, or -1.
  int wait_sim(std::string* err) {
    int status = -1;
    for (int i = 0; i < 500 && sim_pid_ > 0; ++i) {
      if (waitpid(sim_pid_, &status, WNOHANG) == sim_pid_) {
        sim_pid_ = 0;
        break;
      }
      usleep(10000);
    }
    *err = read_file("sim-stderr");
    return sim_pid_ == 0 && status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string path(const std::string& name) const { return (tmp_ / name).string(); }
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(tmp_ / name, std::ios::binary) << text;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream f(tmp_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // The folder's entries, to see that no temporary file is left behind
  // (the simulator's sim-stderr is the fixture's own).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename() != "sim-stderr") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp_;
  std::string device_;
  pid_t sim_pid_ = 0;
};

}  // namespace vktl::test
