// Buzzer, LED display in both formats, and the display settings bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "link/frame.h"
#include "sim/reader/display.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

// Runs the display, beep and settings calls against the simulated reader and compares the bytes
// sent, the text shown and the events logged. A display call first asks for the status, and the
// text in the reply decides the format: eight digit bytes, or three BCD bytes for a reader with
// the family tag. family_tag switches that text during a test. display_data expects exactly the
// two requests of one call, so a test clears the log before each further call.
constexpr uint8_t F = 0x0F;  // a blank position

class Display : public SimTest {
 protected:
  void family_tag(bool on) {
    auto l = sim->lock();
    // Both texts contain the model name, but just the family text starts with it. The other one
    // has to be treated as a digit reader all the same.
    device().status_text = on ? "VKTL-100 reader (sim)" : "VKR VKTL-100 contactless reader (sim) 2.06";
  }
  // The display call's two requests: the status request, then 0x35.
  Bytes display_data() {
    auto log = requests();
    EXPECT_EQ(log.size(), 2u);
    // EXPECT_EQ does not stop the function, so this return keeps the indexing below within the
    // log.
    if (log.size() != 2) return {};
    EXPECT_EQ(log[0].command, 0x4F);
    EXPECT_TRUE(log[0].data.empty());
    EXPECT_EQ(log[1].command, 0x35);
    return log[1].data;
  }
  std::string shown() {
    auto l = sim->lock();
    return sim::reader::display(device()).shown;
  }
  bool saw_event(const std::string& text) {
    auto l = sim->lock();
    const auto& e = device().events;
    return std::find(e.begin(), e.end(), text) != e.end();
  }
};

// The point is counted from the right, 1 being the units digit, and sets bit 7 of that position's
// byte. For point 3 and 1005 that is the hundreds byte, 0x00 becoming 0x80, shown as "10.05". A
// blank position can carry the point as well: 0x8F.
TEST_F(Display, DigitFormatBlanksLeadingZerosAndLightsThePoint) {
  const struct {
    uint32_t point, number;
    Bytes sent;
    const char* shown;
  } cases[] = {
      {0, 0, {F, F, F, F, F, F, F, 0x00}, "0"},
      {3, 1005, {F, F, F, F, 0x01, 0x80, 0x00, 0x05}, "10.05"},
      {2, 5, {F, F, F, F, F, F, 0x8F, 0x05}, ".5"},
      {4, 1234, {F, F, F, F, 0x81, 0x02, 0x03, 0x04}, "1.234"},
      {1, 9999, {F, F, F, F, 0x09, 0x09, 0x09, 0x89}, "9999."},
      {4, 7, {F, F, F, F, 0x8F, F, F, 0x07}, ".  7"},
      {0, 100, {F, F, F, F, F, 0x01, 0x00, 0x00}, "100"},
      {0, 1020, {F, F, F, F, 0x01, 0x00, 0x02, 0x00}, "1020"},
      {0x101, 0x10000 + 42, {F, F, F, F, F, F, 0x04, 0x82}, "42."},  // low 8 / 16 bits count
  };
  for (const auto& c : cases) {
    sim->clear_log();
    ASSERT_EQ(rf_disp(h, c.point, c.number), 0) << c.number;
    EXPECT_EQ(display_data(), c.sent) << c.number << " point " << c.point;
    EXPECT_EQ(shown(), c.shown);
  }
  EXPECT_TRUE(saw_event("display: 10.05"));
}

// The first byte holds the point as a single bit, 1 shifted left by point - 1, or 0 for none, so
// point 4 gives 0x08. Two bytes with two digits each follow. Leading zeros are not blanked in the
// bytes: 5 with point 2 shows "0.5", where the digit format shows ".5".
TEST_F(Display, BcdFormatOnFamilyReaders) {
  family_tag(true);
  const struct {
    uint32_t point, number;
    Bytes sent;
    const char* shown;
  } cases[] = {
      {4, 1234, {0x08, 0x12, 0x34}, "1.234"}, {0, 7, {0x00, 0x00, 0x07}, "7"},
      {3, 9999, {0x04, 0x99, 0x99}, "99.99"}, {1, 50, {0x01, 0x00, 0x50}, "50."},
      {2, 5, {0x02, 0x00, 0x05}, "0.5"},
  };
  for (const auto& c : cases) {
    sim->clear_log();
    ASSERT_EQ(rf_disp(h, c.point, c.number), 0) << c.number;
    EXPECT_EQ(display_data(), c.sent) << c.number;
    EXPECT_EQ(shown(), c.shown);
  }
}

// The limits are 9999 for the number and 4 for the point, in both formats. The refusal comes after
// the status request, so 0x4F is on the line but no 0x35 follows.
TEST_F(Display, OutOfRangeIsRefusedAfterTheStatusRequest) {
  for (bool tag : {false, true}) {
    family_tag(tag);
    for (auto [point, number] : {std::pair{0u, 10000u}, {5u, 1u}, {0xFFu, 0u}}) {
      sim->clear_log();
      EXPECT_EQ(rf_disp(h, point, number), VKTL_ERR_ARG) << tag << " " << point << " " << number;
      auto req = only_request();
      EXPECT_EQ(req.command, 0x4F);
    }
    sim->clear_log();
    EXPECT_EQ(rf_disp(h, 4, 9999), 0);
    EXPECT_EQ(requests().size(), 2u);
  }
}

TEST_F(Display, Disp8OnDigitReadersSendsTheBytesAsTheyAre) {
  // Values such as 0x33 and 0xFF are no valid digits; they show that this path neither masks nor
  // checks the bytes.
  uint8_t digits[8] = {0x7F, 0x01, 0x82, 0x33, 0xFF, 0x00, 0x45, 0x89};
  const Bytes before(digits, digits + 8);
  ASSERT_EQ(rf_disp8(h, 0x10008, digits), 0);  // the count is 16 bits wide
  EXPECT_EQ(display_data(), before);
  EXPECT_EQ(Bytes(digits, digits + 8), before);

  for (uint32_t count : {7u, 9u, 0u}) {
    sim->clear_log();
    EXPECT_EQ(rf_disp8(h, count, digits), VKTL_ERR_ARG) << count;
    EXPECT_EQ(only_request().command, 0x4F);
  }
}

// Each byte is cut to its low four bits in the caller's buffer, and a result above 9 is sent as 0.
// So 0x19, 0x2C, 0x37, 0xF8 are written back as 9, 0x0C, 7, 8 but sent as 0x90, 0x78. Bit 7 of the
// last byte puts the point at the units digit, 0x01.
TEST_F(Display, Disp8OnFamilyReadersReducesInPlaceAndPicksThePoint) {
  family_tag(true);
  const struct {
    Bytes in;
    Bytes sent, written_back;
  } cases[] = {
      // Blank thousands counts as 0; the caller's first four bytes lose bits 7..4.
      {{0x0F, 0x01, 0x82, 0x05, 0xAA}, {0x02, 0x01, 0x25}, {0x0F, 0x01, 0x02, 0x05, 0xAA}},
      // The point nearest the units digit wins.
      {{0x81, 0x02, 0x83, 0x04}, {0x02, 0x12, 0x34}, {0x01, 0x02, 0x03, 0x04}},
      {{0x80, 0x00, 0x00, 0x00}, {0x08, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {{0x19, 0x2C, 0x37, 0xF8}, {0x01, 0x90, 0x78}, {0x09, 0x0C, 0x07, 0x08}},
  };
  for (const auto& c : cases) {
    for (uint32_t count : {8u, 7u, 4u}) {  // the count is not looked at
      // The call changes its buffer, so each count starts from a new copy.
      Bytes buf = c.in;
      sim->clear_log();
      ASSERT_EQ(rf_disp8(h, count, buf.data()), 0);
      EXPECT_EQ(display_data(), c.sent);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(c.written_back.size())), c.written_back);
    }
  }
}

TEST_F(Display, FailedStatusRequestMeansDigitFormat) {
  // On a digit reader the call goes on and succeeds.
  reply_with({}, 0x05);
  EXPECT_EQ(rf_disp(h, 0, 12), 0);
  EXPECT_EQ(display_data(), (Bytes{F, F, F, F, F, F, 0x01, 0x02}));

  // On a family reader the digit format goes out and the reader refuses it:
  // the display command's result is the call's.
  family_tag(true);
  sim->clear_log();
  reply_with({}, 0x05);
  EXPECT_EQ(rf_disp(h, 0, 12), sim::kStatusBadParameter);
  EXPECT_EQ(display_data().size(), 8u);

  // A failing display command reports itself.
  sim->clear_log();
  // An empty fault is queued for the status request, so that the failure queued after it meets the
  // display command.
  sim->inject({});
  reply_with({}, 0x09);
  EXPECT_EQ(rf_disp(h, 0, 12), 9);
  EXPECT_EQ(rf_disp(0, 0, 12), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(rf_disp8(0, 8, Bytes(8).data()), VKTL_ERR_NULL_HANDLE);
}

// Arguments wider than their field lose the upper bits: 0x11234 becomes 0x1234, sent low byte
// first, which is 4660 ms. The two settings are one-byte EEPROM writes of address low, address
// high, count and value; 0x89, 0x01 is address 393.
TEST_F(Display, BeepAndSettingsBytes) {
  const WireCase cases[] = {
      {"rf_beep", [](ReaderHandle h) { return rf_beep(h, 0x11234); }, 0x36, {0x34, 0x12}},
      {"rf_setbright", [](ReaderHandle h) { return rf_setbright(h, 0x1FF); }, 0x38, {0x89, 0x01, 0x01, 0xFF}},
      {"rf_disp_mode", [](ReaderHandle h) { return rf_disp_mode(h, 0x102); }, 0x38, {0x88, 0x01, 0x01, 0x02}},
  };
  // Matched to the cases by index, so both lists must stay in the same order.
  const char* events[] = {"beep 4660 ms", "display brightness 255", "display mode 2"};
  expect_each_sends(cases, VKTL_OK, [&](size_t i) { EXPECT_TRUE(saw_event(events[i])); });
  EXPECT_EQ(device().eeprom[393], 0xFF);
  EXPECT_EQ(device().eeprom[392], 0x02);
  EXPECT_EQ(rf_beep(0, 1), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(rf_setbright(0, 1), VKTL_ERR_NULL_HANDLE);
}

// The simulator's variant that opens like any reader and then reports the
// family tag to the display calls.
class DisplayFamilyVariant : public Display {
 protected:
  void configure(sim::Device& dev) override { sim::reader::display(dev).family_tag_after_open = true; }
};

TEST_F(DisplayFamilyVariant, OpensAndTakesTheBcdFormat) {
  ASSERT_EQ(rf_disp(h, 2, 1234), 0);
  EXPECT_EQ(display_data(), (Bytes{0x02, 0x12, 0x34}));
  EXPECT_TRUE(saw_event("display: 123.4"));
  unsigned char status[256] = {};
  ASSERT_EQ(rf_get_status(h, status), 0);
  EXPECT_EQ(std::memcmp(status, "VKTL", 4), 0);
  // A second opening still passes the maker-tag check.
  ASSERT_EQ(Close_USB(h), 0);
  // The old handle is closed, so h has to take the new one before it is used again.
  h = Open_Device(sim->path().c_str(), 115200);
  ASSERT_GT(h, 0);
  EXPECT_EQ(rf_disp(h, 0, 7), 0);
  EXPECT_EQ(shown(), "7");
}

}  // namespace
}  // namespace vktl::test
