// A real ser2net in front of a device (a simulated reader's pty), started on
// a private configuration and a free port on 127.0.0.1 (or ::1), and killed with its
// owner (and with the program, should that die first). Shared by the tests
// and the benchmarks; needs nothing but POSIX.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vktl::test {

enum class Served { rfc2217, raw };

inline const char* served_name(Served s) { return s == Served::rfc2217 ? "Rfc2217" : "RawTcp"; }

class Ser2net {
 public:
  // The installed program, or "" when there is none.
  static std::string program() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
      if (access(p, X_OK) == 0) return p;
    return "";
  }

  // ipv6: listen on ::1 instead of 127.0.0.1.
  Ser2net(std::string device, Served served, bool ipv6 = false)
      : device_(std::move(device)), served_(served), ipv6_(ipv6) {
    char dir[] = "/tmp/vktl-ser2net-XXXXXX";
    if (mkdtemp(dir)) dir_ = dir;
  }
  ~Ser2net() {
    stop();
    if (dir_.empty()) return;
    std::remove(config_path().c_str());
    std::remove(log_path().c_str());
    rmdir(dir_.c_str());
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // Before start(): serve without `nodelay`, Nagle's algorithm left on as
  // in ser2net's default configuration.
  void keep_nagle() { nodelay_ = false; }

  // Starts on a free port the first time, on the same port after that.
  // False (see log()) when it did not come up.
  bool start() {
    if (dir_.empty()) return false;
    for (int tries = 0; tries < 5; ++tries) {
      if (port_ == 0 || tries > 0) port_ = free_port();
      if (port_ == 0) return false;  // no such loopback here
      if (launch()) return true;
      if (started_once_) return false;  // keep the port a reconnecting client knows
    }
    return false;
  }

  void kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void stop() { kill(SIGKILL); }
  void pause() { kill(SIGSTOP); }
  void resume() { kill(SIGCONT); }

  // Whether ser2net has the device open: from a client's arrival until a
  // little after it left.
  bool holds_device() const {
    if (pid_ <= 0) return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(e.path(), link_ec) == device_) return true;
    }
    return false;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& query = "") const {
    return std::string(served_ == Served::rfc2217 ? "rfc2217" : "tcp") + "://" + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(port_) + query;
  }
  std::string log() const {
    std::ifstream in(log_path());
    std::stringstream s;
    s << in.rdbuf();
    return "ser2net log: " + s.str();
  }

  // The configuration as a reader installation would write it.
  std::string config() const {
    const std::string tcp = nodelay_ ? "tcp(nodelay)" : "tcp";
    const std::string accepter = served_ == Served::rfc2217 ? "telnet(rfc2217)," + tcp : tcp;
    return "%YAML 1.1\n---\n"
           "connection: &reader\n"
           "  accepter: " + accepter + "," + (ipv6_ ? "::1" : "127.0.0.1") + "," + std::to_string(port_) + "\n"
           "  connector: serialdev," + device_ + ",115200n81,local\n"
           "  options:\n"
           "    chardelay: false\n";
  }

 private:
  std::string config_path() const { return dir_ + "/ser2net.yaml"; }
  std::string log_path() const { return dir_ + "/ser2net.log"; }

  int free_port() const {
    int port = 0;
    if (ipv6_) {
      const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      socklen_t len = sizeof a;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin6_port);
      close(fd);
      return port;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  // Whether something listens on the loopback address and port_ (state
  // LISTEN in the kernel's table).
  bool listening() const {
    std::ifstream in(ipv6_ ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    char want[64];
    std::snprintf(want, sizeof want, "%s:%04X", ipv6_ ? "00000000000000000000000001000000" : "0100007F", port_);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      if (local == want && state == "0A") return true;
    }
    return false;
  }

  bool launch() {
    {
      std::ofstream out(config_path(), std::ios::trunc);
      out << config();
    }
    const std::string prog = program(), conf = config_path(), logp = log_path();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Gone with the test program, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const int log = ::open(logp.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      if (null >= 0) dup2(null, 0);
      // -n: stay in the foreground; -u: no UUCP lock files.
      execl(prog.c_str(), "ser2net", "-n", "-u", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (listening()) {
        started_once_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return false;
  }

  std::string device_;
  Served served_;
  bool ipv6_ = false;
  bool nodelay_ = true;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_once_ = false;
};

}  // namespace vktl::test
