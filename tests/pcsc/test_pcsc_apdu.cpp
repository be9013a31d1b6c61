// Command APDUs, the class FF pseudo-APDUs in their PC/SC byte layouts, and
// DEVICENAME.
#include <gtest/gtest.h>

#include "pcsc/apdu.h"
#include "pcsc/settings.h"
#include "tests/pcsc/hex.h"

using namespace vktl::pcsc;
using vktl::pcsc::test::hex;

TEST(PcscApdu, ShortApduCases) {
  struct Case {
    const char* bytes;
    bool ok;
    size_t data;
    std::optional<unsigned> le;
  } cases[] = {
      {"00A40400", true, 0, std::nullopt},          // case 1
      {"00B0000010", true, 0, 16u},                 // case 2
      {"00B0000000", true, 0, 256u},                // Le 00 is 256
      {"00A4040002 3F00", true, 2, std::nullopt},   // case 3
      {"00A4040002 3F00 00", true, 2, 256u},        // case 4
      {"00A404", false, 0, std::nullopt},           // no header
      {"00A4040003 3F00", false, 0, std::nullopt},  // Lc longer than the data
      {"00A4040001 3F00 00 00", false, 0, std::nullopt},
      {"00A4040000 0002 3F00", false, 0, std::nullopt},  // extended length
      {"00B0000000 10", false, 0, std::nullopt},         // Lc 00 with a byte after it
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    const auto a = parse_apdu(bytes);
    ASSERT_EQ(a.has_value(), c.ok) << c.bytes;
    if (!a) continue;
    EXPECT_EQ(a->data.size(), c.data) << c.bytes;
    EXPECT_EQ(a->le, c.le) << c.bytes;
  }
}

TEST(PcscApdu, PseudoApdusDecodeToTheirFields) {
  struct Case {
    const char* bytes;
    Op op;
    // The address comes from P1 P2 for reads and writes, so FFB0010000 gives 0x100, but from the
    // body for FF86: 01 01C8 61 1F gives address 0x1C8, key B and slot 31. Here le is a plain
    // number, with 0 for no Le and 256 for an Le of 00.
    unsigned address, target, le;
    bool key_b;
    unsigned key_slot;
    // Only bytes left as a payload count: a key, a PIN or block data. The bodies of authenticate,
    // value and copy_value are decoded into fields, so their rows expect 0.
    size_t data;
  } cases[] = {
      {"FFCA000000", Op::get_uid, 0, 0, 256, false, 0, 0},
      {"FFCA000004", Op::get_uid, 0, 0, 4, false, 0, 0},
      {"FFCA010000", Op::get_historical, 0, 0, 256, false, 0, 0},
      {"FF82000106 FFFFFFFFFFFF", Op::load_key, 0, 0, 0, false, 1, 6},
      {"FF86000005 01 0004 60 01", Op::authenticate, 4, 0, 0, false, 1, 0},
      {"FF86000005 01 01C8 61 1F", Op::authenticate, 0x1C8, 0, 0, true, 31, 0},
      {"FF88 0008 61 01", Op::authenticate, 8, 0, 0, true, 1, 0},  // the older form
      {"FF20000008 4154383852463230", Op::verify, 0, 0, 0, false, 0, 8},
      {"FFB0000410", Op::read, 4, 0, 16, false, 0, 0},
      {"FFB0010000", Op::read, 0x100, 0, 256, false, 0, 0},
      {"FFB00004", Op::read, 4, 0, 0, false, 0, 0},  // no Le
      {"FFD6000504 01020304", Op::update, 5, 0, 0, false, 0, 4},
      {"FFB1000504", Op::read_value, 5, 0, 4, false, 0, 0},
      {"FFD7000505 01 00000020", Op::value, 5, 0, 0, false, 0, 0},
      {"FFD8000502 03 06", Op::copy_value, 5, 6, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    const Decoded d = decode_pseudo(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(d.command) << c.bytes << " refused with " << std::hex << d.refusal;
    const Pseudo& p = *d.command;
    EXPECT_EQ(p.op, c.op) << c.bytes;
    EXPECT_EQ(p.address, c.address) << c.bytes;
    EXPECT_EQ(p.target, c.target) << c.bytes;
    EXPECT_EQ(p.le, c.le) << c.bytes;
    EXPECT_EQ(p.key_b, c.key_b) << c.bytes;
    EXPECT_EQ(p.key_slot, c.key_slot) << c.bytes;
    EXPECT_EQ(p.data.size(), c.data) << c.bytes;
  }
}

// The bytes 12 34 56 78 must give 0x12345678; read the other way round they would give 0x78563412.
// The 02 before them selects take.
TEST(PcscApdu, ValueOperationsCarryTheirValueMostSignificantFirst) {
  const auto bytes = hex("FFD7000405 02 12345678");
  const Decoded d = decode_pseudo(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(d.command);
  EXPECT_EQ(d.command->value_op, ValueOp::take);
  EXPECT_EQ(d.command->value, 0x12345678u);
}

// Some rows also fix which check wins. FF82002006 names slot 20, one past the last, and has no
// key: the missing body is reported, and the slot only once six key bytes follow.
TEST(PcscApdu, PseudoApdusRefusedWithTheirStatusWord) {
  struct Case {
    const char* bytes;
    uint16_t sw;
  } cases[] = {
      {"FFCA020000", sw::kUnsupported},            // no such GET DATA
      {"FFCA000100", sw::kWrongParameter},         // P2 must be 00
      {"FFCA000001 00", sw::kWrongLength},         // GET DATA takes no data
      {"FF82000005 FFFFFFFFFF", sw::kKeyLength},   // a MIFARE key has 6 bytes
      {"FF82200006 FFFFFFFFFFFF", sw::kNonVolatile},  // key structure in P1
      {"FF82400006 FFFFFFFFFFFF", sw::kSecured},
      {"FF82800006 FFFFFFFFFFFF", sw::kReaderKey},
      {"FF82002006 FFFFFFFFFFFF", sw::kKeyNumber},  // slots 00..1F
      {"FF82002006", sw::kWrongLength},            // no key at all
      {"FF82002000", sw::kWrongLength},
      {"FF86000005 01 0004 62 00", sw::kKeyType},
      {"FF86000005 01 0004 60 20", sw::kKeyNumber},
      {"FF86000005 02 0004 60 00", sw::kWrongParameter},  // data layout version 1 only
      {"FF86000004 01 0004 60", sw::kWrongLength},
      {"FF86010005 01 0004 60 00", sw::kWrongParameter},
      {"FF88 0108 60 00", sw::kWrongParameter},
      {"FFB0000410 00", sw::kWrongLength},         // READ BINARY with data
      {"FFD60004", sw::kWrongLength},              // UPDATE BINARY without
      {"FFD7000504 01 000020", sw::kWrongLength},
      {"FFD7000505 03 00000020", sw::kWrongParameter},
      {"FFD8000502 02 06", sw::kWrongParameter},
      {"FFB1000508", sw::kWrongLength},
      {"FF12000000", sw::kBadInstruction},
      {"FFB0", sw::kWrongLength},                  // no APDU at all
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    const Decoded d = decode_pseudo(std::span<const uint8_t>(bytes));
    // A refusal must leave the command empty as well as set the status word, since callers can
    // test either.
    EXPECT_FALSE(d.command) << c.bytes;
    EXPECT_EQ(d.refusal, c.sw) << c.bytes << " gave " << std::hex << d.refusal;
  }
}

TEST(PcscSettings, DeviceNameWithBaudAndOptions) {
  struct Case {
    const char* text;
    const char* path;  // nullptr: refused
    int baud;
    bool passthrough;
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0", 115200, false},
      {"/dev/ttyUSB0:9600", "/dev/ttyUSB0", 9600, false},
      {"/dev/ttyUSB0:passthrough", "/dev/ttyUSB0", 115200, true},
      {"/dev/ttyUSB0:57600:passthrough", "/dev/ttyUSB0", 57600, true},
      {"/dev/ttyUSB0:passthrough:57600", "/dev/ttyUSB0", 57600, true},
      // by-path names hold colons of their own
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
       115200, false},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0:19200",
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", 19200, false},
      // A reader behind ser2net: the port is no baud rate, options follow it.
      {"rfc2217://h:47400", "rfc2217://h:47400", 115200, false},
      {"rfc2217://h:47400:9600:passthrough", "rfc2217://h:47400", 9600, true},
      {"rfc2217://h:47400?rtt_ms=50:57600", "rfc2217://h:47400?rtt_ms=50", 57600, false},
      {"tcp://[::1]:2000:19200", "tcp://[::1]:2000", 19200, false},
      {"tcp://10.0.0.7:4001", "tcp://10.0.0.7:4001", 115200, false},
      {"tcp://h:2000:4800", nullptr, 0, false},
      {"tcp://h:2000:fast", nullptr, 0, false},
      {"/dev/ttyUSB0:4800", nullptr, 0, false},  // not a speed of the library
      {":115200", nullptr, 0, false},
      {"", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto s = parse_device_name(c.text, error);
    if (!c.path) {
      EXPECT_FALSE(s) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text << ": " << error;
    EXPECT_EQ(s->path, c.path);
    EXPECT_EQ(s->baud, c.baud) << c.text;
    EXPECT_EQ(s->passthrough, c.passthrough) << c.text;
  }
}
