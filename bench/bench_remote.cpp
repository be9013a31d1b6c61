// Remote readers through ser2net, side by side in one run: the library
// (tcp:// and rfc2217://) against a raw ping-pong client that moves the same
// bytes with the same turnarounds through the same ser2net (plain TCP, and
// Telnet with no more than Telnet needs: 0xFF doubled, commands skipped), on
// an unpaced simulated reader and on one paced to 115200 baud, whose replies
// come a byte at a time. Beside them: the library on the paced reader's own
// pty, the library through a ser2net that leaves Nagle's algorithm on (no
// `nodelay`, as ser2net's default configuration does), the time Open_Device
// takes, ser2net's own CPU, and, where strace can attach to a thread, the
// system calls per exchange of each side.
// Within a round the sides take turns in chunks, so a change in the
// machine's load falls on all; the end prints the range and median of every
// ratio over the rounds (bench_remote N: N rounds, 5 by default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/measure.h"
#include "protocol/commands.h"
#include "link/frame.h"
#include "sim/simulator.h"
#include "testkit/ser2net.h"
#include "vktl32.h"

namespace {

using Clock = std::chrono::steady_clock;
using vktl::bench::Range;
using vktl::bench::thread_cpu_us;
using vktl::test::Ser2net;
using vktl::test::Served;
namespace frame = vktl::frame;

constexpr int kSettle = 3;  // exchanges after a connection, not counted
std::atomic<int> failed_opens{0};

double since_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Exchanges, wall time, this thread's CPU and ser2net's, summed over the
// chunks of one side.
struct Tally {
  double exchanges = 0, secs = 0, cpu_us = 0, server_us = 0;
  double failed = 0;  // on a busy host a thread that does not run for 20 ms misses a wake-up
  bool ok = true;     // opened
  double rate() const { return exchanges / secs; }
  double cpu() const { return cpu_us / exchanges; }
  double server() const { return server_us / exchanges; }
  void add(const Tally& t) {
    exchanges += t.exchanges;
    secs += t.secs;
    cpu_us += t.cpu_us;
    server_us += t.server_us;
    failed += t.failed;
    ok = ok && t.ok;
  }
};

// Times `n` calls of `exchange` on this thread, with ser2net's CPU beside.
template <class F>
Tally timed(int n, pid_t server, F&& exchange) {
  Tally t;
  const double server0 = vktl::bench::process_cpu_us(server);
  const double cpu0 = thread_cpu_us();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!exchange()) ++t.failed;
  t.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu_us = thread_cpu_us() - cpu0;
  t.server_us = vktl::bench::process_cpu_us(server) - server0;
  t.exchanges = n;
  return t;
}

// ---- the raw client: the line's bytes over a socket, nothing more ----

class RawClient {
 public:
  RawClient(int port, bool telnet) : telnet_(telnet) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Binary both ways, so that no byte of a frame is taken for text.
    if (telnet_) send_all({0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00});
    uint8_t raw[frame::kRequestBuffer];
    const size_t n = frame::build_request(0x21, vktl::cmd::core::kStatus, {}, frame::kCheckXor, raw);
    request_.resize(frame::escaped_size(n));
    request_.resize(frame::escape({raw, n}, request_.data()));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  // One status exchange, as the library makes it.
  bool exchange() {
    put({frame::kStx});
    if (get() != frame::kDle) return false;  // awake
    put(request_);
    if (get() != frame::kDle || get() != frame::kStx) return false;  // acknowledgement, reply start
    put({frame::kDle});
    frame::Decoder reply;
    for (;;) {
      const int b = get();
      if (b < 0) return false;
      const auto step = reply.feed(static_cast<uint8_t>(b));
      if (step == frame::Decoder::Step::overflow) return false;
      if (step == frame::Decoder::Step::done) break;
    }
    put({frame::kDle});
    return reply.stored().size() > 3 && reply.stored()[1] == 0;
  }

 private:
  void send_all(std::vector<uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // A burst in one send.
  void put(const std::vector<uint8_t>& bytes) {
    if (!telnet_) return send_all(bytes);
    std::vector<uint8_t> out;
    for (uint8_t c : bytes) {
      out.push_back(c);
      if (c == 0xFF) out.push_back(0xFF);
    }
    send_all(std::move(out));
  }
  // The next line byte; -1 after 2 s without one or when the server left.
  int get() {
    for (;;) {
      while (head_ < tail_) {
        const int c = data_byte(buf_[head_++]);
        if (c >= 0) return c;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return -1;
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) return -1;
      head_ = 0;
      tail_ = static_cast<size_t>(n);
    }
  }
  // Telnet: the data byte c stands for, or -1 for a byte of a command.
  int data_byte(uint8_t c) {
    constexpr uint8_t kIac = 0xFF, kSb = 0xFA, kSe = 0xF0, kWill = 0xFB, kDont = 0xFE;
    if (!telnet_) return c;
    switch (telnet_state_) {
      case T::data:
        if (c != kIac) return c;
        telnet_state_ = T::iac;
        return -1;
      case T::iac:
        telnet_state_ = c == kSb ? T::sub : c >= kWill && c <= kDont ? T::option : T::data;
        return c == kIac ? kIac : -1;
      case T::option:
        telnet_state_ = T::data;
        return -1;
      case T::sub:
        if (c == kIac) telnet_state_ = T::sub_iac;
        return -1;
      case T::sub_iac:
        telnet_state_ = c == kSe ? T::data : T::sub;
        return -1;
    }
    return -1;
  }

  enum class T { data, iac, option, sub, sub_iac };
  bool telnet_;
  T telnet_state_ = T::data;
  int fd_ = -1;
  std::vector<uint8_t> request_;
  uint8_t buf_[1024];
  size_t head_ = 0, tail_ = 0;
};

// ---- the sides ----

enum class Via { raw_tcp, telnet, nagle, pty };
// tcp:// Nagle: through a ser2net without `nodelay`.
const char* via_name(Via v) {
  static constexpr const char* kNames[] = {"tcp://", "rfc2217://", "tcp:// Nagle", "pty"};
  return kNames[static_cast<int>(v)];
}

// A simulated reader and the ser2nets that serve its pty, one for each way
// in but the pty itself.
struct Line {
  std::unique_ptr<vktl::sim::Simulator> sim;
  std::unique_ptr<Ser2net> server[3];  // by Via

  explicit Line(bool paced) {
    vktl::sim::Options o;
    o.pace = paced;
    sim = std::make_unique<vktl::sim::Simulator>(o);
    for (int i = 0; i < 3; ++i) {
      server[i] =
          std::make_unique<Ser2net>(sim->path(), static_cast<Via>(i) == Via::telnet ? Served::rfc2217 : Served::raw);
      if (static_cast<Via>(i) == Via::nagle) server[i]->keep_nagle();
      if (!server[i]->start()) {
        std::fprintf(stderr, "bench_remote: ser2net did not start\n%s\n", server[i]->log().c_str());
        std::exit(1);
      }
    }
  }
  // ser2net keeps the device a moment after its client left; the next side
  // waits for it, or it would find the pty taken.
  void wait_free() {
    for (int i = 0; i < 2000; ++i) {
      if (std::none_of(std::begin(server), std::end(server), [](auto& s) { return s->holds_device(); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

struct Side {
  bool library;
  Via via;
};

std::string device_of(Line& line, Via via) {
  return via == Via::pty ? line.sim->path() : line.server[static_cast<int>(via)]->url();
}

// The side's connection for `chunk`: opened (its time to `open_ms`), a few
// exchanges to settle, then `chunk` with the work `n` exchanges of it.
Tally run_side(Line& line, Side side, int n, Range* open_ms,
               const std::function<Tally(int, std::function<bool()>)>& chunk) {
  line.wait_free();
  Ser2net* server = side.via == Via::pty ? nullptr : line.server[static_cast<int>(side.via)].get();
  Tally bad;
  bad.ok = false;
  if (side.library) {
    // On a busy host one open may miss a wake-up; three in a row is a fault.
    int32_t h = 0;
    for (int attempt = 0; attempt < 3 && h <= 0; ++attempt) {
      if (attempt > 0) line.wait_free();
      const auto t0 = Clock::now();
      h = Open_Device(device_of(line, side.via).c_str(), 115200);
      if (h > 0 && open_ms) open_ms->add(since_ms(t0));
      if (h <= 0) failed_opens.fetch_add(1);
    }
    if (h <= 0) return bad;
    uint8_t status[256];
    auto one = [&] { return rf_get_status(h, status) == 0; };
    for (int i = 0; i < kSettle; ++i) one();
    Tally t = chunk(n, one);
    Close_USB(h);
    return t;
  }
  RawClient raw(server->port(), side.via == Via::telnet);
  if (!raw.ok()) return bad;
  for (int i = 0; i < kSettle; ++i) raw.exchange();
  return chunk(n, [&] { return raw.exchange(); });
}

Tally measure(Line& line, Side side, int n, Range* open_ms = nullptr) {
  Ser2net* server = side.via == Via::pty ? nullptr : line.server[static_cast<int>(side.via)].get();
  const pid_t pid = server ? server->pid() : 0;
  return run_side(line, side, n, open_ms, [pid](int k, std::function<bool()> one) { return timed(k, pid, one); });
}

// ---- system calls, counted by strace on one thread ----

struct Calls {
  bool counted = false;
  double total = 0;
  std::vector<std::pair<std::string, double>> each;  // name, calls per exchange
  std::vector<double> failed;
  std::string text() const {
    if (!counted) return "(not counted)";
    char out[64];
    std::snprintf(out, sizeof out, "%.1f:", total);
    std::string s = out;
    for (size_t i = 0; i < each.size(); ++i) {
      std::snprintf(out, sizeof out, " %s %.1f", each[i].first.c_str(), each[i].second);
      s += out;
      if (failed[i] > 0) {
        std::snprintf(out, sizeof out, " (%.1f failed)", failed[i]);
        s += out;
      }
    }
    return s;
  }
};

bool has_tracer(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

// The calls `work` makes on a thread of its own, per exchange of `n`: the
// thread waits without a system call while strace attaches to it alone, and
// again until strace has let go.
Calls count_calls(int n, const std::function<void()>& work) {
  Calls c;
  if (access("/usr/bin/strace", X_OK) != 0) return c;
  char path[] = "/tmp/vktl-bench-strace-XXXXXX";
  const int out = mkstemp(path);
  if (out < 0) return c;
  ::close(out);
  std::atomic<int> phase{0};  // 0 wait, 1 work, 2 done, 3 leave
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = gettid();
    while (phase.load() == 0) {
    }
    work();
    phase = 2;
    while (phase.load() != 3) {
    }
  });
  while (tid.load() == 0) std::this_thread::yield();
  const std::string tid_text = std::to_string(tid.load());
  const pid_t parent = getpid();
  const pid_t strace = fork();
  if (strace == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 2);
    execl("/usr/bin/strace", "strace", "-c", "-q", "-o", path, "-p", tid_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool attached = false;
  for (int i = 0; strace > 0 && i < 5000 && !attached; ++i) {
    attached = has_tracer(tid.load());
    if (!attached) {
      if (waitpid(strace, nullptr, WNOHANG) == strace) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  phase = 1;
  while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (strace > 0) {
    kill(strace, SIGINT);
    waitpid(strace, nullptr, 0);
  }
  phase = 3;
  worker.join();
  if (attached) {
    // strace -c: "% time seconds usecs/call calls [errors] syscall", then a
    // "total" line.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> t;
      for (std::string w; f >> w;) t.push_back(w);
      if (t.size() < 5 || !std::isdigit(static_cast<unsigned char>(t[3][0]))) continue;
      const double calls = std::stod(t[3]) / n;
      if (t.back() == "total") {
        c.total = calls;
        c.counted = true;
      } else if (calls >= 0.05) {  // not the odd call once per connection
        c.each.emplace_back(t.back(), calls);
        c.failed.push_back(t.size() == 6 ? std::stod(t[4]) / n : 0);
      }
    }
  }
  std::remove(path);
  return c;
}

Calls calls_of(Line& line, Side side, int n) {
  Calls c;
  run_side(line, side, n, nullptr, [&](int k, std::function<bool()> one) {
    Tally t;
    c = count_calls(k, [&] {
      for (int i = 0; i < k; ++i)
        if (!one()) ++t.failed;
    });
    t.exchanges = k;
    if (t.failed > 0) c.counted = false;
    return t;
  });
  return c;
}

void fail(const char* what) {
  std::fprintf(stderr, "bench_remote: %s failed\n", what);
  std::exit(1);
}

}  // namespace

// ---- what a send costs by itself ----

// The host CPU of one byte sent to a ser2net that writes it to a pty, and of
// one byte written to a pty directly, each with a thread reading the pty's
// other side as the reader would. An exchange makes four sends, each of
// which delivers the segment and wakes the server in the sending thread;
// four times the difference is what any client pays through the server
// beyond the pty, whatever it does with the answers.
struct SendCosts {
  double net_us = 0, pty_us = 0;
  bool ok = false;
};

// The thread's CPU clock, to the nanosecond: getrusage, which the totals
// use, may move only in ticks, too coarse for one call.
double call_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

SendCosts send_costs(int n) {
  SendCosts costs;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return costs;
  }
  const std::string slave = ptsname(master);
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    uint8_t buf[256];
    while (!stop.load()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(master, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Ser2net server(slave, Served::raw);
  const int pty = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int sock = -1;
  if (pty >= 0 && server.start()) {
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      tcgetattr(pty, &tio);
      cfmakeraw(&tio);
      tcsetattr(pty, TCSANOW, &tio);
      // Each byte on its own, as in an exchange: the server and the reading
      // thread are asleep when it comes.
      const uint8_t byte = 0x10;
      double net = 0, pty_cost = 0;
      for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        double t0 = call_cpu_us();
        const bool sent = ::send(sock, &byte, 1, MSG_NOSIGNAL) == 1;
        net += call_cpu_us() - t0;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        t0 = call_cpu_us();
        const bool written = ::write(pty, &byte, 1) == 1;
        pty_cost += call_cpu_us() - t0;
        if (!sent || !written) break;
        if (i + 1 == n) costs = {net / n, pty_cost / n, true};
      }
    }
  }
  if (sock >= 0) ::close(sock);
  if (pty >= 0) ::close(pty);
  server.stop();
  stop = true;
  drain.join();
  ::close(master);
  return costs;
}

int main(int argc, char** argv) {
  if (Ser2net::program().empty()) {
    std::printf("bench_remote: ser2net is not installed; nothing to measure\n");
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int kChunks = 2, kUnpaced = 300, kPaced = 40;
  Line unpaced(false), paced(true);

  // [via]: library and raw client on the unpaced line, then on the paced one.
  Range rate[2][2], cpu[2][2], server_cpu[2][2], vs_pty[2], open_ms[3];
  // [paced]: the library through the server without nodelay, against the
  // raw client through the one with it.
  Range nagle_rate[2], nagle_cpu[2];
  // A send by itself, to ser2net and to the pty, and [via] the paced
  // library through ser2net less four sends' difference, against the pty.
  Range send_net, send_pty, beyond_sends[2];
  std::printf("rf_get_status through ser2net, library against a raw client, %d rounds\n", rounds);
  for (int r = 0; r < rounds; ++r) {
    Tally t[2][2][2], pty, nagle[2];  // [paced][via][library], [paced]
    for (int c = 0; c < kChunks; ++c) {
      for (Via via : {Via::raw_tcp, Via::telnet})
        for (bool library : {true, false}) {
          const int v = via == Via::telnet;
          t[0][v][library].add(measure(unpaced, {library, via}, kUnpaced, library ? &open_ms[v] : nullptr));
          t[1][v][library].add(measure(paced, {library, via}, kPaced));
        }
      pty.add(measure(paced, {true, Via::pty}, kPaced));
      nagle[0].add(measure(unpaced, {true, Via::nagle}, kUnpaced));
      nagle[1].add(measure(paced, {true, Via::nagle}, kPaced));
      // Open_Device on a local pty, for the open times beside the remote ones.
      unpaced.wait_free();
      const auto t0 = Clock::now();
      const int32_t h = Open_Device(unpaced.sim->path().c_str(), 115200);
      if (h > 0) {
        open_ms[2].add(since_ms(t0));
        Close_USB(h);
      } else {
        failed_opens.fetch_add(1);
      }
    }
    std::printf("round %d\n", r + 1);
    for (int p = 0; p < 2; ++p)
      for (int v = 0; v < 2; ++v) {
        const Tally &lib = t[p][v][1], &raw = t[p][v][0];
        if (!lib.ok || !raw.ok) fail("opening a connection through ser2net");
        rate[p][v].add(lib.rate() / raw.rate());
        cpu[p][v].add(lib.cpu() / raw.cpu());
        server_cpu[p][v].add(lib.server() / raw.server());
        if (p) vs_pty[v].add(lib.cpu() / pty.cpu());
        std::printf(
            "  %-8s %-11s library %6.0f/s %5.1f us, ser2net %5.1f us | raw %6.0f/s %5.1f us, ser2net %5.1f us\n",
            p ? "paced" : "unpaced", via_name(v ? Via::telnet : Via::raw_tcp), lib.rate(), lib.cpu(), lib.server(),
            raw.rate(), raw.cpu(), raw.server());
        if (lib.failed > 0 || raw.failed > 0)
          std::printf("           failed exchanges: library %.0f, raw %.0f\n", lib.failed, raw.failed);
      }
    for (int p = 0; p < 2; ++p) {
      const Tally &lib = nagle[p], &raw = t[p][0][0];
      if (!lib.ok) fail("opening a connection through ser2net without nodelay");
      nagle_rate[p].add(lib.rate() / raw.rate());
      nagle_cpu[p].add(lib.cpu() / raw.cpu());
      std::printf("  %-8s %-11s library %6.0f/s %5.1f us, ser2net %5.1f us%s\n", p ? "paced" : "unpaced",
                  via_name(Via::nagle), lib.rate(), lib.cpu(), lib.server(),
                  lib.failed > 0 ? ", some exchanges failed" : "");
    }
    const SendCosts sends = send_costs(300);
    if (sends.ok) {
      send_net.add(sends.net_us);
      send_pty.add(sends.pty_us);
      for (int v = 0; v < 2; ++v)
        beyond_sends[v].add((t[1][v][1].cpu() - 4 * (sends.net_us - sends.pty_us)) / pty.cpu());
      std::printf("  a send by itself: to ser2net %.1f us, to the pty %.1f us\n", sends.net_us, sends.pty_us);
    }
    if (!pty.ok) fail("opening the paced pty");
    std::printf("  paced    pty         library %6.0f/s %5.1f us%s\n", pty.rate(), pty.cpu(),
                pty.failed > 0 ? ", some exchanges failed" : "");
  }

  for (int p = 0; p < 2; ++p) {
    std::printf("\n%s, library vs raw client through the same ser2net:\n", p ? "paced at 115200 baud" : "unpaced");
    for (int v = 0; v < 2; ++v) {
      std::printf("  %-11s exchanges per second   %s, target >= 0.95\n", via_name(v ? Via::telnet : Via::raw_tcp),
                  rate[p][v].text().c_str());
      std::printf("              host CPU per exchange  %s, target <= 1.15\n", cpu[p][v].text().c_str());
      std::printf("              ser2net CPU            %s\n", server_cpu[p][v].text().c_str());
      if (p)
        std::printf("              host CPU per exchange  %s of the library on the local paced pty, target <= 1.5\n",
                    vs_pty[v].text().c_str());
    }
    std::printf("  %-11s exchanges per second   %s of the raw client through a server with nodelay\n",
                via_name(Via::nagle), nagle_rate[p].text().c_str());
    std::printf("              host CPU per exchange  %s of it\n", nagle_cpu[p].text().c_str());
  }
  if (!send_net.empty()) {
    std::printf("\na send of one byte by itself, host CPU per call: to ser2net %s us, to the pty %s us\n",
                send_net.text("%.1f").c_str(), send_pty.text("%.1f").c_str());
    std::printf("  paced through ser2net less four such sends' difference, against the library on the pty:\n");
    std::printf("  tcp:// %s, rfc2217:// %s (what the network port adds beyond what the sends cost any client)\n",
                beyond_sends[0].text().c_str(), beyond_sends[1].text().c_str());
  }
  if (failed_opens.load() > 0) std::printf("\nOpen_Device failed %d times and was tried again\n", failed_opens.load());
  std::printf("\nOpen_Device, ms: tcp:// %s (target <= 10), rfc2217:// %s, pty %s\n", open_ms[0].text("%.1f").c_str(),
              open_ms[1].text("%.1f").c_str(), open_ms[2].text("%.1f").c_str());

  std::printf("\nsystem calls per exchange, counted by strace on the exchanging thread:\n");
  for (int p = 0; p < 2; ++p)
    for (Via via : {Via::raw_tcp, Via::telnet, Via::nagle, Via::pty})
      for (bool library : {true, false}) {
        if ((via == Via::pty && !p) || ((via == Via::pty || via == Via::nagle) && !library)) continue;
        Line& line = p ? paced : unpaced;
        const Calls c = calls_of(line, {library, via}, p ? kPaced : kUnpaced / 3);
        std::printf("  %-8s %-11s %-8s %s\n", p ? "paced" : "unpaced", via_name(via), library ? "library" : "raw",
                    c.text().c_str());
      }
  return 0;
}
