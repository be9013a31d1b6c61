// What is in the field (scan), cards coming and going (watch, --wait), the
// diagnoses of a card of the wrong kind, addressed EAS, and the habits of
// the command line, as a user meets them: vktl against vktl-sim.
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/cli_fixture.h"

namespace vktl::test {
namespace {

using json = nlohmann::json;

// The same numbers as in the other command line tests; success is written as a plain 0 here.
constexpr int kRefused = 1, kUsage = 2, kNoReader = 4;

// One command line on vktl-sim's control socket; its answer.
std::string control(const std::string& socket_path, const std::string& line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure was zeroed and the last byte is left out of the copy, so the path ends in a zero
  // byte whatever its length.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  // The socket may not be there yet when the simulator has just started, so the connection is
  // tried up to 100 times with 20 ms between, about 2 seconds in all.
  for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) usleep(20000);
  const std::string text = line + "\n";
  // The answer is read byte by byte up to its newline, which is not kept. If connecting or writing
  // failed, the answer stays empty and the caller's comparison with "ok" fails.
  if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  }
  close(fd);
  return answer;
}

// Output that is not JSON is recorded as a failure with everything the command printed. The
// exception is not passed on, since it would end the test without showing that output.
json parse(const CliRun& r) {
  try {
    return json::parse(r.out);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.both();
    return json::object();
  }
}

// For commands that print one object per line while they run. A bad line is reported and left out,
// so the objects keep their order but their count falls short.
std::vector<json> json_lines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    try {
      lines.push_back(json::parse(line));
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
  }
  return lines;
}

class CliField : public CliTest {
 protected:
  std::string socket_path() const { return path("control.sock"); }
  // Puts the named cards in the field and opens a control socket, through which control() can add
  // or remove cards while the simulator runs. A plain start_sim() gives the simulator's usual
  // field with several tags instead.
  void start_field(const std::string& cards) { start_sim({"--cards", cards, "--control", socket_path()}); }
};

// ---- scan ------------------------------------------------------------------

struct Seen {
  std::string family, kind, uid, atqa;
  int sak = -1;  // -1: no SAK (not type A)
};

struct ScanCase {
  const char* what;
  std::string cards;
  std::vector<Seen> seen;  // in the order scan lists them
};

TEST_F(CliField, ScanShowsEachCardOfEveryFamilyWithItsKind) {
  // The expected cards stand in the order of the scan's answer, which need not be that of the
  // --cards list: the 4K card is named second there and is found first.
  const ScanCase cases[] = {
      // Two type A cards: two entries, each with its own ATQA, not the OR of both (0600).
      {"two MIFARE Classic cards",
       "mifare1k,mifare4k",
       {{"type-a", "MIFARE Classic 4K", "C41B7E02", "0002", 0x18},
        {"type-a", "MIFARE Classic 1K", "5A3C9E21", "0004", 0x08}}},
      {"a CPU card and a 7-byte UID",
       "tcl-a,ultralight",
       {{"type-a", "ISO 14443-4 type A", "085C31A7", "0004", 0x20},
        {"type-a", "MIFARE Ultralight or NTAG", "046E21B25C3A80", "0044", 0x00}}},
      {"type B and the memory tags",
       "tcl-b,srix4k,at88rf020,at080",
       {{"type-b", "ISO 14443-4 type B", "4B425311", ""},
        {"srix4k", "SRIX4K", "D0021C6B270E913C", ""},
        {"at88rf020", "AT88RF020", "208802A7", ""},
        {"at080", "at080", "08A0C35E", ""}}},
      {"vicinity tags",
       "iso15693,icode1",
       {{"iso15693", "ISO 15693 (NXP ICODE)", "E0040108117C5A31", ""}, {"icode1", "I-CODE1", "E0010000903A7E21", ""}}},
      {"an empty field", "none", {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    // googletest runs SetUp and TearDown once per test, but here each case needs its own simulator
    // with its own cards, so they are called by hand. The old device and process number are
    // cleared after TearDown has had them, so that nothing refers to the simulator of the case
    // before.
    TearDown();
    SetUp();
    device_.clear();
    sim_pid_ = 0;
    start_field(c.cards);
    const CliRun r = vktl({"--json", "scan"});
    ASSERT_EQ(r.exit_code, 0) << r.both();
    EXPECT_EQ(r.err, "");
    const json j = parse(r);
    // Stops the test if the counts differ, because the loop below pairs the two lists by position.
    ASSERT_EQ(j["cards"].size(), c.seen.size()) << r.out;
    for (size_t i = 0; i < c.seen.size(); ++i) {
      const json& got = j["cards"][i];
      const Seen& want = c.seen[i];
      SCOPED_TRACE(want.uid);
      EXPECT_EQ(got["family"], want.family);
      EXPECT_EQ(got["kind"], want.kind);
      EXPECT_EQ(got["uid"], want.uid);
      if (want.sak >= 0) {
        EXPECT_EQ(got["atqa"], want.atqa);
        EXPECT_EQ(got["sak"], want.sak);
      } else {
        // For cards that are not type A the field is missing altogether; it is not there with a
        // null or a zero, which could be taken for a real SAK of 0x00.
        EXPECT_FALSE(got.contains("sak")) << got;
      }
    }
    const CliRun text = vktl({"scan"});
    EXPECT_EQ(text.exit_code, 0) << text.both();
    if (c.seen.empty()) EXPECT_EQ(text.out, "no card or tag in the field\n");
    for (const Seen& s : c.seen) {
      std::string line = s.kind + "  UID " + s.uid;
      // Builds the text form from the JSON values: ATQA "0004" is split into "00 04", and a SAK
      // below 16 gets a zero in front, so 8 becomes 0x08 while 24 becomes 0x18.
      if (s.sak >= 0)
        line += "  ATQA " + s.atqa.substr(0, 2) + " " + s.atqa.substr(2) + "  SAK 0x" + (s.sak < 16 ? "0" : "") +
                (std::ostringstream() << std::uppercase << std::hex << s.sak).str();
      EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
  }
}

TEST_F(CliField, CardSaysWhenAnotherCardAnsweredToo) {
  for (const std::string cards : {"mifare1k,mifare4k", "mifare1k"}) {
    SCOPED_TRACE(cards);
    TearDown();
    SetUp();
    device_.clear();
    sim_pid_ = 0;
    start_field(cards);
    const CliRun r = vktl({"card"});
    EXPECT_EQ(r.exit_code, 0) << r.both();
    const bool two = cards.find(',') != std::string::npos;
    // Compares two truth values, so the warning must be there with two cards and must be missing
    // with one. Which of the two cards is chosen is not fixed; the exact line is checked for the
    // single card.
    EXPECT_EQ(r.err.find("another type A card is in the field too") != std::string::npos, two) << r.err;
    if (!two) EXPECT_EQ(r.out, "card 5A3C9E21  ATQA 00 04  SAK 0x08\n");
  }
}

TEST_F(CliField, ScanGivesTheCpuCardsAts) {
  start_field("tcl-a");
  const json j = parse(vktl({"--json", "scan", "--family", "type-a"}));
  ASSERT_EQ(j["cards"].size(), 1u) << j;
  // The first byte of an ATS is its own length, counting itself: 09 here, and the text has 18
  // digits or 9 bytes, so the ATS is complete.
  EXPECT_EQ(j["cards"][0]["ats"], "0978778102564B544C");
}

// The vicinity UIDs are written one way everywhere: most significant byte first.
TEST_F(CliField, VicinityUidsReadTheSameInEveryCommand) {
  start_sim();  // the reader's test field: three ISO 15693 tags and two I-CODE1 tags
  // Sets, because the commands may list the same tags in a different order.
  std::set<std::string> scanned_iso, scanned_icode, inventory, serials;
  const json scanned = parse(vktl({"--json", "scan"}));
  for (const json& c : scanned["cards"]) {
    if (c["family"] == "iso15693") scanned_iso.insert(c["uid"].get<std::string>());
    if (c["family"] == "icode1") scanned_icode.insert(c["uid"].get<std::string>());
  }
  const CliRun listed = vktl({"--json", "inventory"});
  const json tags = parse(listed);
  for (const json& t : tags["tags"]) inventory.insert(t["uid"].get<std::string>());
  const json icode = parse(vktl({"--json", "icode", "inventory"}));
  for (const json& s : icode["serials"]) serials.insert(s.get<std::string>());
  EXPECT_EQ(scanned_iso, inventory);
  EXPECT_EQ(scanned_icode, serials);
  // Two empty sets would also be equal, so the count makes sure that the comparison was about real
  // tags.
  ASSERT_EQ(inventory.size(), 3u) << listed.both();
  for (const std::string& uid : inventory) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(uid.substr(0, 2), "E0");
    // The UID is used as printed, so this also shows that the commands accept the byte order they
    // print.
    EXPECT_EQ(parse(vktl({"--json", "v", "info", uid}))["uid"], uid);
  }
  for (const std::string& serial : serials) EXPECT_EQ(serial.substr(0, 2), "E0");
}

// ---- watch and --wait --------------------------------------------------------

TEST_F(CliField, WatchShowsArrivalAndRemovalAndRunsTheCommand) {
  start_field("mifare1k");
  const std::string marker = path("arrived.txt");
  CliRun r;
  // watch runs until it has seen its events, so it needs a thread of its own while this one
  // removes the card. The thread writes r, which may therefore be read only after the join.
  std::thread watcher([&] {
    // The command writes to a side file and renames it, so once the marker exists its content is
    // complete. --count 2 ends the watch after the arrival and the removal, and --timeout keeps a
    // failed run from hanging.
    r = vktl({"--json", "watch", "--count", "2", "--timeout", "30", "--exec",
              "echo \"$VKTL_UID|$VKTL_KIND|$VKTL_FAMILY\" > " + marker + ".part && mv " + marker + ".part " + marker});
  });
  // Waits up to 500 times 20 ms, 10 seconds, for the command to run. Removing the card earlier
  // could take it away before it was ever seen.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) usleep(20000);
  EXPECT_EQ(control(socket_path(), "remove mifare1k"), "ok");
  watcher.join();
  EXPECT_EQ(r.exit_code, 0) << r.both();
  EXPECT_EQ(r.err, "");
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["event"], "arrived");
  EXPECT_EQ(lines[0]["uid"], "5A3C9E21");
  EXPECT_EQ(lines[0]["kind"], "MIFARE Classic 1K");
  EXPECT_EQ(lines[1]["event"], "left");
  EXPECT_EQ(lines[1]["uid"], "5A3C9E21");
  EXPECT_EQ(read_file("arrived.txt"), "5A3C9E21|MIFARE Classic 1K|type-a\n");
}

TEST_F(CliField, WatchStopsAtItsTimeWithoutInventingRemovals) {
  start_field("mifare1k,iso15693,srix4k,tcl-b,at88rf020,at080,icode1");
  // Long enough for several rounds of polling, in which a card that misses one round could be
  // reported as left and then as arrived again.
  const CliRun r = vktl({"watch", "--timeout", "1.5"});
  EXPECT_EQ(r.exit_code, 0) << r.both();
  // Every card arrives once and none leaves: the polls see them again and again.
  EXPECT_EQ(r.out.find("left"), std::string::npos) << r.out;
  std::istringstream lines(r.out);
  std::set<std::string> seen;
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  // One line for each of the seven cards put in the field; insert() above reports a line that was
  // already there.
  EXPECT_EQ(seen.size(), 7u) << r.out;
}

TEST_F(CliField, WaitPollsUntilACardOfTheCommandsFamilyCame) {
  start_field("iso15693");
  CliRun r;
  // The command blocks until its card comes, so it runs beside the test; r is read after the join.
  std::thread command([&] { r = vktl({"--wait=30", "mf", "read", "1"}); });
  usleep(600000);  // the command polls all this time: an ISO 15693 tag is no card for mf
  EXPECT_EQ(control(socket_path(), "insert mifare1k"), "ok");
  command.join();
  EXPECT_EQ(r.exit_code, 0) << r.both();
  // A block is 16 bytes, which makes 32 hex digits and the newline.
  EXPECT_EQ(r.out.size(), 33u) << r.out;                       // one block in hex
  const CliRun present = vktl({"--wait", "mf", "read", "1"});  // no end given; the card is there
  EXPECT_EQ(present.exit_code, 0) << present.both();

  EXPECT_EQ(control(socket_path(), "remove mifare1k"), "ok");
  // The option is accepted after the command too. The card was taken out just before, so the time
  // runs out and the failure counts as a refusal, not as a usage error.
  const CliRun late = vktl({"mf", "read", "1", "--wait=0.5"});
  EXPECT_EQ(late.exit_code, kRefused) << late.both();
  EXPECT_NE(late.err.find("none came within 0.5 seconds"), std::string::npos) << late.err;
  // beep needs no card, so waiting for one could never end; it is refused as a mistake in the
  // command line.
  const CliRun no_card = vktl({"--wait", "beep", "10"});
  EXPECT_EQ(no_card.exit_code, kUsage) << no_card.both();
  EXPECT_NE(no_card.err.find("works on no card"), std::string::npos) << no_card.err;
}

// ---- the wrong kind of card ----------------------------------------------------

struct KindCase {
  const char* what;
  std::string cards;
  std::vector<std::string> args;
  // An empty not_says means that there is nothing to rule out. It has to be skipped, because an
  // empty string is found in any text.
  std::string says, not_says;
};

TEST_F(CliField, ACardOfTheWrongKindIsNamed) {
  // In the last case the write is refused although --verify was given. The card's own error must
  // be reported, and not a difference found on reading back, which would hide the cause.
  const KindCase cases[] = {
      {"a CPU card to mf", "tcl-a", {"mf", "read", "4"}, "the card (SAK 0x20) is not a MIFARE Classic card", ""},
      {"a MIFARE Classic card to apdu",
       "mifare1k",
       {"apdu", "00A4040000"},
       "the card (SAK 0x08, MIFARE Classic 1K) does not take APDUs; use the mf commands",
       ""},
      {"a MIFARE Classic card to ats", "mifare1k", {"ats"}, "does not take APDUs", ""},
      {"a locked ISO 15693 block",
       "iso15693",
       {"v", "write", "E0040108117C5A31", "0", "01020304", "--verify"},
       "ISO 15693 error 0x12",
       "read back"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    device_.clear();
    sim_pid_ = 0;
    start_field(c.cards);
    const CliRun r = vktl(c.args);
    EXPECT_EQ(r.exit_code, kRefused) << r.both();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (!c.not_says.empty()) EXPECT_EQ(r.err.find(c.not_says), std::string::npos) << r.err;
  }
}

// ---- EAS -----------------------------------------------------------------------

TEST_F(CliField, EasIsAddressedByUid) {
  start_sim();  // three ISO 15693 tags
  const std::string a = "E0040108117C5A31", b = "E004020A9B10665C";
  ASSERT_EQ(vktl({"v", "eas", "clear", "--any"}).exit_code, kRefused);  // every tag heard it, several answered
  ASSERT_EQ(vktl({"v", "eas", "set", a}).exit_code, 0);
  // The alarm is a string when the tag's EAS bit is set and null when it is not, so a script can
  // tell "no alarm" from a failed command by the exit code.
  const json on = parse(vktl({"--json", "v", "eas", "alarm", a}));
  EXPECT_TRUE(on["alarm"].is_string()) << on;
  // The other tag's bit stayed as it was.
  const CliRun other = vktl({"v", "eas", "alarm", b});
  EXPECT_EQ(other.exit_code, 0) << other.both();
  EXPECT_EQ(other.out, "no EAS alarm\n");
  EXPECT_TRUE(parse(vktl({"--json", "v", "eas", "alarm", b}))["alarm"].is_null());
  ASSERT_EQ(vktl({"v", "eas", "clear", a}).exit_code, 0);
  EXPECT_EQ(vktl({"v", "eas", "alarm", a}).out, "no EAS alarm\n");
  // Without a UID the command goes to all tags at once. The exit code and the stream are left open
  // here; what counts is that the user is told how far it reached.
  const CliRun any = vktl({"v", "eas", "set", "--any"});
  EXPECT_NE(any.both().find("reached every tag"), std::string::npos) << any.both();
}

// ---- habits ------------------------------------------------------------------------

TEST_F(CliField, DeviceFromTheEnvironmentUnderTheOption) {
  start_sim();
  const std::string dev = device_;
  device_.clear();  // vktl() adds no --device
  // vktl inherits the environment of the test process. The variable is removed again before the
  // checks, so that a later test does not pick up this device.
  setenv("VKTL_DEVICE", dev.c_str(), 1);
  const CliRun from_env = vktl({"--json", "info"});
  const CliRun overruled = vktl({"--device", path("no-such-port"), "info"});
  unsetenv("VKTL_DEVICE");
  EXPECT_EQ(from_env.exit_code, 0) << from_env.both();
  EXPECT_EQ(overruled.exit_code, kNoReader) << overruled.both();
  // The message names the port from the option, which shows that the option was used and the
  // variable ignored.
  EXPECT_NE(overruled.err.find("no-such-port"), std::string::npos) << overruled.err;
}

TEST_F(CliField, HelpCommandQuietAndVerbose) {
  const CliRun help = vktl({"help", "mf", "read"});
  const CliRun flag = vktl({"mf", "read", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, flag.out);
  EXPECT_EQ(vktl({"help", "mf", "raed"}).exit_code, kUsage);

  // Two bytes of data are less than a DES block of 8, so the command fills them up and says so.
  // That is a notice and not an error, which is why -q silences it and the exit code stays 0.
  const std::vector<std::string> padded = {"des", "encrypt", "--key", "133457799BBCDFF1", "0123"};
  EXPECT_NE(vktl(padded).err.find("filled up"), std::string::npos);
  std::vector<std::string> quiet = padded;
  quiet.insert(quiet.begin(), "-q");
  const CliRun q = vktl(quiet);
  EXPECT_EQ(q.exit_code, 0) << q.both();
  EXPECT_EQ(q.err, "");

  const CliRun v = vktl({"-v", "--sim", "info"});
  EXPECT_EQ(v.exit_code, 0) << v.both();
  // The trace of the frames goes to stderr, which leaves stdout free for the command's own output.
  EXPECT_NE(v.err.find("cmd=4F(status)"), std::string::npos) << v.err;
}

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  std::string says, not_says;
};

TEST_F(CliField, CommandLineMistakesAreNamed) {
  // In the first case the value of the mistyped option stands where a command would be expected.
  // The message must be about the option and must not call /dev/ttyUSB0 an unknown command.
  const UsageCase cases[] = {
      {"a mistyped global option with its value",
       {"--devcie", "/dev/ttyUSB0", "info"},
       "unknown global option '--devcie' (before the command); did you mean '--device'?",
       "unknown command"},
      {"a mistyped global option with =", {"--devcie=/dev/ttyUSB0", "info"}, "unknown global option '--devcie'", ""},
      {"help for an unknown command", {"bogus", "--help"}, "unknown command 'bogus'", ""},
      {"help for an unknown subcommand", {"mf", "bogus", "--help"}, "unknown command 'bogus' for 'vktl mf'", ""},
  };
  for (const UsageCase& c : cases) {
    // This flag hides the json type inside the loop, so the type cannot be named here; parse()
    // still can.
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (json ? " (--json)" : ""));
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      const CliRun r = vktl(args);
      EXPECT_EQ(r.exit_code, kUsage) << r.both();
      const std::string& message = json ? r.out : r.err;
      EXPECT_NE(message.find(c.says), std::string::npos) << r.both();
      if (!c.not_says.empty()) EXPECT_EQ(message.find(c.not_says), std::string::npos) << r.both();
      if (json) {
        EXPECT_EQ(r.err, "");
        // The exit code is repeated inside the object, for callers that see only the output.
        EXPECT_EQ(parse(r)["error"]["exit_code"], kUsage);
      } else {
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << "help printed for a mistake:\n" << r.out;
      }
    }
  }
}

TEST_F(CliField, ListWithoutSysfsSaysSo) {
  // The folder is never created, so the search finds nothing to read below it. That must not look
  // like a search that worked and found no reader.
  const CliRun r = vktl({"--json", "list", "--root", path("empty")});
  EXPECT_EQ(r.exit_code, kNoReader) << r.both();
  EXPECT_EQ(r.err, "");
  const json j = parse(r);
  EXPECT_EQ(j["sysfs_readable"], false);
  EXPECT_NE(j["error"]["message"].get<std::string>().find("/sys/bus/usb/devices"), std::string::npos) << j;
}

TEST_F(CliField, ApdusFromAFileOrStandardInput) {
  // The two APDUs of the direct call, written with a comment line, blank space inside the hex, an
  // empty line and a comment after the data. None of this may change what is sent.
  write_file("script.txt",
             "# select the payment application\n"
             "00A4040007 A0000000031010\n"
             "\n"
             "   # nothing here\n"
             "00B2010C00  # read a record\n");
  const CliRun given = vktl({"--sim", "--json", "apdu", "00A4040007A0000000031010", "00B2010C00"});
  const CliRun file = vktl({"--sim", "--json", "apdu", "-f", path("script.txt")});
  const CliRun piped =
      run("/bin/sh", {"-c", "\"$0\" --sim --json apdu -f - < \"$1\"", tool("vktl").string(), path("script.txt")});
  // Makes sure that there is something to compare: the comparisons below mean little if no run
  // gave answers.
  ASSERT_TRUE(parse(given).contains("answers")) << given.both();
  EXPECT_EQ(parse(file)["answers"], parse(given)["answers"]) << file.both();
  EXPECT_EQ(parse(piped)["answers"], parse(given)["answers"]) << piped.both();
  EXPECT_EQ(file.exit_code, given.exit_code);

  // The first line is good and the second has a Z among its digits, so the message has to carry
  // the right line number.
  write_file("bad.txt", "00A4040000\n00A4 04 0Z\n");
  const CliRun bad = vktl({"--sim", "apdu", "-f", path("bad.txt")});
  EXPECT_EQ(bad.exit_code, kUsage);
  EXPECT_NE(bad.err.find("line 2 of " + path("bad.txt")), std::string::npos) << bad.err;
  write_file("empty.txt", "# only a comment\n");
  EXPECT_EQ(vktl({"--sim", "apdu", "-f", path("empty.txt")}).exit_code, kUsage);
}

TEST_F(CliField, BashCompletesCommandsOptionsAndFamilies) {
  const CliRun script = vktl({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0);
  write_file("vktl.bash", script.out);
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  const Case cases[] = {
      {{"vktl", "wa"}, "watch"},
      {{"vktl", "mf", "value", "i"}, "init inc"},
      {{"vktl", "mf", "dump", "--ke"}, "--key --keys"},
      {{"vktl", "--device", "/dev/ttyUSB0", "scan", "--fam"}, "--family"},
      {{"vktl", "watch", "--family", "at"}, "at88rf020 at080"},
      {{"vktl", "apdu", "--slot", "s"}, "sam0 sam1 sam2 sam3"},
  };
  for (const Case& c : cases) {
    // Does by hand what bash does on the Tab key. The words become COMP_WORDS, the index of the
    // last one COMP_CWORD, and the function leaves its offers in COMPREPLY, which is printed
    // joined by spaces. For "vktl wa" there are two words, so the index is 1 and the offer is
    // "watch". --norc keeps the user's own settings out.
    std::vector<std::string> args = {
        "--norc", "-c", "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vktl; echo \"${COMPREPLY[*]}\"",
        path("vktl.bash")};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const CliRun r = run("/bin/bash", args);
    EXPECT_EQ(r.out, c.offered + "\n") << c.words.back() << "\n" << r.err;
  }
}

// ---- doctor and programs holding the port --------------------------------------------

TEST_F(CliField, DoctorOnASimulatedReaderFindsNoProblem) {
  start_sim();
  const CliRun r = vktl({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.both();
  EXPECT_NE(r.out.find("no problem found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: " + device_ + ": the line of a simulated reader"), std::string::npos) << r.out;
  // Advice meant for real hardware or for a busy port would mislead somebody who is only running
  // the simulator.
  for (const char* never : {"kill", "udev rule", "/sys/bus/usb"})
    EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << r.out;
}

// A process of that name holding the port as a program using it does: open and locked.
pid_t hold(const std::string& device, const char* name) {
  // The child reports through this pipe once it has the port. Without that the parent could start
  // vktl before the port is locked or the name is set.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    // The lock belongs to the open descriptor, so it lasts as long as the child lives; pause()
    // keeps it alive until it is killed.
    flock(fd, LOCK_EX | LOCK_NB);
    // Sets the name that Linux shows for the process, cut at 15 characters. ModemManager has 12,
    // so the names used below fit.
    prctl(PR_SET_NAME, name);
    (void)!write(ready[1], "x", 1);
    pause();
    // Leaves without running the exit handlers that the child copied from the test program.
    _exit(0);
  }
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  close(ready[1]);
  return pid;
}

TEST_F(CliField, TheProgramHoldingThePortIsNamedWithItsFix) {
  start_sim();
  const struct {
    const char* name;
    std::string fix;
  } holders[] = {
      {"pcscd", "use PC/SC tools (pcsc_scan, opensc-tool, pyscard) through pcscd, or stop pcscd"},
      {"ModemManager", "sudo systemctl stop ModemManager"},
      {"brltty", "systemctl mask brltty-udev.service"},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    const pid_t pid = hold(device_, h.name);
    ASSERT_GT(pid, 0);
    // Name and process number together, so the message must point at this very process and not
    // just at a program that is known for holding ports.
    const std::string who = std::string(h.name) + " (process " + std::to_string(pid) + ")";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"mf", "read", "4"}, {"scan"}}) {
      const CliRun r = vktl(args);
      EXPECT_EQ(r.exit_code, kNoReader) << r.both();
      EXPECT_NE(r.err.find(who), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(device_), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(h.fix), std::string::npos) << r.err;
    }
    kill(pid, SIGKILL);
    // Waiting until the process is gone makes sure that its lock on the port is released before
    // the next holder tries to take it.
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace vktl::test
