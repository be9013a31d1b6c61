// What every ISO 15693 export puts on the line: the request flags byte built
// from the caller's bits under each export's mask and base, the UID field,
// and the fields around them.
#include <functional>

#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

// Drives the exports with fixed arguments and checks the bytes each one sends, then the result
// code it makes of a scripted reply. Two tables carry most of the work: one sweeps the caller's
// flag bits over every flags-taking export, the other compares whole requests byte for byte. Both
// go through the request log, which must hold exactly one request when it is read, so it is
// cleared before each call. The later tests script the reader's answer first and look at the
// returned code instead.
class Iso15693Requests : public VicinityTest {};

const Uid kUid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x04, 0xE0};

// One export's rule for the flags byte: the caller's bits under mask move to the upper nibble, and
// base is added whatever the caller passes. With mask 0x03 and base 0x42, caller flags 7 give (7 &
// 3) << 4 = 0x30, and 0x30 | 0x42 = 0x72.
struct FlagsCase {
  const char* name;
  uint8_t sub;
  // Caller bits outside the mask are dropped without an error: the EAS exports, with mask 0x01,
  // ignore the address bit 0x02.
  uint8_t mask;
  uint8_t base;
  // Counted from the sub-command at index 0 and the flags at index 1, so the field starts at 2,
  // plus one for each parameter byte in front of it.
  int uid_at;  // index of the UID field in the request data, -1 when there is none
  std::function<int16_t(ReaderHandle, uint32_t, unsigned char*)> call;
};

// Every flags-taking export, with fixed other arguments.
std::vector<FlagsCase> flag_cases() {
  // Static because the lambdas below capture nothing and run after this function has returned. The
  // same holds for the output buffer, which the cases share and whose contents are not checked.
  static unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static unsigned char out[256];
  return {
      {"rf_reset_to_ready", 0x02, 0x03, 0x02, 2, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_reset_to_ready(h, f, u); }},
      {"rf_get_sysinfo", 0x04, 0x03, 0x02, 2, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_get_sysinfo(h, f, u, out); }},
      {"rf_read_mulblock", 0x05, 0x07, 0x02, 4, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_read_mulblock(h, f, 3, 2, u, out); }},
      {"rf_write_mulblock", 0x06, 0x07, 0x02, 4, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_write_mulblock(h, f, 3, 1, u, data); }},
      {"rf_lock_block", 0x07, 0x07, 0x02, 3, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_lock_block(h, f, 9, u); }},
      {"rf_write_AFI", 0x08, 0x07, 0x02, 3, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_write_AFI(h, f, 0x07, u); }},
      {"rf_write_DSFID", 0x09, 0x07, 0x02, 3, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_write_DSFID(h, f, 0x07, u); }},
      {"rf_lock_DSFID", 0x0A, 0x07, 0x02, 2, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_lock_DSFID(h, f, u); }},
      {"rf_get_mulblock_security", 0x0B, 0x03, 0x02, 4, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_get_mulblock_security(h, f, 3, 2, u, out); }},
      {"rf_lock_AFI", 0x0E, 0x07, 0x02, 2, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_lock_AFI(h, f, u); }},
      {"rf_write_2_blocks", 0x14, 0x03, 0x42, 3, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_write_2_blocks(h, f, 4, u, data); }},
      {"rf_lock_2_blocks", 0x15, 0x03, 0x42, 3, [](ReaderHandle h, uint32_t f, unsigned char* u) { return rf_lock_2_blocks(h, f, 4, u); }},
      {"rf_set_EAS", 0x10, 0x01, 0x02, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_set_EAS(h, f); }},
      {"rf_clear_EAS", 0x11, 0x01, 0x02, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_clear_EAS(h, f); }},
      {"rf_alarm_EAS", 0x12, 0x01, 0x02, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_alarm_EAS(h, f, out); }},
      {"rf_lock_EAS", 0x13, 0x01, 0x02, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_lock_EAS(h, f); }},
      {"rf_inventory", 0x00, 0x03, 0x06, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_inventory(h, f, 0x07, out); }},
      {"rf_inventory_read", 0x0C, 0x07, 0x06, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_inventory_read(h, f, 0x07, 0, 1, out); }},
      {"rf_fast_inventory_read", 0x0D, 0x07, 0x06, -1, [](ReaderHandle h, uint32_t f, unsigned char*) { return rf_fast_inventory_read(h, f, 0x07, 0, 1, out); }},
  };
}

// Each caller bit shows in the flags byte exactly when the export's mask
// honours it; the UID field is always there, the caller's UID only when the
// address bit is honoured and set; the request length never follows the flags.
TEST_F(Iso15693Requests, FlagsByteAndUidFieldForEveryMaskAndBase) {
  for (const FlagsCase& c : flag_cases()) {
    size_t length = 0;
    // Eight values cover every combination of the three low bits, including those a mask must
    // drop.
    for (uint32_t flags = 0; flags < 8; ++flags) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
      // A fresh, writable copy for each call, since the exports take a non-const pointer.
      Uid u = kUid;
      clear();
      // The result is ignored on purpose: whether a simulated tag accepts the request does not
      // matter here, only the bytes that went out.
      c.call(h, flags | 0x100, u.data());  // only the low byte counts
      const Bytes d = sent();
      // Stops the test before the two index reads below could run past a short request.
      ASSERT_GE(d.size(), 2u);
      EXPECT_EQ(d[0], c.sub);
      EXPECT_EQ(d[1], ((flags & c.mask) << 4) | c.base);
      // The first pass, with flags 0, sets the length that the other seven must match. An export
      // that left out the UID field when unaddressed would fail here.
      if (flags == 0) length = d.size();
      EXPECT_EQ(d.size(), length);
      if (c.uid_at >= 0) {
        const Bytes field(d.begin() + c.uid_at, d.begin() + c.uid_at + 8);
        // The address bit is tested without the mask because every export with a UID field honours
        // it. A new case with such a field and a mask lacking 0x02 would need flags & c.mask here.
        EXPECT_EQ(field, (flags & 2) ? bytes_of(kUid) : zeros(8));
      }
    }
  }
}

// An unaddressed request never reads the UID, so it may be null.
TEST_F(Iso15693Requests, UnaddressedRequestsTakeANullUid) {
  for (const FlagsCase& c : flag_cases()) {
    SCOPED_TRACE(c.name);
    clear();
    // 0x05 sets the two other bits and leaves the address bit 0x02 clear. Exports without a UID
    // field ignore the pointer anyway.
    c.call(h, 0x05, nullptr);
    const Bytes d = sent();
    if (c.uid_at >= 0) {
      EXPECT_EQ(Bytes(d.begin() + c.uid_at, d.begin() + c.uid_at + 8), zeros(8));
    }
  }
}

struct LayoutCase {
  const char* name;
  std::function<int16_t(ReaderHandle)> call;
  Bytes data;  // sub-command and parameters
};

// The fields of each request in place, one representative call each.
TEST_F(Iso15693Requests, RequestLayouts) {
  // These three are static so that the captureless lambdas in the table can name them; the local
  // uid below is used only in the expected bytes.
  static Uid u = kUid;
  static unsigned char out[256];
  static unsigned char blocks[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
  const Bytes uid = bytes_of(kUid);
  // Besides field order, the rows pin down values that depend on the flags or get cut. The
  // inventory's AFI 0x07 goes out only with flag bit 0 set: flags 3 send it, flags 0 and 2 send
  // 0x00 in its place. A DSFID of 0x1FE is cut to its low byte 0xFE, and reset to ready drops bit
  // 4, so its flags byte stays 0x02.
  const LayoutCase cases[] = {
      {"inventory flags 0", [](ReaderHandle h) { return rf_inventory(h, 0, 0x07, out); }, {0x00, 0x06, 0x00, 0x00}},
      {"inventory flags 3", [](ReaderHandle h) { return rf_inventory(h, 3, 0x07, out); }, {0x00, 0x36, 0x07, 0x00}},
      {"inventory flags 2", [](ReaderHandle h) { return rf_inventory(h, 2, 0x07, out); }, {0x00, 0x26, 0x00, 0x00}},
      {"inventory read", [](ReaderHandle h) { return rf_inventory_read(h, 4, 0x07, 0, 2, out); },
       {0x0C, 0x46, 0x04, 0x00, 0x00, 0x00, 0x02}},
      {"fast inventory read, AFI", [](ReaderHandle h) { return rf_fast_inventory_read(h, 1, 0x07, 5, 3, out); },
       {0x0D, 0x16, 0x04, 0x07, 0x00, 0x05, 0x03}},
      {"select", [](ReaderHandle h) { return rf_select_uid(h, u.data()); }, cat({{0x01, 0x22}, uid})},
      {"stay quiet", [](ReaderHandle h) { return rf_stay_quiet(h, u.data()); }, cat({{0x03, 0x22}, uid})},
      {"reset to ready flags 1", [](ReaderHandle h) { return rf_reset_to_ready(h, 1, u.data()); }, cat({{0x02, 0x12}, zeros(8)})},
      {"reset to ready flags 4", [](ReaderHandle h) { return rf_reset_to_ready(h, 4, u.data()); }, cat({{0x02, 0x02}, zeros(8)})},
      {"read flags 0", [](ReaderHandle h) { return rf_read_mulblock(h, 0, 3, 2, u.data(), out); }, cat({{0x05, 0x02, 0x03, 0x02}, zeros(8)})},
      {"read flags 6", [](ReaderHandle h) { return rf_read_mulblock(h, 6, 3, 2, u.data(), out); }, cat({{0x05, 0x62, 0x03, 0x02}, uid})},
      {"write 2 blocks", [](ReaderHandle h) { return rf_write_mulblock(h, 2, 7, 2, u.data(), blocks); },
       cat({{0x06, 0x22, 0x07, 0x02}, uid, {blocks, blocks + 8}})},
      {"lock block", [](ReaderHandle h) { return rf_lock_block(h, 0, 9, u.data()); }, cat({{0x07, 0x02, 0x09}, zeros(8)})},
      {"security flags 4", [](ReaderHandle h) { return rf_get_mulblock_security(h, 4, 1, 5, u.data(), out); }, cat({{0x0B, 0x02, 0x01, 0x05}, zeros(8)})},
      {"write_2_blocks", [](ReaderHandle h) { return rf_write_2_blocks(h, 0, 4, u.data(), blocks); },
       cat({{0x14, 0x42, 0x04}, zeros(8), {blocks, blocks + 8}})},
      {"lock_2_blocks flags 3", [](ReaderHandle h) { return rf_lock_2_blocks(h, 3, 6, u.data()); }, cat({{0x15, 0x72, 0x06}, uid})},
      {"write AFI flags 2", [](ReaderHandle h) { return rf_write_AFI(h, 2, 0x07, u.data()); }, cat({{0x08, 0x22, 0x07}, uid})},
      {"write AFI flags 0", [](ReaderHandle h) { return rf_write_AFI(h, 0, 0x07, u.data()); }, cat({{0x08, 0x02, 0x07}, zeros(8)})},
      {"write DSFID", [](ReaderHandle h) { return rf_write_DSFID(h, 2, 0x1FE, u.data()); }, cat({{0x09, 0x22, 0xFE}, uid})},
      {"lock DSFID flags 1", [](ReaderHandle h) { return rf_lock_DSFID(h, 1, u.data()); }, cat({{0x0A, 0x12}, zeros(8)})},
      {"lock AFI", [](ReaderHandle h) { return rf_lock_AFI(h, 6, u.data()); }, cat({{0x0E, 0x62}, uid})},
      {"set EAS flags 3", [](ReaderHandle h) { return rf_set_EAS(h, 3); }, {0x10, 0x12, 0x04}},
      {"alarm EAS", [](ReaderHandle h) { return rf_alarm_EAS(h, 0, out); }, {0x12, 0x02, 0x04}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.call(h);
    const auto r = only_request();
    // Every export in the table shares this reader command; the sub-command in data byte 0 tells
    // them apart.
    EXPECT_EQ(r.command, 0x20);
    EXPECT_EQ(r.data, c.data);
  }
}

TEST_F(Iso15693Requests, ConfigModeRoutesByMode) {
  // An unknown mode is refused before anything is sent. This check has to stay first, while the
  // log is still empty.
  EXPECT_EQ(rf_config_mode(h, 2, 5), VKTL_ERR_VALUE);
  EXPECT_TRUE(requests().empty());

  // Only the low byte of the mode counts, so 0x100 selects mode 0.
  EXPECT_EQ(rf_config_mode(h, 0x100, 5), 0);  // mode 0: I-CODE1 configuration 2
  auto r = only_request();
  EXPECT_EQ(r.command, 0x10);
  EXPECT_EQ(r.data, (Bytes{0x01, 0x02, 0x05}));

  clear();
  EXPECT_EQ(rf_config_mode(h, 1, 0x33), 0);
  r = only_request();
  EXPECT_EQ(r.command, 0x1A);
  EXPECT_EQ(r.data, (Bytes{0x01, 0x33}));
  // The value also reached the simulated reader, so the request was understood as well as sent.
  EXPECT_EQ(field().reader_setting, 0x33);
  reply_with({}, 0x02);
  EXPECT_EQ(rf_config_mode(h, 1, 0x34), 0x02);
}

// Tag status as the write, lock, select and reset requests report it.
TEST_F(Iso15693Requests, TagReplyStatus) {
  // The result is the first of these that applies: nonzero byte 0, nonzero byte 1, then, if bit 0
  // of the tag flags in byte 2 is set, the error code in byte 3. A missing or zero code becomes
  // 0x0F, so a flagged error cannot pass for success. An empty reply counts as success.
  struct Case {
    Bytes reply;
    int16_t result;
  } cases[] = {
      {{0x00, 0x00, 0x00}, 0},
      {{0x00, 0x00, 0x02, 0x33}, 0},     // a flag other than the error bit
      {{0x00, 0x00, 0x01, 0x12}, 0x12},  // the tag's error code
      {{0x00, 0x00, 0x01}, 0x0F},        // error flagged, no code
      {{0x00, 0x00, 0x01, 0x00}, 0x0F},
      {{0x06, 0x09, 0x01, 0x12}, 0x06},  // the reader's status comes first
      {{0x00, 0x09, 0x01, 0x12}, 0x09},
      {{}, 0},
  };
  Uid u = kUid;
  for (const Case& c : cases) {
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and the braced list would not compile.
    for (auto call : {+[](ReaderHandle h, unsigned char* u) { return rf_select_uid(h, u); },
                      +[](ReaderHandle h, unsigned char* u) { return rf_lock_block(h, 2, 1, u); },
                      +[](ReaderHandle h, unsigned char*) { return rf_clear_EAS(h, 0); }}) {
      reply_with(c.reply);
      EXPECT_EQ(call(h, u.data()), c.result);
    }
  }
  reply_with({0x00, 0x00, 0x01, 0x12});  // stay quiet tests the reader's bytes only
  EXPECT_EQ(rf_stay_quiet(h, u.data()), 0);
  // Byte 1 is the reader's second status byte, and stay quiet does report that one.
  reply_with({0x00, 0x07});
  EXPECT_EQ(rf_stay_quiet(h, u.data()), 7);
}

TEST_F(Iso15693Requests, LinkCodesPassThrough) {
  // Zeroed so that the last check can show that neither failing call wrote a first output byte.
  unsigned char out[256] = {};
  reply_with({}, 0x05);  // the reader refused the frame
  EXPECT_EQ(rf_inventory(h, 0, 0, out), 5);
  // Handle 0 is rejected with its own code, which reaches the caller unchanged just as the
  // reader's status 5 does above.
  EXPECT_EQ(rf_read_mulblock(0, 0, 0, 1, nullptr, out), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(out[0], 0);
}

}  // namespace
}  // namespace vktl::test
