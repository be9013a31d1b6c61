// Shared set-up of the vicinity-tag tests: the simulated field, scripted
// replies for the cases a well-behaved reader never sends, and the request
// bytes as they went out.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "link/frame.h"
#include "sim/iso15693/field.h"
#include "sim_fixture.h"

namespace vktl::test {

using Uid = std::array<uint8_t, 8>;

// Concatenation, for building requests and replies in tables.
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes bytes_of(const Uid& u) { return {u.begin(), u.end()}; }

// A reply a reader might send and what an export makes of it.
struct ReplyCase {
  const char* name;
  Bytes reply;
  int16_t result;
  Bytes output;  // from byte 0 of the output; empty: the output stays untouched
};

class VicinityTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    out_.fill(0xAA);
  }

  sim::Iso15693Field& field() { return device().state<sim::Iso15693Field>(); }
  sim::Iso15693Tag& tag(size_t i) { return field().tags.at(i); }
  sim::IcodeField& icode_field() { return device().state<sim::IcodeField>(); }
  // A tag's UID as the library takes it (a copy the call may keep pointing at).
  Uid uid(size_t i) { return tag(i).uid; }

  // Leaves only tag i in the field.
  void only_tag(size_t i) {
    for (size_t t = 0; t < field().tags.size(); ++t) field().tags[t].in_field = t == i;
  }

  // Data of the one request sent since the log was cleared.
  Bytes sent() { return only_request().data; }
  void clear() { sim->clear_log(); }

  // An output buffer prefilled so that untouched bytes show.
  unsigned char* out() { return out_.data(); }
  Bytes output(size_t n) { return {out_.begin(), out_.begin() + static_cast<long>(n)}; }
  bool untouched() {
    return std::all_of(out_.begin(), out_.end(), [](unsigned char b) { return b == 0xAA; });
  }

  // Each case's reply answers `call`, which writes to out(): the result, and
  // the output as the case says with the byte behind it untouched.
  void expect_each_reply(std::span<const ReplyCase> cases, const std::function<int16_t(unsigned char*)>& call) {
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(c.name);
      out_.fill(0xAA);
      reply_with(c.reply);
      EXPECT_EQ(call(out()), c.result);
      if (c.output.empty()) {
        EXPECT_TRUE(untouched());
      } else {
        EXPECT_EQ(output(c.output.size() + 1), cat({c.output, {0xAA}}));
      }
    }
  }

  std::array<unsigned char, 256> out_{};
};

}  // namespace vktl::test
