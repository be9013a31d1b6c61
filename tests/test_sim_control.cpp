// Cards in and out of the simulated reader while it runs, and its control
// channel: what a test of card removal relies on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "sim/catalogue.h"
#include "sim/control.h"
#include "sim/mifare/card.h"
#include "tests/sim_fixture.h"

namespace sim = vktl::sim;

namespace {

// Builds the number rf_select takes from a serial's bytes, lowest first: C4 1B 7E 02 becomes
// 0x027E1BC4. The top byte is cast before its shift because as a plain int a value of 0x80 or more
// would run into the sign bit.
uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }

class SimControl : public vktl::test::SimTest {
 protected:
  void configure(sim::Device& d) override {
    std::string e;
    ASSERT_TRUE(sim::set_field(d, "mifare1k,mifare4k", e)) << e;
  }
  // Runs f on the device with the simulator's lock held until f returns. The tests make their rf_
  // calls outside the callback, after the lock is released.
  void edit(const std::function<void(sim::Device&)>& f) {
    auto l = sim->lock();
    f(sim->device());
  }
};

}  // namespace

// The catalogue says which cards a new simulator holds; its modules agree.
TEST(SimCards, ANewSimulatorHoldsTheCataloguesDefaultCards) {
  sim::Device dev;
  std::vector<std::string> expected;
  for (const auto& card : sim::kSimCards)
    if (card.in_default_field) expected.emplace_back(card.name);
  EXPECT_EQ(sim::cards_present(dev), expected);
  std::vector<std::string> names;
  for (const auto& card : sim::kSimCards) {
    names.emplace_back(card.name);
    EXPECT_EQ(sim::is_slot_card(card.name), card.slot) << card.name;
  }
  EXPECT_EQ(sim::card_names(), names);
}

// Every module named in the list is registered, and they run in its order.
TEST(SimModules, RunInTheOrderOfTheirList) {
#define VKTL_TEST_MODULE_NAME(name) #name,
  const std::vector<std::string> listed = {VKTL_SIM_MODULES(VKTL_TEST_MODULE_NAME)};
#undef VKTL_TEST_MODULE_NAME
  EXPECT_EQ(sim::module_names(), listed);
}

TEST_F(SimControl, FieldHoldsExactlyTheListedCards) {
  edit([](sim::Device& d) {
    // Setting the field left the slots alone, so the four SAMs and the contact card follow the two
    // field cards in the list.
    EXPECT_EQ(sim::cards_present(d), (std::vector<std::string>{"mifare1k", "mifare4k", "sam0", "sam1", "sam2", "sam3",
                                                                "contact"}));
    std::string e;
    // One unknown name refuses the whole list, even with a valid card in front of it, and the
    // error text names the culprit.
    EXPECT_FALSE(sim::set_field(d, "mifare1k,bogus", e));
    EXPECT_NE(e.find("bogus"), std::string::npos);
    EXPECT_FALSE(sim::set_field(d, "sam0", e));  // a slot card, not a field card
    EXPECT_TRUE(sim::card_present(d, "mifare4k")) << "a refused list changes nothing";
    // The two calls together leave just sam1: the contact card, still listed after the field alone
    // was set, is gone as well.
    ASSERT_TRUE(sim::set_field(d, "none", e));
    ASSERT_TRUE(sim::set_slots(d, "sam1", e));
    EXPECT_EQ(sim::cards_present(d), std::vector<std::string>{"sam1"});
  });
  uint8_t atqa[2];
  EXPECT_NE(rf_request(h, 1, atqa), 0);  // nobody answers
}

TEST_F(SimControl, CardTakenOutKeepsItsMemory) {
  uint32_t serial = 0;
  uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, data[16] = {1, 2, 3}, back[16] = {};
  // The 4K card leaves first, so that rf_card can only find the 1K card and the write below lands
  // on it.
  edit([](sim::Device& d) {
    std::string e;
    sim::remove_card(d, "mifare4k", e);
  });
  ASSERT_EQ(rf_card(h, 1, &serial), 0);
  // Sector 1 of a 1K card is blocks 4 to 7, so this opens block 4 for the write and the read.
  ASSERT_EQ(rf_authentication_key(h, 0, 1, key), 0);
  ASSERT_EQ(rf_write(h, 4, data), 0);
  edit([](sim::Device& d) {
    std::string e;
    sim::remove_card(d, "mifare1k", e);
  });
  EXPECT_NE(rf_read(h, 4, back), 0);  // gone
  edit([](sim::Device& d) {
    std::string e;
    sim::insert_card(d, "mifare1k", e);
  });
  ASSERT_EQ(rf_card(h, 1, &serial), 0);  // powered down meanwhile: a new activation
  // The authentication made before the removal does not carry over to the new activation, so the
  // sector is opened again.
  ASSERT_EQ(rf_authentication_key(h, 0, 1, key), 0);
  ASSERT_EQ(rf_read(h, 4, back), 0);
  EXPECT_EQ(0, memcmp(back, data, 16));
}

TEST_F(SimControl, RemovingAnotherCardLeavesTheTransactionWithItsCard) {
  // Select the 4K card (second in the field), then take the 1K card (first)
  // away: the reader stays with the 4K card.
  uint8_t atqa[2], answer[256], key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, block[16];
  ASSERT_EQ(rf_request(h, 1, atqa), 0);
  const uint8_t uid4k[] = {0xC4, 0x1B, 0x7E, 0x02};
  ASSERT_EQ(rf_select(h, le32(uid4k), answer), 0);
  // The first answer byte is the SAK: 0x18 is a 4K card, where a 1K card gives 0x08, so the right
  // one of the two is selected.
  ASSERT_EQ(answer[0], 0x18);
  // The sector argument is 200 / 4 = 50, blocks counted in fours; a 1K card ends at block 63.
  ASSERT_EQ(rf_authentication_key(h, 0, 50, key), 0);  // block 200's sector, only the 4K has it
  edit([](sim::Device& d) {
    std::string e;
    sim::remove_card(d, "mifare1k", e);
  });
  // No new request, select or authentication comes before this read, so it passes only if all of
  // them survived the removal. A selection kept as a position in the field would fail, since the
  // 4K card has moved from second to first.
  EXPECT_EQ(rf_read(h, 200, block), 0);
}

TEST(SimControlDefaultField, CpuCardJoinsTheAnticollisionWhenInserted) {
  // The default field's CPU card answers only the reader's T=CL commands;
  // inserted by name it is found like any type A card.
  sim::Simulator s;
  {
    // The lock lives only in this block, so it is released before the port is opened and the
    // reader has to answer.
    auto l = s.lock();
    EXPECT_FALSE(sim::card_present(s.device(), "tcl-a"));
    std::string e;
    // With the 1K card out, its serial cannot be the one rf_anticoll returns below.
    ASSERT_TRUE(sim::remove_card(s.device(), "mifare1k", e));
    ASSERT_TRUE(sim::insert_card(s.device(), "tcl-a", e));
    EXPECT_TRUE(sim::card_present(s.device(), "tcl-a"));
  }
  const int32_t h = Open_Device(s.path().c_str(), 115200);
  ASSERT_GT(h, 0);
  uint8_t atqa[2], serial[4], answer[256];
  ASSERT_EQ(rf_request(h, 1, atqa), 0);
  ASSERT_EQ(rf_anticoll(h, 0, serial), 0);
  EXPECT_EQ(rf_select(h, le32(serial), answer), 0);
  EXPECT_EQ(answer[0], 0x20);  // SAK: ISO 14443-4
  Close_USB(h);
}

TEST(SimPluggableReader, CommandsAndTheLineUnpluggedAndBack) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vktl-plug-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "tty").string();
  {
    sim::PluggableReader reader(sim::Options{}, [](sim::Device& d) {
      std::string e;
      sim::set_field(d, "tcl-a", e);
    }, link);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), reader.path());
    EXPECT_EQ(reader.command("cards"), "ok tcl-a sam0 sam1 sam2 sam3 contact");
    EXPECT_EQ(reader.command("remove sam2"), "ok");
    EXPECT_EQ(reader.command("insert iso15693"), "ok");
    // rfind with position 0 tests for a prefix, so the rest of the error text is free to change.
    EXPECT_EQ(reader.command("insert nothing").rfind("error: unknown card 'nothing'", 0), 0u);
    EXPECT_EQ(reader.command("frobnicate").rfind("error:", 0), 0u);
    EXPECT_EQ(reader.command("unplug"), "ok");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(reader.command("cards").rfind("error:", 0), 0u);
    // The new line may have another path than the first, which is why the port is opened through
    // the link and not through a remembered path.
    EXPECT_EQ(reader.command("plug").rfind("ok /dev/", 0), 0u);
    // Back with the cards it had, on a line the link names.
    EXPECT_EQ(reader.command("cards"), "ok tcl-a iso15693 sam0 sam1 sam3 contact");
    const int32_t h = Open_Device(link.c_str(), 115200);
    ASSERT_GT(h, 0);
    uint8_t ats[256];
    EXPECT_EQ(rf_pro_rst(h, ats), 0);
    Close_USB(h);
    EXPECT_EQ(reader.command("remove all"), "ok");
    // "remove all" empties the slots too, and an empty list leaves just "ok" and its space.
    EXPECT_EQ(reader.command("cards"), "ok ");
  }
  // The reader was destroyed at the end of the block above, and the link's name must lead nowhere
  // after that.
  EXPECT_FALSE(std::filesystem::exists(link));
  std::filesystem::remove_all(dir);
}

int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}
bool answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}
auto echo = [](std::string_view line) { return std::string(line); };

TEST(SimControlSocket, OnlyItsOwnerCanConnectWhateverTheUmask) {
  const auto path = (std::filesystem::temp_directory_path() / ("vktl-ctl-mode-" + std::to_string(getpid()))).string();
  const mode_t old_mask = umask(0);
  sim::ControlSocket channel(path);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SimControlSocket, ClientsPastTheLimitWaitForOneToLeave) {
  const auto path = (std::filesystem::temp_directory_path() / ("vktl-ctl-many-" + std::to_string(getpid()))).string();
  sim::ControlSocket channel(path);
  std::vector<int> clients;
  // One client is taken in per round, so the backlog never fills.
  for (size_t i = 0; i <= sim::ControlSocket::kMaxClients; ++i) {
    clients.push_back(connect_to(path));
    ASSERT_EQ(write(clients.back(), "hi\n", 3), 3);
    for (int round = 0; round < 3; ++round) channel.serve(5, echo);
  }
  for (size_t i = 0; i < sim::ControlSocket::kMaxClients; ++i) EXPECT_TRUE(answered(clients[i])) << "client " << i;
  EXPECT_FALSE(answered(clients.back())) << "a client past the limit was taken in";
  close(clients[0]);
  for (int i = 0; i < 10 && !answered(clients.back()); ++i) channel.serve(20, echo);
  EXPECT_TRUE(answered(clients.back())) << "the client waiting was not taken in when another left";
  for (size_t i = 1; i < clients.size(); ++i) close(clients[i]);
}

// Out of descriptors, a client waiting to be taken in must not wake the
// channel again at once: each round still waits its time.
TEST(SimControlSocket, OutOfDescriptorsItWaitsInsteadOfSpinning) {
  const auto path = (std::filesystem::temp_directory_path() / ("vktl-ctl-full-" + std::to_string(getpid()))).string();
  sim::ControlSocket channel(path);
  const int client = connect_to(path);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(client + 1);  // no descriptor left for accept
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) channel.serve(30, echo);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // A lower bound only: a loaded machine makes it longer, never shorter.
  EXPECT_GE(waited, std::chrono::milliseconds(150)) << "serve returned at once, round after round";
  close(client);
}

TEST(SimPluggableReader, LinkReplacesOnlyALinkOfItsOwn) {
  const auto dir = std::filesystem::temp_directory_path() / ("vktl-link-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "notes").string(), elsewhere = (dir / "to-elsewhere").string(),
                    old_line = (dir / "old-line").string();
  std::ofstream(file) << "keep me";
  std::filesystem::create_symlink(file, elsewhere);
  std::filesystem::create_symlink("/dev/pts/999", old_line);
  auto setup = [](sim::Device&) {};
  for (const std::string& taken : {file, elsewhere}) {
    SCOPED_TRACE(taken);
    EXPECT_THROW(sim::PluggableReader(sim::Options{}, setup, taken), std::runtime_error);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_EQ(std::filesystem::read_symlink(elsewhere), file);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  {
    // An earlier run's link to a line is taken over, then removed; a file
    // put in its place meanwhile is not.
    sim::PluggableReader reader(sim::Options{}, setup, old_line);
    EXPECT_EQ(std::filesystem::read_symlink(old_line).string(), reader.path());
    reader.unplug();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(old_line)));
    std::ofstream(old_line) << "mine now";
    reader.plug();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(old_line)));
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(old_line)));
  std::filesystem::remove_all(dir);
}

TEST(SimControlSocket, AnswersEveryLineInOrder) {
  const auto path = (std::filesystem::temp_directory_path() / ("vktl-ctl-" + std::to_string(getpid()))).string();
  // Created before the client thread starts, so that its connect finds the socket there.
  sim::ControlSocket channel(path);
  std::string answers;
  std::thread client([&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string lines = "one\ntwo\nthr";  // the third line comes in two writes
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // The pause gives the channel time to read "thr" by itself, so it has to keep the unfinished
    // line until "ee" arrives.
    usleep(50000);
    ASSERT_EQ(write(fd, "ee\n", 3), 3);
    char buf[256];
    // Answers may arrive split or joined, so newlines are counted and not reads.
    while (std::count(answers.begin(), answers.end(), '\n') < 3) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answers.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  for (int i = 0; i < 50 && std::count(answers.begin(), answers.end(), '\n') < 3; ++i)
    channel.serve(20, [](std::string_view line) { return "got " + std::string(line); });
  client.join();
  EXPECT_EQ(answers, "got one\ngot two\ngot three\n");
  // The path is an existing directory, where no socket can be bound, so the constructor throws.
  EXPECT_THROW(sim::ControlSocket(std::filesystem::temp_directory_path().string()), std::runtime_error);
}

// A card move put off by a number of requests happens at that point of the
// host's work, not before, and in the order given.
TEST(SimPluggableReader, MovesPutOffByRequests) {
  sim::PluggableReader reader(sim::Options{}, [](sim::Device& d) {
    std::string e;
    sim::set_field(d, "mifare1k", e);
  });
  for (const char* bad :
       {"after x remove mifare1k", "after 2 remove nothing", "after 2 swap mifare1k", "after -1 insert mifare4k"})
    EXPECT_EQ(reader.command(bad).rfind("error:", 0), 0u) << bad;
  const int32_t h = Open_Device(reader.path().c_str(), 115200);
  ASSERT_GT(h, 0);
  uint8_t atqa[2];
  EXPECT_EQ(reader.command("remove all"), "ok");
  EXPECT_EQ(reader.command("insert mifare1k"), "ok");
  EXPECT_EQ(reader.command("after 1 remove mifare1k"), "ok");
  EXPECT_EQ(reader.command("after 1 insert mifare4k"), "ok");
  EXPECT_EQ(rf_request(h, 1, atqa), 0);
  EXPECT_EQ(atqa[0], 0x04);  // the 1K card
  EXPECT_EQ(reader.command("cards"), "ok mifare1k");
  EXPECT_EQ(rf_request(h, 1, atqa), 0);
  EXPECT_EQ(atqa[0], 0x02);  // the 4K card, alone
  EXPECT_EQ(reader.command("cards"), "ok mifare4k");
  Close_USB(h);
}
