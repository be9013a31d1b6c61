// SAMs in slots 0 to 3 and the contact CPU card, on the two slot command
// tables and the fixed-slot commands (0x3C-0x3E address the SAM in slot 0).
//
//   reset    [param]            power up (param bit 0: warm reset, kept only
//                               for the event text); answered with the ATR
//   framed   [nad pcb len inf]  one T=1 block; answered with the card's block
//   counted  [L apdu]           one APDU; answered with the response APDU
//   trans    [L R apdu]         the same; R is the host's business and the
//                               answer is the whole response
//   pps      [PPS0 PPS1]        PPS0 protocol must be T=1 (the only one the
//                               ATRs offer); PPS1, when PPS0 bit 4 says it is
//                               there, within TA1 (F index <= 1, D index 1-3)
//   0x3E                        power the SAM in slot 0 off
//
// Code (data)            standard table           ARM table
// 0x08 [p]               reset 0                  reset 0
// 0x09                   framed 0                 counted 0
// 0x0A                   [p] reset 1              [2] pps 0
// 0x0B                   framed 1                 [p] reset 1
// 0x0C                   [p] reset 2              counted 1
// 0x0D                   framed 2                 [2] pps 1
// 0x0E, 0x0F             reset 3, framed 3        -
// 0x10, 0x11 [2]         pps 0, pps 1             -
// 0x18-0x1D              -                        reset, counted, pps of 2, 3
// 0x20 0x22 0x24 0x26    trans 0 to 3             -
// Requests that fit two shapes go by the table above in this order: one byte
// is a reset (an empty counted APDU means nothing), and a request that is
// both framed and counted is framed. Shapes that other families send under
// the same code are contested: 0x10 with a PPS0 naming a protocol other than
// T=0 or T=1 (I-CODE1 port and anticollision requests), 0x1A with first byte
// 01 (the ISO 15693 mode-1 configuration), and 0x20 shaped like an ISO 15693
// write-DSFID request (09, a request flags byte ending in 2, and 9 more
// bytes). A second module, after all the others, takes those only when no
// other family has.
#include "protocol/iso14443.h"
#include "protocol/iso15693.h"
#include "sim/device.h"
#include "sim/iso14443/cards.h"

namespace vktl::sim::iso14443 {
namespace {

using namespace ::vktl::cmd::iso14443;

enum class Kind { reset, framed, counted, trans, pps, off };

bool is_framed(const std::vector<uint8_t>& d) { return d.size() >= 3 && d[2] + 3u == d.size(); }
bool is_counted(const std::vector<uint8_t>& d) { return !d.empty() && d[0] + 1u == d.size(); }
bool is_trans(const std::vector<uint8_t>& d) { return d.size() >= 2 && d[0] + 2u == d.size(); }

struct Route {
  Kind kind;
  int slot;  // 0-3 a SAM, 4 the contact slot
  bool contested = false;
};
constexpr int kContact = 4;

// The slot of a code in a per-slot table, or -1.
int slot_in(std::span<const uint8_t> table, uint8_t code) {
  for (size_t s = 0; s < table.size(); ++s)
    if (table[s] == code) return static_cast<int>(s);
  return -1;
}

std::optional<Route> route(const Request& req) {
  const auto& d = req.data;
  const uint8_t code = req.command;
  const bool one = d.size() == 1, two = d.size() == 2;
  switch (code) {
    case kSamReset: if (one) return Route{Kind::reset, 0}; break;
    case kSamTransfer: if (is_framed(d)) return Route{Kind::framed, 0}; break;
    case kSamOff: if (d.empty()) return Route{Kind::off, 0}; break;
    case kCpuReset: if (one) return Route{Kind::reset, kContact}; break;
    case kCpuTransfer: if (is_framed(d)) return Route{Kind::framed, kContact}; break;
    default: break;
  }
  // Both tables, in the order of the table in the comment above.
  int s;
  if (one && ((s = slot_in(kSelReset, code)) >= 0 || (s = slot_in(kArmReset, code)) >= 0))
    return Route{Kind::reset, s};
  if ((s = slot_in(kSelTransfer, code)) >= 0 && is_framed(d)) return Route{Kind::framed, s};
  if ((s = slot_in(kArmTransfer, code)) >= 0 && is_counted(d)) return Route{Kind::counted, s};
  if (two && (s = slot_in(kSelPps, code)) >= 0)
    return Route{Kind::pps, s, code == cmd::iso15693::kIcode && (d[0] & 0x0F) > 1};
  if (two && (s = slot_in(kArmPps, code)) >= 0)
    return Route{Kind::pps, s, code == cmd::iso15693::kConfigMode && d[0] == 0x01};
  if ((s = slot_in(kSelTrans, code)) >= 0 && is_trans(d)) {
    const bool write_dsfid = d.size() == 11 && d[0] == cmd::iso15693::tag::kWriteDsfid && (d[1] & 0x8F) == 0x02;
    return Route{Kind::trans, s, code == cmd::iso15693::kIso && write_dsfid};
  }
  return std::nullopt;
}

Reply run(Device& dev, SlotCard& card, Kind kind, const std::vector<uint8_t>& d) {
  if (!card.present) return Reply::error(kStatusNoCard);
  switch (kind) {
    case Kind::reset:
      card.power_up();
      dev.event(card.name + ": " + ((d[0] & 1) ? "warm" : "cold") + " reset");
      return Reply::ok(card.atr);
    case Kind::off:
      card.powered = false;
      dev.event(card.name + ": power off");
      return Reply::ok();
    default:
      break;
  }
  if (!card.powered) return Reply::error(kStatusNotAllowed);
  switch (kind) {
    case Kind::framed:
      return Reply::ok(card.t1_block(d));
    case Kind::counted:
      return Reply::ok(card.app.process({d.data() + 1, d.size() - 1}));
    case Kind::trans:
      return Reply::ok(card.app.process({d.data() + 2, d.size() - 2}));
    case Kind::pps: {
      const uint8_t pps0 = d[0], pps1 = d[1];
      const bool has_pps1 = pps0 & 0x10;
      const bool fi_di_ok = !has_pps1 || ((pps1 >> 4) <= 1 && (pps1 & 0x0F) >= 1 && (pps1 & 0x0F) <= 3);
      if ((pps0 & 0x0F) != 1 || (pps0 & 0x60) != 0 || !fi_di_ok) return Reply::error(kStatusCardError);
      card.pps0 = pps0;
      if (has_pps1) card.pps1 = pps1;
      return Reply::ok();
    }
    default:
      return Reply::error(kStatusBadParameter);
  }
}

bool take(Device& dev, const Request& req, Reply& out, bool contested) {
  const auto r = route(req);
  if (!r || r->contested != contested) return false;
  auto& cards = dev.state<Cards>();
  SlotCard& card = r->slot == kContact ? cards.contact : cards.sams[static_cast<size_t>(r->slot)];
  out = run(dev, card, r->kind, req.data);
  return true;
}

bool slots(Device& dev, const Request& req, Reply& out) { return take(dev, req, out, false); }
bool contested_slots(Device& dev, const Request& req, Reply& out) { return take(dev, req, out, true); }

}  // namespace

VKTL_SIM_MODULE(iso14443_slots, slots);
VKTL_SIM_MODULE(iso14443_contested_slots, contested_slots);

}  // namespace vktl::sim::iso14443
