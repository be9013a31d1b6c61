// The length of a reply travels with the scratch it was received into;
// rf_get_datalen still reports the last good reply's length.
#include <gtest/gtest.h>

#include "link/commands.h"
#include "link/exchange.h"
#include "sim_fixture.h"

namespace vktl::test {
namespace {

using ReplyLength = SimTest;

TEST_F(ReplyLength, EachReplyBringsItsOwnLength) {
  const size_t status_length = device().status_text.size();
  link::Scratch reply;
  ASSERT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), VKTL_OK);
  EXPECT_EQ(reply.received(), status_length);
  EXPECT_EQ(rf_get_datalen(), static_cast<int16_t>(status_length));

  // A shorter good reply into the same scratch.
  reply_with({0xAA, 0xBB});
  ASSERT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), VKTL_OK);
  EXPECT_EQ(reply.received(), 2u);

  // A refused request: the scratch holds no reply now, while rf_get_datalen
  // keeps the last good one.
  reply_with({0xCC}, sim::kStatusAuthFailed);
  EXPECT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), sim::kStatusAuthFailed);
  EXPECT_EQ(reply.received(), 0u);
  EXPECT_EQ(rf_get_datalen(), 2);

  reply_with({});
  ASSERT_EQ(link::exchange(h, cmd::core::kStatus, {}, reply), VKTL_OK);
  EXPECT_EQ(reply.received(), 0u);
  EXPECT_EQ(rf_get_datalen(), 0);
}

}  // namespace
}  // namespace vktl::test
