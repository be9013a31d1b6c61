// Replies of any shape, as a broken reader might send them: every ISO 15693
// export that unpacks a reply stays inside the output size it states, and
// writes nothing when it fails.
#include <functional>
#include <random>

#include "test_iso15693_fixture.h"

namespace vktl::test {
namespace {

class Iso15693Replies : public VicinityTest {};

struct Unpacker {
  const char* name;
  size_t stated;  // bytes the caller's output must hold
  std::function<int16_t(ReaderHandle, unsigned char*)> call;
};

TEST_F(Iso15693Replies, AnyReplyStaysInsideTheStatedOutput) {
  const Unpacker unpackers[] = {
      {"inventory, 16 slots", 145, [](ReaderHandle h, unsigned char* o) { return rf_inventory(h, 0, 0, o); }},
      {"inventory, one slot", 10, [](ReaderHandle h, unsigned char* o) { return rf_inventory(h, 2, 0, o); }},
      {"inventory read, 16 slots, R 4", 1 + 16 * 4, [](ReaderHandle h, unsigned char* o) { return rf_inventory_read(h, 0, 0, 0, 1, o); }},
      {"inventory read, 16 slots, R 0", 1, [](ReaderHandle h, unsigned char* o) { return rf_inventory_read(h, 0, 0, 0, 0, o); }},
      {"inventory read, 16 slots, R 16", 1 + 16 * 16, [](ReaderHandle h, unsigned char* o) { return rf_fast_inventory_read(h, 4, 0, 0, 2, o); }},
      {"inventory read, one slot, R 12", 1 + 12, [](ReaderHandle h, unsigned char* o) { return rf_inventory_read(h, 6, 0, 0, 1, o); }},
      {"system information", 14, [](ReaderHandle h, unsigned char* o) { return rf_get_sysinfo(h, 0, nullptr, o); }},
      {"read 3 blocks", 1 + 12, [](ReaderHandle h, unsigned char* o) { return rf_read_mulblock(h, 0, 0, 3, nullptr, o); }},
      {"read 3 blocks with status", 1 + 15, [](ReaderHandle h, unsigned char* o) { return rf_read_mulblock(h, 4, 0, 3, nullptr, o); }},
      {"security of 5 blocks", 1 + 5, [](ReaderHandle h, unsigned char* o) { return rf_get_mulblock_security(h, 0, 0, 5, nullptr, o); }},
      {"EAS alarm", 32, [](ReaderHandle h, unsigned char* o) { return rf_alarm_EAS(h, 0, o); }},
  };
  // Mostly zeros, some small values and UID ends, so that the walks find
  // records, half records and noise.
  std::mt19937 rng(15693);
  auto random_reply = [&] {
    Bytes r(std::uniform_int_distribution<size_t>(0, 150)(rng));
    for (auto& b : r) {
      const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
      b = pick < 6 ? 0 : pick < 8 ? static_cast<uint8_t>(pick - 5) : pick == 8 ? 0xE0 : static_cast<uint8_t>(rng());
    }
    return r;
  };
  for (const Unpacker& u : unpackers) {
    SCOPED_TRACE(u.name);
    for (int round = 0; round < 40; ++round) {
      std::array<unsigned char, 600> out;
      out.fill(0xAA);
      reply_with(random_reply());
      const int16_t r = u.call(h, out.data());
      const size_t touched = static_cast<size_t>(
          std::find_if(out.rbegin(), out.rend(), [](unsigned char b) { return b != 0xAA; }).base() - out.begin());
      if (r != 0) {
        EXPECT_EQ(touched, 0u) << "failure " << r << " wrote output";
      }
      EXPECT_LE(touched, u.stated);
    }
  }
}

}  // namespace
}  // namespace vktl::test
