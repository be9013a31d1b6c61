// The reader's T=CL commands on the type A CPU card in the field.
//
//   0x5A (no data)      activate (REQA..RATS with CID 0, FSDI 0), answer the ATS
//   0x6A [param]        the same with RATS parameter param: FSDI in the high
//                       nibble, CID in the low one (CID 15 is not answered)
//   0x6B / 0x59 [pps1]  PPS right after activation: PPS1 (DSI bits 3-2, DRI
//                       bits 1-0), answered with PPSS = 0xD0 | CID
//   0x6C [pcb ...]      one ISO 14443-4 block, passed to the card as it is
//   0x5B [h0 h1 h2 L ...] one APDU; the reader adds and strips the I-block
//                       with its own block number. h0-h2 are the reader's
//                       (kept for its answer); the reply is h0 h1 h2 n and the
//                       card's n answer bytes
//   0x5C (no data)      S(DESELECT)
//   0x58 (no data)      seek: the card's 4-byte UID
//   0x58 [p p L ...]    mf2 pass-through: a raw frame for the card; parameter
//                       and frame are kept, the answer is empty
// 0x58 with one byte (cascade-level anticollision) and 0x59 with four bytes
// (select by serial) belong to the MIFARE card commands and are left alone.
// A card that stays silent shows as status kStatusNoCard.
#include "protocol/iso14443.h"
#include "protocol/commands.h"
#include "sim/device.h"
#include "sim/iso14443/cards.h"

namespace vktl::sim::iso14443 {
namespace {

using namespace ::vktl::cmd::iso14443;

constexpr uint8_t kPpss = 0xD0;

Reply activate(Device& dev, TypeACard& card, uint8_t parameter) {
  const uint8_t cid = parameter & 0x0F;
  if (!card.in_field || cid == 0x0F) return Reply::error(kStatusNoCard);
  card.fsdi = parameter >> 4;
  card.reader_block = 0;
  card.tcl.activate(cid);
  card.pps_allowed = true;
  dev.event("CPU card (type A) activated, CID " + std::to_string(cid));
  return Reply::ok(card.ats);
}

Reply pps(TypeACard& card, uint8_t pps1) {
  // Only straight after the ATS, and only the bit rates the ATS offers.
  if (!card.tcl.active || !card.pps_allowed || (pps1 & 0xF0) != 0) return Reply::error(kStatusNoCard);
  card.pps_allowed = false;
  card.pps1 = pps1;
  return Reply::ok({static_cast<uint8_t>(kPpss | card.tcl.cid)});
}

Reply block(TypeACard& card, std::span<const uint8_t> in) {
  card.pps_allowed = false;
  auto answer = card.tcl.block(in);
  if (!answer) return Reply::error(kStatusNoCard);
  // The reader's next pass-through block follows the one the caller sent.
  card.reader_block = static_cast<uint8_t>((in[0] & 1) ^ 1);
  return Reply::ok(std::move(*answer));
}

Reply pass_through(TypeACard& card, const std::vector<uint8_t>& d) {
  Bytes i_block{static_cast<uint8_t>(0x02 | card.reader_block)};
  if (card.tcl.cid != 0) {
    i_block[0] |= 0x08;
    i_block.push_back(card.tcl.cid);
  }
  const size_t prologue = i_block.size();
  i_block.insert(i_block.end(), d.begin() + 4, d.end());
  Reply r = block(card, i_block);
  if (r.status != 0) return r;
  Bytes out{d[0], d[1], d[2], static_cast<uint8_t>(r.data.size() - prologue)};
  out.insert(out.end(), r.data.begin() + static_cast<long>(prologue), r.data.end());
  return Reply::ok(std::move(out));
}

bool type_a(Device& dev, const Request& req, Reply& out) {
  auto& card = dev.state<Cards>().type_a;
  const auto& d = req.data;
  switch (req.command) {
    case cmd::core::kReset:  // the reader resets its field: every card loses power
      card.tcl.deactivate();
      return false;
    case kProReset:
      if (!d.empty()) return false;
      out = activate(dev, card, 0x00);
      return true;
    case kAts:
      if (d.size() != 1) return false;
      out = activate(dev, card, d[0]);
      return true;
    case kPps:
    case kTclPps:
      if (d.size() != 1) return false;
      out = pps(card, d[0]);
      return true;
    case kBlock:
      if (d.empty()) return false;
      out = block(card, d);
      return true;
    case kProTransfer:
      if (d.size() < 4 || d[3] + 4u != d.size()) return false;
      out = pass_through(card, d);
      return true;
    case kProHalt:
      if (!d.empty()) return false;
      if (!card.tcl.active) {
        out = Reply::error(kStatusNoCard);
        return true;
      }
      out = block(card, card.tcl.cid ? Bytes{0xCA, card.tcl.cid} : Bytes{0xC2});
      if (out.status == 0) {
        out.data.clear();
        dev.event("CPU card (type A) deselected");
      }
      return true;
    case kSeekOrMf2:
      if (d.empty()) {
        out = card.in_field ? Reply::ok({card.uid.begin(), card.uid.end()}) : Reply::error(kStatusNoCard);
        return true;
      }
      if (d.size() >= 3 && d[2] + 3u == d.size()) {
        if (!card.in_field) {
          out = Reply::error(kStatusNoCard);
          return true;
        }
        card.last_mf2 = d;
        out = Reply::ok();
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

VKTL_SIM_MODULE(iso14443_type_a, type_a);

}  // namespace vktl::sim::iso14443
