#include "pcsc/contact.h"

#include <algorithm>

#include "protocol/iso14443.h"
#include "pcsc/atr.h"
#include "pcsc/log.h"

namespace vktl::pcsc {
namespace {

// The reader's status for a command it does not have.
constexpr int kUnknownCommand = 0x01;
constexpr uint8_t kColdReset = 0x00, kWarmReset = 0x01;  // the reset's parameter byte
// 248 information bytes and the three of NAD, PCB and LEN make 251, the link_limit of T1Blocks.
constexpr uint8_t kIfsd = 0xF8;  // the largest block the reader's reply carries, with room to spare
constexpr uint8_t kPpsT1 = 0x11;  // PPS0: PPS1 follows, T=1

}  // namespace

const char* ContactSlot::name() const {
  static const char* const sams[] = {"SAM 0", "SAM 1", "SAM 2", "SAM 3"};
  // The mask keeps the index within the four names.
  return where_ == Where::contact ? "contact slot" : sams[sam_ & 3];
}

void ContactSlot::forget() {
  known_ = fresh_ = powered_ = false;
  atr_.clear();
}

// The slot's reset and transfer commands, as rf_cpu_rst / rf_cpu_trn and
// rf_sam_sel_rst / rf_sam_sel_trn send them; through the door, the answer
// comes with its length.
uint8_t ContactSlot::reset_code() const {
  return where_ == Where::contact ? cmd::iso14443::kCpuReset : cmd::iso14443::kSelReset[sam_ & 3];
}

uint8_t ContactSlot::transfer_code() const {
  return where_ == Where::contact ? cmd::iso14443::kCpuTransfer : cmd::iso14443::kSelTransfer[sam_ & 3];
}

int ContactSlot::reset(bool warm) {
  const uint8_t parameter[] = {warm ? kWarmReset : kColdReset};
  Bytes atr;
  const int16_t r = line_.command(reset_code(), parameter, atr);
  if (r != VKTL_OK) return r;
  atr_.assign(atr.begin(), atr.begin() + static_cast<long>(std::min<size_t>(atr.size(), MAX_ATR_SIZE)));
  const auto info = parse_atr(atr_);
  t1_.reset(info ? info->ifsc : 32);
  known_ = true;
  return r;
}

bool ContactSlot::probe() {
  const int r = reset(false);
  // An unknown command or a timeout means the reader has no such slot. Any other error, such as an
  // empty slot, still proves that the slot exists.
  if (r == kUnknownCommand || r == VKTL_ERR_TIMEOUT) return false;
  fresh_ = r == VKTL_OK;
  if (!fresh_) forget();
  return true;
}

BlockIo ContactSlot::blocks() {
  // A T=1 block is NAD, PCB, LEN and LEN bytes: the framed request as it is.
  return [this](std::span<const uint8_t> block) -> BlockAnswer {
    Bytes answer;
    const int16_t r = line_.command(transfer_code(), block, answer);
    if (r != VKTL_OK) return {r, {}};
    return {0, answer};
  };
}

RESPONSECODE ContactSlot::presence() {
  // A known card is asked with a T=1 block that leaves its state alone; a reset here would wipe
  // the caller's session. Without a known card, a cold reset is the test.
  if (known_) {
    const Exchange e = t1_.presence(blocks());
    if (e.outcome == Outcome::lost) {
      line_.failed(e.code);
      forget();
      return line_code();
    }
    if (e.outcome == Outcome::ok) return IFD_ICC_PRESENT;
    log(Level::info, "%s: the card has gone", name());
    forget();
    return IFD_ICC_NOT_PRESENT;
  }
  const int r = reset(false);
  if (line_.failed(r)) return line_code();
  fresh_ = r == VKTL_OK;
  if (fresh_) log(Level::info, "%s: card present", name());
  return fresh_ ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

RESPONSECODE ContactSlot::power(DWORD action) {
  if (action == IFD_POWER_DOWN) {
    // Nothing is sent to the reader. known_ stays set, so presence goes on asking the card, and
    // the next power-up does a cold reset.
    powered_ = fresh_ = false;
    return IFD_SUCCESS;
  }
  if (action != IFD_POWER_UP && action != IFD_RESET) return IFD_NOT_SUPPORTED;
  if (action == IFD_POWER_UP && powered_) return IFD_SUCCESS;
  // A power-up right after detection uses the reset that presence or probe has just done.
  // Otherwise the card is reset: warm for IFD_RESET on a powered card, cold in the other cases.
  if (!(action == IFD_POWER_UP && fresh_)) {
    const int r = reset(action == IFD_RESET && powered_);
    if (line_.failed(r)) {
      forget();
      return line_code();
    }
    if (r != VKTL_OK) {
      forget();
      return IFD_ERROR_POWER_ACTION;
    }
  }
  fresh_ = false;
  powered_ = true;
  // Larger blocks from the card than T=1's default of 32; a card that
  // refuses goes on with 32.
  const Exchange e = t1_.set_ifsd(blocks(), kIfsd);
  if (e.outcome == Outcome::lost) {
    line_.failed(e.code);
    forget();
    return line_code();
  }
  return IFD_SUCCESS;
}

RESPONSECODE ContactSlot::set_protocol(DWORD protocol, UCHAR flags, UCHAR pts1) {
  const auto info = parse_atr(atr_);
  if (!info) return IFD_ERROR_PTS_FAILURE;
  if (protocol != SCARD_PROTOCOL_T1 || !info->t1) return IFD_PROTOCOL_NOT_SUPPORTED;
  // A bit rate of the caller's: only the two SAM slots with a PPS command.
  if (!(flags & IFD_NEGOTIATE_PTS1)) return IFD_SUCCESS;
  if (where_ != Where::sam || sam_ > 1) return IFD_NOT_SUPPORTED;
  // PPS0 goes in the low byte and PPS1 in the high one: pts1 95 gives 9511.
  uint16_t pps = static_cast<uint16_t>(kPpsT1 | pts1 << 8);
  const int16_t r = rf_sam_sel_pps(line_.handle(), static_cast<uint32_t>(sam_), &pps);
  if (line_.failed(r)) return line_code();
  return r == VKTL_OK ? IFD_SUCCESS : IFD_ERROR_PTS_FAILURE;
}

RESPONSECODE ContactSlot::transmit(std::span<const uint8_t> command, Bytes& response) {
  response.clear();
  // Tests known_, not powered_: the T=1 state needs a reset, whoever asked for it.
  if (!known_) return IFD_ICC_NOT_PRESENT;
  const Exchange e = t1_.transceive(blocks(), command, response);
  switch (e.outcome) {
    case Outcome::ok:
      return IFD_SUCCESS;
    case Outcome::lost:
      line_.failed(e.code);
      forget();
      return line_code();
    default:
      log(Level::error, "%s: the T=1 exchange failed (code %d)", name(), e.code);
      // A chain that broke off may have left part of an answer, which must not reach the caller.
      // The slot stays known, and the next presence check finds out whether the card is still
      // there.
      response.clear();
      return IFD_COMMUNICATION_ERROR;
  }
}

}  // namespace vktl::pcsc
