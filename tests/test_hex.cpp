// Hex text conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vktl32.h"

TEST(Hex, BytesToText) {
  unsigned char in[] = {0x0A, 0xFF, 0x10};
  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(hex_a(in, out, 2), 0);
  EXPECT_STREQ(out, "0AFF");
  EXPECT_EQ(hex_a(in, out, 0), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(hex_a(in, out, 0x103), 0);  // low 8 bits: 3
  EXPECT_STREQ(out, "0AFF10");
}

TEST(Hex, TextToBytes) {
  struct Case {
    const char* text;
    int32_t count;
    int16_t result;
    std::vector<uint8_t> bytes;  // expected output, including the zero byte
  } cases[] = {
      {"0aff", 4, 0, {0x0A, 0xFF, 0x00}},
      {"0AfF", 4, 0, {0x0A, 0xFF, 0x00}},
      {"", 0, 0, {0x00}},
      {"1234", 3, 0, {0x12, 0x00}},   // odd count: last digit checked, not stored; zero at count/2
      {"12G4", 4, VKTL_ERR_HEX_CHAR, {0x12, 0x77}},  // stops at the bad pair, no zero byte
      {"12 4", 4, VKTL_ERR_HEX_CHAR, {0x12, 0x77}},
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    std::memset(out, 0x77, sizeof out);
    std::string text = c.text;
    text.resize(8, '\0');
    EXPECT_EQ(a_hex(text.data(), out, c.count), c.result) << c.text;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
  }
}

TEST(Hex, CountUsesItsLowByteAndTheTerminatorIsNotADigit) {
  unsigned char out[4];
  char text[] = "12";
  EXPECT_EQ(a_hex(text, out, 0x102), 0);  // 0x102 counts as 2
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(a_hex(text, out, 4), VKTL_ERR_HEX_CHAR);     // the zero at index 2 is inside the count
}

TEST(Hex, RoundTripEveryByte) {
  unsigned char in[255], back[256];
  char text[511];
  for (int i = 0; i < 255; ++i) in[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(hex_a(in, text, 255), 0);
  ASSERT_EQ(std::strlen(text), 510u);
  ASSERT_EQ(a_hex(text, back, 254), 0);  // 254 characters: 127 bytes
  EXPECT_EQ(std::memcmp(in, back, 127), 0);
  EXPECT_EQ(back[127], 0);
}

// An odd count ends inside the text: the character after it is never read,
// whatever it is, and the counted characters decide the result alone.
TEST(Hex, OddCountReadsNothingPastTheCount) {
  struct Case {
    const char* text;  // exactly the counted characters
    int16_t result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"123", 0, {0x12, 0x00}},
      {"a", 0, {0x00}},
      {"ABCDE", 0, {0xAB, 0xCD, 0x00}},
      {"12G", VKTL_ERR_HEX_CHAR, {0x12, 0x77}},  // the odd digit still has to be a digit
  };
  for (const auto& c : cases) {
    const size_t n = std::strlen(c.text);
    // Followed by a character that is no digit; a heap block of exactly n
    // characters lets the sanitizers see a read past it.
    for (bool exact : {false, true}) {
      std::vector<char> text(c.text, c.text + n);
      if (!exact) text.push_back('Z');
      std::unique_ptr<char[]> block(new char[text.size()]);
      std::memcpy(block.get(), text.data(), text.size());
      unsigned char out[8];
      std::memset(out, 0x77, sizeof out);
      EXPECT_EQ(a_hex(block.get(), out, static_cast<int32_t>(n)), c.result) << c.text;
      for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
    }
  }
}
