// The vktl MIFARE commands against a running vktl-sim, as a user runs them:
// dump, change a block, restore the first dump, dump again.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace {

using Outcome = vktl::test::CliRun;

class MifareCli : public vktl::test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (IsSkipped()) return;
    start_sim();
  }
  // A command line as typed, its words apart at the spaces.
  Outcome vktl(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    return CliTest::vktl(words);
  }
  std::vector<char> file(const std::string& name) {
    std::ifstream f(tmp_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
};

TEST_F(MifareCli, DumpChangeRestoreDumpGivesTheSameImage) {
  Outcome r = vktl("mf dump -o " + path("first.bin"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
  const auto first = file("first.bin");
  ASSERT_EQ(first.size(), 1024u);

  r = vktl("mf write 4 00112233445566778899AABBCCDDEEFF --key A:FFFFFFFFFFFF");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = vktl("mf value init 9 1234");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(vktl("mf dump -o " + path("changed.bin")).exit_code, 0);
  const auto changed = file("changed.bin");
  ASSERT_EQ(changed.size(), 1024u);
  EXPECT_NE(changed, first);
  EXPECT_EQ(static_cast<unsigned char>(changed[4 * 16 + 15]), 0xFF);

  r = vktl("mf restore " + path("first.bin"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(vktl("mf dump -o " + path("second.bin")).exit_code, 0);
  EXPECT_EQ(file("second.bin"), first);
}

TEST_F(MifareCli, TrailerThatLocksTheSectorIsRefusedWithoutForce) {
  ASSERT_EQ(vktl("mf dump -o " + path("before.bin")).exit_code, 0);
  Outcome r = vktl("mf trailer 1 --access 0,0,0,0 --new-key-a FFFFFFFFFFFF --new-key-b FFFFFFFFFFFF");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  r = vktl("mf write 7 FFFFFFFFFFFF00000000FFFFFFFFFFFF");  // malformed access bits
  EXPECT_NE(r.exit_code, 0);
  ASSERT_EQ(vktl("mf dump -o " + path("after.bin")).exit_code, 0);
  EXPECT_EQ(file("after.bin"), file("before.bin"));

  // A harmless change goes through.
  r = vktl("mf trailer 1 --access 0,0,0,3 --new-key-a FFFFFFFFFFFF --new-key-b A0A1A2A3A4A5");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Whether a trailer locks its sector is read from its access bytes 6..8,
// in a single write and in a restored image alike.
TEST_F(MifareCli, TrailersAreJudgedByTheirAccessBytes) {
  // FF 07 80 is the transport setting: harmless.
  Outcome r = vktl("mf write 7 FFFFFFFFFFFFFF078069FFFFFFFFFFFF");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // FF 0F 00 (trailer condition 000) fixes the access bits for good, even
  // when key B happens to hold the bytes FF 07 80.
  ASSERT_EQ(vktl("mf dump -o " + path("before.bin")).exit_code, 0);
  r = vktl("mf write 11 FFFFFFFFFFFFFF0F00690000FF078000");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  ASSERT_EQ(vktl("mf dump -o " + path("after.bin")).exit_code, 0);
  EXPECT_EQ(file("after.bin"), file("before.bin"));

  // An image of transport trailers restores with its trailers ...
  r = vktl("mf restore --trailers " + path("before.bin"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("trailers included"), std::string::npos) << r.out;
  // ... one with a locking trailer does not, and nothing is written.
  auto image = file("before.bin");
  const unsigned char locking[10] = {0xFF, 0x0F, 0x00, 0x69, 0x00, 0x00, 0xFF, 0x07, 0x80, 0x00};
  std::copy(locking, locking + 10, image.begin() + 11 * 16 + 6);
  image[4 * 16] = 0x42;
  std::ofstream(path("locking.bin"), std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  r = vktl("mf restore --trailers " + path("locking.bin"));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("block 11"), std::string::npos) << r.err;
  ASSERT_EQ(vktl("mf dump -o " + path("after.bin")).exit_code, 0);
  EXPECT_EQ(file("after.bin"), file("before.bin"));
}

TEST_F(MifareCli, KeysAreNeverPrinted) {
  const std::string key = "A0A1A2A3A4A5";
  ASSERT_EQ(vktl("mf trailer 2 --access 0,0,0,3 --new-key-a FFFFFFFFFFFF --new-key-b " + key).exit_code, 0);
  for (const std::string& args : {"mf trailer 2 --key B:" + key, "--json mf trailer 2 --key B:" + key,
                                 "mf read 8 --key B:" + key, std::string("mf read 8 --key A:000000000000")}) {
    SCOPED_TRACE(args);
    const Outcome r = vktl(args);
    EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("FFFFFFFFFFFF"), std::string::npos) << r.out;
  }
  // Keys from a file, tried in order.
  std::ofstream(path("keys.txt")) << "# keys\n000000000000\n" << key << "\n";
  const Outcome r = vktl("--json mf read 8 --keys " + path("keys.txt"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"block\":8"), std::string::npos) << r.out;
}

// What a key-taking command prints must not depend on the key: the same
// commands on two cards alike but for the key of sector 2 (every byte of it
// different), text and --json, successes and failures, print the same.
TEST_F(MifareCli, NoKeyByteInAnyOutput) {
  const std::string keys[] = {"A0A1A2A3A4A5", "5B5C5D5E5F50"};
  std::vector<std::string> seen[2];
  std::string current = "A:FFFFFFFFFFFF";
  for (int k = 0; k < 2; ++k) {
    const std::string key = keys[k], given = " --key B:" + key;
    ASSERT_EQ(vktl("mf trailer 2 --access 0,0,0,3 --new-key-a FFFFFFFFFFFF --new-key-b " + key + " --key " + current)
                  .exit_code,
              0);
    current = "B:" + key;
    std::ofstream(path("keys.txt")) << "B:" << key << "\n";
    const std::string commands[] = {
        "mf write 8 00112233445566778899AABBCCDDEEFF" + given,
        "mf read 8" + given,
        "mf value init 9 100" + given,
        "mf value get 9" + given,
        "mf value inc 9 1" + given,
        "mf value dec 9 1" + given,
        "mf trailer 2" + given,
        "mf read 8 --keys " + path("keys.txt"),
        "mf read 4" + given,  // the key opens nothing there
        "mf dump" + given,
        "mf dump -o " + path("card.bin") + given,
        "mf restore " + path("card.bin") + given,
    };
    for (const std::string& c : commands) {
      for (const std::string& json : {"", "--json "}) {
        const Outcome r = vktl(json + c);
        seen[k].push_back(json + c + ": exit " + std::to_string(r.exit_code) + "\n" + r.out + "\n" + r.err);
      }
    }
  }
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (size_t i = 0; i < seen[0].size(); ++i) {
    // The commands themselves name the key; what they print must not.
    std::string first = seen[0][i], second = seen[1][i];
    for (std::string* t : {&first, &second})
      for (const std::string& key : keys)
        for (size_t at; (at = t->find(key)) != std::string::npos && at < t->find('\n');)
          t->replace(at, key.size(), "KEY");
    EXPECT_EQ(first, second);
  }
}

}  // namespace

// ---- backups that stay good, restores that write only what is known ----------

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <regex>
#include <thread>

#include "tests/cli_fixture.h"

namespace vktl::test {
namespace {

const std::string kKeyA = "A0A1A2A3A4A5", kKeyB = "B0B1B2B3B4B5";

class MifareBackup : public CliTest {
 protected:
  // A vktl-sim with these cards and a control channel.
  void start(const std::string& cards = "mifare1k") {
    control_ = path("control.sock");
    start_sim({"--cards", cards, "--control", control_});
  }
  // One line on the control channel; its answer.
  std::string control(const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string text = line + "\n";
      if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
      }
    }
    ::close(fd);
    return answer;
  }
  CliRun ok(const std::vector<std::string>& args) {
    CliRun r = vktl(args);
    EXPECT_EQ(r.exit_code, 0) << r.both();
    return r;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  bool exists(const std::string& name) const { return fs::exists(tmp_ / name); }
  // Block b of an image file, in hex.
  std::string block_of(const std::string& name, int b) const {
    const std::string image = read_file(name);
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (int i = 0; i < 16; ++i) {
      const auto c = static_cast<unsigned char>(image.at(static_cast<size_t>(16 * b + i)));
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }
  // Sector 2 with key A kKeyA and key B kKeyB, key B hidden (trailer
  // condition 011: key B manages the trailer).
  void close_sector_2() {
    ok({"mf", "trailer", "2", "--access", "0,0,0,3", "--new-key-a", kKeyA, "--new-key-b", kKeyB});
  }

  std::string control_;
};

TEST_F(MifareBackup, AWorseDumpNeverReplacesAGoodImage) {
  start();
  ok({"mf", "write", "4", "00112233445566778899AABBCCDDEEFF"});
  ok({"mf", "dump", "-o", path("card.bin")});
  const std::string good = read_file("card.bin"), good_keys = read_file("card.bin.keys");

  // A dump that read nothing writes nothing, and says so truthfully.
  CliRun r = vktl({"mf", "dump", "-o", path("card.bin"), "--key", "A:000000000000"});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(has(r.err, "card.bin was left as it was")) << r.err;
  r = vktl({"mf", "dump", "-o", path("none.bin"), "--key", "A:000000000000"});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(has(r.err, "nothing was written") && !has(r.err, "left as it was")) << r.err;
  EXPECT_FALSE(exists("none.bin"));

  // Fewer blocks read (sector 2 closed to the transport key): the new image
  // goes beside the good one.
  close_sector_2();
  r = vktl({"mf", "dump", "-o", path("card.bin")});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(has(r.err, "card.bin.new") && has(r.err, "--force")) << r.err;
  EXPECT_TRUE(read_file("card.bin") == good) << "card.bin was replaced";
  EXPECT_EQ(read_file("card.bin.keys"), good_keys);
  EXPECT_FALSE(exists("card.bin.unread"));
  EXPECT_EQ(read_file("card.bin.new").size(), 1024u);
  EXPECT_EQ(read_file("card.bin.new.unread").find("8\n9\n10\n11\n") != std::string::npos, true);

  // Another card's image is kept too; --force replaces it.
  ASSERT_EQ(control("remove mifare1k"), "ok");
  ASSERT_EQ(control("insert mifare4k"), "ok");
  r = vktl({"mf", "dump", "-o", path("card.bin")});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(has(r.err, "card 5A3C9E21, not of this card C41B7E02")) << r.err;
  EXPECT_TRUE(read_file("card.bin") == good) << "card.bin was replaced";
  EXPECT_EQ(read_file("card.bin.new").size(), 4096u);
  ok({"mf", "dump", "-o", path("card.bin"), "--force"});
  EXPECT_EQ(read_file("card.bin").size(), 4096u);
}

TEST_F(MifareBackup, KeysTheDumpDidNotLearnAreNeverWritten) {
  start();
  close_sector_2();
  write_file("keys.txt", "FFFFFFFFFFFF\nA:" + kKeyA + "\nB:" + kKeyB + "\n");
  // With both keys in the key file, the image holds both.
  CliRun r = ok({"mf", "dump", "-o", path("both.bin"), "--keys", path("keys.txt")});
  EXPECT_EQ(block_of("both.bin", 11).substr(0, 12), kKeyA);
  EXPECT_EQ(block_of("both.bin", 11).substr(20), kKeyB);
  const std::string record = read_file("both.bin.keys");
  EXPECT_TRUE(has(record, "2 A:" + kKeyA + "\n") && has(record, "2 B:" + kKeyB + "\n")) << "record lacks sector 2";
  struct stat st;
  ASSERT_EQ(stat(path("both.bin.keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Key A only: key B of sector 2 is unknown, zeros, and not in the record.
  ok({"mf", "dump", "-o", path("a.bin"), "--key", "FFFFFFFFFFFF", "--key", "A:" + kKeyA});
  EXPECT_EQ(block_of("a.bin", 11).substr(20), "000000000000");
  EXPECT_FALSE(has(read_file("a.bin.keys"), "\n2 B:"));
  // ... and the restore does not write it: key B keeps working.
  r = vktl({"mf", "restore", "--trailers", path("a.bin"), "--key", "FFFFFFFFFFFF", "--key", "A:" + kKeyA});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(has(r.err, "block 11 refused (key B of sector 2 is not known")) << r.err;
  ok({"mf", "read", "8", "--key", "B:" + kKeyB});
  // Given, it is known: the trailer goes.
  r = ok({"mf", "restore", "--trailers", path("a.bin"), "--key", "FFFFFFFFFFFF", "--key", "A:" + kKeyA, "--key",
          "B:" + kKeyB});
  ok({"mf", "read", "8", "--key", "B:" + kKeyB});
  ok({"mf", "read", "8", "--key", "A:" + kKeyA});

  // The record serves as the key file of a later restore.
  ok({"mf", "write", "9", "0102030405060708090A0B0C0D0E0F10", "--key", "A:" + kKeyA});
  r = ok({"mf", "restore", "--trailers", path("both.bin"), "--keys", path("both.bin.keys")});
  EXPECT_EQ(vktl({"mf", "read", "9", "--key", "A:" + kKeyA}).out, "00000000000000000000000000000000\n");
  ok({"mf", "read", "8", "--key", "B:" + kKeyB});
}

TEST_F(MifareBackup, ACardSwappedDuringTheDumpStopsItAndNothingIsWritten) {
  start();
  // Once the dump is well under way, another card takes the first one's place.
  ASSERT_EQ(control("after 40 remove mifare1k"), "ok");
  ASSERT_EQ(control("after 40 insert mifare4k"), "ok");
  const CliRun r = vktl({"mf", "dump", "-o", path("card.bin")});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(has(r.err, "the card changed during the dump")) << r.err;
  EXPECT_TRUE(has(r.err, "nothing was written")) << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"control.sock"});
}

TEST_F(MifareBackup, RestoreUsesTheKeyThatMayWriteAndGoesOnPastARefusal) {
  start();
  ok({"mf", "dump", "-o", path("card.bin")});
  // Sector 1: block 5 written with key B only; sector 3: block 13 read-only.
  ok({"mf", "trailer", "1", "--access", "0,4,0,3", "--new-key-a", "FFFFFFFFFFFF", "--new-key-b", kKeyB});
  ok({"mf", "trailer", "3", "--access", "0,2,0,1", "--new-key-a", "FFFFFFFFFFFF", "--new-key-b", "FFFFFFFFFFFF"});
  ok({"mf", "write", "5", "55555555555555555555555555555555", "--key", "B:" + kKeyB});
  ok({"mf", "write", "20", "20202020202020202020202020202020"});
  auto image = read_file("card.bin");
  image.replace(13 * 16, 16, std::string(16, '\x13'));
  write_file("changed.bin", image);
  CliRun r = vktl({"mf", "restore", path("changed.bin"), "--key", "A:FFFFFFFFFFFF", "--key", "B:" + kKeyB});
  EXPECT_EQ(r.exit_code, 1) << r.both();
  EXPECT_TRUE(std::regex_search(r.err, std::regex("restore: 46 blocks written; block 13 refused \\(.+\\)"))) << r.err;
  EXPECT_FALSE(has(r.err, "block 5 ")) << r.err;
  EXPECT_EQ(vktl({"mf", "read", "5"}).out, "00000000000000000000000000000000\n");
  EXPECT_EQ(vktl({"mf", "read", "20"}).out, "00000000000000000000000000000000\n");
  EXPECT_EQ(vktl({"mf", "read", "13"}).out, "00000000000000000000000000000000\n");
}

// SIGINT once the command's trace shows its first block done: it stops
// after a block, says so, leaves no temporary file and exits 130.
TEST_F(MifareBackup, AnInterruptedDumpOrRestoreStopsAfterABlock) {
  start_sim({"--fault", "delay=30"});
  fs::create_directory(tmp_ / "out");
  write_file("zeros.bin", std::string(1024, '\0'));
  struct Case {
    std::vector<std::string> args;
    const char* first_block_done;
    const char* says;
  };
  const Case cases[] = {
      {{"mf", "dump", "-o", (tmp_ / "out" / "card.bin").string()},
       "result rf_read",
       "dump: interrupted after block [0-9]+; nothing was written"},
      {{"mf", "restore", path("zeros.bin")},
       "result rf_write",
       "restore: interrupted after block [0-9]+; [0-9]+ blocks written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::string trace = path("trace.txt"), err = path("stderr");
    fs::remove(trace);
    std::vector<std::string> words{tool("vktl").string(), "--device", device_, "--trace", trace};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR), log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 3000 && !has(read_file("trace.txt"), c.first_block_done); ++i) usleep(10000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal, not stopped by itself";
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(std::regex_search(read_file("stderr"), std::regex(c.says))) << read_file("stderr");
    EXPECT_TRUE(fs::is_empty(tmp_ / "out")) << "a temporary file was left behind";
  }
}

TEST_F(MifareBackup, UpperSectorsOfA4KCard) {
  start("mifare4k");
  // Messages name the sector a block is in.
  for (const auto& [block, sector] : {std::pair{"143", "sector 32"}, {"200", "sector 36"}, {"127", "sector 31"}}) {
    SCOPED_TRACE(block);
    const CliRun r = vktl({"mf", "read", block, "--key", "A:000000000000"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, std::string("authenticating ") + sector + " (block " + block)) << r.err;
  }
  // One key changed: the access bits and the other key stay as they were.
  ok({"mf", "trailer", "39", "--new-key-a", kKeyA});
  ok({"mf", "read", "250", "--key", "A:" + kKeyA});
  CliRun r = ok({"--json", "mf", "trailer", "39", "--key", "A:" + kKeyA});
  EXPECT_TRUE(has(r.out, "\"access\":[0,0,0,1]")) << r.out;
  // Sector 39 of the dump holds the new key, as the key that opened it.
  ok({"mf", "dump", "-o", path("card.bin"), "--key", "FFFFFFFFFFFF", "--key", "A:" + kKeyA});
  EXPECT_EQ(block_of("card.bin", 255), kKeyA + "FF078069FFFFFFFFFFFF");
}

TEST_F(MifareBackup, MessagesTellTheTruth) {
  start();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  write_file("4k.bin", std::string(4096, '\0'));
  const Case cases[] = {
      {{"mf", "read", "200"}, 1, "block 200 is past the end of this 1K card (blocks 0 to 63)"},
      {{"mf", "write", "64", "00000000000000000000000000000000"}, 1, "past the end"},
      {{"mf", "trailer", "16"}, 1, "sector 16 is past the end of this 1K card (sectors 0 to 15)"},
      {{"mf", "restore", path("4k.bin")}, 1, "the image of a 4K card, the card in the field is a 1K card"},
      {{"mf", "trailer", "40"}, 2, "SECTOR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const CliRun r = vktl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.both();
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
  }
}

TEST_F(MifareBackup, DumpsToAPipeAndSaysWhichKeyOpenedEachSector) {
  start();
  close_sector_2();
  const CliRun piped = ok({"mf", "dump", "-o", "-", "--key", "FFFFFFFFFFFF", "--key", "B:" + kKeyB});
  ASSERT_EQ(piped.out.size(), 1024u);
  CliRun r = ok({"mf", "dump", "-o", path("card.bin"), "--key", "FFFFFFFFFFFF", "--key", "B:" + kKeyB});
  EXPECT_EQ(read_file("card.bin"), piped.out);
  EXPECT_TRUE(has(r.out, "opened with key A: sectors 0-1, 3-15; key B: sector 2")) << r.out;
  r = ok({"--json", "mf", "dump", "-o", path("card.bin"), "--key", "FFFFFFFFFFFF", "--key", "B:" + kKeyB});
  EXPECT_TRUE(has(r.out, "{\"key_a_known\":false,\"key_b_known\":true,\"opened_with\":\"B\",\"sector\":2}")) << r.out;
}

TEST_F(MifareBackup, ValueCopiedToItsBackupBlock) {
  start();
  ok({"mf", "value", "init", "5", "1234"});
  const CliRun r = ok({"mf", "value", "copy", "5", "6"});
  EXPECT_EQ(r.out, "copied the value of block 5 to block 6: value 1234\n");
  EXPECT_EQ(vktl({"mf", "value", "get", "6"}).out, "block 6 value 1234\n");
  EXPECT_EQ(vktl({"mf", "value", "copy", "5", "9"}).exit_code, 2);
}

}  // namespace
}  // namespace vktl::test
