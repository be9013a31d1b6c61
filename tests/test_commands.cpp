// Command names for messages and traces.
#include <gtest/gtest.h>

#include <string_view>

#include "protocol/command_name.h"

namespace vktl::cmd {
namespace {

TEST(CommandName, OneNamePerCodeAndEveryModelsNameForASharedCode) {
  struct Case {
    uint8_t code;
    const char* name;
  };
  // A code used by several families gets their names joined with " / ", while a code in no list
  // gets "unknown command".
  const Case cases[] = {
      {mifare::kRead, "mifare read"},
      {core::kStatus, "status"},
      {terminal::kPushCard, "push card"},
      {mifare::kAnticollLevel, "mifare anticoll level / seek card or mf2 frame"},
      {iso15693::kIso, "sam slot 0 apdu / iso 15693"},
      {iso14443::kSelReset[1], "sam slot 1 reset / arm slot 0 pps"},
      {0x00, "unknown command"},
      {0xFF, "unknown command"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_name(c.code), c.name) << "code " << int(c.code);
}

// Joining never drops or cuts a family's name.
TEST(CommandName, EveryListedNameShows) {
  const std::span<const Named> lists[] = {core::kNames,   reader::kNames,   crypto::kNames,
                                          mifare::kNames, iso14443::kNames, at080::kNames,
                                          srix4k::kNames, iso15693::kNames, terminal::kNames};
  // The search is for a substring, not equality, because a shared code returns a joined text that
  // holds each family's name somewhere inside.
  for (const auto& list : lists)
    for (const Named& n : list) EXPECT_NE(command_name(n.code).find(n.name), std::string_view::npos) << n.name;
}

// Printable as a C string.
TEST(CommandName, EndsInAZeroByte) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int code = 0; code < 256; ++code) {
    const std::string_view name = command_name(static_cast<uint8_t>(code));
    // This reads one place past the view's end, so the text behind every name must be stored with
    // its terminator.
    EXPECT_EQ(name.data()[name.size()], '\0') << "code " << code;
  }
}

}  // namespace
}  // namespace vktl::cmd
