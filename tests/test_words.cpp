// The one words table: every return code the header names has words, the
// header's comments and lists say what the table says, and the simulated
// reader's statuses are the ones the simulator uses.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "link/words.h"
#include "sim/device.h"
#include "vktl32.h"

namespace {

// A header that cannot be opened gives an empty text; the count check in the first test then stops
// it.
std::string header_text() {
  std::ifstream in(VKTL_SOURCE_DIR "/include/vktl32.h");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns each run of newlines, spaces and stars into one space and drops those at both ends, so a
// comment broken over lines compares equal to the table's single line: "no permission\n *   to
// open" becomes "no permission to open". A star within the words would be lost as well.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == ' ' || c == '*') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct HeaderCode {
  int code;
  std::string words;
};

// "#define VKTL_ERR_X (-N) /**< words, maybe over several lines */"
std::map<std::string, HeaderCode> header_codes() {
  const std::string text = header_text();
  // The brackets around the number are optional, so 0 and (-5) both match. [^] also matches
  // newlines, which a dot does not, and the lazy *? stops at the first comment end instead of
  // running on to the last.
  const std::regex define(R"(#define (VKTL_(?:OK|ERR_\w+))\s+\(?(-?\d+)\)?\s*/\*\*<([^]*?)\*/)");
  std::map<std::string, HeaderCode> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), define); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = {std::stoi((*it)[2]), squeeze((*it)[3])};
  return out;
}

TEST(Words, EveryHeaderCodeHasTheHeadersWords) {
  const auto header = header_codes();
  // Without this the loop below would pass on an empty map, for example after a change in how the
  // header writes its defines.
  ASSERT_GT(header.size(), 30u) << "the header's codes were not found";
  for (const auto& [name, h] : header) {
    SCOPED_TRACE(name);
    const vktl::words::Entry* e = vktl::words::find(vktl::words::library_codes(), h.code);
    ASSERT_NE(e, nullptr) << "no words for " << h.code;
    EXPECT_EQ(e->name, name);
    EXPECT_EQ(e->text, h.words) << "the header's comment and the table differ";
    EXPECT_STREQ(vktl_strerror(h.code), e->text);
  }
  // The other direction: the loop above finds header codes with no words, this one table entries
  // with no define.
  for (const auto& e : vktl::words::library_codes()) EXPECT_EQ(header.count(e.name), 1u) << e.name << " is not in the header";
}

// The lists of values in the header's comment on vktl_status_text: "0x12 locked, ...".
std::map<int, std::string> header_list(const std::string& after, const std::string& until) {
  const std::string text = header_text();
  const size_t from = text.find(after);
  const size_t to = text.find(until, from);
  EXPECT_NE(from, std::string::npos) << after;
  // Cuts out what lies between the two markers. Squeezing comes after the search, so the markers
  // must match the header's raw text, line breaks and stars included.
  const std::string part = squeeze(text.substr(from + after.size(), to - from - after.size()));
  std::map<int, std::string> out;
  // Reads "0x12 locked," as 18 and "locked". The words end at a comma, at the end of the part or
  // at a slash, which is what squeeze() leaves of a comment end. Only capital hex digits and
  // lower-case words match.
  const std::regex item(R"(0x([0-9A-F]{2}) ([a-z ]+?)(?:,|\s*/|$))");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), item); it != std::sregex_iterator(); ++it)
    out[std::stoi((*it)[1], nullptr, 16)] = (*it)[2];
  return out;
}

// Keyed by code like header_list(), so the order of the entries does not matter when the two are
// compared.
std::map<int, std::string> names_of(std::span<const vktl::words::Entry> table) {
  std::map<int, std::string> out;
  for (const auto& e : table) out[e.code] = e.name;
  return out;
}

// Each pair of markers spans a line break or the comment's layout, so reflowing that comment in
// the header means changing them here.
TEST(Words, HeaderListsTheTablesValues) {
  EXPECT_EQ(header_list("tag, which the\n *       ISO 15693 exports return:", "VKTL_TEXT_CARD_ISO7816  an"),
            names_of(vktl::words::iso15693_errors()));
  EXPECT_EQ(header_list("any real reader's firmware:", "VKTL_TEXT_SIM_VICINITY  the"),
            names_of(vktl::words::simulator_statuses()));
  EXPECT_EQ(header_list("tag answered):", "#define VKTL_TEXT_TAG_ISO15693"), names_of(vktl::words::simulator_vicinity()));
}

TEST(Words, SimulatorStatusesAreTheSimulatorsOwn) {
  using namespace vktl::sim;
  for (uint8_t s : {kStatusUnknownCommand, kStatusBadParameter, kStatusNoCard, kStatusAuthFailed, kStatusNotAllowed,
                    kStatusCardError, kStatusBadCheck})
    EXPECT_NE(vktl_status_text(VKTL_TEXT_SIM_STATUS, s), nullptr) << int(s);
  // Pins the words of one status, since the loop only asks that there are some.
  EXPECT_STREQ(vktl_status_text(VKTL_TEXT_SIM_STATUS, kStatusAuthFailed), "the authentication failed");
  EXPECT_STREQ(vktl_status_text(VKTL_TEXT_SIM_VICINITY, 0x02), "more than one tag answered");
}

TEST(Words, StatusTextByKind) {
  struct Case {
    int32_t kind, value;
    const char* words;  // null: none
  };
  // Some card words depend on part of the value: 0x6110, 0x63C2 and 0x6C20 carry a number in their
  // low digits and still find their text. 0x19000 does not fit in 16 bits and must give null, not
  // be cut to 0x9000, the success word. Kinds 0 and 99 are unknown and give null too.
  const Case cases[] = {
      {VKTL_TEXT_TAG_ISO15693, 0x12, "the block is locked: its content cannot be changed"},
      {VKTL_TEXT_TAG_ISO15693, 0x0F, "error with no information given"},
      {VKTL_TEXT_TAG_ISO15693, 0x55, nullptr},
      {VKTL_TEXT_CARD_ISO7816, 0x6A82, "file or application not found"},
      {VKTL_TEXT_CARD_ISO7816, 0x6982, "security status not satisfied"},
      {VKTL_TEXT_CARD_ISO7816, 0x6110, "success; more response bytes are available (SW2 gives how many)"},
      {VKTL_TEXT_CARD_ISO7816, 0x63C2, "verification failed (the low digit of SW2 gives the tries left)"},
      {VKTL_TEXT_CARD_ISO7816, 0x6C20, "wrong expected length (SW2 gives the length available)"},
      {VKTL_TEXT_CARD_ISO7816, 0x1234, nullptr},
      {VKTL_TEXT_CARD_ISO7816, 0x19000, nullptr},
      {VKTL_TEXT_SIM_STATUS, 0x03, nullptr},
      {VKTL_TEXT_SIM_VICINITY, 0x04, nullptr},
      {0, 1, nullptr},
      {99, 0x12, nullptr},
  };
  for (const Case& c : cases) {
    // The kind is printed before std::hex takes effect, so it stays decimal.
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " value 0x" << std::hex << c.value);
    const char* got = vktl_status_text(c.kind, c.value);
    if (c.words) EXPECT_STREQ(got, c.words);
    else EXPECT_EQ(got, nullptr);
  }
}

TEST(Words, StrerrorNeverNull) {
  EXPECT_STREQ(vktl_strerror(0), "success");
  EXPECT_STREQ(vktl_strerror(VKTL_ERR_PERMISSION), "no permission to open the port");
  // Negative codes without an entry and values above one byte get the fallback; 256 is the first
  // that no status byte can hold.
  for (int32_t code : {-2, -47, -98, -100000, 256, 70000})
    EXPECT_STREQ(vktl_strerror(code), "unknown code") << code;
  // A status byte's meaning is the reader's; the words say so and invent none.
  EXPECT_STREQ(vktl_strerror(5), vktl_strerror(0xE1));
  EXPECT_NE(std::string(vktl_strerror(5)).find("status byte"), std::string::npos);
}

}  // namespace
