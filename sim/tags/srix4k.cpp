// The SRIX4K tag: poll (0x67, no data) and the pass-through command 0x68,
// whose data is the tag command: 0E id select, 0F completion, 0C reset to
// inventory, 08 a read block, 09 a dddd write block, 0B get UID. The reader
// answers with the tag's answer bytes; where the real tag stays silent
// (no tag, wrong chip identifier, nothing selected) it reports no card.
#include <algorithm>

#include "protocol/commands.h"
#include "sim/device.h"
#include "sim/tags/tags.h"
#include "protocol/tags.h"

namespace vktl::sim {

Srix4kTag::Srix4kTag() {
  for (int b = 0; b < kBlocks; ++b) blocks[b] = {static_cast<uint8_t>(b), 0x00, 0x4B, 0x53};
}

uint8_t Srix4kTag::draw_chip_id() {
  next_seed = static_cast<uint8_t>(next_seed * 37 + 11);
  chip_id = next_seed;
  return chip_id;
}

std::array<uint8_t, 4>* Srix4kTag::block(uint8_t address) {
  if (address < kBlocks) return &blocks[address];
  if (address == kSystemBlock) return &system;
  return nullptr;
}

namespace {

using namespace ::vktl::cmd::srix4k;
using namespace ::vktl::cmd::srix4k::tag;

// Data length of each tag command the library sends.
size_t command_length(uint8_t code) {
  switch (code) {
    case kSelect: case kReadBlock: return 2;
    case kCompletion: case kResetToInventory: case kGetUid: return 1;
    case kWriteBlock: return 6;
    default: return 0;
  }
}

Reply tag_command(Device& dev, Srix4kTag& tag, const std::vector<uint8_t>& d) {
  using Phase = Srix4kTag::Phase;
  const bool selected = tag.phase == Phase::selected;
  switch (d[0]) {
    case kSelect:
      if (tag.phase != Phase::inventory && !selected) return Reply::error(kStatusNoCard);
      if (d[1] != tag.chip_id) {
        if (selected) tag.phase = Phase::inventory;  // another tag was addressed
        return Reply::error(kStatusNoCard);
      }
      tag.phase = Phase::selected;
      return Reply::ok({tag.chip_id});
    case kCompletion:  // silent until the field is reset
      if (!selected) return Reply::error(kStatusNoCard);
      tag.phase = Phase::deactivated;
      return Reply::ok();
    case kResetToInventory:
      if (!selected) return Reply::error(kStatusNoCard);
      tag.phase = Phase::inventory;
      return Reply::ok();
    case kReadBlock: {
      if (!selected) return Reply::error(kStatusNoCard);
      auto* b = tag.block(d[1]);
      if (!b) return Reply::error(kStatusBadParameter);
      return Reply::ok({b->begin(), b->end()});
    }
    case kWriteBlock: {
      if (!selected) return Reply::error(kStatusNoCard);
      auto* b = tag.block(d[1]);
      if (!b) return Reply::error(kStatusBadParameter);
      std::copy_n(d.begin() + 2, 4, b->begin());
      if (d[1] == Srix4kTag::kSystemBlock) dev.event("SRIX4K: system block written");
      return Reply::ok();
    }
    case kGetUid:
      if (!selected) return Reply::error(kStatusNoCard);
      return Reply::ok({tag.uid.begin(), tag.uid.end()});
  }
  return Reply::error(kStatusUnknownCommand);
}

bool srix4k(Device& dev, const Request& req, Reply& out) {
  auto& tag = dev.state<Srix4kTag>();
  const auto& d = req.data;
  if (req.command == cmd::core::kReset) {  // seen, not claimed: the tag powers up again
    tag.phase = Srix4kTag::Phase::ready;
    return false;
  }
  if (req.command == kPoll && d.empty()) {
    if (!tag.in_field || tag.phase == Srix4kTag::Phase::deactivated) out = Reply::error(kStatusNoCard);
    else {
      tag.phase = Srix4kTag::Phase::inventory;
      out = Reply::ok({tag.draw_chip_id()});
    }
    return true;
  }
  if (req.command != kPassThrough || d.empty() || command_length(d[0]) != d.size()) return false;
  out = tag.in_field ? tag_command(dev, tag, d) : Reply::error(kStatusNoCard);
  return true;
}

}  // namespace

VKTL_SIM_MODULE(srix4k, srix4k);

}  // namespace vktl::sim
