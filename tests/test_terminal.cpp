// Terminal card slot, LCD, keypad, I/O lines and the two serial memories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "link/frame.h"
#include "sim/terminal/terminal.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

// Tests here look at a call from both ends: the request bytes that reached the simulator's log,
// and what the terminal model made of them, read through term(). Where a test needs a particular
// answer, it queues one with reply_with instead of relying on the model.
class Terminal : public SimTest {
 protected:
  sim::terminal::Terminal& term() { return sim::terminal::terminal(device()); }
};

// Arguments wider than their one byte on the line are cut to the low 8 bits, not refused: 0x105
// goes out as 05 and 0x1A5 as A5. The model is checked afterwards, so the requests must also have
// taken effect.
TEST_F(Terminal, PlainRequestLayouts) {
  const WireCase cases[] = {
      {"set_work_mode", [](ReaderHandle h) { return set_work_mode(h, 0x105); }, 0x60, {0x05}},
      {"FNK_PushCard", [](ReaderHandle h) { return FNK_PushCard(h); }, 0xD1, {}},
      {"LCD_On", [](ReaderHandle h) { return LCD_On(h); }, 0xC0, {}},
      {"LCD_Off", [](ReaderHandle h) { return LCD_Off(h); }, 0xC1, {}},
      {"LCD_Clear", [](ReaderHandle h) { return LCD_Clear(h); }, 0xC2, {}},
      {"IO_Output_Control", [](ReaderHandle h) { return IO_Output_Control(h, 0x1A5); }, 0xCC, {0xA5}},
  };
  expect_each_sends(cases, VKTL_OK);
  EXPECT_EQ(term().work_mode, 0x05);
  EXPECT_EQ(term().outputs, 0xA5);
  EXPECT_EQ(term().slot, sim::terminal::Slot::in_mouth);
}

// Only the low byte of the position counts, and it must lie in 0x00 to 0x0F or 0x40 to 0x4F. So
// 0x140 passes as 0x40, while 0x13F is refused as 0x3F.
TEST_F(Terminal, CursorPositionsOfBothLinesOnly) {
  for (uint32_t pos : {0x00u, 0x0Fu, 0x40u, 0x4Fu, 0x140u}) {
    sim->clear_log();
    EXPECT_EQ(LCD_move_cursor(h, pos), 0) << pos;
    auto req = only_request();
    EXPECT_EQ(req.command, 0xC3);
    EXPECT_EQ(req.data, Bytes{static_cast<uint8_t>(pos)});
  }
  // The log is emptied once for the whole loop, so the check after it shows that none of the
  // refused positions reached the line.
  sim->clear_log();
  for (uint32_t pos : {0x10u, 0x3Fu, 0x50u, 0xFFu, 0x13Fu}) EXPECT_EQ(LCD_move_cursor(h, pos), VKTL_ERR_ARG) << pos;
  EXPECT_TRUE(requests().empty());
}

// Column plus length may reach 16 but not pass it: 10 + 6 = 16 is sent, 10 + 7 = 17 is refused.
TEST_F(Terminal, LcdLineLayoutAndLimits) {
  char text[] = "ABCDEFGHIJKLMNOPQ";
  sim->clear_log();
  ASSERT_EQ(LCD_Line(h, 2, 10, 6, text), 0);
  auto req = only_request();
  EXPECT_EQ(req.command, 0xC5);
  EXPECT_EQ(req.data, (Bytes{0x0A, 0x06, 'A', 'B', 'C', 'D', 'E', 'F'}));
  EXPECT_EQ(term().lcd.lines[1], "          ABCDEF");

  // Column and length count as bytes; the line is tested first.
  const struct {
    uint32_t line, column, length;
  } refused[] = {{2, 10, 7}, {1, 0, 17}, {1, 200, 100}, {0, 0, 1}, {3, 0, 1}, {0x101, 16, 1}};
  sim->clear_log();
  for (const auto& r : refused) EXPECT_EQ(LCD_Line(h, r.line, r.column, r.length, text), VKTL_ERR_ARG) << r.column;
  EXPECT_TRUE(requests().empty());

  const struct {
    uint32_t line, column, length;
    uint8_t command;
    Bytes data;
  } sent[] = {
      {1, 16, 0, 0xC4, {0x10, 0x00}},
      {2, 16, 0, 0xC5, {0x10, 0x00}},
      {0x101, 0x100, 0x102, 0xC4, {0x00, 0x02, 'A', 'B'}},
      {1, 0, 16, 0xC4, {0x00, 0x10, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'}},
  };
  for (const auto& s : sent) {
    sim->clear_log();
    EXPECT_EQ(LCD_Line(h, s.line, s.column, s.length, text), 0);
    auto r = only_request();
    EXPECT_EQ(r.command, s.command);
    EXPECT_EQ(r.data, s.data);
  }
  EXPECT_EQ(term().lcd.lines[0], "ABCDEFGHIJKLMNOP");
  // back() on an empty container is undefined, so this has to be checked first.
  EXPECT_FALSE(device().events.empty());
  EXPECT_EQ(device().events.back(), "LCD line 1: ABCDEFGHIJKLMNOP");
}

// Replies too short: ReplyLength.ShortReplyNeverFillsAFixedOutput.
TEST_F(Terminal, RepliesUnpacked) {
  uint16_t key = 0xEEEE;
  reply_with({0x01, 0x02});
  ASSERT_EQ(Get_Keyboard(h, &key), 0);
  // The key code comes high byte first: 1 * 256 + 2 = 258.
  EXPECT_EQ(key, 258);

  unsigned char status = 0xEE;
  uint32_t value = 0;
  reply_with({0x01, 0xAA, 0xBB, 0xCC, 0xDD});
  ASSERT_EQ(open_card(h, &status, &value), 0);
  EXPECT_EQ(status, 0x01);
  // The four bytes are compared in memory order, because open_card stores them as they came and
  // does not turn them into a number. Comparing value itself would tie the test to the host's byte
  // order.
  uint8_t value_bytes[4];
  std::memcpy(value_bytes, &value, 4);
  EXPECT_EQ(Bytes(value_bytes, value_bytes + 4), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));

  unsigned char state = 0xEE, inputs = 0xEE;
  reply_with({0x00});
  ASSERT_EQ(FNK_CheckCard(h, &state), 0);
  EXPECT_EQ(state, 0);
  // One byte more than the call needs: the first is taken and 0x55 is ignored.
  reply_with({0x81, 0x55});
  ASSERT_EQ(IO_Input_Control(h, &inputs), 0);
  EXPECT_EQ(inputs, 0x81);
  for (const auto& r : requests()) EXPECT_TRUE(r.data.empty()) << int(r.command);
}

TEST_F(Terminal, OutputsUntouchedOnFailedReplies) {
  uint16_t key = 0xBEEF;
  unsigned char status = 0xEE, state = 0xEE, inputs = 0xEE;
  uint32_t value = 0xDEADBEEF;
  uint8_t data[64];
  std::memset(data, 0xEE, sizeof data);
  const struct {
    const char* name;
    std::function<int16_t()> call;
  } cases[] = {
      {"Get_Keyboard", [&] { return Get_Keyboard(h, &key); }},
      {"open_card", [&] { return open_card(h, &status, &value); }},
      {"FNK_CheckCard", [&] { return FNK_CheckCard(h, &state); }},
      {"IO_Input_Control", [&] { return IO_Input_Control(h, &inputs); }},
      {"FM24C16_Read", [&] { return FM24C16_Read(h, 0, 64, data); }},
      {"AT45DB161B_Read", [&] { return AT45DB161B_Read(h, 0, 64, data); }},
  };
  // The reader's status, 7, comes back unchanged as the result. Each failed reply still carries
  // eight data bytes, so a function that copied them before looking at the status would spoil the
  // fill values checked below.
  for (const auto& c : cases) {
    reply_with({1, 2, 3, 4, 5, 6, 7, 8}, 0x07);
    EXPECT_EQ(c.call(), 7) << c.name;
  }
  EXPECT_EQ(key, 0xBEEF);
  EXPECT_EQ(status, 0xEE);
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_EQ(state, 0xEE);
  EXPECT_EQ(inputs, 0xEE);
  EXPECT_TRUE(std::all_of(std::begin(data), std::end(data), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(Get_Keyboard(0, &key), VKTL_ERR_NULL_HANDLE);
  EXPECT_EQ(LCD_Line(0, 1, 0, 1, const_cast<char*>("x")), VKTL_ERR_NULL_HANDLE);
}

TEST_F(Terminal, SlotKeypadAndLinesOfTheModel) {
  unsigned char state = 0, status = 0;
  uint32_t value = 0;
  ASSERT_EQ(FNK_CheckCard(h, &state), 0);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(open_card(h, &status, &value), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(value, term().card_serial);  // this host is little-endian
  // Pushing the card out changes the slot state from 1 to 2, and from then on open_card reports no
  // card. The successful open must therefore come before this.
  ASSERT_EQ(FNK_PushCard(h), 0);
  ASSERT_EQ(FNK_CheckCard(h, &state), 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(open_card(h, &status, &value), sim::kStatusNoCard);

  std::string typed;
  // The key starts at 1 only to enter the loop. Each call takes one key from the model, and 0 says
  // that none is left.
  for (uint16_t key = 1; key != 0;) {
    ASSERT_EQ(Get_Keyboard(h, &key), 0);
    if (key) typed += static_cast<char>(key);
  }
  EXPECT_EQ(typed, "1234\r");

  char hello[] = "HELLO";
  ASSERT_EQ(LCD_Line(h, 1, 3, 5, hello), 0);
  ASSERT_EQ(LCD_Clear(h), 0);
  EXPECT_EQ(term().lcd.lines[0], std::string(16, ' '));
}

// Addresses and lengths go out high byte first. The FM24C16 header is two address bytes and one
// length byte, the AT45DB161B header four and two. Lengths are cut to that width before the limit
// of 64 is tested, so 0x140 and 0x10040 both pass as 0x40, or 64 bytes.
TEST_F(Terminal, MemoryRequestLayoutsAndTheSixtyFourByteLimit) {
  uint8_t buf[64 + 8];
  std::iota(std::begin(buf), std::end(buf), uint8_t{1});
  const struct {
    const char* name;
    std::function<int16_t()> call;
    uint8_t command;
    Bytes head;
    size_t data_bytes;
  } sent[] = {
      {"fm read", [&] { return FM24C16_Read(h, 0x10123, 16, buf); }, 0xC6, {0x01, 0x23, 0x10}, 0},
      {"fm write 64", [&] { return FM24C16_Write(h, 0x0100, 64, buf); }, 0xC7, {0x01, 0x00, 0x40}, 64},
      {"fm write 0x140", [&] { return FM24C16_Write(h, 0x0100, 0x140, buf); }, 0xC7, {0x01, 0x00, 0x40}, 64},
      {"flash read", [&] { return AT45DB161B_Read(h, 300, 64, buf); }, 0xC8, {0x00, 0x00, 0x01, 0x2C, 0x00, 0x40}, 0},
      {"flash write 0", [&] { return AT45DB161B_Write(h, 0x00123456, 0, buf); }, 0xC9, {0x00, 0x12, 0x34, 0x56, 0x00, 0x00}, 0},
      {"flash write 0x10040", [&] { return AT45DB161B_Write(h, 0x1FFFC0, 0x10040, buf); }, 0xC9,
       {0x00, 0x1F, 0xFF, 0xC0, 0x00, 0x40}, 64},
  };
  for (const auto& s : sent) {
    sim->clear_log();
    EXPECT_EQ(s.call(), 0) << s.name;
    auto req = only_request();
    EXPECT_EQ(req.command, s.command) << s.name;
    ASSERT_EQ(req.data.size(), s.head.size() + s.data_bytes) << s.name;
    EXPECT_TRUE(std::equal(s.head.begin(), s.head.end(), req.data.begin())) << s.name;
    // The payload is compared with buf as it stands after the call, not with the counting pattern,
    // because the read rows overwrite buf. For rows without data the range is empty and the
    // comparison holds trivially.
    EXPECT_TRUE(std::equal(req.data.begin() + static_cast<long>(s.head.size()), req.data.end(), buf)) << s.name;
  }

  sim->clear_log();
  EXPECT_EQ(FM24C16_Write(h, 0, 65, buf), VKTL_ERR_ARG);
  EXPECT_EQ(FM24C16_Read(h, 0, 0x1FF, buf), VKTL_ERR_ARG);  // low 8 bits: 255
  EXPECT_EQ(AT45DB161B_Read(h, 0, 65, buf), VKTL_ERR_ARG);
  EXPECT_EQ(AT45DB161B_Write(h, 0, 0x100, buf), VKTL_ERR_ARG);  // low 16 bits: 256
  EXPECT_TRUE(requests().empty());
}

TEST_F(Terminal, ReadsCopyExactlyTheLength) {
  uint8_t dst[12];
  std::memset(dst, 0xEE, sizeof dst);
  // The reply is longer than asked for; the two bytes after the fourth must keep their fill value.
  reply_with(Bytes(20, 0x42));
  ASSERT_EQ(AT45DB161B_Read(h, 0, 4, dst), 0);
  EXPECT_EQ(Bytes(dst, dst + 6), (Bytes{0x42, 0x42, 0x42, 0x42, 0xEE, 0xEE}));
}

TEST_F(Terminal, MemoriesKeepTheirContents) {
  uint8_t out[64], in[64], back[64];
  std::iota(std::begin(in), std::end(in), uint8_t{0x80});
  // Both writes end exactly on the last byte of their chip: 1984 + 64 = 2048 here, and the flash
  // write likewise at 2 MiB.
  ASSERT_EQ(FM24C16_Write(h, 2048 - 64, 64, in), 0);
  ASSERT_EQ(AT45DB161B_Write(h, 2 * 1024 * 1024 - 64, 64, in), 0);
  ASSERT_EQ(FM24C16_Read(h, 2048 - 64, 64, back), 0);
  EXPECT_TRUE(std::equal(std::begin(in), std::end(in), back));
  ASSERT_EQ(AT45DB161B_Read(h, 2 * 1024 * 1024 - 64, 64, out), 0);
  EXPECT_TRUE(std::equal(std::begin(in), std::end(in), out));
  // Flash never written reads erased; past the chips' ends the terminal refuses.
  ASSERT_EQ(AT45DB161B_Read(h, 0, 8, out), 0);
  EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xFF));
  // Nine bytes from 2040 would end at 2049. The length is within the 64-byte limit, so the call is
  // sent and the refusal comes back as a reader status, not as VKTL_ERR_ARG.
  EXPECT_EQ(FM24C16_Read(h, 2048 - 8, 9, out), sim::kStatusBadParameter);
  EXPECT_EQ(AT45DB161B_Write(h, 2 * 1024 * 1024, 1, in), sim::kStatusBadParameter);
}

}  // namespace
}  // namespace vktl::test
