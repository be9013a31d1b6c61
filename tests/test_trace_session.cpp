// The trace of real exchanges with the simulated reader: the host's events
// in order under each fault, the reader's side, no key byte in a whole
// session, and a recorded session played back by the replaying reader.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "link/state.h"
#include "link/trace.h"
#include "sim/replay.h"
#include "sim_fixture.h"
#include "tests/trace_capture.h"

namespace vktl::test {
namespace {

using sim::Fault;

// The event word of each line ("purge", "wake", ...), with the verdict of
// frames and the code of results: the shape of an exchange.
std::vector<std::string> shape(const std::vector<std::string>& lines) {
  // Handle and direction are read and dropped, so the result does not depend on which handle was
  // open. "1 > request 07 4F 00 48 10 03 | ... check=48:xor good" becomes "request good", and "1 .
  // result rf_get_status 0" becomes "result rf_get_status 0".
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    std::istringstream in(l);
    // For frames only the last word is kept, which is the verdict. A "#" starts a remark at the
    // end of a line, and reading stops there so that the remark is not taken for the verdict.
    std::string handle, dir, event, token, last;
    in >> handle >> dir >> event;
    std::string s = event;
    if (event == "request" || event == "reply") {
      while (in >> token && token != "#") last = token;
      s += " " + last;  // good, bad-check, ...
    } else if (event == "result" || event == "timeout" || event == "retry" || event == "noise" || event == "resync") {
      while (in >> token && token != "#") s += " " + token;
    }
    out.push_back(s);
  }
  return out;
}

// Adds nothing to SimTest, whose sim and h the tests use; it gives them a suite name of their own.
class TraceSession : public SimTest {};

TEST_F(TraceSession, OneExchangeEventByEvent) {
  // Fixes the sequence number so that whole frames can be compared: the request starts with 07 and
  // its check is 07^4F^00 = 48.
  state::frame_sequence = 7;
  // Lines are captured from here on, so the exchanges that opened the device are not among the
  // ten.
  LibraryTrace t;
  uint8_t buf[256];
  ASSERT_EQ(rf_get_status(h, buf), 0);
  const std::vector<std::string> lines = t.lines();
  // An ASSERT, because the lines below index the list and a short one would be read past its end.
  ASSERT_EQ(lines.size(), 10u);
  const std::string hn = std::to_string(h);
  EXPECT_EQ(lines[0], hn + " . purge");
  EXPECT_EQ(lines[1], hn + " > wake 02");
  EXPECT_EQ(lines[2], hn + " < awake 10");
  EXPECT_EQ(lines[3], hn + " > request 07 4F 00 48 10 03 | seq=07 cmd=4F(status) len=0 data=- check=48:xor good");
  EXPECT_EQ(lines[4], hn + " < ack 10");
  EXPECT_EQ(lines[5], hn + " < start 02");
  EXPECT_EQ(lines[6], hn + " > go 10");
  // Only the start of the reply is compared: sequence 07, status 00, length 2A, which is the 42 of
  // the decoded part, and the first data bytes.
  EXPECT_EQ(lines[7].rfind(hn + " < reply 07 00 2A 56 4B 52 ", 0), 0u) << lines[7];
  EXPECT_NE(lines[7].find("| seq=07 status=00 len=42 data=564B52"), std::string::npos) << lines[7];
  EXPECT_EQ(lines[7].substr(lines[7].size() - 5), " good");
  EXPECT_EQ(lines[8], hn + " > accept 10");
  EXPECT_EQ(lines[9], hn + " . result rf_get_status 0");
}

// One injected fault with the event words, as shape() gives them, of the call it hits and of the
// one after.
struct FaultCase {
  const char* name;
  Fault fault;
  std::vector<std::string> faulty;  // the call the fault hits
  std::vector<std::string> next;    // the call after it
};

TEST_F(TraceSession, FaultsAndTheCallAfterThem) {
  const std::vector<std::string> opening = {"purge", "wake", "awake", "request good", "ack"};
  const std::vector<std::string> normal_end = {"start", "go", "reply good", "accept", "result rf_get_status 0"};
  // Builds the expected events of a call: what comes before the wake-up, the common opening up to
  // the ack, what the fault adds, then the ending. A call that recovers differs from a normal one
  // only in the middle part.
  auto call = [&](std::vector<std::string> before, std::vector<std::string> middle, std::vector<std::string> after) {
    std::vector<std::string> s = before;
    s.insert(s.end(), opening.begin(), opening.end());
    s.insert(s.end(), middle.begin(), middle.end());
    s.insert(s.end(), after.begin(), after.end());
    return s;
  };
  const std::vector<std::string> normal = call({}, {}, normal_end);
  // The retry number is that of the attempt about to start, so "retry 2" follows the first
  // failure. Three bad checks use up the attempts: the call ends with result 3 and no fourth try.
  // After a failed call the next one opens with a resync line; after a recovered one it is normal.
  const FaultCase cases[] = {
      {"no answer to the wake-up",
       {.ignore_wake = true},
       {"purge", "wake", "timeout awake", "result rf_get_status -17"},
       call({"resync unanswered-wake"}, {}, normal_end)},
      {"one bad check code",
       {.bad_checks = 1},
       call({}, {"start", "go", "reply bad-check", "nak", "retry 2"}, normal_end),
       normal},
      {"noise ahead of the reply", {.before_stx = {0x55}}, call({}, {"noise 55", "retry 2"}, normal_end), normal},
      {"three bad check codes",
       {.bad_checks = 3},
       call({}, {"start", "go", "reply bad-check", "nak", "retry 2", "start", "go", "reply bad-check", "nak", "retry 3",
                 "start", "go", "reply bad-check", "nak", "result rf_get_status 3"},
            {}),
       // The reader offers its reply once more; the next call takes it and
       // drops it before its own wake-up.
       call({"resync unread-reply", "start", "go", "reply good", "accept"}, {}, normal_end)},
  };
  for (const FaultCase& c : cases) {
    LibraryTrace t;
    // Set before the first call only. The second call has to succeed, which also leaves the line
    // in order for the next case, as the cases share one reader.
    sim->inject(c.fault);
    uint8_t buf[256];
    // The result is not checked here, because some cases fail and others recover; the result line
    // in the trace carries it.
    rf_get_status(h, buf);
    // Both calls go into one capture, and this count marks where the second begins. It works as an
    // index into the shapes because shape() gives one entry for each line.
    const size_t faulty = t.lines().size();
    ASSERT_EQ(rf_get_status(h, buf), 0) << c.name;
    const std::vector<std::string> all = shape(t.lines());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(faulty)), c.faulty) << c.name;
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(faulty), all.end()), c.next) << c.name;
  }
}

// An export by name and a call to it; the name has to appear in each result line which that call
// causes.
struct NameCase {
  const char* name;
  std::function<int16_t(ReaderHandle)> call;
};

// Helpers between an export and the exchange do not hide the export: every
// result line of a call names the export the program called.
TEST_F(TraceSession, ResultsNameTheExportThroughItsHelpers) {
  // Static, so the lambdas below can use these without capturing them.
  static uint8_t buf[256], pw[8];
  static uint32_t value, serial;
  static unsigned char apdu[] = {0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
  const NameCase cases[] = {
      {"rf_read", [](ReaderHandle h) { return rf_read(h, 4, buf); }},
      {"rf_readval", [](ReaderHandle h) { return rf_readval(h, 5, &value); }},
      {"rf_srd_snr", [](ReaderHandle h) { return rf_srd_snr(h, 16, buf); }},
      {"rf_HL_read", [](ReaderHandle h) { return rf_HL_read(h, 0, 4, 0, buf, &serial); }},
      {"rf_disp", [](ReaderHandle h) { return rf_disp(h, 0, 1234); }},
      {"rf_pro_trn", [](ReaderHandle h) { return rf_pro_trn(h, apdu, buf); }},
      {"rf_inventory", [](ReaderHandle h) { return rf_inventory(h, 0, 0, buf); }},
      {"srix4k_read", [](ReaderHandle h) { return srix4k_read(h, 7, &value); }},
      {"at080_write_key", [](ReaderHandle h) { return at080_write_key(h, 1, pw); }},
      {"at88rf020_check", [](ReaderHandle h) { return at88rf020_check(h, 0, pw); }},
      {"FM24C16_Read", [](ReaderHandle h) { return FM24C16_Read(h, 0, 8, buf); }},
  };
  for (const NameCase& c : cases) {
    LibraryTrace t;
    // The return value is dropped, since many of these calls may fail without a suitable card. A
    // failed call writes its result line too, and only the name in it matters.
    c.call(h);
    int results = 0;
    for (const std::string& l : t.lines()) {
      if (l.find(" . result ") == std::string::npos) continue;
      ++results;
      // The space after the name keeps rf_read from matching a line of rf_readval.
      EXPECT_NE(l.find(std::string(" . result ") + c.name + " "), std::string::npos) << c.name << ": " << l;
    }
    // Without this a call that wrote no result line would pass, as the check in the loop would
    // never run.
    EXPECT_GT(results, 0) << c.name;
  }
}

// Uses a simulator of its own and not the fixture, because the trace has to be in place before the
// device is opened.
TEST(TraceNames, OpeningIsNamedByTheOpeningCall) {
  sim::Simulator reader;
  state::reset();
  LibraryTrace t;
  const ReaderHandle h = Open_Device(reader.path().c_str(), 115200);
  ASSERT_GT(h, 0);
  // Closes while the trace is still running. As each result line must name Open_Device, this also
  // shows that closing adds none under another name.
  Close_USB(h);
  int results = 0;
  for (const std::string& l : t.lines())
    if (l.find(" . result ") != std::string::npos) {
      ++results;
      EXPECT_NE(l.find(" . result Open_Device 0"), std::string::npos) << l;
    }
  EXPECT_GE(results, 3);  // status twice, the identity in EEPROM
}

// A trace file of the reader's side, in a folder of its own.
class ReaderTrace {
 public:
  explicit ReaderTrace(sim::Simulator& sim) : sim_(sim) {
    char tmpl[] = "/tmp/vktl-reader-trace-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string error;
    sim_.trace(trace::Writer::open(dir_ + "/reader.txt", trace::Side::reader, &error));
  }
  ~ReaderTrace() {
    // Takes the writer off the simulator before its folder is removed.
    sim_.trace(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string text() {
    // Opens the file anew at each call, so a test that polls sees the lines added since.
    std::ifstream in(dir_ + "/reader.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string l;
    while (std::getline(in, l))
      if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

 private:
  // Only a reference, so the simulator has to outlive this object, whose destructor still calls
  // it.
  sim::Simulator& sim_;
  std::string dir_;
};

TEST_F(TraceSession, ReaderSideOfTheSameExchange) {
  // The reader's side has eight lines where the host's has ten: purge and result are events of the
  // host alone. A "-" stands in place of the handle, while ">" still means from host to reader.
  ReaderTrace reader(*sim);
  state::frame_sequence = 7;
  uint8_t buf[256];
  ASSERT_EQ(rf_get_status(h, buf), 0);
  // The reader writes its lines out once the host has closed the exchange.
  ASSERT_TRUE(eventually([&] { return reader.lines().size() == 8; })) << reader.text();
  const std::vector<std::string> lines = reader.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "- > wake 02");
  EXPECT_EQ(lines[1], "- < awake 10");
  EXPECT_EQ(lines[2], "- > request 07 4F 00 48 10 03 | seq=07 cmd=4F(status) len=0 data=- check=48:xor good");
  EXPECT_EQ(lines[3], "- < ack 10");
  EXPECT_EQ(lines[4], "- < start 02");
  EXPECT_EQ(lines[5], "- > go 10");
  EXPECT_EQ(lines[6].rfind("- < reply 07 00 2A 56 4B 52 ", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "- > accept 10");
}

// Key material of a whole session; each key has a DLE in it.
const Bytes kKeyA = {0xA1, 0x10, 0xC3, 0xD4, 0xE5, 0xF6};
const Bytes kKeyB = {0x5B, 0x6C, 0x7D, 0x10, 0x9F, 0x1E};
const Bytes kPassword = {0x41, 0x54, 0x38, 0x38, 0x52, 0x46, 0x32, 0x30};
const Bytes kAt080Key = {0x11, 0x22, 0x33, 0x44};

// Lines without their time stamps (whose digits could spell anything).
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Looks for each pair of neighbouring key bytes, spaced and unspaced: for kKeyA "A1 10" and
// "A110", then "10 C3" and so on. A single byte would turn up by chance. A pair such as "A1 10" is
// still found when the 10 is doubled on the line.
bool shows(const std::string& text, const Bytes& key) {
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    if (text.find(trace::hex(Bytes{key[i], key[i + 1]})) != std::string::npos) return true;
    if (text.find(trace::hex(Bytes{key[i], key[i + 1]}, nullptr, 0, false)) != std::string::npos) return true;
  }
  return false;
}
// The line bytes of every record of a pcap trace, one text line each (the
// record headers hold time stamps, whose bytes could spell anything).
std::string pcap_lines(const std::string& file) {
  // Reads a little-endian 32-bit number. The casts to uint8_t keep bytes from 80 up from being
  // sign-extended where char is signed.
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 | uint32_t(uint8_t(file[at + 2])) << 16 |
           uint32_t(uint8_t(file[at + 3])) << 24;
  };
  std::string out;
  // A pcap file has a header of 24 bytes, then records with a header of 16 each. The captured
  // length is at offset 8 of the record header, and the next record starts 16 + n bytes further
  // on.
  for (size_t at = 24; at + 16 <= file.size();) {
    const size_t n = le32(at + 8);
    const Bytes r(file.begin() + static_cast<long>(at) + 16, file.begin() + static_cast<long>(at + 16 + n));
    at += 16 + n;
    // Skips what precedes the line bytes: 13 fixed bytes, then three parts that each start with a
    // count. The name and the words take one byte per count, the hidden ranges two. Leaving them
    // out keeps text and offsets from passing for key bytes.
    size_t i = 13;
    i += 1 + r[i];  // name
    i += 1 + r[i];  // words
    i += 1 + 2 * size_t{r[i]};  // hidden ranges
    out += trace::hex({r.data() + i, r.size() - i}) + "\n";
  }
  return out;
}

// The three tests run the same session and differ in where the trace is taken: text from the host,
// pcap from the host, text from the reader.
class TraceKeys : public SimTest {
 protected:
  // Loads and uses every kind of key the exports send, changes a trailer to
  // new keys and reads it back (key B readable), and presents tag keys and
  // passwords. Results do not matter: what went over the line does.
  void session() {
    uint32_t serial = 0;
    Bytes ff(6, 0xFF), a = kKeyA, b = kKeyB, pw = kPassword, k4 = kAt080Key;
    // The first four bytes are those of kAt080Key, so the search for that key covers the
    // authentication operand as well as the key write.
    Bytes operand = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The bytes of kKeyA as hex text, so the search for key A covers the export that takes its key
    // in this form.
    char key_text[] = "A110C3D4E5F6";
    ASSERT_EQ(rf_card(h, 1, &serial), 0);
    ASSERT_EQ(rf_authentication_key(h, 0, 1, ff.data()), 0);
    ASSERT_EQ(rf_changeb3(h, 1, a.data(), 0, 0, 0, 1, 0x69, b.data()), 0);
    // The card is selected again and opened with the new key A, which shows that the trailer was
    // really changed.
    ASSERT_EQ(rf_card(h, 1, &serial), 0);
    ASSERT_EQ(rf_authentication_key(h, 0, 1, a.data()), 0);
    uint8_t block[16];
    // Block 7 is the trailer of sector 1 (4 * 1 + 3). Its last six bytes are key B, so this reply
    // carries a key from the reader to the host, the direction the other calls leave untried.
    ASSERT_EQ(rf_read(h, 7, block), 0);
    ASSERT_EQ(std::memcmp(block + 10, kKeyB.data(), 6), 0) << "key B is readable under these access bits";
    rf_load_key(h, 0, 1, a.data());
    rf_load_key_hex(h, 4, 1, key_text);
    rf_authentication(h, 0, 1);
    // Writes the trailer back as it was read, which sends key B inside an ordinary block write and
    // not in a key command.
    rf_write(h, 7, block);
    at080_authen(h, 0x1234, 1, operand.data());
    at080_write_key(h, 1, k4.data());
    at88rf020_check(h, 0, pw.data());
  }
};

TEST_F(TraceKeys, NoKeyByteInTheTextTrace) {
  LibraryTrace t;
  session();
  const std::string text = joined(t.lines());
  for (const Bytes& key : {kKeyA, kKeyB, kPassword, kAt080Key}) EXPECT_FALSE(shows(text, key)) << text;
  // Shows that the key commands were traced at all; an empty trace would pass the loop above. It
  // matters because a failed ASSERT in session() returns from session() only, and the test goes
  // on.
  EXPECT_NE(text.find("cmd=4C(mifare load key)"), std::string::npos);
  EXPECT_NE(text.find("cmd=5F(mifare authenticate key)"), std::string::npos);
}

TEST_F(TraceKeys, NoKeyByteInThePcapTrace) {
  TraceCapture capture(trace::Writer::Format::pcap);
  capture.attach_to_library();
  session();
  const std::string bytes = capture.bytes();
  // The library's writer is set for the whole process and not for one handle, so it is taken off
  // before other tests run.
  trace::set_library_writer(nullptr);
  const std::string lines = pcap_lines(bytes);
  for (const Bytes& key : {kKeyA, kKeyB, kPassword, kAt080Key}) EXPECT_FALSE(shows(lines, key)) << lines;
  // The command byte 4C followed by its length byte 12, read from the line bytes and not from a
  // decoded name.
  EXPECT_NE(lines.find("4C 12"), std::string::npos) << "the load-key requests are in the trace";
}

TEST_F(TraceKeys, NoKeyByteOnTheReaderSide) {
  ReaderTrace reader(*sim);
  session();
  // The reader's lines can reach the file after the host's calls have returned. Without the wait
  // the file could be short, and finding no key in it would prove little.
  ASSERT_TRUE(eventually([&] { return reader.text().find("cmd=64(type b frame)") != std::string::npos; }));
  const std::string text = joined(reader.lines());
  for (const Bytes& key : {kKeyA, kKeyB, kPassword, kAt080Key}) EXPECT_FALSE(shows(text, key)) << text;
}

// ---- Replay -----------------------------------------------------------------

// What a short session gives back: every result and output, in order.
std::vector<std::string> run_session(ReaderHandle h) {
  std::vector<std::string> out;
  // Joins each result and its output bytes into one string, such as "0:" and the hex bytes, so a
  // comparison of two lists covers both.
  auto put = [&](int r, const uint8_t* b = nullptr, size_t n = 0) { out.push_back(std::to_string(r) + ":" + trace::hex({b, n})); };
  uint8_t buf[256] = {};
  uint32_t serial = 0;
  Bytes ff(6, 0xFF);
  put(rf_get_status(h, buf), buf, rf_get_datalen());
  put(rf_card(h, 1, &serial), reinterpret_cast<uint8_t*>(&serial), 4);
  put(rf_authentication_key(h, 0, 1, ff.data()));
  put(rf_read(h, 4, buf), buf, 16);
  // The write sits between two reads of block 4, which can then give different data for the same
  // command. A replay has to answer by position in the trace and cannot look a command up.
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  put(rf_write(h, 4, data.data()));
  put(rf_read(h, 4, buf), buf, 16);
  put(rf_halt(h));
  put(rf_read(h, 4, buf));  // refused: the card is halted
  return out;
}

// record makes a trace from a live simulator; the tests then feed it to a second simulator that
// answers through a Replay.
class TraceReplay : public SimTest {
 protected:
  // Records run_session into a trace of the given form, from the host's side
  // or the reader's.
  std::string record(trace::Writer::Format format, trace::Side side, std::vector<std::string>* results) {
    char tmpl[] = "/tmp/vktl-replay-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string path = dir_ + (format == trace::Writer::Format::pcap ? "/session.pcap" : "/session.txt");
    std::string error;
    auto w = trace::Writer::open(path, side, &error);
    EXPECT_NE(w, nullptr) << error;
    // Open_Device's own exchanges are part of what a replay must answer.
    Close_USB(h);
    // Recording and playback both start from a reset library state. The sequence number is part of
    // each request and is compared, so a counter that had moved on would differ at byte 0.
    state::reset();
    // Only one side writes, so the file shows what that side alone records.
    if (side == trace::Side::host) trace::set_library_writer(std::move(w));
    else sim->trace(std::move(w));
    h = Open_Device(sim->path().c_str(), 115200);
    EXPECT_GT(h, 0);
    *results = run_session(h);
    Close_USB(h);
    // The handle is closed by now, and zero keeps it from being taken for an open one.
    h = 0;
    // The reader writes an exchange out once it has seen the host close it.
    EXPECT_TRUE(eventually([&] { return sim->stats().completed == sim->stats().wakeups; }));
    // Takes the writer off both sides before the path is returned, so nothing is added while the
    // caller reads the file.
    trace::set_library_writer(nullptr);
    sim->trace(nullptr);
    return path;
  }
  void TearDown() override {
    SimTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(TraceReplay, RecordedSessionsPlayBack) {
  for (auto format : {trace::Writer::Format::text, trace::Writer::Format::pcap})
    for (auto side : {trace::Side::host, trace::Side::reader}) {
      std::vector<std::string> recorded;
      const std::string path = record(format, side, &recorded);
      // No report file is given; failed() and summary() tell the outcome.
      auto replay = std::make_shared<sim::Replay>(sim::Replay::read(path), nullptr);
      sim::Simulator player;
      player.respond_with(replay);
      state::reset();
      const ReaderHandle p = Open_Device(player.path().c_str(), 115200);
      ASSERT_GT(p, 0) << path;
      // Each recording is compared with its own results. The four share one card, whose block 4
      // keeps what an earlier pass wrote.
      EXPECT_EQ(run_session(p), recorded) << path;
      Close_USB(p);
      EXPECT_FALSE(replay->failed()) << replay->summary();
      // Every recorded exchange has to be asked for. Without this a playback that stopped early
      // would still count as not failed.
      EXPECT_EQ(replay->used(), replay->size()) << replay->summary();
      // The next record() puts a new folder in dir_, and TearDown would then remove only the last
      // one.
      std::filesystem::remove_all(dir_);
      dir_.clear();
    }
}

TEST_F(TraceReplay, AMismatchNamesTheFirstDifferingByte) {
  std::vector<std::string> recorded;
  const std::string path = record(trace::Writer::Format::text, trace::Side::host, &recorded);
  // Receives the replay's message about the mismatch; the test reads it back through the same
  // stream.
  std::FILE* report = std::tmpfile();
  auto replay = std::make_shared<sim::Replay>(sim::Replay::read(path), report);
  sim::Simulator player;
  player.respond_with(replay);
  state::reset();
  const ReaderHandle p = Open_Device(player.path().c_str(), 115200);
  ASSERT_GT(p, 0);
  uint8_t buf[256];
  uint32_t serial = 0;
  Bytes ff(6, 0xFF);
  // These calls repeat the start of run_session. The replay compares in order, so a change here
  // would be reported in place of the block number.
  ASSERT_EQ(rf_get_status(p, buf), 0);
  ASSERT_EQ(rf_card(p, 1, &serial), 0);
  ASSERT_EQ(rf_authentication_key(p, 0, 1, ff.data()), 0);
  // At the first mismatch the reader stops answering, which the host sees as a timeout. The next
  // read asks for the recorded block and fails as well, so the replay does not pick up again.
  EXPECT_EQ(rf_read(p, 5, buf), VKTL_ERR_TIMEOUT);  // the recording read block 4
  EXPECT_EQ(rf_read(p, 4, buf), VKTL_ERR_TIMEOUT);  // silent from then on
  Close_USB(p);
  EXPECT_TRUE(replay->failed());
  // The message was written to this stream, so it stands at the end and has to go back to the
  // start before reading.
  std::rewind(report);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, report), nullptr);
  std::fclose(report);
  EXPECT_NE(std::string(line).find("differs from the trace at byte 3 (data byte 0): got 05, recorded 04"),
            std::string::npos)
      << line;
}

// A request as sent, the recorded one, and the message expected when they are compared.
struct DifferenceCase {
  const char* name;
  Bytes live;
  std::vector<int> recorded;  // -1: hidden in the trace
  const char* words;          // null: they agree
};

TEST(TraceReplayMatch, FirstDifferenceOfTwoRequests) {
  // In live a 10 inside the frame is doubled, while recorded holds it once, and positions count it
  // once. So 10 10 4F is sequence 10 and command 4F. The first difference decides: a longer
  // request is reported at its length byte, before its data is looked at.
  const DifferenceCase cases[] = {
      {"same", {0x01, 0x46, 0x01, 0x04, 0x42, 0x10, 0x03}, {0x01, 0x46, 0x01, 0x04, 0x42, 0x10, 0x03}, nullptr},
      {"hidden bytes match anything", {0x01, 0x5F, 0x02, 0xAA, 0xBB, 0x0B, 0x10, 0x03},
       {0x01, 0x5F, 0x02, -1, -1, -1, 0x10, 0x03}, nullptr},
      {"a doubled DLE is one byte", {0x10, 0x10, 0x4F, 0x00, 0x5F, 0x10, 0x03}, {0x11, 0x4F, 0x00, 0x5E, 0x10, 0x03},
       "differs from the trace at byte 0 (sequence): got 10, recorded 11"},
      {"command", {0x01, 0x47, 0x00, 0x46, 0x10, 0x03}, {0x01, 0x46, 0x00, 0x47, 0x10, 0x03},
       "differs from the trace at byte 1 (command): got 47, recorded 46"},
      {"check code", {0x01, 0x46, 0x00, 0x46, 0x10, 0x03}, {0x01, 0x46, 0x00, 0x47, 0x10, 0x03},
       "differs from the trace at byte 3 (check code): got 46, recorded 47"},
      {"longer", {0x01, 0x46, 0x01, 0x04, 0x42, 0x10, 0x03}, {0x01, 0x46, 0x00, 0x47, 0x10, 0x03},
       "differs from the trace at byte 2 (length): got 01, recorded 00"},
      {"shorter", {0x01, 0x46, 0x01, 0x10, 0x03}, {0x01, 0x46, 0x01, 0x04, 0x42, 0x10, 0x03},
       "differs from the trace at byte 3 (data byte 0): the frame ended, recorded 04"},
  };
  for (const DifferenceCase& c : cases) {
    const auto d = sim::Replay::difference(c.live, c.recorded);
    // The message is read from d only when the expectation fails, that is when d holds one.
    if (!c.words) EXPECT_FALSE(d) << c.name << ": " << *d;
    else EXPECT_EQ(d.value_or("agree"), c.words) << c.name;
  }
}

TEST(TraceReplayRead, TracesItCannotUse) {
  char tmpl[] = "/tmp/vktl-replay-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Writes a file into the test's folder and returns its path.
  auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return dir + "/" + name;
  };
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty", "# vktl trace 1, host side\n", "no exchange in this trace"},
      {"not a trace", "hello world\n", "t1:1: not a line of a vktl trace"},
      {"a pcap of another kind", std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8) + std::string(12, '\0') + "\x01" +
                                     std::string(3, '\0'),
       "not a pcap file of link type 147"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The files are named t0, t1 and so on in the order of the cases, which is why the second
    // message starts with "t1:1", file and line.
    const std::string path = write("t" + std::to_string(i++), c.text);
    try {
      sim::Replay::read(path);
      // Reached only when read() returns, so a trace that is accepted by mistake counts as a
      // failure.
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // A file that does not exist is reported by the same kind of exception as one that cannot be
  // used.
  EXPECT_THROW(sim::Replay::read(dir + "/missing"), std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vktl::test
