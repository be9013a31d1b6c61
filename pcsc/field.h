// Slot 0: the reader's contactless field. A poll finds the card there (type
// A first, then type B, ISO 15693, I-CODE1, SRIX4K, AT88RF020) and from then
// on only checks that this card is still there, in a way that keeps its
// session: a powered ISO 14443-4 card gets an R(NAK), an authenticated
// MIFARE Classic card a read of its sector's trailer.
//
// ISO 14443-4 cards take APDUs: type A through the reader's own T=CL
// exchange while the command fits one frame and as a chain of blocks beyond,
// type B as blocks of the driver's own. Every other card takes the PC/SC
// pseudo-APDUs of apdu.h, on its own block size: 16 bytes (MIFARE Classic),
// 4 (Ultralight pages, read 16 at a time; ISO 15693, I-CODE1 and SRIX4K
// blocks), 8 (AT88RF020 pages).
#pragma once

#include <array>

#include "pcsc/apdu.h"
#include "pcsc/blocks.h"
#include "pcsc/slot.h"

namespace vktl::pcsc {

class FieldSlot : public Slot {
 public:
  FieldSlot(Line& line, KeyStore& keys) : Slot(line), keys_(keys) {}

  RESPONSECODE presence() override;
  RESPONSECODE power(DWORD action) override;
  RESPONSECODE transmit(std::span<const uint8_t> command, Bytes& response) override;
  RESPONSECODE set_protocol(DWORD protocol, UCHAR flags, UCHAR pts1) override;
  void forget() override;
  const char* name() const override { return "contactless field"; }

  enum class Kind {
    none,
    tcl_a,
    tcl_b,
    mifare_1k,
    mifare_4k,
    ultralight,
    type_a_other,  // answers at layer 3 only; GET DATA works
    type_b_other,
    iso15693,
    icode1,
    srix4k,
    at88rf020,
  };
  Kind kind() const { return card_.kind; }

 private:
  // A step on the card: done, not done by the card (silent, refused), or
  // the line failed (and is down now).
  enum class Step { done, refused, lost };
  Step step(int code);

  Step detect();
  Step detect_type_a();
  Step detect_type_b();
  Step detect_iso15693();
  Step detect_icode1();
  Step detect_srix4k();
  Step detect_at88rf020();

  Step check();
  Step activate();
  void deactivate();
  Step select_type_a();
  Step activate_tcl_a();
  Step activate_tcl_b();

  Step apdu(std::span<const uint8_t> command, Bytes& response);
  Step pseudo(std::span<const uint8_t> command, Bytes& response);
  Step read(const Pseudo& p, Bytes& data, uint16_t& sw);
  Step update(const Pseudo& p, uint16_t& sw);
  Step value(const Pseudo& p, Bytes& data, uint16_t& sw);
  Step authenticate(const Pseudo& p, uint16_t& sw);
  bool mifare_classic() const { return card_.kind == Kind::mifare_1k || card_.kind == Kind::mifare_4k; }
  unsigned block_count() const;

  BlockIo type_a_blocks();
  BlockIo type_b_blocks();

  struct Card {
    Kind kind = Kind::none;
    Bytes uid;                        // as GET DATA gives it
    std::array<uint8_t, 4> level1{};  // type A: the serial the select takes
    Bytes historical;                 // type A: of the ATS
    Bytes atqb;
    bool active = false;              // ISO 14443-4 layer up; MIFARE selected
    int auth_sector = -1;             // MIFARE Classic
    unsigned blocks = 0;              // ISO 15693, from its system information; 0 unknown
  };
  KeyStore& keys_;
  Card card_;
  TclBlocks tcl_;
};

}  // namespace vktl::pcsc
