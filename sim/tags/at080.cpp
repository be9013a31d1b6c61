// The at080 tag: commands 0x70 and 0x73..0x7E, one request each, with the
// meanings documented in tags.h. Commands that change the tag answer with
// their own code; reads answer with the data.
#include <algorithm>
#include <cstring>

#include "link/bytes.h"
#include "protocol/commands.h"
#include "sim/device.h"
#include "sim/tags/tags.h"
#include "protocol/tags.h"

namespace vktl::sim {

// Block 0 is left out of the fill because reads build it from the tag's fields and writes to it
// are refused.
At080Tag::At080Tag() {
  for (auto& k : keys) k.fill(0xFF);
  for (int b = 1; b < kBlocks; ++b) blocks[b].fill(static_cast<uint8_t>(b));
}

namespace {

using namespace ::vktl::cmd::at080;

// Request data length of each command the library sends.
int request_length(uint8_t command) {
  // at080() demands exactly these lengths before run() is called, and that is what lets run() and
  // value_change() index the data without checks. Value changes take 6 bytes: slot, key number and
  // a 4-byte amount. -1 marks a command that isn't this tag's.
  switch (command) {
    case kRequest: case kCommit: case kHalt: return 0;
    case kAuthen: return 11;
    case kRead: return 1;
    case kWrite: return 17;
    case kWriteVal: case kDecrement: case kIncrement: case kCommonDecrement: return 6;
    case kReadVal: return 2;
    case kWriteKey: return 5;
    case kWriteAfi: return 4;
    default: return -1;
  }
}

std::vector<uint8_t> bytes32(uint32_t v) {
  std::vector<uint8_t> b(4);
  put_le32(b.data(), v);
  return b;
}

// Built afresh on each read, so it follows the current AFI: serial in bytes 0 to 3, AFI in 4 and 5
// with the low byte first, lock flag in 6, zeros up to 15.
std::vector<uint8_t> manufacturer_block(const At080Tag& tag) {
  std::vector<uint8_t> b = bytes32(tag.serial);
  b.push_back(static_cast<uint8_t>(tag.afi));
  b.push_back(static_cast<uint8_t>(tag.afi >> 8));
  b.push_back(tag.afi_locked ? 1 : 0);
  b.resize(16);
  return b;
}

bool authenticated_as(const At080Tag& tag, uint8_t key) { return tag.authenticated && *tag.authenticated == key; }

// A value change (write, decrement, increment) on slot d[0] under key d[1].
Reply value_change(At080Tag& tag, uint8_t command, const std::vector<uint8_t>& d) {
  // Changes only the working copy; kCommit carries it over to values.
  const uint8_t slot = d[0];
  if (slot >= At080Tag::kValues) return Reply::error(kStatusBadParameter);
  if (!authenticated_as(tag, d[1])) return Reply::error(kStatusAuthFailed);
  const uint32_t v = le32(&d[2]);
  uint32_t& w = tag.working[slot];
  switch (command) {
    case kWriteVal: w = v; break;
    case kIncrement:
      // Tests the room left, since w + v could wrap. With w at 0xFFFFFFF0 the room is 0x0F: adding
      // 0x0F passes, adding 0x10 is refused and leaves w as it was.
      if (v > 0xFFFFFFFFu - w) return Reply::error(kStatusNotAllowed);
      w += v;
      break;
    default:  // both decrements
      // Reaching zero is allowed: from 5, taking 5 leaves 0 and taking 6 is refused.
      if (v > w) return Reply::error(kStatusNotAllowed);
      w -= v;
      break;
  }
  return command == kCommonDecrement ? Reply::ok(bytes32(w)) : Reply::ok({command});
}

Reply run(Device& dev, At080Tag& tag, const Request& req) {
  const auto& d = req.data;
  if (req.command == kRequest) {
    tag.requested = true;
    return Reply::ok(bytes32(tag.serial));
  }
  // Every command but kRequest needs an earlier kRequest.
  if (!tag.requested) return Reply::error(kStatusNoCard);
  switch (req.command) {
    case kAuthen: {
      // The request names the tag by the low half of its serial, low byte first: 0x12345678 is
      // addressed by 78 56. A mismatch returns before the reset below, so an existing
      // authentication survives it.
      if (static_cast<uint32_t>(d[0] | d[1] << 8) != (tag.serial & 0xFFFF)) return Reply::error(kStatusNoCard);
      // Cleared before the key is compared, so a failed attempt also ends the earlier
      // authentication.
      tag.authenticated.reset();
      // The range test has to stay first; it guards the index into keys.
      if (d[2] >= At080Tag::kKeys || !std::equal(tag.keys[d[2]].begin(), tag.keys[d[2]].end(), d.begin() + 3))
        return Reply::error(kStatusAuthFailed);
      tag.authenticated = d[2];
      return Reply::ok({kAuthen});
    }
    case kRead:
      if (d[0] >= At080Tag::kBlocks) return Reply::error(kStatusBadParameter);
      if (d[0] == 0) return Reply::ok(manufacturer_block(tag));
      return Reply::ok({tag.blocks[d[0]].begin(), tag.blocks[d[0]].end()});
    case kWrite:
      if (d[0] >= At080Tag::kBlocks) return Reply::error(kStatusBadParameter);
      // Any authenticated key will do here, whereas value, key and AFI changes ask for one
      // particular key.
      if (!tag.authenticated) return Reply::error(kStatusAuthFailed);
      if (d[0] == 0) return Reply::error(kStatusNotAllowed);
      std::copy_n(d.begin() + 1, 16, tag.blocks[d[0]].begin());
      return Reply::ok({kWrite});
    case kReadVal:
      if (d[0] >= At080Tag::kValues) return Reply::error(kStatusBadParameter);
      // Shows the working copy, so changes appear before they are committed.
      return Reply::ok(bytes32(tag.working[d[0]]));
    case kWriteVal: case kDecrement: case kIncrement: case kCommonDecrement:
      return value_change(tag, req.command, d);
    case kCommit:
      tag.values = tag.working;
      return Reply::ok({kCommit});
    case kHalt:
      tag.halt();
      return Reply::ok({kHalt});
    case kWriteKey:
      if (d[0] >= At080Tag::kKeys) return Reply::error(kStatusBadParameter);
      // A key can be replaced only while authenticated with that same key. The authentication
      // holds the key's number, so it stays in force after the change.
      if (!authenticated_as(tag, d[0])) return Reply::error(kStatusAuthFailed);
      std::copy_n(d.begin() + 1, 4, tag.keys[d[0]].begin());
      dev.event("at080: key " + std::to_string(d[0]) + " changed");
      return Reply::ok({kWriteKey});
    case kWriteAfi:
      if (!authenticated_as(tag, d[2])) return Reply::error(kStatusAuthFailed);
      if (tag.afi_locked) return Reply::error(kStatusNotAllowed);
      tag.afi = static_cast<uint16_t>(d[0] | d[1] << 8);
      // A nonzero d[3] locks the AFI together with this write; later writes are then refused by
      // the check above.
      tag.afi_locked = d[3] != 0;
      return Reply::ok({kWriteAfi});
  }
  return Reply::error(kStatusUnknownCommand);
}

// Returning true claims the request and means out is set; false leaves out untouched. A known
// command with the wrong data length is not claimed, while a tag outside the field claims it and
// reports no card.
bool at080(Device& dev, const Request& req, Reply& out) {
  // A field reset takes the tag's power away: seen, not claimed.
  if (req.command == cmd::core::kReset) {
    dev.state<At080Tag>().halt();
    return false;
  }
  const int n = request_length(req.command);
  if (n < 0 || req.data.size() != static_cast<size_t>(n)) return false;
  auto& tag = dev.state<At080Tag>();
  out = tag.in_field ? run(dev, tag, req) : Reply::error(kStatusNoCard);
  return true;
}

}  // namespace

VKTL_SIM_MODULE(at080, at080);

}  // namespace vktl::sim
