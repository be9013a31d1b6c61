// The reader's type B commands on the type B card in the field.
//
//   0x60 [protocol]     radio protocol (0 type A, 1 type B; kept, the
//                       simulated radio serves both at once). The terminal's
//                       work-mode request has the same bytes, so the answer
//                       comes from a module after all the others.
//   0x61 [mode afi n]   REQB (mode bit 0 clear) or WUPB (set) for AFI afi
//                       (0 all; X0 a family; XY exact), n slots (one card, so
//                       unused); answered with the ATQB
//   0x63 [pupi(4) p1 p2 p3 cid]  ATTRIB with Param 1-3 and Param 4 (the CID
//                       in its low nibble); answered with MBLI|CID
//   0x64 [h0 h1 h2 L frame]  one frame to the card: HLTB (50 PUPI), or, once
//                       the card is active, an ISO 14443-4 block. Reply:
//                       h0 h1 h2 n and the card's n answer bytes.
// Frames and ATTRIBs for another PUPI, and frames while the card is not
// active, get the answer of an empty field (no card): this module runs after
// the other type B model (the AT88RF020 tag), which takes its own first.
#include <algorithm>

#include "protocol/iso14443.h"
#include "protocol/commands.h"
#include "sim/device.h"
#include "sim/iso14443/cards.h"

namespace vktl::sim::iso14443 {
namespace {

using namespace ::vktl::cmd::iso14443;

constexpr uint8_t kHltb = 0x50;

bool afi_matches(uint8_t card, uint8_t asked) {
  if (asked == 0) return true;
  if ((asked & 0x0F) == 0) return (asked & 0xF0) == (card & 0xF0);
  if ((asked & 0xF0) == 0) return (asked & 0x0F) == (card & 0x0F);
  return asked == card;
}

bool ours(const TypeBCard& card, std::span<const uint8_t> pupi) {
  return std::equal(card.pupi.begin(), card.pupi.end(), pupi.begin());
}

Reply framed(const std::vector<uint8_t>& head, Bytes answer) {
  Bytes out{head[0], head[1], head[2], static_cast<uint8_t>(answer.size())};
  out.insert(out.end(), answer.begin(), answer.end());
  return Reply::ok(std::move(out));
}

bool type_b(Device& dev, const Request& req, Reply& out) {
  auto& card = dev.state<Cards>().type_b;
  const auto& d = req.data;
  using Phase = TypeBCard::Phase;
  switch (req.command) {
    case cmd::core::kReset:  // field reset: the card powers up idle
      card.phase = Phase::idle;
      card.tcl.deactivate();
      return false;
    case kSelectProtocol:  // seen here, answered below unless the terminal's model does
      if (d.size() == 1) card.protocol = d[0];
      return false;
    case kRequestB: {
      if (d.size() != 3) return false;
      const bool wake = d[0] & 1;
      const bool listens = card.phase == Phase::idle || card.phase == Phase::ready ||
                           (card.phase == Phase::halted && wake);
      if (!card.in_field || !listens || !afi_matches(card.afi, d[1])) {
        out = Reply::error(kStatusNoCard);
        return true;
      }
      card.phase = Phase::ready;
      out = Reply::ok(card.atqb());
      return true;
    }
    case kAttrib:
      if (d.size() != 8) return false;
      if (!card.in_field || !ours(card, d) || card.phase != Phase::ready) {
        out = Reply::error(kStatusNoCard);
        return true;
      }
      std::copy(d.begin() + 4, d.end(), card.attrib.begin());
      card.phase = Phase::active;
      card.tcl.activate(d[7] & 0x0F);
      dev.event("CPU card (type B) activated, CID " + std::to_string(card.tcl.cid));
      out = Reply::ok({card.tcl.cid});
      return true;
    case kFrame: {
      if (d.size() < 4 || d[3] + 4u != d.size()) return false;
      const std::span<const uint8_t> frame(d.data() + 4, d[3]);
      const bool hltb = frame.size() == 5 && frame[0] == kHltb;
      const bool takes = card.in_field && (hltb ? ours(card, frame.subspan(1)) && card.phase != Phase::idle &&
                                                      card.phase != Phase::halted
                                                : card.phase == Phase::active);
      if (!takes) {
        out = Reply::error(kStatusNoCard);
        return true;
      }
      if (hltb) {
        card.phase = Phase::halted;
        card.tcl.deactivate();
        dev.event("CPU card (type B) halted");
        out = framed(d, {0x00});
        return true;
      }
      auto answer = card.tcl.block(frame);
      if (!card.tcl.active) card.phase = Phase::halted;  // after S(DESELECT)
      out = answer ? framed(d, std::move(*answer)) : Reply::error(kStatusNoCard);
      return true;
    }
    default:
      return false;
  }
}

bool select_protocol(Device&, const Request& req, Reply& out) {
  if (req.command != kSelectProtocol || req.data.size() != 1) return false;
  out = Reply::ok();
  return true;
}

}  // namespace

VKTL_SIM_MODULE(iso14443_type_b, type_b);
VKTL_SIM_MODULE(iso14443_select_protocol, select_protocol);

}  // namespace vktl::sim::iso14443
