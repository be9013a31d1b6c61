// The SAM slots and the contact slot: the reader powers and resets the card
// and carries T=1 blocks (NAD PCB LEN INF, the reader adds the check code);
// the driver runs T=1 over them. Presence: a slot whose card has answered a
// reset is checked with an R-block, which the card answers by sending its
// last block again; an empty slot is tried with a reset.
//
// The reader has no power-off for most slots, so power down here is the
// driver's: the card stays powered and the next power up resets it.
#pragma once

#include "pcsc/blocks.h"
#include "pcsc/slot.h"

namespace vktl::pcsc {

class ContactSlot : public Slot {
 public:
  enum class Where { sam, contact };
  ContactSlot(Line& line, Where where, int sam) : Slot(line), where_(where), sam_(sam) {}

  // Resets the slot's card, and so finds out whether the reader has the slot:
  // false when the reader does not know the slot's commands.
  bool probe();
  // A card answered the last reset and has not gone since.
  bool holds_card() const { return known_; }

  RESPONSECODE presence() override;
  RESPONSECODE power(DWORD action) override;
  RESPONSECODE transmit(std::span<const uint8_t> command, Bytes& response) override;
  RESPONSECODE set_protocol(DWORD protocol, UCHAR flags, UCHAR pts1) override;
  void forget() override;
  const char* name() const override;

 private:
  // The reset's code; on 0 the ATR is in atr_ and T=1 starts afresh.
  int reset(bool warm);
  uint8_t reset_code() const;
  uint8_t transfer_code() const;
  BlockIo blocks();

  Where where_;
  int sam_;                 // SAM slot number 0..3
  bool known_ = false;      // a card answered a reset and has not gone
  bool fresh_ = false;      // reset by a presence poll, not used since
  bool powered_ = false;    // powered up for pcscd
  T1Blocks t1_;
};

}  // namespace vktl::pcsc
