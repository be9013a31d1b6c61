// vktl --json: every command, given good and bad input against the
// simulated reader, prints exactly one JSON object, errors included, in one
// vocabulary across commands, and nothing on stderr. The list of commands comes from the tool
// itself, so a new command without a case here fails the test.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "tests/cli_fixture.h"

namespace vktl::test {
namespace {

using json = nlohmann::json;

// vktl's exit codes.
constexpr int kRefused = 1, kUsage = 2, kFile = 3;

// Each row drives two tests, one with good and one with bad, and setup runs before both. The
// command is split at spaces into arguments, and as a whole string it must also equal what the
// --help-all listing yields.
struct JsonCase {
  std::string command;                 // the words of the command
  std::vector<std::string> good, bad;  // arguments after them; {dump} is an image made first
  // Compared with the exit code of the process; the exit_code inside the error object is then
  // compared with that same process code.
  int bad_exit;                        // the one exit code the bad input's mistake gives
  // The default lets rows leave setup out. Each inner list is one complete command line, and its
  // first word names it when it fails, so it must not be empty.
  std::vector<std::vector<std::string>> setup = {};  // commands run before either
};

// googletest finds this overload by argument-dependent lookup and names the row by its command,
// instead of dumping the bytes of the struct.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << "vktl " << c.command; }

// Must stay above kCases, whose rows copy it while they are being built: objects in one source
// file are initialised in the order of their definitions. The bad row of "v write" uses a UID that
// differs only in the last digit, A5 for A4.
const std::string kTag = "E00401092E9123A4";

// One row per command, since the test name comes from the command alone and googletest rejects
// duplicate names. The bad input should hold a single mistake, because its exit code is checked
// exactly. For example, "mf value dec" starts from 100 and takes off 101, a well-formed request
// that must end in kRefused, while 4294967295 for "mf value inc" is a bad argument and must end in
// kUsage.
const JsonCase kCases[] = {
    {"info", {}, {"extra"}, kUsage},
    {"eeprom read", {"0", "16"}, {"290", "20"}, kUsage},
    {"eeprom write", {"0", "48656C6C6F"}, {"0", "4865F"}, kUsage},
    {"check-mode", {"0"}, {"2"}, kUsage},
    {"card", {}, {"--key", "A:FF"}, kUsage},
    {"mf read", {"4"}, {"4", "--key", "A:000000000000"}, kRefused},
    {"mf write", {"4", "00112233445566778899AABBCCDDEEFF"}, {"4", "0011"}, kUsage},
    {"mf value get", {"4"}, {"3"}, kUsage},
    {"mf value init", {"5", "100"}, {"5", "4294967295"}, kUsage},
    {"mf value inc", {"5", "1"}, {"5", "4294967295"}, kUsage, {{"mf", "value", "init", "5", "100"}}},
    {"mf value dec", {"5", "1"}, {"5", "101"}, kRefused, {{"mf", "value", "init", "5", "100"}}},
    {"mf value copy", {"5", "6"}, {"5", "9"}, kUsage, {{"mf", "value", "init", "5", "100"}}},
    {"mf trailer", {"1"}, {"1", "--access", "0,0,0,0", "--new-key-a", "FFFFFFFFFFFF", "--new-key-b", "FFFFFFFFFFFF"}, kUsage},
    {"mf dump", {}, {"--keys", "/nonexistent/keys.txt"}, kFile},
    {"mf restore", {"{dump}"}, {"/nonexistent/card.bin"}, kFile},
    {"beep", {"10"}, {"70000"}, kUsage},
    {"display", {"12.34"}, {"10000"}, kUsage},
    {"display-digits", {"0F0F0F0F01820304"}, {"0102"}, kUsage},
    {"brightness", {"200"}, {"256"}, kUsage},
    {"display-mode", {"1"}, {"-1"}, kUsage},
    {"clock get", {}, {"now"}, kUsage},
    {"clock set", {"26010112000004"}, {"26130112000004"}, kUsage},
    {"port get", {}, {"1"}, kUsage},
    {"port set", {"0xA5"}, {"0x1A5"}, kUsage},
    {"des encrypt", {"--key", "133457799BBCDFF1", "0123456789ABCDEF"}, {"--key", "1334", "00"}, kUsage},
    {"des decrypt", {"--key", "133457799BBCDFF1", "85E813540F0AB405"}, {"--key", "133457799BBCDFF1", "85E8"}, kUsage},
    {"reader-des", {"0123456789ABCDEF"}, {"0123"}, kUsage},
    {"apdu", {"00A4040007A0000000031010"}, {"00A4040007A0000000039999"}, kRefused},
    {"atr", {"--slot", "sam1"}, {"--slot", "sam9"}, kUsage},
    {"ats", {}, {"--slot", "sam0"}, kUsage},
    {"srix4k uid", {}, {"1"}, kUsage},
    {"srix4k read", {"9"}, {"200"}, kUsage},
    {"srix4k write", {"9", "CAFEBABE"}, {"255", "00000000"}, kUsage},
    {"at88rf020 uid", {}, {"--selector", "16"}, kUsage},
    {"at88rf020 read", {"3"}, {"32"}, kUsage},
    {"at88rf020 write", {"3", "0011223344556677", "--password", "4154383852463230"}, {"3", "0011223344556677"}, kRefused},
    {"at88rf020 lock", {"00000010", "--password", "4154383852463230", "--force"}, {"00000010"}, kUsage},
    {"at080 uid", {}, {"x"}, kUsage},
    {"at080 read", {"4"}, {"32"}, kUsage},
    {"at080 write", {"4", "000102030405060708090A0B0C0D0E0F", "--key", "0:FFFFFFFF"}, {"0", "000102030405060708090A0B0C0D0E0F"}, kUsage},
    {"inventory", {}, {"--one-slot"}, kRefused},
    {"v read", {kTag, "0", "2"}, {kTag, "0", "51"}, kUsage},
    {"v write", {kTag, "4", "01020304"}, {"E00401092E9123A5", "4", "01020304"}, kRefused},
    {"v lock", {kTag, "5", "--force"}, {kTag, "5"}, kUsage},
    {"v info", {kTag}, {"--any"}, kRefused},
    {"v afi write", {kTag, "7"}, {kTag, "256"}, kUsage},
    {"v afi lock", {kTag, "--force"}, {kTag}, kUsage},
    {"v dsfid write", {kTag, "9"}, {"--any", "--selected", "9"}, kUsage},
    {"v dsfid lock", {kTag, "--force"}, {kTag}, kUsage},
    {"v eas set", {"--selected"}, {}, kUsage, {{"v", "select", kTag}}},  // the UID, --selected or --any must be given
    {"v eas clear", {"--selected"}, {"x"}, kUsage, {{"v", "select", kTag}}},
    {"v eas lock", {"--selected", "--force"}, {"--selected"}, kUsage, {{"v", "select", kTag}}},
    {"v eas alarm", {kTag}, {"--any", "--selected"}, kUsage},
    {"v select", {kTag}, {"E004"}, kUsage},
    {"icode inventory", {}, {"--slots", "8"}, kUsage},
    {"icode read", {"6", "1"}, {"0", "1", "--slots", "0"}, kRefused},
    {"icode write", {"6", "CAFEBABE"}, {"2", "CAFEBABE"}, kUsage},
    {"lcd", {"HELLO"}, {"--col", "10", "A TEXT TOO LONG"}, kUsage},
    {"lcd clear", {}, {"x"}, kUsage},
    {"lcd on", {}, {"x"}, kUsage},
    {"lcd off", {}, {"x"}, kUsage},
    {"lcd cursor", {"0x40"}, {"0x20"}, kUsage},
    {"key", {}, {"x"}, kUsage},
    {"io in", {}, {"x"}, kUsage},
    {"io out", {"3"}, {"300"}, kUsage},
    {"slot check", {}, {"x"}, kUsage},
    {"slot open", {}, {"x"}, kUsage},
    {"slot push", {}, {"x"}, kUsage},
    {"work-mode", {"1"}, {"256"}, kUsage},
    {"memory fm24c16 read", {"0", "16"}, {"2040", "16"}, kUsage},
    {"memory fm24c16 write", {"0", "0102"}, {"0"}, kUsage},
    {"memory at45db161b read", {"0x1000", "8"}, {"0x1000", "0"}, kUsage},
    {"memory at45db161b write", {"0x1000", "0102"}, {"0x1000", "01020"}, kUsage},
    // A system with the udev rule and no USB device; the reader is vktl-sim's, given with --device
    // (a setup command makes the case run against vktl-sim).
    {"serve", {"--allow-origin", "http://localhost:3000", "--check"}, {"--listen", "0.0.0.0:47811", "--allow-origin", "http://localhost:3000"}, kUsage},
    {"wedge", {"--backend", "stdout", "--count", "1"}, {"--block", "4"}, kUsage},
    {"list", {"--probe", "--root", VKTL_SOURCE_DIR "/tests/data/doctor-root"}, {"--probe", "extra"}, kUsage, {{"info"}}},
    {"doctor", {"--root", VKTL_SOURCE_DIR "/tests/data/doctor-root"}, {"--root", VKTL_SOURCE_DIR "/tests/data/doctor-root", "extra"},
     kUsage, {{"info"}}},
    {"scan", {}, {"--family", "type-c"}, kUsage},
    {"watch", {"--count", "1"}, {"--count", "0"}, kUsage},
    {"help", {"mf", "read"}, {"mf", "raed"}, kUsage},
    {"completion", {"bash"}, {"tcsh"}, kUsage},
};

// Splits at runs of whitespace and knows no quoting, so it suits command names only; an argument
// such as "A TEXT TOO LONG" has to stay one element of good or bad. No word it returns is empty,
// which listed_commands relies on when it reads w[0].
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Keys that mean one thing everywhere, with the kind of value they hold.
void check_vocabulary(const json& j, const std::string& where) {
  // Elements are checked under the same trace as their array, so a failure names the key that
  // holds the array but not the index.
  if (j.is_array()) {
    for (const auto& e : j) check_vocabulary(e, where);
    return;
  }
  // Ends the recursion at strings, numbers, booleans and null.
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Traces of nested calls add up, so a failure inside an error object shows both the inner key
    // and "error" above it.
    SCOPED_TRACE(where + ": key " + k);
    EXPECT_NE(k, "written") << "a count of bytes written is bytes_written";
    EXPECT_NE(k, "bytes") << "a length is length, a count written bytes_written";
    // The parser stores a non-negative integer as unsigned, so 0 and 16 pass, while -1, 16.0 and
    // the string "16" fail.
    if (k == "bytes_written" || k == "blocks_written" || k == "length" || k == "block_count") {
      EXPECT_TRUE(v.is_number_unsigned()) << v;
    }
    if (k == "port") {
      EXPECT_TRUE(v.is_number()) << v;
    }
    if (k == "unread_sectors" || k == "unread_blocks" || k == "skipped_blocks" || k == "slots" || k == "tags" ||
        k == "answers" || k == "blocks" || k == "serials") {
      EXPECT_TRUE(v.is_array()) << v;
    }
    if (k == "error") {
      // ASSERT leaves only this call, which is why the function returns void; the remaining keys
      // of this object then go unchecked.
      ASSERT_TRUE(v.is_object()) << v;
      // contains has to come first: operator[] on a const json must not be given a key that is
      // absent. The code may be null, but the key itself is required.
      EXPECT_TRUE(v.contains("code") && (v["code"].is_number_integer() || v["code"].is_null())) << v;
      EXPECT_TRUE(v.contains("message") && v["message"].is_string() && !v["message"].get<std::string>().empty()) << v;
      EXPECT_TRUE(v.contains("exit_code") && v["exit_code"].is_number_integer()) << v;
    }
    check_vocabulary(v, where);
  }
}

// Each test calls prepare, builds the arguments with with(), runs vktl and hands the result to
// one_object. The row comes through WithParamInterface because CliTest already supplies the
// googletest fixture, and TestWithParam would bring in a second one.
class CliJson : public CliTest, public ::testing::WithParamInterface<JsonCase> {
 protected:
  // Exactly one JSON object on standard output.
  json one_object(const CliRun& r) {
    json j;
    try {
      // parse takes the whole text as one value: a trailing newline is accepted, but a second
      // object or a stray line of text throws.
      j = json::parse(r.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << r.out;
      // The failure is already recorded; an empty object lets the caller go on and use contains
      // without another exception.
      return json::object();
    }
    // A bare number, string or array is valid JSON too and would get through parse.
    EXPECT_TRUE(j.is_object()) << r.out;
    return j;
  }

  // The simulated reader inside vktl, or a vktl-sim of its own prepared as
  // the case needs.
  void prepare() {
    const auto& c = GetParam();
    // Only good is searched, and only for an element that is exactly "{dump}". A row that used it
    // in bad alone would get the path from with() but no image behind it.
    const bool image = std::find(c.good.begin(), c.good.end(), "{dump}") != c.good.end();
    if (c.setup.empty() && !image) return;
    start_sim();
    if (image) {
      // The image is taken before the setup commands run, so it does not hold what they change. A
      // failed ASSERT returns from prepare only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(vktl({"mf", "dump", "-o", path("card.bin")}).exit_code, 0);
    }
    // What these commands do must outlast their own run of vktl: block 5, set to 100 by one run,
    // has to be there for the "mf value inc" of the next.
    for (const auto& command : c.setup) ASSERT_EQ(vktl(command).exit_code, 0) << command[0];
  }

  std::vector<std::string> with(const std::vector<std::string>& rest) {
    std::vector<std::string> args{"--json"};
    // An empty device_ means no separate simulator was started, so vktl is told to use the one
    // inside it.
    if (device_.empty()) args.push_back("--sim");
    for (const auto& w : words_of(GetParam().command)) args.push_back(w);
    for (const auto& a : rest) args.push_back(a == "{dump}" ? path("card.bin") : a);
    return args;
  }
};

TEST_P(CliJson, GoodInputGivesOneObjectWithoutError) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  const CliRun r = vktl(with(GetParam().good));
  EXPECT_EQ(r.exit_code, 0) << r.both();
  EXPECT_EQ(r.err, "") << "--json writes nothing to stderr";
  const json j = one_object(r);
  EXPECT_FALSE(j.contains("error")) << r.out;
  // Rejects a bare {}, which would satisfy the checks above without reporting anything.
  EXPECT_FALSE(j.empty()) << "no result";
  check_vocabulary(j, GetParam().command);
}

TEST_P(CliJson, BadInputGivesOneObjectWithTheError) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  const CliRun r = vktl(with(GetParam().bad));
  EXPECT_EQ(r.exit_code, GetParam().bad_exit) << r.both();
  EXPECT_EQ(r.err, "") << "--json writes nothing to stderr, errors included";
  const json j = one_object(r);
  // Has to stop the test here, because j is const and the next line reads j["error"] by
  // operator[].
  ASSERT_TRUE(j.contains("error")) << r.out;
  // Compared with the real exit code and not with bad_exit, so the object and the process must
  // agree even when the row expects another code.
  EXPECT_EQ(j["error"]["exit_code"], r.exit_code);
  check_vocabulary(j, GetParam().command);
}

// Test names may hold only letters, digits and underscores, so "mf value get" becomes mf_value_get
// and "check-mode" becomes check_mode. Two commands that differ only in such a character would
// collide.
INSTANTIATE_TEST_SUITE_P(EveryCommand, CliJson, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char c : info.param.command) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// The commands vktl --help-all lists ("vktl mf value inc BLOCK ...").
std::set<std::string> listed_commands(const std::string& help) {
  std::set<std::string> out;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    // Takes only lines that start with "vktl " in the first column and go on with a lowercase
    // letter, so "vktl --json" is skipped. The size test comes before line[5] is read.
    if (line.rfind("vktl ", 0) != 0 || line.size() < 6 || !std::islower(static_cast<unsigned char>(line[5]))) continue;
    std::string command;
    for (const auto& w : words_of(line.substr(5))) {
      // The first word that does not start with a lowercase letter ends the command: "vktl mf
      // value inc BLOCK" gives "mf value inc". Only the first character counts, so fm24c16 and
      // check-mode are kept whole.
      if (!std::islower(static_cast<unsigned char>(w[0]))) break;
      command += (command.empty() ? "" : " ") + w;
    }
    out.insert(command);
  }
  return out;
}

// Separate from CliJson so that these tests run once and not once for each row.
class CliJsonCoverage : public CliTest {};

TEST_F(CliJsonCoverage, EveryCommandHasACase) {
  const CliRun help = vktl({"--help-all"});
  ASSERT_EQ(help.exit_code, 0);
  std::set<std::string> cased;
  for (const auto& c : kCases) cased.insert(c.command);
  const auto listed = listed_commands(help.out);
  // Guards against a change in the help layout that listed_commands no longer understands: with an
  // empty list the first loop below would check nothing.
  ASSERT_GT(listed.size(), 50u) << help.out;
  for (const auto& c : listed) EXPECT_EQ(cased.count(c), 1u) << "no --json case for: vktl " << c;
  for (const auto& c : cased) EXPECT_EQ(listed.count(c), 1u) << "a case for a command vktl does not list: " << c;
}

TEST_F(CliJsonCoverage, UsageErrorsAreObjectsToo) {
  // The first element spells out its type so that the list's element type can be deduced; the
  // plain braces after it follow. The four cases are an unknown command, no command, a missing
  // argument with --json placed last, and --sim together with --device.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "bogus"}, {"--json"}, {"mf", "read", "--json"}, {"--json", "--sim", "--device", "x", "info"}}) {
    const CliRun r = vktl(args);
    SCOPED_TRACE(r.both());
    EXPECT_EQ(r.exit_code, 2);
    // Output that is not JSON throws here, which googletest reports as a failure and which ends
    // the loop before the remaining cases.
    const json j = json::parse(r.out);
    ASSERT_TRUE(j.contains("error"));
    EXPECT_EQ(j["error"]["exit_code"], 2);
  }
}

}  // namespace
}  // namespace vktl::test
