// CPU cards of the simulated reader: an ISO 14443-4 type A card and a type B
// card in the field, SAMs in slots 0 to 3 and a card in the contact slot.
// All of them live in one family state, dev.state<iso14443::Cards>().
//
// Activation of the type A card belongs to this family, not to the MIFARE
// card commands: the reader's own T=CL commands (0x5A reset, 0x6A ATS) run
// request, anticollision, selection and RATS in one go on the CPU card in the
// field, so a dialogue starts with rf_pro_rst or rf_desfile_ats and needs no
// rf_request / rf_select before it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/catalogue.h"
#include "sim/iso14443/iso7816.h"

namespace vktl::sim::iso14443 {

// The ISO 14443-4 block protocol on the card's side: I-blocks (with chaining
// from the reader), R-blocks, S(DESELECT), CID and NAD. The card's block
// number starts at 1 on activation and toggles with every I-block it
// receives, whatever block number that carries; its answer carries its own
// number, so a reader that forgets to alternate sees the other number back.
// Answers are never chained (the card ignores the reader's frame size).
class TclLayer {
 public:
  explicit TclLayer(Iso7816Card card) : app(std::move(card)) {}

  void activate(uint8_t cid);
  void deactivate() { active = false; }
  // One block from the reader; the card's answer, or nothing when it stays
  // silent (not active, another CID, a block it does not take).
  std::optional<Bytes> block(std::span<const uint8_t> in);

  bool active = false;
  uint8_t cid = 0;
  uint8_t card_block = 1;
  int deselects = 0;
  Iso7816Card app;

 private:
  Bytes last_;      // the last block sent, for retransmission
  Bytes chained_;   // command data of a chain in progress
};

// Type A: layer 3 identity, ATS and PPS; layer 4 in tcl.
struct TypeACard {
  TypeACard();

  bool in_field = true;
  std::array<uint8_t, 4> uid = sim_uid<4>("tcl-a");  // a random UID (starts with 08)
  Bytes ats;                 // TL T0 TA TB TC, historical bytes
  uint8_t fsdi = 0;          // from the RATS parameter
  uint8_t pps1 = 0;          // bit rates of the last accepted PPS
  bool pps_allowed = false;  // only between the ATS and the first block
  uint8_t reader_block = 0;  // the reader's own block number in T=CL pass-through
  Bytes last_mf2;            // last frame of the mf2 pass-through
  TclLayer tcl;
};

// Type B: REQB/WUPB, ATTRIB, HLTB and layer 4.
struct TypeBCard {
  enum class Phase { idle, ready, active, halted };
  TypeBCard();

  bool in_field = true;
  Phase phase = Phase::idle;
  std::array<uint8_t, 4> pupi = sim_uid<4>("tcl-b");
  uint8_t afi = 0x10;      // transport
  uint8_t protocol = 0;    // last protocol switch of the reader
  std::array<uint8_t, 4> attrib{};  // ATTRIB Param 1 to 4 as received
  TclLayer tcl;

  Bytes atqb() const;
};

// A card in a contact slot: ATR, PPS and T=1 blocks, or APDUs that the reader
// carries for the caller.
struct SlotCard {
  SlotCard(std::string name, Bytes historical, std::vector<Application> apps, uint32_t seed);

  std::string name;
  bool present = true;
  bool powered = false;
  Bytes atr;
  uint8_t pps0 = 0, pps1 = 0x11;  // last accepted PPS (Fi/Di default 372/1)
  uint8_t resets = 0;
  Iso7816Card app;

  // Power and reset: the T=1 sequence numbers start again, the master file
  // is selected, files keep their data.
  void power_up();
  // T=1 block exchange: NAD PCB LEN INF in, the card's block out.
  Bytes t1_block(std::span<const uint8_t> in);

 private:
  uint8_t card_ns_ = 0;     // send sequence number of the card's next I-block
  Bytes last_;
  Bytes chained_;
};

struct Cards {
  Cards();

  TypeACard type_a;
  TypeBCard type_b;
  std::array<SlotCard, 4> sams;
  SlotCard contact;
};

}  // namespace vktl::sim::iso14443
