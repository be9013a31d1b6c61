// The trace, replay and faults as a user meets them: vktl --trace and
// VKTL_TRACE, vktl-sim --trace, --replay and --fault, and a pcap of the demo
// read by tshark with the dissector.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace fs = std::filesystem;

namespace {

using Outcome = vktl::test::CliRun;

// A file that cannot be opened comes back as an empty string, not as an error. The searches made
// on the result then fail and show what was read.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Trace lines without their time stamps, comments dropped.
std::vector<std::string> trace_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (l.empty() || l[0] == '#' || l.find(' ') == std::string::npos) continue;
    // Keeps a line only if digits alone stand before its first space. In "123 . purge" the first
    // non-digit and the first space are both at 3, so it stays; in "vktl32: cannot open" they are
    // at 0 and 7, so it goes. This lets a trace be picked out of stderr, where the program's own
    // messages are mixed in.
    if (l.find_first_not_of("0123456789") != l.find(' ')) continue;  // not a trace line
    out.push_back(l.substr(l.find(' ') + 1));
  }
  return out;
}

// Each line gets its newline back, the last one too, so a search text ending in "\n" matches only
// where a trace line ends.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Runs the built programs as a user would, through a shell in the temporary folder of the base
// fixture. Relative names in the tests, such as t.txt, therefore land in tmp_, and slurp() reads
// them back from there. A test that needs a reader starts vktl-sim first and passes the returned
// device to vktl; the others use vktl --sim or run vktl-sim directly.
class TraceCli : public vktl::test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // vktl and vktl-sim are both taken from this one folder.
    bin_ = vktl::test::tool("vktl").parent_path();
  }

  // Runs a shell command line in the temporary folder.
  Outcome sh(const std::string& command) {
    const fs::path err = tmp_ / "stderr";
    // The shell opens the stderr file after the cd, so its path must be absolute. In a chain with
    // && the redirection belongs to the last command alone, which is the one under test.
    const std::string cmd = "cd " + tmp_.string() + " && " + command + " 2>" + err.string();
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose() waits for the shell to end. Only after that is the stderr file complete, so it is
    // read last.
    r.exit_code = WEXITSTATUS(pclose(p));
    r.err = slurp(err);
    return r;
  }
  // env is put in front of the program as a shell assignment, so it holds for this one command and
  // leaves the test process and later commands as they were.
  Outcome vktl(const std::string& args, const std::string& env = "") {
    return sh(env + " " + (bin_ / "vktl").string() + " " + args);
  }

  // Starts vktl-sim with these options; returns the device it serves.
  std::string start_sim(const std::vector<std::string>& args) {
    // The class name is needed: this method hides the base's start_sim, and a plain call would
    // recurse without end.
    CliTest::start_sim(args);
    return device_;
  }

  fs::path bin_;
};

// Traces to stderr, so the trace has to be filtered out of r.err, while stdout must still hold
// nothing but the block.
TEST_F(TraceCli, StderrTraceOfAMifareReadShowsTheLineAndNoKey) {
  const Outcome r = vktl("--sim mf read 4 --key A:FFFFFFFFFFFF", "VKTL_TRACE=stderr");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "00000000000000000000000000000000\n");
  const std::vector<std::string> lines = trace_lines(r.err);
  const std::string trace = joined(lines);
  // The authentication sends 8 data bytes: 00 01 and the six of the key. Seven pairs of stars hide
  // the key and the check byte, which is computed from it. The read shows its check: 08^46^01^04 =
  // 4B. In the reply the length byte 10 stands twice on the line but counts once: 08^00^10 = 18.
  for (const char* want : {" . purge\n", " > wake 02\n", " < awake 10\n", " < ack 10\n", " < start 02\n", " > go 10\n",
                           " > accept 10\n", " . result rf_read 0\n",
                           " > request 07 5F 08 00 01 ** ** ** ** ** ** ** 10 03 | seq=07 cmd=5F(mifare authenticate key) "
                           "len=8 data=0001************ check=**:xor good\n",
                           " > request 08 46 01 04 4B 10 03 | seq=08 cmd=46(mifare read) len=1 data=04 check=4B:xor good\n",
                           " < reply 08 00 10 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 18 10 03 | seq=08 "
                           "status=00 len=16 data=00000000000000000000000000000000 check=18:xor good\n"})
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
  // The key would show as "FF FF" among the raw bytes and as "FFFF" in the data field, so both
  // spellings are searched for.
  EXPECT_EQ(trace.find("FF FF"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("FFFF"), std::string::npos) << trace;
}

TEST_F(TraceCli, TraceOptionWritesAFileAndLeavesTheOutputAlone) {
  const Outcome plain = vktl("--sim info");
  const Outcome traced = vktl("--trace t.txt --sim info");
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  // The untraced run is the reference, so this test does not depend on what info prints.
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(traced.err, "");
  const std::string text = slurp(tmp_ / "t.txt");
  // rfind() with position 0 tests for a prefix: the header must be the very first thing in the
  // file.
  EXPECT_EQ(text.rfind("# vktl trace 1, host side", 0), 0u) << text;
  EXPECT_NE(text.find(" . result rf_srd_snr 0\n"), std::string::npos) << text;
}

TEST_F(TraceCli, UnwritableTraceSaysSoAndTheCommandStillRuns) {
  const Outcome r = vktl("--sim info", "VKTL_TRACE=/nonexistent/dir/t.txt");
  // A trace that cannot be opened costs only a message on stderr; the exit code stays that of the
  // command.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("status  VKR"), std::string::npos);
  EXPECT_NE(r.err.find("vktl32: VKTL_TRACE=/nonexistent/dir/t.txt: cannot open for appending"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("not tracing"), std::string::npos) << r.err;
}

TEST_F(TraceCli, ARecordedSessionReplays) {
  // Block 4 is read before and after it is written, so the replay must go by the order of the
  // session: the same block has two different contents.
  const std::vector<std::string> commands = {
      "info", "mf read 4 --key A:FFFFFFFFFFFF", "mf write 4 48656C6C6F000000000000000000CAFE --key A:FFFFFFFFFFFF",
      "--json mf read 4 --key A:FFFFFFFFFFFF", "eeprom read 0 8"};
  for (const std::string trace : {"session.txt", "session.pcap"}) {
    std::string device = start_sim({"--trace", (tmp_ / ("reader-" + trace)).string()});
    std::vector<Outcome> recorded;
    // All five runs name the same trace file and add to it, since the replay below needs the whole
    // session in one file.
    for (const std::string& c : commands) recorded.push_back(vktl("--device " + device + " --trace " + trace + " " + c));
    stop_sim();

    // The host's trace and the reader's trace of the same session must each be enough to replay
    // it.
    for (const std::string& from : {trace, "reader-" + trace}) {
      device = start_sim({"--replay", (tmp_ / from).string()});
      for (size_t i = 0; i < commands.size(); ++i) {
        // No --trace here: the file being replayed must not grow. The commands run in their
        // recorded order and must give the same output and exit code.
        const Outcome again = vktl("--device " + device + " " + commands[i]);
        EXPECT_EQ(again.exit_code, recorded[i].exit_code) << from << ": " << commands[i] << "\n" << again.err;
        EXPECT_EQ(again.out, recorded[i].out) << from << ": " << commands[i];
      }
      std::string err;
      // A replay that matched to the end exits with 0; one that met a difference exits with 1, as
      // the next test shows.
      EXPECT_EQ(stop_sim(&err), 0) << err;
      EXPECT_NE(err.find("answered as recorded"), std::string::npos) << from << ": " << err;
    }
    fs::remove(tmp_ / trace);
  }
}

// Blocks 4 and 5 lie in the same Mifare sector, so both runs authenticate alike and first differ
// in the read. Its request is 08 46 01 04 when recorded and has 05 at the end now: counted from 0
// that is byte 3, the first data byte after sequence, command and length.
TEST_F(TraceCli, ReplayReportsTheFirstDifferingByte) {
  std::string device = start_sim({});
  ASSERT_EQ(vktl("--device " + device + " --trace s.txt mf read 4 --key A:FFFFFFFFFFFF").exit_code, 0);
  stop_sim();
  device = start_sim({"--replay", (tmp_ / "s.txt").string()});
  const Outcome r = vktl("--device " + device + " mf read 5 --key A:FFFFFFFFFFFF");
  EXPECT_NE(r.exit_code, 0);
  std::string err;
  EXPECT_EQ(stop_sim(&err), 1);
  EXPECT_NE(err.find("differs from the trace at byte 3 (data byte 0): got 05, recorded 04"), std::string::npos) << err;
}

TEST_F(TraceCli, ReplayRefusesAFileItCannotRead) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // vktl-sim opens it.
  std::ofstream(tmp_ / "bad.txt") << "this is not a trace\n";
  const Outcome r = sh((bin_ / "vktl-sim").string() + " --replay bad.txt");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("bad.txt:1: not a line of a vktl trace"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");  // no device offered

  const Outcome missing = sh((bin_ / "vktl-sim").string() + " --replay missing.txt");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("missing.txt: cannot be read (No such file or directory)"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");

  // A record's check mode no library writes: said, where it is.
  const Outcome mode =
      sh((bin_ / "vktl-sim").string() + " --replay " VKTL_SOURCE_DIR
                                        "/fuzz/regressions/fuzz_replay/pcap-reply-check-mode-02-hidden-bytes");
  EXPECT_EQ(mode.exit_code, 1);
  EXPECT_NE(mode.err.find("hidden-bytes:2: check mode 0x02 is none of 0, 1 and 0x81"), std::string::npos) << mode.err;
  EXPECT_EQ(mode.out, "");
}

TEST_F(TraceCli, FaultsOnTheCommandLine) {
  const Outcome refused = sh((bin_ / "vktl-sim").string() + " --fault bad-check=x");
  // A wrong option exits with 2, unlike the 1 for a replay file that cannot be used.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("vktl-sim: --fault: bad-check takes a number from 1 to 100"), std::string::npos)
      << refused.err;
  const Outcome help = sh((bin_ / "vktl-sim").string() + " --help");
  for (const char* f : {"no-wake", "bad-check=N", "cut-reply", "delay=MS", "garbage", "close-after=N"})
    EXPECT_NE(help.out.find(f), std::string::npos) << f;

  // One bad check per reply: the library's second attempt gets through.
  std::string device = start_sim({"--fault", "bad-check=1", "--trace", (tmp_ / "r.txt").string()});
  const Outcome retried = vktl("--device " + device + " --trace h.txt info");
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  stop_sim();
  // The two traces tell the same event from both ends: the host notes its second attempt, the
  // simulator the fault it put in.
  EXPECT_NE(slurp(tmp_ / "h.txt").find(" . retry 2\n"), std::string::npos);
  EXPECT_NE(slurp(tmp_ / "r.txt").find(" . fault bad-check=1\n"), std::string::npos);

  // A reader that never wakes.
  device = start_sim({"--fault", "no-wake"});
  const Outcome silent = vktl("--device " + device + " info");
  EXPECT_NE(silent.exit_code, 0);
  EXPECT_EQ(silent.exit_code, 4) << silent.err;  // no reader
  EXPECT_NE(silent.err.find("no reader answered"), std::string::npos) << silent.err;
  stop_sim();

  // The line goes away after two exchanges, and vktl-sim with it.
  device = start_sim({"--fault", "close-after=2"});
  const Outcome cut = vktl("--device " + device + " info");
  EXPECT_NE(cut.exit_code, 0);
  std::string err;
  // Waits for vktl-sim instead of stopping it, because it has to end by itself, and with 0, once
  // the line is closed.
  EXPECT_EQ(wait_sim(&err), 0);
  EXPECT_NE(err.find("the line was closed after 2 exchanges"), std::string::npos) << err;
}

TEST_F(TraceCli, TsharkDecodesAPcapOfTheDemo) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  const std::string src = VKTL_SOURCE_DIR;
  // The demo takes its parts from scripts/demo.d under the folder it runs in.
  const Outcome demo = sh("cd " + src + " && VKTL_TRACE=" + (tmp_ / "demo.pcap").string() + " scripts/demo.sh " +
                          bin_.string() + " >" + (tmp_ / "demo.out").string());
  ASSERT_EQ(demo.exit_code, 0) << demo.err;
  const std::string lua = src + "/tools/wireshark/vktl.lua";
  // The fields come out in this order with a space between them (/s), and the counting below
  // relies on it: the event number starts the line and the masked flag ends it. Tshark leaves a
  // missing field empty but keeps its separator.
  const Outcome fields = sh("tshark -X lua_script:" + lua + " -r demo.pcap -T fields -E separator=/s -e vktl.event -e vktl.command -e vktl.status -e vktl.verdict -e vktl.name -e vktl.masked");
  ASSERT_EQ(fields.exit_code, 0) << fields.err;
  EXPECT_EQ(fields.err.find("Lua"), std::string::npos) << fields.err;
  std::istringstream in(fields.out);
  std::string line;
  int requests = 0, replies = 0, good = 0, hidden = 0, refusals = 0, status_requests = 0, bad = 0;
  while (std::getline(in, line)) {
    // Event 4 is counted as a request and 9 as a reply. The space after the digit keeps longer
    // event numbers out.
    if (line.rfind("4 ", 0) == 0) {
      ++requests;
      if (line.find(" 0x4f ") != std::string::npos && line.find(" status ") != std::string::npos) ++status_requests;
      if (line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0) ++hidden;  // vktl.masked
    } else if (line.rfind("9 ", 0) == 0) {
      ++replies;
      if (line.find(" 0x05 ") != std::string::npos) ++refusals;  // the wrong key of the demo
    }
    if (line.find(" good ") != std::string::npos) ++good;
    if (line.find(" bad check ") != std::string::npos || line.find(" malformed ") != std::string::npos) ++bad;
  }
  // The lower bounds keep the equalities below from passing on an empty or cut-off capture. With
  // 600 requests there must be 600 replies and 1200 good checks.
  EXPECT_GT(requests, 500);
  EXPECT_EQ(replies, requests);
  EXPECT_EQ(good, requests + replies);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(status_requests, 50);
  EXPECT_GT(hidden, 10);  // every authentication with a key given
  EXPECT_EQ(refusals, 1);
  // The result records name the export and its code.
  const Outcome results =
      sh("tshark -X lua_script:" + lua + " -r demo.pcap -Y 'vktl.event == 14 && vktl.code == 5' -T fields -e vktl.name");
  // The comparison is with the whole output, so exactly one result record has code 5. It belongs
  // to the one reply counted above with status 0x05.
  EXPECT_EQ(results.out, "rf_authentication_key\n") << results.err;
}

}  // namespace
