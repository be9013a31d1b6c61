// Readers behind ser2net, over RFC 2217 and over raw TCP: the link, MIFARE
// and ISO 15693 through the network port, the line settings reaching the
// pty, and a server that dies or freezes in the middle of a call.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "link/port_net.h"
#include "sim/iso15693/field.h"
#include "sim/mifare/card.h"
#include "tests/remote_fixture.h"

extern char** environ;

namespace vktl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every byte the two layers treat specially: DLE, Telnet's IAC (also
// doubled), CR followed by NUL, STX, ETX, NAK.
const Bytes kAwkward = {0x10, 0xFF, 0xFF, 0x0D, 0x00, 0x02, 0x03, 0x15, 0x10, 0x10, 0xFF, 0x0D};

// Waits (up to a second) for the reader's side to catch up.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return pred();
}

template <class F>
milliseconds time_of(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

class RemoteLink : public RemoteTest {};

TEST_P(RemoteLink, StatusAndEepromWithEscapedBytes) {
  unsigned char status[256] = {};
  ASSERT_EQ(rf_get_status(h, status), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(status)), device().status_text);

  sim->clear_log();
  Bytes data = kAwkward;
  ASSERT_EQ(rf_swr_eeprom(h, 20, static_cast<int32_t>(data.size()), data.data()), 0);
  // The reader received exactly these bytes, and stored them.
  ASSERT_EQ(requests().size(), 1u);
  const Bytes sent = requests()[0].data;
  EXPECT_EQ(Bytes(sent.end() - static_cast<long>(data.size()), sent.end()), kAwkward);
  EXPECT_TRUE(std::equal(kAwkward.begin(), kAwkward.end(), device().eeprom.begin() + 20));

  Bytes back(kAwkward.size(), 0xAA);
  ASSERT_EQ(rf_srd_eeprom(h, 20, static_cast<int32_t>(back.size()), back.data()), 0);
  EXPECT_EQ(back, kAwkward);
}

TEST_P(RemoteLink, CheckModesSwitchOverTheNetwork) {
  unsigned char status[256];
  for (uint32_t mode : {1u, 0x81u, 0u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(rf_comm_check(h, mode), 0);
    // The reader switches once the host's closing DLE has reached it.
    EXPECT_TRUE(eventually([&] { return device().check_mode == mode; }));
    EXPECT_EQ(rf_get_status(h, status), 0);
  }
}

TEST_P(RemoteLink, MifareBlocksAndValues) {
  uint32_t serial = 0;
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  ASSERT_EQ(rf_authentication(h, 0, 1), 0);
  Bytes block(kAwkward.begin(), kAwkward.end());
  block.resize(16, 0xFF);
  ASSERT_EQ(rf_write(h, 4, block.data()), 0);
  auto& card = sim::mifare::field(device()).cards.at(0);
  EXPECT_EQ(Bytes(card.block(4), card.block(4) + 16), block);
  unsigned char back[16] = {};
  ASSERT_EQ(rf_read(h, 4, back), 0);
  EXPECT_EQ(Bytes(back, back + 16), block);

  // Values whose bytes are IAC and DLE.
  ASSERT_EQ(rf_initval(h, 5, 0x10FF10F0), 0);
  ASSERT_EQ(rf_increment(h, 5, 0x0F), 0);
  uint32_t value = 0;
  ASSERT_EQ(rf_readval(h, 5, &value), 0);
  EXPECT_EQ(value, 0x10FF10FFu);
  ASSERT_TRUE(sim::mifare::value_block_valid(card.block(5)));
}

TEST_P(RemoteLink, VicinityInventoryAndBlocks) {
  auto& field = device().state<sim::Iso15693Field>();
  std::array<unsigned char, 256> out{};
  ASSERT_EQ(rf_inventory(h, 0, 0, out.data()), 0);
  EXPECT_EQ(out[0], 1 + 9 * field.tags.size());

  auto uid = field.tags.at(1).uid;
  unsigned char data[4] = {0xFF, 0x10, 0xFF, 0x0D};
  constexpr uint32_t kAddressed = 0x02;
  ASSERT_EQ(rf_write_single_block(h, kAddressed, 5, uid.data(), data), 0);
  EXPECT_EQ(Bytes(field.tags.at(1).blocks[5].begin(), field.tags.at(1).blocks[5].end()), Bytes(data, data + 4));
  out.fill(0xAA);
  ASSERT_EQ(rf_read_mulblock(h, kAddressed, 5, 1, uid.data(), out.data()), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{4, 0xFF, 0x10, 0xFF, 0x0D}));
}

TEST_P(RemoteLink, ServerKilledMidCall) {
  // The reader takes its time over the reply; the server dies meanwhile.
  sim->inject(sim::Fault{.delay_ms = 1000});
  const auto t0 = Clock::now();
  std::thread killer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    server->kill();
  });
  unsigned char status[256];
  int16_t r = 0;
  const auto took = time_of([&] { r = rf_get_status(h, status); });
  killer.join();
  EXPECT_EQ(r, VKTL_ERR_TIMEOUT);
  // The loss is seen when it happens, before the reply would have come.
  EXPECT_LT(took, milliseconds(1000));

  // The handle stays dead, and quick about it, until it is closed.
  EXPECT_LT(time_of([&] { r = rf_get_status(h, status); }), milliseconds(500));
  EXPECT_EQ(r, VKTL_ERR_TIMEOUT);
  EXPECT_EQ(Close_USB(h), 0);
  h = 0;

  // Nobody listens: refused at once.
  EXPECT_LT(time_of([&] { h = Open_Device(url().c_str(), 115200); }), milliseconds(500));
  EXPECT_EQ(h, VKTL_ERR_OPEN);
  h = 0;
  // A server back on the same port, once the simulated reader has sent its
  // late reply into the void: a new open reconnects.
  std::this_thread::sleep_until(t0 + milliseconds(1200));
  ASSERT_TRUE(server->start()) << server->log();
  h = Open_Device(url().c_str(), 115200);
  ASSERT_GT(h, 0) << server->log();
  EXPECT_EQ(rf_get_status(h, status), 0);
}

TEST_P(RemoteLink, FrozenServerCostsTheTimeOutsOnly) {
  // A server that stops answering but keeps the connection (a half-open
  // socket looks the same): the call ends with its time-out.
  sim->inject(sim::Fault{.delay_ms = 400});
  std::thread freezer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    server->pause();
  });
  unsigned char status[256];
  int16_t r = 0;
  const auto took = time_of([&] { r = rf_get_status(h, status); });
  freezer.join();
  EXPECT_EQ(r, VKTL_ERR_TIMEOUT);
  EXPECT_GE(took, milliseconds(2000));  // the reply's read time-out ran out
  EXPECT_LT(took, milliseconds(2000 + port::net::kMaxRttMs + 1000));

  // The next call gives the late reply its time to come (2 s after the
  // failure), then fails at the wake-up: bounded all the same.
  EXPECT_LT(time_of([&] { r = rf_get_status(h, status); }), milliseconds(2000 + 20 + port::net::kMaxRttMs + 1000));
  EXPECT_EQ(r, VKTL_ERR_TIMEOUT);

  // The server replaced, a new open gets a working link.
  server->kill();
  ASSERT_TRUE(server->start()) << server->log();
  EXPECT_EQ(Close_USB(h), 0);
  h = Open_Device(url().c_str(), 115200);
  ASSERT_GT(h, 0) << server->log();
  EXPECT_EQ(rf_get_status(h, status), 0);
}

TEST_P(RemoteLink, SecondUserTurnedAway) {
  // However ser2net's words, its close and our first bytes cross.
  EXPECT_EQ(Open_Device(url().c_str(), 115200), VKTL_ERR_PORT_IN_USE);
  unsigned char status[256];
  EXPECT_EQ(rf_get_status(h, status), 0);
  // Closed and opened again at once: ser2net's moment of refusing after a
  // user left does not show.
  ASSERT_EQ(Close_USB(h), 0);
  h = Open_Device(url().c_str(), 115200);
  ASSERT_GT(h, 0);
  EXPECT_EQ(rf_get_status(h, status), 0);
}

TEST_P(RemoteLink, AllowanceLengthensTheWakeUpWindow) {
  ASSERT_EQ(Close_USB(h), 0);
  h = Open_Device(url("?rtt_ms=300").c_str(), 115200);
  ASSERT_GT(h, 0);
  sim->inject(sim::Fault{.ignore_wake = true});
  unsigned char status[256];
  int16_t r = 0;
  EXPECT_GE(time_of([&] { r = rf_get_status(h, status); }), milliseconds(320));
  EXPECT_EQ(r, VKTL_ERR_TIMEOUT);
  EXPECT_EQ(rf_get_status(h, status), 0);
}

// The vktl next to the tests, run with these arguments; its standard output
// goes to `out` ("/dev/null" when it has no place in the test's). Returns its
// exit status, -1 when it did not run.
int run_vktl(std::vector<std::string> args, const std::string& out) {
  const std::string prog = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vktl").string();
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a user runs: the CLI's whole-card dump through the server and through
// the local pty give the same image, and vktl list probes the URL it is given.
TEST_P(RemoteLink, CliDumpMatchesTheLocalPtyAndListShowsTheUrl) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "vktl"))
    GTEST_SKIP() << "vktl is not built next to the tests";
  ASSERT_EQ(Close_USB(h), 0);  // the server takes one user at a time
  h = 0;
  // Nobody uses a served device locally; here it must wait until the server
  // has let go of it.
  ASSERT_TRUE(eventually([&] { return !server->holds_device(); }));
  char dir[] = "/tmp/vktl-remote-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string local = std::string(dir) + "/local.bin", remote = std::string(dir) + "/remote.bin",
                    listed = std::string(dir) + "/list.txt";
  EXPECT_EQ(run_vktl({"--device", sim->path(), "mf", "dump", "-o", local}, "/dev/null"), 0);
  EXPECT_EQ(run_vktl({"--device", url(), "mf", "dump", "-o", remote}, "/dev/null"), 0);
  EXPECT_EQ(text_of(local).size(), 1024u);
  EXPECT_EQ(text_of(remote), text_of(local));

  EXPECT_EQ(run_vktl({"--device", url(), "list", "--probe"}, listed), 0);
  const std::string list = text_of(listed);
  EXPECT_NE(list.find(url() + "  given with --device, a reader behind a serial server"), std::string::npos) << list;
  EXPECT_NE(list.find("reader: " + device().status_text), std::string::npos) << list;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Served, RemoteLink, ::testing::Values(Served::rfc2217, Served::raw), served_param_name);

// The pty's own settings while the connection is open.
speed_t pty_speed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  termios tio{};
  const speed_t s = tcgetattr(fd, &tio) == 0 ? cfgetospeed(&tio) : 0;
  ::close(fd);
  return s;
}

TEST_P(RemoteLink, LineRateReachesThePtyOnlyOverRfc2217) {
  ASSERT_EQ(Close_USB(h), 0);
  h = 0;
  // The server takes the next user only once it has let go of the device,
  // which on a loaded machine can take longer than the half second for
  // which an open asks again.
  auto released = [&] {
    for (int i = 0; i < 5 && !eventually([&] { return !server->holds_device(); }); ++i) {
    }
    return !server->holds_device();
  };
  struct { int32_t baud; speed_t speed; } rates[] = {
      {57600, B57600}, {19200, B19200}, {1200, B1200}, {115200, B115200}, {38400, B38400}, {9600, B9600}};
  for (auto c : rates) {
    SCOPED_TRACE(c.baud);
    ASSERT_TRUE(released()) << server->log();
    const int32_t r = Open_Device(url().c_str(), c.baud);
    ASSERT_GT(r, 0) << server->log();
    // Raw TCP leaves the line as the server's configuration set it.
    EXPECT_EQ(pty_speed(sim->path()), telnet() ? c.speed : B115200);
    unsigned char status[256];
    EXPECT_EQ(rf_get_status(r, status), 0);
    EXPECT_EQ(Close_USB(r), 0);
  }
}

TEST(RemoteOpen, ByNameAndOverIpv6) {
  if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
  state::reset();
  sim::Simulator sim;
  unsigned char status[256];
  auto works = [&](const std::string& url, const Ser2net& server) {
    SCOPED_TRACE(url);
    const int32_t h = Open_Device(url.c_str(), 115200);
    ASSERT_GT(h, 0) << server.log();
    EXPECT_EQ(rf_get_status(h, status), 0);
    EXPECT_EQ(Close_USB(h), 0);
    EXPECT_TRUE(eventually([&] { return !server.holds_device(); }));
  };
  {
    Ser2net server(sim.path(), Served::rfc2217);
    ASSERT_TRUE(server.start()) << server.log();
    works("rfc2217://localhost:" + std::to_string(server.port()), server);
  }
  Ser2net server(sim.path(), Served::rfc2217, true);
  if (!server.start()) GTEST_SKIP() << "no IPv6 loopback here; " << server.log();
  works(server.url(), server);
}

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RemoteOpen, RefusedAndMalformed) {
  state::reset();
  const std::string port = std::to_string(unused_port());
  for (const char* scheme : {"rfc2217://", "tcp://"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(Open_Device((scheme + std::string("127.0.0.1:") + port).c_str(), 115200), VKTL_ERR_OPEN);
    EXPECT_EQ(Open_Device((scheme + std::string("[::1]:") + port).c_str(), 115200), VKTL_ERR_OPEN);
    EXPECT_EQ(Open_Device((scheme + std::string("127.0.0.1")).c_str(), 115200), VKTL_ERR_ARG);
    EXPECT_EQ(Open_Device((scheme + std::string("127.0.0.1:1?rtt_ms=9999")).c_str(), 115200), VKTL_ERR_ARG);
    EXPECT_EQ(Open_Device((scheme + std::string("localhost:") + port).c_str(), 115200), VKTL_ERR_OPEN);
  }
}

// How a scripted server says its words: at once or once the client has
// sent something, and with a pause before it hangs up.
struct Saying {
  bool after_client_speaks = false;
  int close_after_ms = 0;
};

// A server on a socket of the test's own: what it says to every client.
class ScriptedServer {
 public:
  explicit ScriptedServer(Bytes answer, bool hang_up = false, Saying how = {}, bool raw = false) : raw_(raw) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer, hang_up, how] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        uint8_t first[256];
        if (how.after_client_speaks && ::read(fd, first, sizeof first) <= 0) {
          ::close(fd);
          continue;
        }
        if (!answer.empty()) (void)!::write(fd, answer.data(), answer.size());
        if (how.close_after_ms > 0) std::this_thread::sleep_for(milliseconds(how.close_after_ms));
        if (!hang_up) {
          uint8_t buf[256];
          while (::read(fd, buf, sizeof buf) > 0) {}
        }
        ::close(fd);
      }
    });
  }
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const char* query = "") const {
    return (raw_ ? "tcp://127.0.0.1:" : "rfc2217://127.0.0.1:") + std::to_string(port_) + query;
  }

 private:
  bool raw_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RemoteOpen, ServersThatAreNoComPortServers) {
  state::reset();
  constexpr uint8_t IAC = 255, WONT = 252, DONT = 254, DO = 253, WILL = 251;
  {
    // Refuses the COM port option.
    ScriptedServer s({IAC, DONT, 44, IAC, WONT, 0});
    EXPECT_EQ(Open_Device(s.url().c_str(), 115200), VKTL_ERR_SET_STATE);
  }
  {
    // Says nothing at all (a raw TCP server, say): the open time-out.
    ScriptedServer s({});
    int32_t r = 0;
    const auto took = time_of([&] { r = Open_Device(s.url("?rtt_ms=0").c_str(), 115200); });
    EXPECT_EQ(r, VKTL_ERR_GET_STATE);
    EXPECT_GE(took, milliseconds(port::net::kOpenTimeoutMs));
  }
  {
    // Hangs up with words, the way ser2net turns away a second user.
    ScriptedServer s({IAC, WILL, 3, IAC, DO, 44, 'P', 'o', 'r', 't', ' ', 'a', 'l', 'r', 'e', 'a', 'd', 'y',
                      ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'},
                     true);
    EXPECT_EQ(Open_Device(s.url().c_str(), 115200), VKTL_ERR_PORT_IN_USE);
  }
  {
    ScriptedServer s({'D', 'e', 'v', 'i', 'c', 'e', ' ', 'o', 'p', 'e', 'n', ' ', 'f', 'a', 'i', 'l'}, true);
    EXPECT_EQ(Open_Device(s.url().c_str(), 115200), VKTL_ERR_OPEN);
  }
}

// A server that turns a new user away with words and hangs up: "in use"
// whichever way the words, the close and the client's own bytes cross.
TEST(RemoteOpen, TurnedAwayInWordsWhateverTheOrder) {
  state::reset();
  constexpr uint8_t IAC = 255, DO = 253, WILL = 251;
  const std::string words = "Port already in use\r\n";
  const Bytes plain(words.begin(), words.end());
  Bytes agreeing = {IAC, WILL, 3, IAC, DO, 44};
  agreeing.insert(agreeing.end(), plain.begin(), plain.end());
  struct Case {
    const char* what;
    bool raw;
    Bytes said;
    Saying how;
  };
  const Case cases[] = {
      {"Telnet: words and close at once", false, plain, {}},
      {"Telnet: agreement, words and close at once", false, agreeing, {}},
      {"Telnet: words once our offers came, close at once", false, plain, {.after_client_speaks = true}},
      {"Telnet: words, close 100 ms later", false, plain, {.close_after_ms = 100}},
      {"raw: words and close at once", true, plain, {}},
      {"raw: words once our first byte came, close at once", true, plain, {.after_client_speaks = true}},
      {"raw: words, close 100 ms later", true, plain, {.close_after_ms = 100}},
      {"raw: words once our first byte came, close 100 ms later", true, plain,
       {.after_client_speaks = true, .close_after_ms = 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer s(c.said, true, c.how, c.raw);
    EXPECT_EQ(Open_Device(s.url().c_str(), 115200), VKTL_ERR_PORT_IN_USE);
  }
}

}  // namespace
}  // namespace vktl::test
