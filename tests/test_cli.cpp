// The vktl command line run as a user runs it, against the simulated reader:
// secrets never printed, files whole or untouched, dumps that cannot be
// restored as if whole, permanent changes behind --force, and failures that
// say what happened, in which step, with one set of exit codes.
#include <pty.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/cli_fixture.h"

namespace vktl::test {
namespace {

// The exit codes vktl promises to its callers. A refusal by the card or the reader is 1, a wrong
// command line is 2, trouble with a file is 3, and a port that cannot be opened or spoken to is 4.
// The help text spells out the same numbers and VersionHelpAndSuggestions looks for two of them
// there, so a changed code has to change in both places.
constexpr int kDone = 0, kRefused = 1, kUsage = 2, kFile = 3, kNoReader = 4;
const std::string kTag0 = "E0040108117C5A31";  // its block 0 is locked

// No run of 8 or more of the secret's hex digits anywhere in what was printed.
void expect_not_shown(const CliRun& r, const std::string& secret) {
  // Slides a window of 8 digits over the secret, so a message that shows a shortened secret is
  // caught as well as one that shows it whole. A secret of 10 digits gives three windows, starting
  // at 0, 1 and 2. The search is exact about case, and a secret of fewer than 8 characters would
  // give no window at all; the cases below have 10 or more.
  for (size_t at = 0; at + 8 <= secret.size(); ++at) {
    const std::string part = secret.substr(at, 8);
    EXPECT_EQ(r.both().find(part), std::string::npos) << "part of the secret was printed:\n" << r.both();
  }
}

// Adds nothing to CliTest but a suite name, so these tests can be picked out by a filter apart
// from the other users of the same fixture.
class Cli : public CliTest {};

// Besides the absence of the secret, each case fixes the exit code and a part of the message.
// Otherwise a command that failed early for some other reason, or printed nothing, would pass as
// one that keeps secrets.
TEST_F(Cli, SecretsAreNotPrintedOnAnyErrorPath) {
  write_file("keys.txt", "# keys\nA:A1B2C3D4E5F6\nB1C2D3E4F5A6B7\n");
  // 11 digits here and 14 in the next file: one short of a MIFARE key and two short of a DES key,
  // so both files are refused for their length.
  write_file("odd-key.txt", "A1B2C3D4E5F\n");
  write_file("des-key.txt", "A1B2C3D4E5F6A7\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The digits to look for, which need not be the whole argument: for A1B2C3D4E5FZ it is the 11
    // hex digits before the Z, since these alone would give the key away.
    std::string secret;
    int exit_code;
    const char* says;  // part of the message
  };
  // Two kinds of failure are mixed here. The cases with kRefused carry well-formed keys that get
  // as far as the simulated card and are turned down there. The others stop at the command line or
  // the key file, where it is tempting to quote the wrong argument back to the user.
  const Case cases[] = {
      {"odd --key", {"--sim", "mf", "read", "4", "--key", "A:A1B2C3D4E5F"}, "A1B2C3D4E5F", kUsage, "--key: not 12 hex digits"},
      // A bare key is tried as key A, then as key B.
      {"--key without type", {"--sim", "mf", "read", "4", "--key", "A1B2C3D4E5F6"}, "A1B2C3D4E5F6", kRefused, "2 keys tried"},
      {"--key not hex", {"--sim", "mf", "read", "4", "--key", "A:A1B2C3D4E5FZ"}, "A1B2C3D4E5F", kUsage, "not 12 hex digits"},
      {"mistyped option", {"--sim", "mf", "read", "4", "--ky", "A:A1B2C3D4E5F6"}, "A1B2C3D4E5F6", kUsage, "did you mean '--key'"},
      {"mistyped option with =", {"--sim", "mf", "read", "4", "--ky=A:A1B2C3D4E5F6"}, "A1B2C3D4E5F6", kUsage, "--ky"},
      {"key as a command", {"--sim", "A:A1B2C3D4E5F6"}, "A1B2C3D4E5F6", kUsage, "unknown command"},
      {"key file line", {"--sim", "mf", "read", "4", "--keys", path("odd-key.txt")}, "A1B2C3D4E5F", kUsage,
       "key on line 1 of"},
      {"key file with a bad second key", {"--sim", "mf", "read", "4", "--keys", path("keys.txt")}, "B1C2D3E4F5A6B7", kUsage,
       "key on line 3 of"},
      {"--new-key-a", {"--sim", "mf", "trailer", "1", "--access", "0,0,0,1", "--new-key-a", "A1B2C3D4E5", "--new-key-b",
                       "FFFFFFFFFFFF"}, "A1B2C3D4E5", kUsage, "--new-key-a"},
      {"--new-key-b", {"--sim", "mf", "trailer", "1", "--access", "0,0,0,1", "--new-key-a", "FFFFFFFFFFFF", "--new-key-b",
                       "A1B2C3D4E5F6A7"}, "A1B2C3D4E5F6A7", kUsage, "--new-key-b"},
      {"AT88RF020 --password", {"--sim", "at88rf020", "write", "3", "0011223344556677", "--password", "A1B2C3D4E5F6A7"},
       "A1B2C3D4E5F6A7", kUsage, "--password"},
      {"at080 --key", {"--sim", "at080", "write", "4", "000102030405060708090A0B0C0D0E0F", "--key", "0:A1B2C3D4E5"},
       "A1B2C3D4E5", kUsage, "--key"},
      {"des --key", {"des", "encrypt", "--key", "A1B2C3D4E5F6A7", "00"}, "A1B2C3D4E5F6A7", kUsage, "--key"},
      {"des --key not hex", {"des", "encrypt", "--key", "A1B2C3D4E5F6A7XX", "00"}, "A1B2C3D4E5F6A7", kUsage, "--key"},
      {"des --key-file", {"des", "encrypt", "--key-file", path("des-key.txt"), "00"}, "A1B2C3D4E5F6A7", kUsage, "des-key.txt"},
      {"wrong key", {"--sim", "mf", "read", "4", "--key", "A:A1B2C3D4E5F6"}, "A1B2C3D4E5F6", kRefused, "status 0x05"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (json ? " (--json)" : ""));
      // A copy, because the case is run a second time. --json goes in front, among the options
      // that stand before the command.
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      const CliRun r = vktl(args);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.both();
      // With --json the error is in the one object on stdout, and stderr stays empty.
      const std::string& message = json ? r.out : r.err;
      EXPECT_NE(message.find(c.says), std::string::npos) << r.both();
      if (json) EXPECT_EQ(r.err, "");
      expect_not_shown(r, c.secret);
    }
  }
}

TEST_F(Cli, ApduTranscriptLeavesOutPinsAndKeys) {
  const std::string pin = "3132333435363738";
  // The instruction bytes 20, 82 and 24 are VERIFY, EXTERNAL AUTHENTICATE and CHANGE REFERENCE
  // DATA of ISO 7816-4, whose data field is a PIN or a proof of a key. The last one carries two
  // PINs, the old and the new, so its data is twice as long.
  for (const std::string& apdu : {"0020008108" + pin, "0082000008" + pin, "0024000010" + pin + pin}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args{"--sim", "apdu", "--keep-going", "00A4040007A0000000031010", apdu};
      if (json) args.insert(args.begin(), "--json");
      const CliRun r = vktl(args);
      // The first 10 hex digits are the 5 header bytes, including the length, and stay visible;
      // the data is replaced by its size. For the first APDU 26 digits are 13 bytes, less 5 gives
      // "(8 bytes not shown)"; for the last one 42 digits give 21 - 5 = 16.
      EXPECT_NE(r.out.find(apdu.substr(0, 10) + "(" + std::to_string(apdu.size() / 2 - 5) + " bytes not shown)"),
                std::string::npos)
          << r.out;
      expect_not_shown(r, pin);
    }
  }
  // Other commands are shown whole.
  EXPECT_NE(vktl({"--sim", "apdu", "00A4040007A0000000031010"}).out.find("> 00A4040007A0000000031010\n"),
            std::string::npos);
}

TEST_F(Cli, KeyFileTakesTypedAndBareKeys) {
  // One simulated reader serves the whole test, so the keys set by the next command are still on
  // the card when the cases below read it.
  start_sim();
  // Sector 2 must no longer open with the transport key, or every key file below would seem to
  // work. ASSERT is used because the cases mean nothing if this step fails.
  ASSERT_EQ(vktl({"mf", "trailer", "2", "--access", "0,0,0,3", "--new-key-a", "A0A1A2A3A4A5", "--new-key-b", "B0B1B2B3B4B5"})
                .exit_code,
            kDone);
  struct Case {
    const char* file;
    int exit_code;
  };
  // Block 8 is the first block of sector 2, so a case succeeds when one key in its file opens that
  // sector. In the third file the zero key fails both as A and as B, then B0B1B2B3B4B5 fails as A
  // and opens as B: a key that does not fit must not end the search. The fourth shows that a typed
  // key is tried as that type and no other.
  const Case cases[] = {
      {"# B only\nB:B0B1B2B3B4B5\n", kDone},
      {"  A:A0A1A2A3A4A5   # key A of sector 2\n", kDone},
      {"000000000000\nB0B1B2B3B4B5\n", kDone},   // bare: tried as A, then B
      {"B:A0A1A2A3A4A5\n", kRefused},            // key A's bytes as key B
      {"\n# nothing but comments\n\n", kUsage},  // no keys at all: refused, not the transport key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file("keys.txt", c.file);
    const CliRun r = vktl({"mf", "read", "8", "--keys", path("keys.txt")});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.both();
  }
}

// Follows one card through an incomplete dump, a restore from it, a complete dump and a damaged
// list. The order matters: each step works on the card and the files that the step before left
// behind.
TEST_F(Cli, PartialDumpIsNeverRestoredAsIfWhole) {
  start_sim();
  // Written before the keys change, while the sector still opens without --key. It gives block 8 a
  // content that differs from what is written to it after the dump.
  ASSERT_EQ(vktl({"mf", "write", "8", "0102030405060708090A0B0C0D0E0F10"}).exit_code, kDone);
  // Sector 2 (blocks 8..11) gets keys the dump does not know.
  ASSERT_EQ(vktl({"mf", "trailer", "2", "--access", "0,0,0,3", "--new-key-a", "A0A1A2A3A4A5", "--new-key-b", "B0B1B2B3B4B5"})
                .exit_code,
            kDone);
  CliRun r = vktl({"mf", "dump", "-o", path("card.bin")});
  // An incomplete dump to a file still writes the image and its list of gaps, but it does not exit
  // with 0, so a script cannot take it for a full backup.
  EXPECT_EQ(r.exit_code, kRefused) << r.both();
  EXPECT_NE(r.err.find("sector 2"), std::string::npos) << r.err;
  // The image keeps its full size of 64 blocks of 16 bytes although four were not read. Block n
  // therefore stays at byte n * 16, block 12 at 192, and the blocks after the gap are restored to
  // the right place.
  EXPECT_EQ(read_file("card.bin").size(), 1024u);
  // Builds "8\n9\n10\n11\n". The newline put in front in the search makes 8 a line of its own, so
  // a line such as 18 would not match, and the four numbers must follow each other directly.
  std::string listed;
  for (const char* line : {"8", "9", "10", "11"}) listed += line + std::string("\n");
  EXPECT_NE(read_file("card.bin.unread").find("\n" + listed), std::string::npos) << read_file("card.bin.unread");

  // An incomplete image does not go down a pipe, where no list can follow it.
  r = vktl({"mf", "dump"});
  EXPECT_EQ(r.exit_code, kRefused);
  EXPECT_EQ(r.out, "");

  // The card changes; the restore leaves the unread sector as the card has it.
  ASSERT_EQ(vktl({"mf", "write", "8", "FFEEDDCCBBAA99887766554433221100", "--key", "A:A0A1A2A3A4A5"}).exit_code, kDone);
  r = vktl({"--json", "mf", "restore", path("card.bin")});
  EXPECT_EQ(r.exit_code, kDone) << r.both();
  // The list of unread blocks has 8 to 11, but 11 is the sector's trailer and is not reported
  // among the skipped data blocks.
  EXPECT_NE(r.out.find("\"skipped_blocks\":[8,9,10]"), std::string::npos) << r.out;
  r = vktl({"mf", "read", "8", "--key", "A:A0A1A2A3A4A5"});
  // Neither the content from before the dump nor whatever fills the gap in the image has reached
  // block 8; it still holds what was written after the dump.
  EXPECT_EQ(r.out, "FFEEDDCCBBAA99887766554433221100\n");

  // With the keys, the dump is whole again and the old list goes.
  write_file("keys.txt", "FFFFFFFFFFFF\nA:A0A1A2A3A4A5\n");
  r = vktl({"mf", "dump", "-o", path("card.bin"), "--keys", path("keys.txt")});
  EXPECT_EQ(r.exit_code, kDone) << r.both();
  // If the old list stayed beside the new image, the next restore would skip blocks 8 to 10
  // although the image now holds them.
  EXPECT_FALSE(fs::exists(path("card.bin.unread")));

  // A list that cannot be read is no list: nothing is written.
  write_file("card.bin.unread", "8\nnine\n");
  r = vktl({"mf", "restore", path("card.bin")});
  EXPECT_EQ(r.exit_code, kFile) << r.both();
}

// Goes through the ways an output can fail, from the first write to the final rename. In each of
// them the old file must keep its bytes, and no extra name may appear in the folder.
TEST_F(Cli, OutputFilesAreWholeOrUntouched) {
  // A full disk: the failure is said, not success.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"des", "encrypt", "--key", "133457799BBCDFF1", "0123456789ABCDEF", "--out", "/dev/full"},
        {"--sim", "memory", "fm24c16", "read", "0", "64", "--out", "/dev/full"},
        {"--sim", "mf", "dump", "-o", "/dev/full"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const CliRun r = vktl(args);
    EXPECT_EQ(r.exit_code, kFile) << r.both();
    // On Linux /dev/full can be opened like any file and fails each write with ENOSPC. The error
    // therefore shows up only when data is written or flushed, and a program that ignores those
    // results would report success.
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
  }
  // A good image stays when the reader is lost during the dump.
  ASSERT_EQ(vktl({"--sim", "mf", "dump", "-o", path("card.bin")}).exit_code, kDone);
  const std::string good = read_file("card.bin");
  ASSERT_EQ(good.size(), 1024u);
  // The simulated reader falls silent partway through, so the dump has begun when it breaks off.
  // That is a failure of the reader, exit code 1, and not of the file.
  CliRun r = vktl({"--sim", "--sim-silent-after", "60", "mf", "dump", "-o", path("card.bin")});
  EXPECT_EQ(r.exit_code, kRefused) << r.both();
  EXPECT_NE(r.err.find("was left as it was"), std::string::npos) << r.err;
  EXPECT_EQ(read_file("card.bin"), good);
  // card.bin.keys was written along with the first, good dump. The names are compared as a sorted
  // list, so a temporary file under any name would make the comparison fail.
  EXPECT_EQ(entries(), (std::vector<std::string>{"card.bin", "card.bin.keys"})) << "a temporary file was left behind";
  // The image holds keys: only its owner may read it.
  struct stat st;
  ASSERT_EQ(stat(path("card.bin").c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the nine permission bits, which must be
  // read and write for the owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same for a memory read and for DES.
  write_file("flash.bin", "old contents");
  r = vktl({"--sim", "--sim-silent-after", "3", "memory", "at45db161b", "read", "0", "1024", "--out", path("flash.bin")});
  EXPECT_EQ(r.exit_code, kRefused);
  EXPECT_EQ(read_file("flash.bin"), "old contents");
  r = vktl({"des", "encrypt", "--key", "133457799BBCDFF1", "0123456789ABCDEF", "--out", path("out.bin")});
  EXPECT_EQ(r.exit_code, kDone) << r.both();
  // The file takes the 8 bytes of the ciphertext themselves, neither hex digits nor a newline
  // after them.
  EXPECT_EQ(read_file("out.bin"), std::string("\x85\xE8\x13\x54\x0F\x0A\xB4\x05", 8));
  // A pipe named through the kernel's own links takes the bytes as they are.
  r = vktl({"des", "encrypt", "--key", "133457799BBCDFF1", "0123456789ABCDEF", "--out", "/dev/stdout"});
  // /dev/stdout is a link that ends at an open descriptor, here the pipe that collects the output.
  // It cannot be replaced by renaming a file over it, so the bytes have to be written straight
  // into it. The check looks at the first 8 bytes and leaves open what else is printed.
  EXPECT_EQ(r.exit_code, kDone) << r.both();
  EXPECT_EQ(r.out.substr(0, 8), std::string("\x85\xE8\x13\x54\x0F\x0A\xB4\x05", 8));

  // The last step failing: a file mounted over the target cannot be renamed
  // over, not even by root. The failure is said and nothing is left behind.
  write_file("held.bin", "held");
  // A trial of the same mount first, because it needs rights that the machine may not give. The
  // mount lives in a namespace of its own and goes away with the process, so nothing has to be
  // unmounted afterwards.
  if (run("/usr/bin/unshare", {"-m", "mount", "--bind", path("held.bin"), path("held.bin")}).exit_code != 0)
    GTEST_SKIP() << "no mount namespace here (unshare -m, mount --bind) to put a mount in the way of the rename";
  // In the script $1 is the path to mount over itself, and shift drops it, so "$@" is then the
  // vktl command line alone; the lone "sh" fills $0. Writing the temporary file works as usual and
  // the rename at the end fails, because its target is a mount point.
  r = run("/usr/bin/unshare", {"-m", "sh", "-c", "mount --bind \"$1\" \"$1\" && shift && exec \"$@\"", "sh", path("held.bin"),
                               tool("vktl").string(), "des", "encrypt", "--key", "133457799BBCDFF1", "0123456789ABCDEF",
                               "--out", path("held.bin")});
  EXPECT_EQ(r.exit_code, kFile) << r.both();
  EXPECT_NE(r.err.find("replacing"), std::string::npos) << r.err;
  EXPECT_EQ(read_file("held.bin"), "held");
  EXPECT_EQ(entries(), (std::vector<std::string>{"card.bin", "card.bin.keys", "flash.bin", "held.bin", "out.bin"}));
}

// As root, against entries another user (nobody) made in a sticky and in a
// world-writable folder: what vktl writes never lands where they lead.
TEST_F(Cli, OutputsNeverGoWhereAnotherUsersLinkLeads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links that belong to another user";
  const uid_t nobody = 65534;
  fs::create_directory(path("sticky"));
  fs::create_directory(path("open"));
  // The mode is set by chmod because the umask takes bits away when a folder is created. 01777 is
  // the mode of /tmp: anyone may add entries, but only an entry's owner, the folder's owner or
  // root may remove or rename them.
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
  // lchown changes the owner of the link itself. chown would follow the link and give away the
  // file it points to.
  auto planted_link = [&](const std::string& to, const std::string& name, uid_t owner) {
    ASSERT_EQ(symlink(to.c_str(), path(name).c_str()), 0);
    ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
  };
  // passwd is a file in the test's own folder, not the system's. The links try three routes to it
  // or around it: directly from each of the two folders, and through sticky/up, a link to a folder
  // in the middle of a path. sticky/mine.bin belongs to root, who runs the test, and is the one to
  // be followed.
  planted_link(path("passwd"), "sticky/card.bin", nobody);
  planted_link(path("passwd"), "open/card.bin", nobody);
  planted_link(tmp_.string(), "sticky/up", nobody);
  planted_link(path("mine.bin"), "sticky/mine.bin", 0);
  // Opening a FIFO for writing waits until somebody reads from it, so the owner has to be noticed
  // without such a wait, or the test would hang here.
  ASSERT_EQ(mkfifo(path("sticky/fifo").c_str(), 0666), 0);
  ASSERT_EQ(chown(path("sticky/fifo").c_str(), nobody, nobody), 0);
  struct Case {
    const char* out;
    bool followed;
  };
  // The folder without the sticky bit matters: the kernel's own protection of links covers sticky
  // world-writable folders, so for open/card.bin the refusal has to come from vktl itself.
  const Case cases[] = {
      {"sticky/card.bin", false}, {"open/card.bin", false}, {"sticky/up/passwd", false},
      {"sticky/fifo", false},     {"sticky/mine.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // Both targets are written afresh for each case, so that a change is put down to the case that
    // made it.
    write_file("passwd", "root:x:0:0::/root:/bin/sh\n");
    write_file("mine.bin", "old");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--sim", "mf", "dump", "-o", path(c.out)},
          {"des", "encrypt", "--key", "133457799BBCDFF1", "0123456789ABCDEF", "--out", path(c.out)}}) {
      SCOPED_TRACE(args[1]);
      const CliRun r = vktl(args);
      if (c.followed) {
        EXPECT_EQ(r.exit_code, kDone) << r.both();
        EXPECT_NE(read_file("mine.bin"), "old");
        EXPECT_TRUE(fs::is_symlink(path(c.out))) << "the user's own link was replaced by a file";
      } else {
        EXPECT_EQ(r.exit_code, kFile) << r.both();
        EXPECT_NE(r.err.find("another user's"), std::string::npos) << r.err;
      }
      EXPECT_EQ(read_file("passwd"), "root:x:0:0::/root:/bin/sh\n");
    }
  }
  // entries() names the top level and does not go into the folders, so this looks for files left
  // beside the targets.
  EXPECT_EQ(entries(), (std::vector<std::string>{"mine.bin", "open", "passwd", "sticky"})) << "a temporary file was left";
}

TEST_F(Cli, OutputPathsFailBeforeTheTransfer) {
  // The reader answers nothing after opening: a transfer would fail with 1,
  // so 3 shows the output was tried first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"memory", "at45db161b", "read", "0", "2048", "--out", "/nonexistent/flash.bin"},
        {"mf", "dump", "-o", "/nonexistent/card.bin"},
        {"mf", "dump", "-o", "/tmp"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> full{"--sim", "--sim-silent-after", "0"};
    full.insert(full.end(), args.begin(), args.end());
    const CliRun r = vktl(full);
    EXPECT_EQ(r.exit_code, kFile) << r.both();
  }
}

// A card image is binary and holds keys, so a terminal is refused as its target. The mistake is in
// the command line, hence exit code 2 and not 3.
TEST_F(Cli, DumpNeverGoesOntoATerminal) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const CliRun r = vktl({"--sim", "mf", "dump", "-o", name});
  EXPECT_EQ(r.exit_code, kUsage) << r.both();
  EXPECT_NE(r.err.find("not a terminal"), std::string::npos) << r.err;
  // With the other end still open, a read from an empty terminal would wait for ever. In
  // non-blocking mode it returns -1 at once, which passes as less than 1; a result of 1 means that
  // a byte got through.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char c;
  EXPECT_LT(::read(master, &c, 1), 1) << "something reached the terminal";
  close(slave);
  close(master);
}

TEST_F(Cli, InputFilesThatCannotBeReadAreClearErrors) {
  fs::create_directory(path("folder"));
  write_file("empty.txt", "");
  // 1000 bytes is less than the 1024 of a 1K card image, and 2049 in the next file is one more
  // than the memory addressed in the fm24c16 cases holds.
  write_file("short.bin", std::string(1000, '\0'));
  write_file("flash.bin", std::string(2049, 'x'));
  // Far more than any command takes, without the disk space: read whole, it
  // would take a gigabyte of memory first.
  ASSERT_EQ(truncate((write_file("huge.bin", ""), path("huge.bin")).c_str(), off_t{1} << 30), 0);
  // Opening a FIFO for reading waits for a writer, and none ever comes here, so the kind of file
  // has to be checked without waiting.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  // A file that cannot be used as a file gives 3; one that was read but has nothing in it gives 2,
  // like a missing argument. The size limit follows from the command: a write from address 0 takes
  // up to 2048 bytes, one from 2047 up to 2048 - 2047 = 1.
  const Case cases[] = {
      {{"--sim", "mf", "restore", path("folder")}, kFile, "is a directory"},
      {{"--sim", "mf", "restore", path("missing.bin")}, kFile, "No such file"},
      {{"des", "encrypt", "--key", "133457799BBCDFF1", "--in", path("folder")}, kFile, "is a directory"},
      {{"des", "encrypt", "--key-file", path("folder"), "00"}, kFile, "is a directory"},
      {{"--sim", "memory", "fm24c16", "write", "0", "--in", path("folder")}, kFile, "is a directory"},
      {{"--sim", "memory", "fm24c16", "write", "0", "--in", path("empty.txt")}, kUsage, "empty"},
      {{"--sim", "mf", "read", "4", "--keys", path("folder")}, kFile, "is a directory"},
      {{"--sim", "mf", "read", "4", "--keys", path("empty.txt")}, kUsage, "holds no keys"},
      {{"--sim", "mf", "restore", path("short.bin")}, kFile, "holds 1000 bytes"},
      {{"--sim", "mf", "restore", path("huge.bin")}, kFile, "larger than 4096 bytes"},
      {{"--sim", "mf", "restore", "/dev/null"}, kFile, "not a regular file"},
      {{"des", "encrypt", "--key-file", "/dev/null", "00"}, kFile, "not a regular file"},
      {{"--sim", "mf", "read", "4", "--keys", path("fifo")}, kFile, "not a regular file"},
      {{"--sim", "memory", "fm24c16", "write", "0", "--in", path("flash.bin")}, kFile, "larger than 2048 bytes"},
      {{"--sim", "memory", "fm24c16", "write", "2047", "--in", path("short.bin")}, kFile, "larger than 1 bytes"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, mostly by its file; the test of the size keeps the
    // index in range for a short command line.
    SCOPED_TRACE(c.args[c.args.size() > 3 ? 3 : 1]);
    const CliRun r = vktl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.both();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(Cli, PermanentChangesNeedForce) {
  // Several of these are ordinary writes by name, and the address or the values make them
  // permanent. An access setting of 0,0,0,0 needs --force, for example, while 0,0,0,3 is accepted
  // without it in the tests above.
  const std::vector<std::vector<std::string>> cases = {
      {"v", "lock", kTag0, "5"},
      {"v", "afi", "lock", kTag0},
      {"v", "dsfid", "lock", kTag0},
      {"v", "eas", "lock"},
      {"srix4k", "write", "255", "00000000"},
      {"srix4k", "write", "5", "00000000"},
      {"at88rf020", "lock", "FFFFFFFF", "--password", "4154383852463230"},
      {"icode", "write", "2", "FFFF0000"},
      {"mf", "trailer", "1", "--access", "0,0,0,0", "--new-key-a", "FFFFFFFFFFFF", "--new-key-b", "FFFFFFFFFFFF"},
  };
  // All cases share one reader, so a lock that slipped through would still be there for the writes
  // that follow.
  start_sim();
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const CliRun r = vktl(args);
    EXPECT_EQ(r.exit_code, kUsage) << r.both();
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  }
  // Nothing was locked: block 5 still takes a write.
  EXPECT_EQ(vktl({"v", "write", kTag0, "5", "01020304"}).exit_code, kDone);
  // And with --force it is done.
  EXPECT_EQ(vktl({"v", "lock", kTag0, "5", "--force"}).exit_code, kDone);
  // The same write that was accepted before the lock is now refused, which shows that --force did
  // lock the block and did not merely silence the question.
  EXPECT_EQ(vktl({"v", "write", kTag0, "5", "01020304"}).exit_code, kRefused);
}

// A value block holds 32 bits, so 4294967295 is the largest value. Both directions are tried, and
// after each refusal the value is read again to show that nothing was written.
TEST_F(Cli, ValueThatWouldWrapNeedsForce) {
  start_sim();
  ASSERT_EQ(vktl({"mf", "value", "init", "9", "4294967290"}).exit_code, kDone);
  // The card was asked for the value: a refusal (1), not a usage error.
  CliRun r = vktl({"mf", "value", "inc", "9", "10"});
  EXPECT_EQ(r.exit_code, kRefused) << r.both();
  EXPECT_NE(r.err.find("wrap"), std::string::npos) << r.err;
  EXPECT_EQ(vktl({"mf", "value", "get", "9"}).out, "block 9 value 4294967290\n");
  r = vktl({"mf", "value", "inc", "9", "10", "--force"});
  EXPECT_EQ(r.exit_code, kDone) << r.both();
  // 4294967290 + 10 = 4294967300, and less 4294967296 (2 to the 32nd) that leaves 4. The next step
  // starts from this 4 and subtracts 5, which would pass below 0.
  EXPECT_EQ(r.out, "block 9 value 4\n");
  r = vktl({"mf", "value", "dec", "9", "5"});
  EXPECT_EQ(r.exit_code, kRefused) << r.both();
  EXPECT_NE(r.err.find("subtracting 5 from the value 4 would wrap it below 0"), std::string::npos) << r.err;
  EXPECT_EQ(vktl({"mf", "value", "get", "9"}).out, "block 9 value 4\n");
}

TEST_F(Cli, OpeningFailuresSayWhatToFix) {
  fs::create_directory(path("folder"));
  write_file("file", "text");
  struct Case {
    std::string device;
    const char* says;
  };
  const Case cases[] = {
      {path("ttyUSB9"), "no such device (No such file or directory)"},
      {path("folder"), "is a directory, not a serial port"},
      {path("file"), "is not a serial port"},
      {"/dev/null", "is not a serial port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const CliRun r = vktl({"--device", c.device, "info"});
    EXPECT_EQ(r.exit_code, kNoReader);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // "in use" is the diagnosis for a port held by another program. Given for a wrong path it
    // would send the user looking for a process that does not exist.
    EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
  }
  // Without --device: what was searched for, and the ways on.
  const CliRun r = vktl({"info"});
  // The search looks at the real machine, so the outcome depends on what is plugged in. With a
  // reader found there is no error message to check.
  if (r.exit_code == kDone) GTEST_SKIP() << "a reader is attached to this machine";
  EXPECT_EQ(r.exit_code, kNoReader);
  for (const char* part : {"058f:9720", "--device", "--sim"}) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

TEST_F(Cli, PortWithoutPermissionNamesItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vktl as another user";
  start_sim();
  // Owner and group may use the port and others may not, so user 65534, as whom vktl runs next, is
  // shut out by the permissions alone.
  ASSERT_EQ(chmod(device_.c_str(), 0660), 0);
  const CliRun r = vktl({"info"}, 65534);
  // 125 lies outside vktl's own codes 0 to 4 and means here that the change of user failed, so the
  // checks below would say nothing about vktl.
  ASSERT_NE(r.exit_code, 125) << "could not become another user";
  EXPECT_EQ(r.exit_code, kNoReader) << r.both();
  EXPECT_NE(r.err.find("no permission"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("usermod -aG"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
}

TEST_F(Cli, ReaderInAnotherCheckModeIsNamed) {
  start_sim();
  // The mode is kept by the reader from one command to the next. From here on a command that
  // speaks the former mode is not understood, and the error has to say why.
  ASSERT_EQ(vktl({"check-mode", "1"}).exit_code, kDone);
  CliRun r = vktl({"info"});
  EXPECT_EQ(r.exit_code, kNoReader);
  EXPECT_NE(r.err.find("CRC-16"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--check-mode 1"), std::string::npos) << r.err;
  // Told, not switched: it still speaks CRC-16.
  EXPECT_EQ(vktl({"--check-mode", "1", "info"}).exit_code, kDone);
  // The command that switches back must itself be sent in the mode the reader speaks now; the last
  // line then shows that plain commands work again.
  EXPECT_EQ(vktl({"--check-mode", "1", "check-mode", "0"}).exit_code, kDone);
  EXPECT_EQ(vktl({"info"}).exit_code, kDone);
}

TEST_F(Cli, RefusalsSayTheStepAndTheHint) {
  struct Case {
    std::vector<std::string> args;
    std::vector<const char*> says;
  };
  // All parts in a row must appear in the message: the step, the reader's or card's own code, and
  // a hint. Block 4 is named with sector 1 because these sectors have four blocks each, 4 / 4 = 1.
  // The inventory cases fail because the simulated field holds several tags, which answer at once
  // when they share a slot.
  const Case cases[] = {
      {{"mf", "read", "4", "--key", "A:000000000000"},
       {"authenticating sector 1 (block 4", "status 0x05", "wrong key, key type or sector?"}},
      {{"v", "write", kTag0, "0", "00000000"}, {"writing blocks", "the block is locked", "ISO 15693 error 0x12"}},
      {{"inventory", "--one-slot"}, {"taking the inventory", "more than one tag answered"}},
      {{"v", "info", "--any"}, {"more than one tag answered"}},
      {{"icode", "read", "0", "1", "--slots", "0"}, {"slot 0", "more than one tag answered"}},
      {{"apdu", "00A4040007A0000000039999", "00B0810010"}, {"APDU 1", "6A82", "file or application not found", "--keep-going"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"--sim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = vktl(args);
    EXPECT_EQ(r.exit_code, kRefused) << r.both();
    for (const char* part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;
    // The status is given once, as 0x05, and not a second time as a decimal number in brackets.
    EXPECT_EQ(r.err.find("(5)"), std::string::npos) << r.err;
    // A reader's refusal is no usage error: no pointer to --help.
    EXPECT_EQ(r.err.find("--help"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, ApduErrorEndsTheSequenceUnlessKeepGoing) {
  const std::string missing = "00A4040007A0000000039999", select = "00A4040007A0000000031010";
  CliRun r = vktl({"--sim", "apdu", missing, select});
  EXPECT_EQ(r.exit_code, kRefused);
  // The transcript shows each APDU as it is sent, so the absence of the second one means that it
  // never went to the card.
  EXPECT_EQ(r.out.find(select), std::string::npos) << "the second APDU was sent:\n" << r.out;
  r = vktl({"--sim", "apdu", "--keep-going", missing, select});
  EXPECT_EQ(r.exit_code, kRefused) << "the error still counts";
  // The answer line has to follow the command line directly. The exit code stays 1 although the
  // last APDU ended with 9000: an error earlier in the sequence is not forgotten.
  EXPECT_NE(r.out.find("> " + select + "\n< "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("9000"), std::string::npos) << r.out;
}

TEST_F(Cli, InputChecks) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The clock takes seven pairs of digits: year, month, day, hour, minute, second and weekday. 25
  // 02 29 is refused with "days 1 to 28" because 2025 is no leap year, so the limit depends on
  // month and year. Most of the other numbers are the first value past the end, such as page 32
  // where 31 is the last.
  const Case cases[] = {
      {{"--sim", "clock", "set", "26130112000004"}, "month"},
      {{"--sim", "clock", "set", "26013212000004"}, "days 1 to 31"},
      {{"--sim", "clock", "set", "25022912000004"}, "days 1 to 28"},
      {{"--sim", "clock", "set", "26010124000004"}, "hour"},
      {{"--sim", "clock", "set", "26010112000008"}, "weekday"},
      {{"--sim", "at88rf020", "read", "32"}, "PAGE must be 0 to 31"},
      {{"--sim", "at88rf020", "write", "32", "0011223344556677"}, "PAGE must be 0 to 31"},
      {{"--sim", "at080", "read", "32"}, "BLOCK must be 0 to 31"},
      {{"--sim", "at080", "write", "0", "000102030405060708090A0B0C0D0E0F"}, "read-only"},
      {{"--sim", "display-digits", "010203"}, "takes 8 digit bytes"},
      {{"--sim", "--device", "/dev/ttyUSB0", "info"}, "excludes"},
      {{"des", "decrypt", "--key", "133457799BBCDFF1", "0011223344"}, "whole 8-byte blocks"},
      {{"--sim", "srix4k", "read", "128"}, "blocks 0 to 127"},
      {{"--sim", "mf", "read", "256"}, "BLOCK must be 0 to 255"},
      {{"--sim", "eeprom", "read", "08", "2"}, nullptr},  // decimal with a leading zero: fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const CliRun r = vktl(c.args);
    // A null text marks an input that has to be accepted. "08" would fail if a leading zero meant
    // octal, where 8 is not a digit.
    if (!c.says) {
      EXPECT_EQ(r.exit_code, kDone) << r.both();
      continue;
    }
    EXPECT_EQ(r.exit_code, kUsage) << r.both();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // A BCD-format reader wants four.
  start_sim({"--display-bcd"});
  CliRun r = vktl({"display-digits", "0102030405060708"});
  EXPECT_EQ(r.exit_code, kUsage) << r.both();
  EXPECT_NE(r.err.find("takes 4 digit bytes"), std::string::npos) << r.err;
  r = vktl({"display-digits", "01020304"});
  EXPECT_EQ(r.exit_code, kDone) << r.both();
}

TEST_F(Cli, VersionHelpAndSuggestions) {
  std::ifstream cmake(VKTL_SOURCE_DIR "/CMakeLists.txt");
  const std::string text{std::istreambuf_iterator<char>(cmake), std::istreambuf_iterator<char>()};
  std::smatch m;
  // The expected version is taken from the build file, so a release changes it in one place. The
  // match refers into text and does not copy it, so text has to stay alive as long as m is used.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(project\(\w+ VERSION ([0-9.]+))")));
  EXPECT_EQ(vktl({"--version"}).out, "vktl " + m[1].str() + "\n");
  EXPECT_EQ(run(tool("vktl-sim").string(), {"--version"}).out, "vktl-sim " + m[1].str() + "\n");
  // A mistyped option leaves stdout, where the device path goes, empty.
  const CliRun sim_typo = run(tool("vktl-sim").string(), {"--quite"});
  EXPECT_EQ(sim_typo.exit_code, kUsage);
  EXPECT_EQ(sim_typo.out, "");
  EXPECT_NE(sim_typo.err.find("unknown option --quite"), std::string::npos) << sim_typo.err;
  EXPECT_NE(sim_typo.err.find("vktl-sim --help"), std::string::npos) << sim_typo.err;

  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"invetory"}, "unknown command 'invetory'; did you mean 'inventory'?"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"mf", "reed", "4"}, "unknown command 'reed' for 'vktl mf'; did you mean 'read'?"},
      {{"--sim", "mf", "read", "4", "--kyes", "k.txt"}, "did you mean '--keys'?"},
  };
  for (const Case& c : cases) {
    const CliRun r = vktl(c.args);
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << "a usage error points at the help";
  }

  // An option before the command is not in the command's help: its error
  // points at the one that lists it.
  for (const char* mode : {"7", "x"}) {
    // One value is a number out of range and the other no number at all; both errors have to lead
    // to the same help page.
    const CliRun r = vktl({"--check-mode", mode, "--sim", "info"});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_NE(r.err.find("Run 'vktl --help'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("vktl info --help"), std::string::npos) << r.err;
  }

  const CliRun help = vktl({"--help"});
  EXPECT_EQ(help.exit_code, kDone);
  for (const char* part : {"Exit codes", "2  usage error", "4  no reader"}) EXPECT_NE(help.out.find(part), std::string::npos);
  // --help-all: every command with its arguments, by their kinds.
  const CliRun all = vktl({"--help-all"});
  EXPECT_EQ(all.exit_code, kDone);
  // The newline in front ties each text to the start of a line, and the one at the end makes it
  // the whole line. The last text has none, so its line may go on.
  for (const char* line : {"\nvktl eeprom read ADDR LEN\n", "\nvktl mf read BLOCK [--key KEY ...] [--keys FILE]\n",
                           "\nvktl memory fm24c16 write ADDR [HEX] [--in FILE]\n", "\nvktl v afi lock [--any] [--selected]"})
    EXPECT_NE(all.out.find(line), std::string::npos) << line;
  std::istringstream lines(all.out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start, so it asks whether the line begins with
    // that text. Free text is an argument of the lcd commands alone; for other commands TEXT would
    // mean that an argument lost its proper kind, such as ADDR or BLOCK.
    if (line.rfind("vktl ", 0) == 0 && line.rfind("vktl lcd", 0) != 0) {
      EXPECT_EQ(line.find(" TEXT"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vktl::test
