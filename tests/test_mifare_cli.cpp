// The vktl MIFARE commands against a running vktl-sim, as a user runs them:
// dump, change a block, restore the first dump, dump again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int exit_code;
  std::string out, err;
};

class MifareCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    vktl_ = dir / "vktl";
    const fs::path sim = dir / "vktl-sim";
    if (!fs::exists(vktl_) || !fs::exists(sim)) GTEST_SKIP() << "vktl and vktl-sim are not built next to the tests";
    char tmpl[] = "/tmp/vktl-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string sim_path = sim.string();
    char* argv[] = {const_cast<char*>(sim_path.c_str()), const_cast<char*>("--quiet"), nullptr};
    ASSERT_EQ(posix_spawn(&sim_pid_, sim_path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The simulator's first line is the device to open.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') device_ += c;
    close(out[0]);
    ASSERT_FALSE(device_.empty());
  }
  void TearDown() override {
    if (sim_pid_ > 0) {
      kill(sim_pid_, SIGTERM);
      waitpid(sim_pid_, nullptr, 0);
    }
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  Outcome vktl(const std::string& args) {
    const fs::path err = tmp_ / "stderr";
    const std::string cmd = vktl_.string() + " --device " + device_ + " " + args + " 2>" + err.string();
    Outcome r{};
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.exit_code = WEXITSTATUS(pclose(p));
    std::ifstream e(err);
    r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return r;
  }
  std::vector<char> file(const std::string& name) {
    std::ifstream f(tmp_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::string path(const std::string& name) { return (tmp_ / name).string(); }

  fs::path vktl_, tmp_;
  std::string device_;
  pid_t sim_pid_ = 0;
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
