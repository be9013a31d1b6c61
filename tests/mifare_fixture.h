// MIFARE tests: the simulator fixture plus the card field and a few helpers
// for scripted replies.
#pragma once

#include <initializer_list>

#include "link/bytes.h"
#include "link/frame.h"
#include "sim/mifare/card.h"
#include "tests/sim_fixture.h"

namespace vktl::test {

class MifareTest : public SimTest {
 protected:
  sim::mifare::Field& field() { return sim::mifare::field(device()); }
  sim::mifare::Card& card(size_t i = 0) { return field().cards.at(i); }
  static uint32_t serial_of(const sim::mifare::Card& c) { return le32(c.level1().data()); }

  // Selects the first card and authenticates the sector with the transport
  // key A, then clears the log.
  void open_sector(uint32_t sector) {
    uint32_t serial = 0;
    ASSERT_EQ(rf_card(h, 1, &serial), 0);
    ASSERT_EQ(rf_authentication(h, 0, sector), 0);
    sim->clear_log();
  }

  // The command codes sent since the log was cleared, in order.
  Bytes commands() {
    Bytes out;
    for (const auto& r : requests()) out.push_back(r.command);
    return out;
  }

  // The exchange after `skip` untouched ones gets this reply instead.
  void reply_later(int skip, uint8_t status, Bytes data = {}) {
    for (int i = 0; i < skip; ++i) sim->inject({});
    sim::Fault f;
    f.frame = reply_frame(status, std::move(data));
    sim->inject(std::move(f));
  }

  // The coming exchanges get these replies (status 0), one each, in order,
  // whatever the card models would say.
  void script(std::initializer_list<Bytes> replies) {
    for (const Bytes& r : replies) reply_later(0, 0, r);
  }

  void set_value(int block, uint32_t value, int card_index = 0) {
    card(card_index).set_block(block, sim::mifare::value_block(value, static_cast<uint8_t>(block)));
  }
  uint32_t value_at(int block, int card_index = 0) {
    const uint8_t* b = card(card_index).block(block);
    EXPECT_TRUE(sim::mifare::value_block_valid(b)) << "block " << block;
    return le32(b);
  }
};

}  // namespace vktl::test
