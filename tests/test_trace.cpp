// The trace writer on its own: how frames and events read in the text form,
// what is masked, and the pcap records.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/trace.h"
#include "tests/bytes.h"
#include "tests/trace_capture.h"

namespace vktl::test {
namespace {

using trace::Dir;
using trace::Event;
using vktl::test::Bytes;

// Gives a frame as it travels on the line: each 0x10 inside doubled and the closing 10 03 added.
// The buffer is sized by escaped_size first and then cut to the length that escape reports.
Bytes line_of(const Bytes& frame) {
  Bytes out(frame::escaped_size(frame.size()));
  out.resize(frame::escape(frame, out.data()));
  return out;
}

// Builds the unescaped frame of sequence number, command, length, data and check; build_frame
// returns how much of the buffer it used. Replies have the same layout with the status in the
// command's place, so tests also build replies with this.
Bytes request(uint8_t seq, uint8_t cmd, const Bytes& data, uint8_t mode = frame::kCheckXor) {
  Bytes f(frame::kMaxFrame);
  f.resize(frame::build_frame(seq, cmd, data, mode, f));
  return f;
}

// The mode has to be given beside the bytes, since the line does not say how it is checked: the
// last two bytes before 10 03 are the check for CRC-16, the last one for the other modes.
struct FrameCase {
  const char* name;
  Dir dir;
  Bytes line;
  uint8_t mode;
  const char* shown;  // the line after its time stamp
};

// The check and the length are judged apart. In the malformed case the length says 5 but one data
// byte is there, yet 05^00^05^AB = AB, so the check is still good. Without an end there is no
// telling which byte is the check, so the broken-off frame shows none. An end byte other than 03
// is added as end=15 and leaves the verdict on the check alone.
TEST(TraceText, FramesAsTheTraceShowsThem) {
  const FrameCase cases[] = {
      {"status request", Dir::to_reader, {0x07, 0x4F, 0x00, 0x48, 0x10, 0x03}, frame::kCheckXor,
       "3 > request 07 4F 00 48 10 03 | seq=07 cmd=4F(status) len=0 data=- check=48:xor good"},
      {"a DLE is doubled on the line, single in the fields", Dir::to_reader,
       {0x10, 0x10, 0x4F, 0x00, 0x5F, 0x10, 0x03}, frame::kCheckXor,
       "3 > request 10 10 4F 00 5F 10 03 | seq=10 cmd=4F(status) len=0 data=- check=5F:xor good"},
      {"CRC-16", Dir::to_reader, {0x00, 0x4F, 0x00, 0xE0, 0x60, 0x10, 0x03}, frame::kCheckCrc16,
       "3 > request 00 4F 00 E0 60 10 03 | seq=00 cmd=4F(status) len=0 data=- check=E060:crc16 good"},
      {"CRC-8 with the wrong code", Dir::to_reader, {0x00, 0x4F, 0x00, 0x64, 0x10, 0x03}, frame::kCheckCrc8,
       "3 > request 00 4F 00 64 10 03 | seq=00 cmd=4F(status) len=0 data=- check=64:crc8 bad-check"},
      {"reply with data", Dir::to_host, {0x05, 0x00, 0x02, 0xAB, 0xCD, 0x61, 0x10, 0x03}, frame::kCheckXor,
       "3 < reply 05 00 02 AB CD 61 10 03 | seq=05 status=00 len=2 data=ABCD check=61:xor good"},
      {"reply with a reader status", Dir::to_host, {0x05, 0x04, 0x00, 0x01, 0x10, 0x03}, frame::kCheckXor,
       "3 < reply 05 04 00 01 10 03 | seq=05 status=04 len=0 data=- check=01:xor good"},
      {"length claims more than the frame carries", Dir::to_host, {0x05, 0x00, 0x05, 0xAB, 0xAB, 0x10, 0x03},
       frame::kCheckXor, "3 < reply 05 00 05 AB AB 10 03 | seq=05 status=00 len=5 data=AB check=AB:xor malformed"},
      {"broken off", Dir::to_host, {0x05, 0x00, 0x02, 0xAB}, frame::kCheckXor,
       "3 < reply 05 00 02 AB | seq=05 status=00 len=2 data=AB incomplete"},
      {"closed by another byte than ETX", Dir::to_host, {0x05, 0x04, 0x00, 0x01, 0x10, 0x15}, frame::kCheckXor,
       "3 < reply 05 04 00 01 10 15 | seq=05 status=04 len=0 data=- check=01:xor good end=15"},
  };
  for (const FrameCase& c : cases) {
    TraceCapture t;
    // A new capture for each case keeps the expected output to a single line. The 3 is the handle
    // that begins it.
    t.writer().frame(3, c.dir, c.line, c.mode);
    EXPECT_EQ(t.lines(), std::vector<std::string>{c.shown}) << c.name;
  }
}

// The mark after the handle tells the kinds apart: > and < for bytes with a direction, a dot for
// notes. A note shows its text and its number only where they are given, so purge stands alone and
// the retry with empty text shows just 2.
TEST(TraceText, EventsOfAnExchange) {
  TraceCapture t;
  trace::Writer& w = t.writer();
  w.note(2, Event::purge);
  w.byte(2, Dir::to_reader, Event::wake, 0x02);
  w.note(2, Event::timeout, "awake");
  w.note(2, Event::retry, {}, 2);
  w.bytes(2, Dir::to_host, Event::noise, Bytes{0x55, 0xAA});
  w.note(2, Event::result, "rf_get_status", -17);
  const std::vector<std::string> want = {
      "2 . purge", "2 > wake 02", "2 . timeout awake", "2 . retry 2", "2 < noise 55 AA", "2 . result rf_get_status -17",
  };
  EXPECT_EQ(t.lines(), want);
}

// On the reader's side handle 0 is shown as a dash. The header line is looked for in bytes(),
// because lines() leaves it out.
TEST(TraceText, ReaderSideHasNoHandle) {
  TraceCapture t(trace::Writer::Format::text, trace::Side::reader);
  t.writer().byte(0, Dir::to_reader, Event::wake, 0x02);
  EXPECT_EQ(t.lines(), std::vector<std::string>{"- > wake 02"});
  EXPECT_NE(t.bytes().find("# vktl trace 1, reader side"), std::string::npos);
}

// ---- Masking ------------------------------------------------------------------

// A key whose bytes include a DLE, so that a doubling would show it.
const Bytes kKey6 = {0xA1, 0x10, 0xC3, 0xD4, 0xE5, 0xF6};
// Begins with the same six bytes as kKey6, so searching for kKey6 also finds a leak of this key.
const Bytes kKey8 = {0xA1, 0x10, 0xC3, 0xD4, 0xE5, 0xF6, 0x97, 0x88};

// Takes the parts in order, so that a case can keep its header, key and padding visibly apart.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// True when two key bytes in a row show anywhere, spaced or not.
bool shows_key(const std::string& text, const Bytes& key) {
  // Pairs are searched for because a single byte value may turn up by chance in another field. The
  // 0x10 in the keys does not hide a leak even if it is doubled: A1 10 10 C3 still contains both
  // A1 10 and 10 C3. A key of fewer than two bytes gives no pairs and so is never found.
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    const std::string spaced = trace::hex(Bytes{key[i], key[i + 1]});
    const std::string packed = trace::hex(Bytes{key[i], key[i + 1]}, nullptr, 0, false);
    if (text.find(spaced) != std::string::npos || text.find(packed) != std::string::npos) return true;
  }
  return false;
}

// data_shown holds two characters for each byte of data, and a hidden byte is two stars. The
// number of bytes thus stays visible where their values do not.
struct MaskCase {
  const char* name;
  uint8_t command;
  Bytes data;
  const char* data_shown;
};

// What is hidden depends on the command and on what the data holds. Blocks 7 and 0xBF are sector
// trailers, the last of 4 blocks below 128 and of 16 from there on, and their four access bytes
// between the keys stay readable. In an APDU the header and length byte stay and the body is
// hidden, also when a CID moves it along: in the type B I-block 13 = 2 + 5 + 6, so the six hidden
// bytes begin after the two prefix bytes and five header bytes.
TEST(TraceMask, KeyMaterialNeverShows) {
  const Bytes trailer_bits = {0xFF, 0x07, 0x80, 0x69};
  const MaskCase cases[] = {
      {"rf_load_key: table entry and key", 0x4C, join({{0x00, 0x01}, Bytes(6, 0x01), {0, 0}, kKey6, {0, 0}}),
       "0001********************************"},
      {"rf_authentication_key", 0x5F, join({{0x04, 0x01}, kKey6}), "0401************"},
      {"rf_write of a trailer below 128", 0x47, join({{0x07}, kKey6, trailer_bits, kKey6}),
       "07************FF078069************"},
      {"rf_write of a 4K trailer", 0x47, join({{0xBF}, kKey6, trailer_bits, kKey6}),
       "BF************FF078069************"},
      {"at080_authen", 0x73, join({{0x34, 0x12, 0x01}, kKey8}), "341201****************"},
      {"at080_write_key", 0x7D, join({{0x02}, Bytes(kKey6.begin(), kKey6.begin() + 4)}), "02********"},
      {"at88rf020_check in a type B frame", 0x64, join({{0, 0, 0, 10, 0x16, 0x00}, kKey8}),
       "0000000A1600****************"},
      // APDUs that carry a PIN or a key, in each request that carries an APDU.
      {"VERIFY by rf_pro_trn", 0x5B, join({{0, 0, 0, 11, 0x00, 0x20, 0x00, 0x01, 0x06}, kKey6}),
       "0000000B0020000106************"},
      {"EXTERNAL AUTHENTICATE in a type B I-block with a CID", 0x64,
       join({{0, 0, 0, 13, 0x0A, 0x01, 0x00, 0x82, 0x00, 0x00, 0x06}, kKey6}), "0000000D0A010082000006************"},
      {"GENERAL AUTHENTICATE behind a CID by rf_desfile_trn", 0x6C,
       join({{0x0A, 0x01, 0x00, 0x86, 0x00, 0x00, 0x06}, kKey6}), "0A010086000006************"},
      {"CHANGE REFERENCE DATA to SAM slot 0", 0x09,
       join({{0x00, 0x00, 0x11, 0x00, 0x24, 0x00, 0x01, 0x0C}, kKey6, kKey6}),
       "000011002400010C************************"},
      {"INTERNAL AUTHENTICATE to the contact card", 0x5E,
       join({{0x00, 0x40, 0x0B, 0x00, 0x88, 0x00, 0x00, 0x06}, kKey6}), "00400B0088000006************"},
      {"RESET RETRY COUNTER by rf_sam_trn", 0x3D, join({{0x00, 0x00, 0x0B, 0x00, 0x2C, 0x00, 0x01, 0x06}, kKey6}),
       "00000B002C000106************"},
      {"VERIFY by rf_sam_sel_trans", 0x22, join({{0x0B, 0x02, 0x00, 0x21, 0x00, 0x80, 0x06}, kKey6}),
       "0B020021008006************"},
      {"GENERAL AUTHENTICATE by ARM_sam_sel_trn", 0x1C, join({{0x0B, 0x00, 0x87, 0x00, 0x00, 0x06}, kKey6}),
       "0B0087000006************"},
  };
  for (const MaskCase& c : cases) {
    // The check is hidden with the key, because an XOR over otherwise known bytes would give away
    // the XOR of the key bytes. The verdict "good" is still shown. Both modes are run since the
    // check is one byte in one and two in the other.
    for (uint8_t mode : {frame::kCheckXor, frame::kCheckCrc16}) {
      TraceCapture t;
      t.writer().frame(1, Dir::to_reader, line_of(request(0x21, c.command, c.data, mode)), mode);
      const std::string text = t.bytes();
      EXPECT_FALSE(shows_key(text, kKey6)) << c.name << "\n" << text;
      // Choosing the text by mode alone relies on kCheckXor being zero.
      EXPECT_NE(text.find(std::string("data=") + c.data_shown + " check=" + (mode ? "****:crc16" : "**:xor") + " good"),
                std::string::npos)
          << c.name << "\n" << text;
      // The line form hides the same bytes, each once: 0x10 in a key is
      // not doubled, so the line's length does not give it away.
      EXPECT_EQ(text.find("10 10"), std::string::npos) << c.name << "\n" << text;
    }
    // The pcap form, and the reader's side of the line, hide the same.
    for (trace::Side side : {trace::Side::host, trace::Side::reader}) {
      // The reader's side passes handle 0, as it has none of its own.
      TraceCapture t(trace::Writer::Format::pcap, side);
      t.writer().frame(side == trace::Side::host ? 1 : 0, Dir::to_reader, line_of(request(0x21, c.command, c.data)),
                       frame::kCheckXor);
      const std::string file = t.bytes();
      // The file is binary, so it is turned into packed hex first and then searched like the text
      // form.
      EXPECT_FALSE(shows_key(trace::hex(Bytes(file.begin(), file.end()), nullptr, 0, false), kKey6)) << c.name;
    }
  }
}

// The counterpart of KeyMaterialNeverShows: requests close to the masked ones must stay readable.
// Block 4 is no trailer, so the same key bytes show there as card data. The type B frame has 8
// bytes where the key check has 10, and the ISO 15693 command carries no APDU, so its bytes are
// not searched for one.
TEST(TraceMask, OrdinaryRequestsShowEverything) {
  const MaskCase cases[] = {
      {"rf_write of a data block", 0x47, join({{0x04}, kKey6, kKey6, {1, 2, 3, 4}}),
       "04A110C3D4E5F6A110C3D4E5F601020304"},
      {"rf_authentication (loaded key)", 0x44, {0x00, 0x01}, "0001"},
      {"type B frame of another length", 0x64, join({{0, 0, 0, 8, 0x16, 0x00}, Bytes(6, 0x33)}),
       "000000081600333333333333"},
      {"SELECT by rf_pro_trn", 0x5B, {0, 0, 0, 7, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, "0000000700A40400023F00"},
      {"READ BINARY to SAM slot 0", 0x09, {0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x20}, "00000500B0000020"},
      {"an ISO 15693 request whose bytes look like a VERIFY behind two length bytes",
       0x20,
       {0x01, 0x22, 0x00, 0x20, 0x00, 0x01, 0x06, 0x33},
       "0122002000010633"},
  };
  for (const MaskCase& c : cases) {
    TraceCapture t;
    t.writer().frame(1, Dir::to_reader, line_of(request(0x21, c.command, c.data)), frame::kCheckXor);
    // With " check=" at its end the search also fails if data is shown beyond what is expected.
    EXPECT_NE(t.bytes().find(std::string("data=") + c.data_shown + " check="), std::string::npos) << c.name << "\n"
                                                                                              << t.bytes();
  }
}

// A read reply does not say which block it holds, so the writer has to remember the request before
// it. Both replies carry the same 16 bytes; only the remembered block number makes the difference.
// That is why one capture serves both exchanges and each request must be written before its reply.
TEST(TraceMask, TrailerReadBackHidesItsKeys) {
  TraceCapture t;
  const Bytes trailer = join({kKey6, {0xFF, 0x07, 0x80, 0x69}, kKey6});
  for (uint8_t block : {uint8_t{7}, uint8_t{8}}) {
    t.writer().frame(1, Dir::to_reader, line_of(request(0x21, 0x46, {block})), frame::kCheckXor);
    // The 0x00 in the command's place is the status of a successful reply.
    t.writer().frame(1, Dir::to_host, line_of(request(0x21, 0x00, trailer)), frame::kCheckXor);
  }
  const std::vector<std::string> lines = t.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("data=************FF078069************ check=**:xor good"), std::string::npos) << lines[1];
  // Block 8 is a data block: its bytes are card data.
  EXPECT_NE(lines[3].find("data=A110C3D4E5F6FF078069A110C3D4E5F6 check="), std::string::npos) << lines[3];
}

// The length byte still says 8, but only four data bytes are there: 04 01 and two of the key. The
// key bytes that did arrive are hidden as in a whole frame, and "incomplete" stands where the
// check would be.
TEST(TraceMask, CutShortHidesEverythingFromTheKeyOn) {
  TraceCapture t;
  Bytes line = line_of(request(0x21, 0x5F, join({{0x04, 0x01}, kKey6})));
  line.resize(8);  // up to the second key byte's doubling: no check, no end
  t.writer().frame(1, Dir::to_reader, line, frame::kCheckXor);
  const std::string text = t.bytes();
  EXPECT_NE(text.find("data=0401**** incomplete"), std::string::npos) << text;
}

TEST(TracePcap, RecordsCarryTheLineWithSecretsZeroed) {
  TraceCapture t(trace::Writer::Format::pcap);
  const Bytes req = line_of(request(0x21, 0x5F, join({{0x04, 0x01}, kKey6})));
  t.writer().frame(7, Dir::to_reader, req, frame::kCheckXor);
  t.writer().note(7, Event::result, "rf_authentication_key", -17);
  const std::string file = t.bytes();
  ASSERT_GE(file.size(), 24u);
  // The casts to uint8_t come before the shifts because char may be signed: a byte such as 0xD4
  // would otherwise widen to a negative number and spoil the higher bytes.
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 | uint32_t(uint8_t(file[at + 2])) << 16 |
           uint32_t(uint8_t(file[at + 3])) << 24;
  };
  EXPECT_EQ(le32(0), 0xA1B2C3D4u);
  EXPECT_EQ(le32(20), 147u);  // DLT_USER0

  // A pcap file has a 24-byte header, and each record a 16-byte header whose third field, at
  // offset 8, is the length of the stored bytes.
  const size_t n = le32(24 + 8);
  const std::string body = file.substr(24 + 16, n);
  const Bytes b(body.begin(), body.end());
  EXPECT_EQ(b[0], 1);  // record version
  EXPECT_EQ(b[1], 0);  // to the reader
  EXPECT_EQ(b[2], static_cast<uint8_t>(Event::request));
  EXPECT_EQ((Bytes{b[4], b[5], b[6], b[7]}), (Bytes{0, 0, 0, 7}));  // handle
  EXPECT_EQ(b[9], 1);   // secrets hidden
  EXPECT_EQ(b[10], 1);  // the writer found the check good
  const size_t name_len = b[13];
  EXPECT_EQ(std::string(body.substr(14, name_len)), "mifare authenticate key");
  // The name and the words each follow a byte with their length, so later fields have no fixed
  // place and have to be reached step by step.
  size_t at = 14 + name_len;
  at += 1 + b[at];  // words
  ASSERT_EQ(b[at], 1);  // one hidden range: key and check
  // Start and length count in the unescaped frame: 21 5F 08 04 01 come first, so the key begins at
  // 5, and its six bytes with the one check byte make 7.
  EXPECT_EQ(b[at + 1], 5);
  EXPECT_EQ(b[at + 2], 7);
  const Bytes wire(b.begin() + static_cast<long>(at) + 3, b.end());
  // The seven zeros stand for the key and the check. The 0x10 in the key was two bytes on the line
  // but is one zero here, so the record does not give away where it was.
  EXPECT_EQ(wire, (Bytes{0x21, 0x5F, 0x08, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x03}));
  EXPECT_FALSE(shows_key(trace::hex(Bytes(file.begin(), file.end())), kKey6));

  // The result record: its code and the function's name.
  const size_t second = 24 + 16 + n;
  const std::string r = file.substr(second + 16, le32(second + 8));
  EXPECT_EQ(uint8_t(r[2]), static_cast<uint8_t>(Event::result));
  // The code is stored in 16 bits, high byte first, in two's complement: 65536 - 17 = 0xFFEF.
  EXPECT_EQ((uint8_t(r[11]) << 8 | uint8_t(r[12])), 0xFFEF);  // -17
  EXPECT_EQ(r.substr(14, uint8_t(r[13])), "rf_authentication_key");
}

TEST(TraceFile, AppendsAndRefusesAForeignPcap) {
  char dir_template[] = "/tmp/vktl-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string text = dir + "/t.txt", pcap = dir + "/t.pcap", foreign = dir + "/other.pcap";
  // The second run opens files that already exist. Each writer is destroyed before the next is
  // opened, so its file is closed by the time the path comes up again.
  for (int run = 0; run < 2; ++run) {
    std::string error;
    for (const std::string& p : {text, pcap}) {
      auto w = trace::Writer::open(p, trace::Side::host, &error);
      ASSERT_NE(w, nullptr) << error;
      w->note(1, Event::purge);
    }
  }
  auto read = [](const std::string& p) {
    std::string s;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  const std::string t = read(text);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4) << t;  // a header and a line per run
  // One pcap file header, then the two runs' records.
  const std::string p = read(pcap);
  // The 16 bytes are the 14 fixed ones, an empty name, a zero length for the words and a zero
  // count of hidden ranges, with no line bytes after them. The total is 24 + 2 * 32 = 88; a second
  // file header would make it 112.
  EXPECT_EQ(p.size(), 24u + 2 * (16u + 16u)) << p.size();  // record header, 16-byte purge

  { std::FILE* f = std::fopen(foreign.c_str(), "wb"); std::fputs("not a capture", f); std::fclose(f); }
  std::string error;
  // Besides refusing, open must leave the file as it was: the contents are read back below.
  EXPECT_EQ(trace::Writer::open(foreign, trace::Side::host, &error), nullptr);
  EXPECT_NE(error.find("not a pcap file of link type 147"), std::string::npos) << error;
  EXPECT_EQ(read(foreign), "not a capture");
  std::filesystem::remove_all(dir);
}

// A trace holds UIDs and card data: made for its owner whatever the umask,
// and never written through a link, into a pipe or into another's file.
TEST(TraceFile, OnlyARegularFileOfTheUsersOwn) {
  char dir_template[] = "/tmp/vktl-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  };
  // With the umask at 0 the permissions are just those the writer asks for. Under a strict umask a
  // careless mode would be narrowed to 0600 and the test would pass for the wrong reason.
  const mode_t old_mask = umask(0);
  for (const char* name : {"/new.txt", "/new.pcap"}) {
    std::string error;
    EXPECT_NE(trace::Writer::open(dir + name, trace::Side::host, &error), nullptr) << error;
    struct stat st;
    ASSERT_EQ(stat((dir + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  umask(old_mask);

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // links are made.
  std::ofstream(dir + "/victim.txt") << "precious";
  ASSERT_EQ(symlink((dir + "/victim.txt").c_str(), (dir + "/link.txt").c_str()), 0);
  // Opening this path with creation allowed would follow the link and make gone.txt, hence the
  // check further down that it does not exist.
  ASSERT_EQ(symlink((dir + "/gone.txt").c_str(), (dir + "/dangling.pcap").c_str()), 0);
  // Nobody reads from this pipe, so an ordinary blocking open for writing would wait here forever
  // instead of failing.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* says;
  };
  std::vector<Case> cases = {
      {dir + "/link.txt", "symbolic link"},
      {dir + "/dangling.pcap", "symbolic link"},
      {dir + "/fifo", "not a regular file"},
      {dir, "cannot open"},
  };
  // Giving a file to another user takes root's rights, so this case is added only when the test
  // runs as root. Root could write to the file all the same, so the refusal has to come from the
  // writer's own look at the owner.
  if (geteuid() == 0) {
    std::ofstream(dir + "/theirs.txt") << "precious";
    ASSERT_EQ(chown((dir + "/theirs.txt").c_str(), 65534, 65534), 0);
    cases.push_back({dir + "/theirs.txt", "another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(trace::Writer::open(c.path, trace::Side::host, &error), nullptr);
    // The message is checked as well as the null result, so that a path refused for some other
    // reason does not count as a pass.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // A refusal that came after truncating or appending would show here: the link's target must
  // still hold its text.
  EXPECT_EQ(read(dir + "/victim.txt"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir + "/gone.txt"));
  if (geteuid() == 0) {
    EXPECT_EQ(read(dir + "/theirs.txt"), "precious");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vktl::test
