// The driver through its IFDH entry points, as pcscd calls them, against the
// simulated reader: slots, cards found and lost, sessions kept across polls,
// pseudo-APDUs, block chaining, the line unplugged and back, control codes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "pcsc/control.h"
#include "pcsc/ifd.h"
#include "pcsc/log.h"
#include "sim/control.h"
#include "sim/iso14443/cards.h"
#include "sim/iso15693/field.h"
#include "sim/mifare/card.h"
#include "sim/reader/display.h"
#include "tests/pcsc/hex.h"
#include "testkit/ser2net.h"
#include "vktl32.h"

namespace sim = vktl::sim;
using vktl::pcsc::test::hex;

namespace {

constexpr DWORD kReader = 0x00010000;  // reader 1: slot numbers in the low half
constexpr DWORD kField = kReader | 0;
constexpr DWORD kContact = kReader | 1;  // right after the field
constexpr DWORD kSam0 = kReader | 2;     // SAM n: kSam0 + n

// Filled by capture(), which start() installs as the log sink. It is global because the sink is a
// plain function with no context argument, so TearDown() must empty it between tests.
std::vector<std::string> log_lines;
void capture(vktl::pcsc::Level, const char* line) { log_lines.emplace_back(line); }

// In these load-key commands P2 is the key slot and the next byte the key length: 00 and 06 here.
// hex() skips the spaces. Loading alone opens nothing; an FF86 naming the same slot has to follow.
const char* kKeyA = "FF82000006 FFFFFFFFFFFF";  // the transport key into slot 0

class PcscDriver : public ::testing::Test {
 protected:
  // The channel is closed while the simulated reader still exists, and the directory goes last
  // because the reader's link lies in it. Loops call this by hand and the framework calls it once
  // more, so a second run must do no harm: the close result is ignored and dir_ is emptied.
  void TearDown() override {
    IFDHCloseChannel(kField);
    reader_.reset();
    vktl::pcsc::set_log_sink(nullptr);
    log_lines.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  // A reader with these cards in the field and every slot filled, and the
  // driver's channel open on it.
  void start(const std::string& cards, const std::string& options = "") {
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vktl-pcsc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    link_ = dir_ + "/tty";
    // The setup callback copies the card list, so it does not depend on the argument of start()
    // staying alive.
    reader_ = std::make_unique<sim::PluggableReader>(
        sim::Options{},
        [cards](sim::Device& d) {
          std::string error;
          ASSERT_TRUE(sim::set_field(d, cards, error)) << error;
        },
        link_);
    vktl::pcsc::set_log_sink(capture);
    // Options are simply appended to the path, as in "<dir>/tty:115200:passthrough". The copy is
    // needed because the entry point takes a non-const pointer.
    std::string name = link_ + options;
    ASSERT_EQ(IFDHCreateChannelByName(kField, name.data()), IFD_SUCCESS);
  }

  // The channel opened again with these options.
  RESPONSECODE reopen(const std::string& options) {
    IFDHCloseChannel(kField);
    std::string name = link_ + options;
    return IFDHCreateChannelByName(kField, name.data());
  }

  bool logged(const std::string& words) const {
    for (const auto& l : log_lines)
      if (l.find(words) != std::string::npos) return true;
    return false;
  }

  // The lock is held until f returns, so tests change or inspect the simulated device only while
  // they own it.
  void on_device(const std::function<void(sim::Device&)>& f) {
    auto l = reader_->simulator().lock();
    f(reader_->simulator().device());
  }
  void insert(const char* card) {
    on_device([&](sim::Device& d) {
      std::string e;
      ASSERT_TRUE(sim::insert_card(d, card, e)) << e;
    });
  }
  void remove(const char* card) {
    on_device([&](sim::Device& d) {
      std::string e;
      ASSERT_TRUE(sim::remove_card(d, card, e)) << e;
    });
  }

  // The ATR after the action, or "IFD <code>".
  std::string power(DWORD lun, DWORD action = IFD_POWER_UP) {
    // n goes in as the size of the buffer and comes back as the length of the ATR. A successful
    // power-down leaves it at 0, which makes the result an empty string rather than an "IFD" text.
    UCHAR atr[MAX_ATR_SIZE];
    DWORD n = sizeof atr;
    const RESPONSECODE c = IFDHPowerICC(lun, action, atr, &n);
    if (c != IFD_SUCCESS) return "IFD " + std::to_string(c);
    return hex({atr, n});
  }

  // The response in hex, or "IFD <code>".
  std::string tx(DWORD lun, const std::string& apdu) { return tx(lun, hex(apdu)); }
  // Driver failures and card answers share one return string: "IFD <code>" means no response was
  // delivered, while a status word such as "6982" means the call itself succeeded. The command is
  // copied because the entry point wants a mutable buffer.
  std::string tx(DWORD lun, const std::vector<uint8_t>& apdu) {
    std::vector<uint8_t> in = apdu;
    UCHAR out[MAX_BUFFER_SIZE_EXTENDED];
    DWORD n = sizeof out;
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8}, recv{};
    const RESPONSECODE c = IFDHTransmitToICC(lun, pci, in.data(), static_cast<DWORD>(in.size()), out, &n, &recv);
    if (c != IFD_SUCCESS) return "IFD " + std::to_string(c);
    return hex({out, n});
  }

  std::vector<sim::LoggedRequest> requests() { return reader_->simulator().requests(); }
  // Called just before the step under test, so that requests() holds nothing from opening the
  // channel or powering the card.
  void clear_requests() { reader_->simulator().clear_log(); }

  std::string dir_, link_;
  std::unique_ptr<sim::PluggableReader> reader_;
};

// Returns only the first byte of the value, which is enough for the small numbers asked for here.
// The buffer starts zeroed, so a tag that writes nothing reads as 0; for such a tag the expected
// code is the real check.
DWORD capability(DWORD lun, DWORD tag, RESPONSECODE expect = IFD_SUCCESS) {
  UCHAR value[64] = {};
  DWORD n = sizeof value;
  EXPECT_EQ(IFDHGetCapabilities(lun, tag, &n, value), expect) << std::hex << tag;
  return value[0];
}

}  // namespace

TEST_F(PcscDriver, SlotsAndWhatTheDriverAllowsAtOnce) {
  start("mifare1k");
  EXPECT_EQ(capability(kField, TAG_IFD_SLOTS_NUMBER), 6u);  // field, contact, SAM 0..3
  EXPECT_EQ(capability(kField, TAG_IFD_THREAD_SAFE), 1u);  // readers share nothing
  EXPECT_EQ(capability(kField, TAG_IFD_SLOT_THREAD_SAFE), 0u);
  capability(kField, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, IFD_ERROR_TAG);
  // pcscd opens every slot; they share the reader's line.
  std::string name = link_;
  EXPECT_EQ(IFDHCreateChannelByName(kSam0, name.data()), IFD_SUCCESS);
  EXPECT_EQ(IFDHCreateChannelByName(kReader | 6, name.data()), IFD_COMMUNICATION_ERROR);
  EXPECT_EQ(IFDHICCPresence(kReader | 6), IFD_COMMUNICATION_ERROR);
}

// The high half of the Lun separates the readers. Changes to the first reader's card, and closing
// the second one's channel, must not show on the other.
TEST_F(PcscDriver, TwoReadersSideBySide) {
  start("mifare1k");
  const std::string other_link = dir_ + "/tty2";
  sim::PluggableReader other(sim::Options{}, [](sim::Device& d) {
    std::string e;
    sim::set_field(d, "iso15693", e);
  }, other_link);
  std::string name = other_link;
  // Reader 2, slot 0.
  constexpr DWORD kOther = 0x00020000;
  ASSERT_EQ(IFDHCreateChannelByName(kOther, name.data()), IFD_SUCCESS);
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  EXPECT_EQ(IFDHICCPresence(kOther), IFD_ICC_PRESENT);
  EXPECT_EQ(tx(kOther, "FFCA000000"), "315A7C11080104E09000");
  remove("mifare1k");
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(IFDHICCPresence(kOther), IFD_ICC_PRESENT);
  EXPECT_EQ(IFDHCloseChannel(kOther), IFD_SUCCESS);
  EXPECT_EQ(IFDHICCPresence(kOther), IFD_COMMUNICATION_ERROR);  // closed
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_NOT_PRESENT);     // the first goes on
}

TEST_F(PcscDriver, ChannelThatCannotOpenSaysWhy) {
  start("none");
  const std::string file = dir_ + "/plain-file", folder = dir_ + "/folder";
  std::ofstream(file) << "not a port\n";
  std::filesystem::create_directory(folder);
  struct Case {
    std::string name;
    RESPONSECODE code;
    std::string words;  // in the log
  } cases[] = {
      {dir_ + "/no-such-tty", IFD_NO_SUCH_DEVICE, vktl_strerror(VKTL_ERR_NO_DEVICE)},
      {link_ + ":4800", IFD_COMMUNICATION_ERROR, "unsupported baud rate 4800"},
      {file, IFD_COMMUNICATION_ERROR, vktl_strerror(VKTL_ERR_NOT_TTY)},
      {"/dev/null", IFD_COMMUNICATION_ERROR, vktl_strerror(VKTL_ERR_NOT_TTY)},
      {folder, IFD_COMMUNICATION_ERROR, vktl_strerror(VKTL_ERR_IS_DIRECTORY)},
      {"tcp://127.0.0.1", IFD_COMMUNICATION_ERROR, vktl_strerror(VKTL_ERR_ARG)},  // no port
      {"usb:058f/9720:libusb-1.0:1:2:0", IFD_COMMUNICATION_ERROR, "no USB device name of pcscd's"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_lines.clear();
    EXPECT_EQ(IFDHCreateChannelByName(0x00020000, c.name.data()), c.code);
    EXPECT_TRUE(logged(c.words)) << (log_lines.empty() ? "" : log_lines.back());
    EXPECT_FALSE(logged("check the cable")) << log_lines.back();
  }
  EXPECT_EQ(IFDHCreateChannel(0x00020000, 0), IFD_COMMUNICATION_ERROR);  // CHANNELID 0 names no port
}

TEST_F(PcscDriver, ReaderBehindSer2net) {
  if (vktl::test::Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
  start("mifare1k");
  IFDHCloseChannel(kField);  // ser2net takes the line
  for (auto served : {vktl::test::Served::rfc2217, vktl::test::Served::raw}) {
    SCOPED_TRACE(vktl::test::served_name(served));
    vktl::test::Ser2net server(link_, served);
    ASSERT_TRUE(server.start()) << server.log();
    std::string name = server.url() + ":115200";
    ASSERT_EQ(IFDHCreateChannelByName(kField, name.data()), IFD_SUCCESS) << name;
    EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
    EXPECT_EQ(tx(kField, "FFCA000000"), "5A3C9E219000");
    IFDHCloseChannel(kField);
  }
}

TEST_F(PcscDriver, AtrOnlyWhole) {
  start("mifare1k");
  // Asked before any power-up: none yet.
  UCHAR value[64];
  DWORD n = sizeof value;
  EXPECT_EQ(IFDHGetCapabilities(kField, TAG_IFD_ATR, &n, value), IFD_SUCCESS);
  EXPECT_EQ(n, 0u);
  // Too small a buffer gets no cut ATR.
  UCHAR atr[MAX_ATR_SIZE];
  n = 5;
  EXPECT_EQ(IFDHPowerICC(kField, IFD_POWER_UP, atr, &n), IFD_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(n, 0u);
  n = 20;  // exactly the storage-card ATR
  ASSERT_EQ(IFDHPowerICC(kField, IFD_POWER_UP, atr, &n), IFD_SUCCESS);
  EXPECT_EQ(hex({atr, n}), "3B8F8001804F0CA000000306030001000000006A");
  n = 19;
  EXPECT_EQ(IFDHGetCapabilities(kField, TAG_IFD_ATR, &n, value), IFD_ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(PcscDriver, SlotsChosenByOption) {
  start("none");
  struct Case {
    const char* options;
    std::vector<std::string> atrs;  // each slot's ATR, its first bytes ("" the field, empty)
  } cases[] = {
      {"", {"", "3B97", "3B98", "3B98", "3B98", "3B98"}},
      {":slots=field,contact", {"", "3B97"}},
      {":slots=contact,sam3", {"3B97", "3B98"}},
      // Those whose card answered: SAM 1 and the contact slot are empty.
      {":slots=cards", {"", "3B98", "3B98", "3B98"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    if (std::string(c.options) == ":slots=cards") {
      remove("sam1");
      remove("contact");
    }
    ASSERT_EQ(reopen(c.options), IFD_SUCCESS);
    ASSERT_EQ(capability(kField, TAG_IFD_SLOTS_NUMBER), c.atrs.size());
    for (size_t i = 0; i < c.atrs.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.atrs[i].empty()) {
        EXPECT_EQ(IFDHICCPresence(kReader | static_cast<DWORD>(i)), IFD_ICC_NOT_PRESENT);
        continue;
      }
      EXPECT_EQ(power(kReader | static_cast<DWORD>(i)).substr(0, 4), c.atrs[i]);
    }
  }
  // Options that name no slot the reader has leave the channel closed.
  EXPECT_NE(reopen(":slots=floppy"), IFD_SUCCESS);
}

TEST_F(PcscDriver, WhatPcscToolsAskTheReader) {
  start("none");
  const char serial[16] = "VK100-0042";  // the rest zero bytes
  on_device([&](sim::Device& d) { std::copy(serial, serial + sizeof serial, d.eeprom.begin() + 400); });
  ASSERT_EQ(reopen(""), IFD_SUCCESS);
  auto text = [](DWORD tag, RESPONSECODE expect = IFD_SUCCESS) {
    UCHAR v[128] = {};
    DWORD n = sizeof v;
    EXPECT_EQ(IFDHGetCapabilities(kField, tag, &n, v), expect) << std::hex << tag;
    return expect == IFD_SUCCESS ? std::string(reinterpret_cast<char*>(v)) : std::string();
  };
  auto dword = [](DWORD tag) {
    UCHAR v[8] = {};
    DWORD n = sizeof v;
    EXPECT_EQ(IFDHGetCapabilities(kField, tag, &n, v), IFD_SUCCESS) << std::hex << tag;
    EXPECT_EQ(n, 4u);
    return static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
  };
  EXPECT_EQ(text(SCARD_ATTR_VENDOR_NAME), "VKTL");
  EXPECT_EQ(text(SCARD_ATTR_VENDOR_IFD_TYPE), "VKR VKTL-100 contactless reader (sim) 2.06");
  EXPECT_EQ(text(SCARD_ATTR_VENDOR_IFD_SERIAL_NO), serial);
  EXPECT_EQ(dword(SCARD_ATTR_VENDOR_IFD_VERSION), 0x02060000u);
  EXPECT_EQ(dword(SCARD_ATTR_MAXINPUT), 261u);
  UCHAR small[3];
  DWORD n = sizeof small;
  EXPECT_EQ(IFDHGetCapabilities(kField, SCARD_ATTR_VENDOR_NAME, &n, small), IFD_ERROR_INSUFFICIENT_BUFFER);

  // The properties, through the control code the feature list names.
  UCHAR out[300];
  DWORD got = 0;
  ASSERT_EQ(IFDHControl(kField, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &got), IFD_SUCCESS);
  ASSERT_EQ(hex({out, got}), "120442000DB0");  // FEATURE_GET_TLV_PROPERTIES, SCARD_CTL_CODE(3504)
  const DWORD code = static_cast<DWORD>(out[2]) << 24 | out[3] << 16 | out[4] << 8 | out[5];
  ASSERT_EQ(IFDHControl(kField, code, nullptr, 0, out, sizeof out, &got), IFD_SUCCESS);
  const std::string firmware = "VKR VKTL-100 contactless reader (sim) 2.06";
  char head[8];
  std::snprintf(head, sizeof head, "08%02zX", firmware.size());
  EXPECT_EQ(hex({out, got}), head + hex({reinterpret_cast<const uint8_t*>(firmware.data()), firmware.size()}) +
                                 "0A0400000000" "0B028F05" "0C022097");
  EXPECT_EQ(IFDHControl(kField, code, nullptr, 0, out, 10, &got), IFD_ERROR_INSUFFICIENT_BUFFER);

  // A reader with no serial number says it has none.
  on_device([](sim::Device& d) { std::fill(d.eeprom.begin() + 400, d.eeprom.begin() + 416, 0); });
  ASSERT_EQ(reopen(""), IFD_SUCCESS);
  text(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, IFD_ERROR_TAG);
}

TEST_F(PcscDriver, TwoReadersFromTwoThreads) {
  start("mifare1k");
  const std::string other_link = dir_ + "/tty2";
  sim::PluggableReader other(sim::Options{}, [](sim::Device& d) {
    std::string e;
    sim::set_field(d, "iso15693", e);
  }, other_link);
  std::string name = other_link;
  constexpr DWORD kOther = 0x00020000;
  ASSERT_EQ(IFDHCreateChannelByName(kOther, name.data()), IFD_SUCCESS);
  ASSERT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  ASSERT_EQ(IFDHICCPresence(kOther), IFD_ICC_PRESENT);
  // Each thread its own reader, calls of all kinds, the answers each time
  // its own reader's.
  auto drive = [this](DWORD lun, const char* uid, std::vector<std::string>& wrong) {
    for (int i = 0; i < 60; ++i) {
      const std::string r = tx(lun, "FFCA000000");
      if (r != uid) wrong.push_back(r);
      if (IFDHICCPresence(lun) != IFD_ICC_PRESENT) wrong.push_back("absent");
      UCHAR v[64];
      DWORD n = sizeof v;
      if (IFDHGetCapabilities(lun, SCARD_ATTR_VENDOR_NAME, &n, v) != IFD_SUCCESS) wrong.push_back("attribute");
    }
  };
  std::vector<std::string> wrong_a, wrong_b;
  std::thread a(drive, kField, "5A3C9E219000", std::ref(wrong_a));
  std::thread b(drive, kOther, "315A7C11080104E09000", std::ref(wrong_b));
  a.join();
  b.join();
  EXPECT_TRUE(wrong_a.empty()) << wrong_a.front();
  EXPECT_TRUE(wrong_b.empty()) << wrong_b.front();
  EXPECT_EQ(IFDHCloseChannel(kOther), IFD_SUCCESS);
}

TEST_F(PcscDriver, MemoryCardsShowTheirAtrUidAndBlocks) {
  // Steps run in order on one powered card, so key and authentication come before the read.
  // Authenticating block 200 opens its whole sector, blocks 192 to 207; the row then reads 0xCF,
  // the trailer in block 207, where key A shows as zeros.
  struct Case {
    const char* card;
    const char* atr;
    const char* uid;
    std::vector<std::pair<const char*, const char*>> steps;  // APDU, response
  } cases[] = {
      {"mifare1k", "3B8F8001804F0CA000000306030001000000006A", "5A3C9E21",
       {{kKeyA, "9000"}, {"FF86000005 01 0004 60 00", "9000"}, {"FFB0000410", "00000000000000000000000000000000" "9000"}}},
      {"mifare4k", "3B8F8001804F0CA0000003060300020000000069", "C41B7E02",
       // block 200 is in sector 36, one of the 16-block sectors
       {{kKeyA, "9000"}, {"FF86000005 01 00C8 60 00", "9000"}, {"FFB000CF10", "000000000000FF078069FFFFFFFFFFFF9000"}}},
      {"ultralight", "3B8F8001804F0CA0000003060300030000000068", "046E21B25C3A80",
       {{"FFB0000004", "046E21C39000"}}},  // page 0: UID 0..2 and 88^04^6E^21
      {"iso15693", "3B8F8001804F0CA0000003060B00140000000077", "315A7C11080104E0",
       {{"FFB0000004", "424F4F4B9000"}, {"FFD6000004 01020304", "6982"}, {"FFB0001B04", "000000009000"},
        {"FFB0001C04", "6B00"}}},  // block 0 locked; 28 blocks
      {"icode1", "3B8F8001804F0CA0000003060A00160000000074", "217E3A90000001E0",
       {{"FFB0000408", "49434431000000009000"}, {"FFD6000004 01020304", "6982"}}},
      {"srix4k", "3B8F8001804F0CA0000003060700070000000068", "3C910E276B1C02D0",
       {{"FFB0000708", "07004B5308004B539000"}}},
      {"at88rf020", "3B8F8001804F0CA0000003060700080000000067", "208802A7",
       {{"FFB0000008", "208802A71F0200209000"}, {"FFD6000104 01020304", "6700"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    start(c.card);
    EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
    // The ATRs differ in the three bytes after 3B8F8001804F0CA000000306, which tell the card kind,
    // and in the closing checksum. That is the XOR of all bytes after 3B, so 030001 ends in 6A and
    // 030002 in 69.
    EXPECT_EQ(power(kField), c.atr);
    EXPECT_EQ(tx(kField, "FFCA000000"), std::string(c.uid) + "9000");
    for (const auto& [apdu, response] : c.steps) EXPECT_EQ(tx(kField, apdu), response) << apdu;
    // Ends this round so that the next start() gets a fresh reader, directory and channel.
    TearDown();
  }
}

TEST_F(PcscDriver, MifareAuthenticationAndBlocks) {
  start("mifare1k");
  ASSERT_EQ(power(kField).substr(0, 4), "3B8F");
  // The five data bytes are a version, the block number in two bytes, the key type (60 for key A)
  // and the key slot. Slot 3 is still empty, so the command fails before a key can be tried.
  EXPECT_EQ(tx(kField, "FF86000005 01 0004 60 03"), "6984");  // nothing loaded in slot 3
  EXPECT_EQ(tx(kField, "FF82000306 A1B2C3D4E5F6"), "9000");
  EXPECT_EQ(tx(kField, "FF86000005 01 0004 60 03"), "6300");  // wrong key
  EXPECT_EQ(tx(kField, "FFB0000410"), "6982");               // not authenticated
  // This fills slot 0; slot 3 keeps the wrong key. The next line can therefore succeed only by
  // using the slot it names.
  EXPECT_EQ(tx(kField, kKeyA), "9000");
  EXPECT_EQ(tx(kField, "FF86000005 01 0004 60 00"), "9000");  // works after a failure
  EXPECT_EQ(tx(kField, "FFD6000410 00112233445566778899AABBCCDDEEFF"), "9000");
  // 0x20 bytes are two blocks, so the read runs on from block 4 into block 5, which is still all
  // zeros.
  EXPECT_EQ(tx(kField, "FFB0000420"), "00112233445566778899AABBCCDDEEFF" + std::string(32, '0') + "9000");
  // Authentication for block 4 covers its sector, blocks 4 to 7. Block 8 is the first one outside
  // it.
  EXPECT_EQ(tx(kField, "FFB0000810"), "6982");  // sector 2, not authenticated
  EXPECT_EQ(tx(kField, "FFB000040F"), "6700");  // not a whole block
  EXPECT_EQ(tx(kField, "FFB0004010"), "6B00");  // a 1K card has 64 blocks
  // Looks into the simulated card's memory, so the write is proven without relying on the driver's
  // own read.
  on_device([](sim::Device& d) {
    const auto& card = sim::mifare::field(d).cards.at(0);
    EXPECT_EQ(hex({card.block(4), 16}), "00112233445566778899AABBCCDDEEFF");
  });
  // The UID has 4 bytes. Asking for 2 is refused with the right length in the status (6C04);
  // asking for 8 returns the 4 there are, with the warning 6282.
  EXPECT_EQ(tx(kField, "FFCA000002"), "6C04");    // Le shorter than the UID
  EXPECT_EQ(tx(kField, "FFCA000008"), "5A3C9E216282");
  EXPECT_EQ(tx(kField, "FFCA010000"), "6A81");    // no ATS
  EXPECT_EQ(tx(kField, "00A4040000"), "6E00");    // a memory card takes the reader's class only
}

TEST_F(PcscDriver, MifareValueBlocks) {
  start("mifare1k");
  power(kField);
  tx(kField, kKeyA);
  ASSERT_EQ(tx(kField, "FF86000005 01 0004 60 00"), "9000");
  // The data is an operation byte, 00 store, 01 add or 02 subtract, and a four-byte value with the
  // high byte first. The three steps give 256 + 32 - 16 = 272, read back as 00000110.
  EXPECT_EQ(tx(kField, "FFD7000505 00 00000100"), "9000");  // store 256
  EXPECT_EQ(tx(kField, "FFD7000505 01 00000020"), "9000");  // add 32
  EXPECT_EQ(tx(kField, "FFD7000505 02 00000010"), "9000");  // take 16
  EXPECT_EQ(tx(kField, "FFB1000504"), "000001109000");
  EXPECT_EQ(tx(kField, "FFD8000502 03 06"), "9000");        // copy into block 6
  EXPECT_EQ(tx(kField, "FFB1000604"), "000001109000");
  // 0x111 is 273, one more than the 272 stored, so the smallest subtraction that would go below
  // zero is the one refused.
  EXPECT_EQ(tx(kField, "FFD7000505 02 00000111"), "6985");  // below zero
  // The answer is 6981 and not 6982: the sector is still authenticated after the refused
  // subtraction, and only the block's format is wrong.
  EXPECT_EQ(tx(kField, "FFD7000405 01 00000001"), "6981");  // block 4 holds no value
  EXPECT_EQ(tx(kField, "FFD7000805 01 00000001"), "6982");  // another sector
  // None of the refused operations may have changed the value.
  EXPECT_EQ(tx(kField, "FFB1000504"), "000001109000");
}

TEST_F(PcscDriver, PollsKeepAnAuthenticatedSession) {
  start("mifare1k");
  power(kField);
  tx(kField, kKeyA);
  ASSERT_EQ(tx(kField, "FF86000005 01 0004 60 00"), "9000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  // Block 5 shares the sector authenticated through block 4. Had a poll selected the card anew,
  // the authentication would be gone and this would answer 6982.
  EXPECT_EQ(tx(kField, "FFB0000510"), std::string(32, '0') + "9000");
}

TEST_F(PcscDriver, RemovalIsSeenWithinOnePollAndTheNextCardAfter) {
  start("mifare1k");
  ASSERT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  remove("mifare1k");
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_NOT_PRESENT);
  // With the card gone the failure is a driver code, not a status word, so a caller cannot mistake
  // it for an answer from the card.
  EXPECT_EQ(tx(kField, "FFCA000000"), "IFD " + std::to_string(IFD_ICC_NOT_PRESENT));
  insert("iso15693");
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  // Character 24 is byte 12 of the ATR, where the three bytes for the card kind begin. They show
  // that the new card was identified, not the old one remembered.
  EXPECT_EQ(power(kField).substr(24, 6), "0B0014");
  // A powered ISO 14443-4 card leaves as quickly.
  remove("iso15693");
  // Both changes happen between two polls. The driver must still report an absence once, or the
  // swap would look like one card that stayed.
  insert("tcl-a");
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_NOT_PRESENT);  // the tag's removal first
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  ASSERT_EQ(power(kField), "3B848001564B544C00");
  remove("tcl-a");
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_NOT_PRESENT);
}

TEST_F(PcscDriver, Iso15693TagAmongOthersIsFollowedByItsUid) {
  start("iso15693");
  ASSERT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  // A second tag enters while the first is still there; presence and UID must stay with the first.
  on_device([](sim::Device& d) { d.state<sim::Iso15693Field>().tags[1].in_field = true; });
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  EXPECT_EQ(tx(kField, "FFCA000000"), "315A7C11080104E09000");
  remove("iso15693");  // the other tag still answers, but it is not this card
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_NOT_PRESENT);
  // Once the absence has been reported, the tag left in the field counts as a new card with its
  // own UID.
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  EXPECT_EQ(tx(kField, "FFCA000000"), "A423912E090104E09000");
}

TEST_F(PcscDriver, TclCardKeepsItsSessionUnderPolls) {
  start("tcl-a");
  ASSERT_EQ(power(kField), "3B848001564B544C00");
  // The payment application selected, then polls: a poll that activated the
  // card again would leave no application selected.
  ASSERT_EQ(tx(kField, "00A4040007A000000003101000").substr(0, 4), "6F18");
  clear_requests();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  // Checks the commands themselves, since a card activated again would still be reported as
  // present.
  for (const auto& r : requests()) {
    EXPECT_NE(r.command, 0x6A);  // no activation
    EXPECT_NE(r.command, 0x41);  // no request
  }
  // P1 81 names a file by short identifier within the selected application. It reads only while
  // the selection lasts: after the reset below the same command gives 6A82.
  EXPECT_EQ(tx(kField, "00B0810004"), hex(std::vector<uint8_t>{'V', 'K', 'T', 'L'}) + "9000");
  // These are the four historical bytes, the same ones that stand in the ATR between 3B848001 and
  // the checksum.
  EXPECT_EQ(tx(kField, "FFCA010000"), "564B544C9000");
  EXPECT_EQ(tx(kField, "FFB0000010"), "6A81");  // not a memory card
  // A reset does activate it again: the application is no longer selected.
  EXPECT_EQ(power(kField, IFD_RESET), "3B848001564B544C00");
  EXPECT_EQ(tx(kField, "00B0810004"), "6A82");
  EXPECT_EQ(power(kField, IFD_POWER_DOWN), "");
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);  // still in the field, powered down
  EXPECT_EQ(power(kField), "3B848001564B544C00");
  EXPECT_EQ(tx(kField, "00A4040007A000000003101000").substr(0, 4), "6F18");
}

TEST_F(PcscDriver, TypeBCardTakesApdusAsBlocks) {
  start("tcl-b");
  ASSERT_EQ(power(kField), "3B888001103C5A01008171008E");
  EXPECT_EQ(tx(kField, "FFCA000000"), "4B4253119000");
  EXPECT_EQ(tx(kField, "00A4040007A000000247100100").substr(0, 2), "6F");
  EXPECT_EQ(tx(kField, "00B0810004"), hex(std::vector<uint8_t>{'V', 'K', 'T', 'L'}) + "9000");
  // A poll between two equal reads: the second succeeds only if the application selected before it
  // is still selected.
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  EXPECT_EQ(tx(kField, "00B0810004"), hex(std::vector<uint8_t>{'V', 'K', 'T', 'L'}) + "9000");
}

TEST_F(PcscDriver, LongCommandsGoAsChains) {
  // An UPDATE BINARY of 255 bytes: 260 bytes, more than one frame of the line.
  std::vector<uint8_t> apdu{0x00, 0xD6, 0x00, 0x00, 0xFF};
  apdu.resize(5 + 255, 0x41);
  struct Case {
    const char* card;
    DWORD lun;
    uint8_t command;  // that carries the blocks
    size_t pcb_at;    // where the block's PCB sits in its data
    uint8_t chained;  // PCB bits of a block with more to come
  } cases[] = {
      {"tcl-a", kField, 0x6C, 0, 0x10},
      {"tcl-b", kField, 0x64, 4, 0x10},
      {"none", kSam0, 0x09, 1, 0x20},  // SAM 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    start(c.card);
    ASSERT_NE(power(c.lun).substr(0, 3), "IFD");
    clear_requests();
    const std::string r = tx(c.lun, apdu);
    EXPECT_EQ(r.size(), 4u) << r;  // the card's status word: the command arrived whole
    int links = 0, chained = 0;
    for (const auto& q : requests())
      if (q.command == c.command && q.data.size() > c.pcb_at) {
        ++links;
        chained += (q.data[c.pcb_at] & c.chained) ? 1 : 0;
      }
    EXPECT_EQ(links, 2);
    EXPECT_EQ(chained, 1);
    TearDown();
  }
}

TEST_F(PcscDriver, SamAndContactSlotsTakeApdus) {
  start("none");
  struct Case {
    DWORD lun;
    const char* atr;  // its first bytes
    const char* select;
  } cases[] = {
      {kContact, "3B97", "00A4040007A0000000041010"},
      {kSam0 + 0, "3B98", "00A4040009A00000009953414D30"},
      {kSam0 + 1, "3B98", "00A4040009A00000009953414D31"},
      {kSam0 + 2, "3B98", "00A4040009A00000009953414D32"},
      {kSam0 + 3, "3B98", "00A4040009A00000009953414D33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lun & 0xFFFF);
    EXPECT_EQ(IFDHICCPresence(c.lun), IFD_ICC_PRESENT);
    EXPECT_EQ(power(c.lun).substr(0, 4), c.atr);
    const std::string r = tx(c.lun, c.select);
    EXPECT_EQ(r.substr(r.size() - 4), "9000") << r;
  }
  const DWORD sam2 = kSam0 + 2;
  EXPECT_EQ(IFDHSetProtocolParameters(kSam0, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x13, 0, 0), IFD_SUCCESS);
  EXPECT_EQ(IFDHSetProtocolParameters(kSam0, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
  EXPECT_EQ(IFDHSetProtocolParameters(sam2, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x13, 0, 0),
            IFD_NOT_SUPPORTED);  // SAM 2 has no PPS command
  remove("sam2");
  EXPECT_EQ(IFDHICCPresence(sam2), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(IFDHICCPresence(sam2), IFD_ICC_NOT_PRESENT);
  insert("sam2");
  EXPECT_EQ(IFDHICCPresence(sam2), IFD_ICC_PRESENT);
  remove("contact");
  EXPECT_EQ(IFDHICCPresence(kContact), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(tx(kContact, "00A4040000"), "IFD " + std::to_string(IFD_ICC_NOT_PRESENT));
}

TEST_F(PcscDriver, LineUnpluggedAndBack) {
  start("mifare1k");
  ASSERT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  reader_->unplug();
  EXPECT_EQ(IFDHICCPresence(kField), IFD_NO_SUCH_DEVICE);
  EXPECT_EQ(IFDHICCPresence(kSam0), IFD_NO_SUCH_DEVICE);
  EXPECT_EQ(tx(kField, "FFCA000000"), "IFD " + std::to_string(IFD_NO_SUCH_DEVICE));
  // Starts at 1 so that the 0 checked below proves the driver sets the length even when it fails.
  DWORD returned = 1;
  EXPECT_EQ(IFDHControl(kField, VKTL_IOCTL_STATUS, nullptr, 0, nullptr, 0, &returned), IFD_NO_SUCH_DEVICE);
  EXPECT_EQ(returned, 0u);
  reader_->plug();
  // No channel is opened again: the poll itself has to bring the line back, and it must find the
  // card in the same call.
  EXPECT_EQ(IFDHICCPresence(kField), IFD_ICC_PRESENT);
  EXPECT_EQ(power(kField).substr(0, 4), "3B8F");
  EXPECT_EQ(tx(kField, "FFCA000000"), "5A3C9E219000");
  EXPECT_EQ(IFDHICCPresence(kSam0), IFD_ICC_PRESENT);
}

TEST_F(PcscDriver, ReaderFunctionsThroughControlCodes) {
  start("none");
  DWORD n = 0;
  UCHAR out[300];
  // 0x012C is 300, high byte first, the figure the simulated reader must have noted.
  UCHAR beep[] = {0x01, 0x2C};
  EXPECT_EQ(IFDHControl(kField, VKTL_IOCTL_BEEP, beep, 2, out, sizeof out, &n), IFD_SUCCESS);
  UCHAR number[] = {0x03, 0x04, 0xD2};  // 1234, the point at the hundreds
  // Sent through a SAM slot: the display belongs to the reader, so the slot does not matter.
  EXPECT_EQ(IFDHControl(kSam0, VKTL_IOCTL_DISPLAY, number, 3, out, sizeof out, &n), IFD_SUCCESS);
  on_device([](sim::Device& d) {
    EXPECT_EQ(sim::reader::display(d).last_beep, 300);
    EXPECT_EQ(sim::reader::display(d).shown, "12.34");
  });
  // The same number cut to two bytes is refused for its length.
  EXPECT_EQ(IFDHControl(kField, VKTL_IOCTL_DISPLAY, number, 2, out, sizeof out, &n), IFD_COMMUNICATION_ERROR);
  ASSERT_EQ(IFDHControl(kField, VKTL_IOCTL_STATUS, nullptr, 0, out, sizeof out, &n), IFD_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "VKR");
  // Only the buffer size differs from the call above, so a reply longer than 4 bytes must be
  // refused rather than cut short.
  EXPECT_EQ(IFDHControl(kField, VKTL_IOCTL_STATUS, nullptr, 0, out, 4, &n), IFD_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(IFDHControl(kField, VKTL_SCARD_CTL_CODE(3599), nullptr, 0, out, sizeof out, &n), IFD_NOT_SUPPORTED);
  // Raw reader commands are off unless configured.
  UCHAR status_request[] = {0x4F};
  EXPECT_EQ(IFDHControl(kField, VKTL_IOCTL_PASSTHROUGH, status_request, 1, out, sizeof out, &n), IFD_NOT_SUPPORTED);
}

TEST_F(PcscDriver, PassThroughWhenConfigured) {
  start("none", ":115200:passthrough");
  DWORD n = 0;
  UCHAR out[300];
  UCHAR status_request[] = {0x4F};
  ASSERT_EQ(IFDHControl(kField, VKTL_IOCTL_PASSTHROUGH, status_request, 1, out, sizeof out, &n), IFD_SUCCESS);
  EXPECT_EQ(out[0], 0x00);  // the reader's status byte, then its data
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), 3), "VKR");
  UCHAR unknown[] = {0xEE, 0x01};
  // The control call succeeds because the exchange with the reader did. The refusal is in the
  // single byte returned, with no data behind it.
  ASSERT_EQ(IFDHControl(kField, VKTL_IOCTL_PASSTHROUGH, unknown, 2, out, sizeof out, &n), IFD_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_NE(out[0], 0x00);  // refused by the reader, told as its status
}

TEST_F(PcscDriver, KeysNeverReachTheLog) {
  start("mifare1k", ":passthrough");
  power(kField);
  tx(kField, "FF82000106 A1B2C3D4E5F6");
  tx(kField, "FF86000005 01 0004 60 01");  // fails: a wrong key
  tx(kField, "FF86000005 01 0004 61 01");
  // The load-key header with no length and no key.
  tx(kField, "FF82000206");                // malformed
  // A key through the raw pass-through too: the reader's load-key command.
  UCHAR load[19] = {0x4C, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0, 0};
  UCHAR out[300];
  DWORD n = 0;
  IFDHControl(kField, VKTL_IOCTL_PASSTHROUGH, load, sizeof load, out, sizeof out, &n);
  // Takes the driver through losing a card as well, before the log is searched.
  remove("mifare1k");
  IFDHICCPresence(kField);
  // An empty log would let the loop below pass without checking a thing.
  ASSERT_FALSE(log_lines.empty());
  // The first three key bytes are enough to recognise it, looked for in both letter cases and with
  // the usual separators.
  for (const auto& line : log_lines)
    for (const char* key : {"A1B2C3", "a1b2c3", "A1 B2 C3", "a1 b2 c3", "A1:B2:C3"})
      EXPECT_EQ(line.find(key), std::string::npos) << line;
}
