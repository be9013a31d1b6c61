// The AT88RF020 tag on the type B frame exchange (0x64). Request data:
//   00 00 00 0A  [selector << 4 | code] [page] [8 operand bytes]
// Answer: the same 4-byte header with the answer length in its last byte,
// then [echo of the command byte] [status] [data].
#include <algorithm>
#include <cstring>

#include "protocol/iso14443.h"
#include "link/bytes.h"
#include "protocol/commands.h"
#include "sim/device.h"
#include "sim/tags/tags.h"
#include "protocol/tags.h"

namespace vktl::sim {

At88rf020Tag::At88rf020Tag() {
  std::copy(pupi.begin(), pupi.end(), pages[0].begin());
  const uint8_t maker[] = {0x1F, 0x02, 0x00, 0x20};  // maker, product, version
  std::copy(std::begin(maker), std::end(maker), pages[0].begin() + 4);
  for (int p = 1; p < kCountPage; ++p) pages[p].fill(static_cast<uint8_t>(p));
}

namespace {

using namespace ::vktl::cmd::at88rf020;
using ::vktl::cmd::iso14443::kAttrib;
using ::vktl::cmd::iso14443::kFrame;

bool zero(const std::vector<uint8_t>& d, size_t from, size_t to) {
  return std::all_of(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(to),
                     [](uint8_t b) { return b == 0; });
}

// True when the request is a tag command as the library builds it: the
// header, then for each code the fields that must be zero.
bool is_tag_command(const Request& req) {
  const auto& d = req.data;
  if (d.size() != 14 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 10) return false;
  const uint8_t code = d[4] & 0x0F;
  switch (code) {
    case kRead: return zero(d, 6, 14);
    case kWrite: return true;
    case kLock: return d[5] == 0 && zero(d, 6, 10);
    case kCheck: return d[5] == 0;
    case kDeselect: return zero(d, 5, 14);
    case kCount: return d[5] == 0 && zero(d, 6, 8);
    default: return false;
  }
}

uint8_t status(const At88rf020Tag& tag, uint8_t error) {
  return static_cast<uint8_t>((tag.checked ? At88rf020Tag::kCheckedFlag : 0) | error);
}

std::vector<uint8_t> answer(const Request& req, uint8_t status, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> out(6 + data.size());
  out[3] = static_cast<uint8_t>(2 + data.size());
  out[4] = req.data[4];
  out[5] = status;
  std::copy(data.begin(), data.end(), out.begin() + 6);
  return out;
}

// The tag's work on one command; returns its answer.
std::vector<uint8_t> run(Device& dev, At88rf020Tag& tag, const Request& req) {
  const auto& d = req.data;
  const uint8_t page = d[5];
  const uint8_t* operand = d.data() + 6;
  const bool page_ok = page < At88rf020Tag::kPages;
  const bool writable = page_ok && page != 0 && page != At88rf020Tag::kCountPage && !(tag.locked >> page & 1);

  switch (d[4] & 0x0F) {
    case kRead: {
      if (!page_ok) {
        // Any status but the page address reads as a refusal.
        const uint8_t refusal = 0x80 | At88rf020Tag::kBadPage;
        return answer(req, refusal == page ? 0xC0 | At88rf020Tag::kBadPage : refusal);
      }
      return answer(req, page, tag.pages[page]);
    }
    case kWrite:
      if (!page_ok) return answer(req, status(tag, At88rf020Tag::kBadPage));
      if (!tag.checked) return answer(req, status(tag, At88rf020Tag::kNotChecked));
      if (!writable) return answer(req, status(tag, At88rf020Tag::kReadOnly));
      std::copy_n(d.begin() + 6, 8, tag.pages[page].begin());
      return answer(req, status(tag, 0));
    case kLock: {
      if (!tag.checked) return answer(req, status(tag, At88rf020Tag::kNotChecked));
      const uint32_t bits = le32(operand + 4);
      tag.locked |= bits;
      dev.event("AT88RF020: pages locked, mask " + std::to_string(tag.locked));
      return answer(req, status(tag, 0));
    }
    case kCheck:
      tag.checked = std::equal(tag.password.begin(), tag.password.end(), d.begin() + 6);
      return answer(req, status(tag, tag.checked ? 0 : At88rf020Tag::kBadPassword));
    case kDeselect: {
      auto a = answer(req, status(tag, 0));
      tag.deselected = true;
      tag.checked = false;
      return a;
    }
    case kCount: {
      auto& cp = tag.pages[At88rf020Tag::kCountPage];
      const unsigned count = cp[6] | cp[7] << 8;
      if (count == 0xFFFF) return answer(req, status(tag, At88rf020Tag::kCountSpent));
      std::copy_n(d.begin() + 8, 6, cp.begin());
      cp[6] = static_cast<uint8_t>(count + 1);
      cp[7] = static_cast<uint8_t>((count + 1) >> 8);
      return answer(req, status(tag, 0));
    }
  }
  return {};
}

bool at88rf020(Device& dev, const Request& req, Reply& out) {
  auto& tag = dev.state<At88rf020Tag>();
  // A field reset powers every tag up: seen, not claimed.
  if (req.command == cmd::core::kReset) {
    tag.power_up();
    return false;
  }
  // An ATTRIB decides which type B tag is worked; one for another PUPI is
  // left to that card's model.
  if (req.command == kAttrib && req.data.size() == 8 && tag.in_field) {
    if (!std::equal(tag.pupi.begin(), tag.pupi.end(), req.data.begin())) {
      tag.active = false;
      return false;
    }
    tag.power_up();
    out = Reply::ok({static_cast<uint8_t>(req.data[7] & 0x0F)});  // MBLI 0, the CID given
    return true;
  }
  if (req.command != kFrame || !tag.answers() || !is_tag_command(req)) return false;
  out = Reply::ok(run(dev, tag, req));
  return true;
}

}  // namespace

VKTL_SIM_MODULE(at88rf020, at88rf020);

}  // namespace vktl::sim
