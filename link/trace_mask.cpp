// The trace's masks: the secret bytes protocol/secrets.h names, placed in
// the frame, with the check code that would give them away.
#include "link/frame.h"
#include "link/trace_parts.h"
#include "protocol/secrets.h"

namespace vktl::trace {
namespace {

// Data bytes of a frame: between header and check when the frame was closed,
// to its end when it was cut short.
size_t data_size(std::span<const uint8_t> f, uint8_t mode, bool whole) {
  const size_t cs = whole ? frame::check_size(mode) : 0;
  return f.size() > frame::kHeader + cs ? f.size() - frame::kHeader - cs : 0;
}

// Marks data bytes [from, from + n) of a frame.
auto hider(Mask& m) {
  return [&m](size_t from, size_t n) {
    for (size_t i = frame::kHeader + from; i < frame::kHeader + from + n && i < m.size(); ++i) m[i] = true;
  };
}

// Keeps the mask to the data and, when anything was hidden, hides the check
// code too (it would give away a combination of the key bytes). Of a frame
// cut short, where the check cannot be told from the data, everything from
// the first hidden byte on is hidden.
void finish(Mask& m, std::span<const uint8_t> f, uint8_t mode, bool whole) {
  const size_t end = frame::kHeader + data_size(f, mode, whole);
  for (size_t i = end; i < m.size(); ++i) m[i] = false;
  if (!parts::any(m)) return;
  if (whole) {
    for (size_t i = end; i < m.size(); ++i) m[i] = true;
    return;
  }
  size_t i = 0;
  while (!m[i]) ++i;
  for (; i < m.size(); ++i) m[i] = true;
}

std::span<const uint8_t> data_of(std::span<const uint8_t> f, uint8_t mode, bool whole) {
  return f.size() > frame::kHeader ? f.subspan(frame::kHeader, data_size(f, mode, whole)) : f.first(0);
}

}  // namespace

bool parts::any(const Mask& m) {
  for (bool b : m)
    if (b) return true;
  return false;
}

Mask request_mask(std::span<const uint8_t> f, uint8_t mode, bool whole) {
  Mask m(f.size(), false);
  if (f.size() <= frame::kHeader) return m;
  cmd::request_secrets(f[1], data_of(f, mode, whole), hider(m));
  finish(m, f, mode, whole);
  return m;
}

Mask reply_mask(const Context& req, std::span<const uint8_t> f, uint8_t mode, bool whole) {
  Mask m(f.size(), false);
  if (!req.valid) return m;
  cmd::reply_secrets(req.command, req.first, data_of(f, mode, whole), hider(m));
  finish(m, f, mode, whole);
  return m;
}

}  // namespace vktl::trace
