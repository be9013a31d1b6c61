// The text form of the trace: one line per event (docs/trace.md).
#include <cstdio>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/trace_parts.h"

namespace vktl::trace {
namespace {

using frame::kDle;

// std::to_string would leave libstdc++'s digit table among the exported
// symbols of the shared library.
std::string decimal(long long v) {
  // The longest value, the most negative 64-bit number, takes 20 characters and the closing null,
  // so 24 are enough.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", v);
  return buf;
}

// The escaped form of a frame with its secret bytes shown as "**": a hidden
// byte is never doubled, so the line's length does not tell a 0x10 in a key.
std::string masked_line(const Decoded& d, const Mask& m, std::span<const uint8_t> line) {
  // Without secrets the line is shown as it came, not rebuilt from the decoded frame.
  if (!parts::any(m)) return hex(line);
  std::string s;
  for (size_t i = 0; i < d.frame.size(); ++i) {
    if (!s.empty()) s += ' ';
    if (m[i]) {
      s += "**";
      continue;
    }
    const uint8_t b = d.frame[i];
    s += hex({&b, 1});
    // A visible DLE is shown doubled, as it is on the line: the frame 01 10 and a hidden byte,
    // closed by 03, reads "01 10 10 ** 10 03".
    if (b == kDle) s += " 10";
  }
  if (d.terminated) s += " 10 " + hex({&d.terminator, 1});
  return s;
}

}  // namespace

// Adds one line to pending_ and writes nothing to the file itself. Words for a status or result
// are gathered on the way and go last, behind " # ".
void Writer::append_text(const Record& r) {
  std::string& s = pending_;
  s += decimal(static_cast<long long>(r.time_us));
  s += ' ';
  s += side_ == Side::reader ? std::string("-") : decimal(r.handle);
  s += r.dir == Dir::to_reader ? " > " : r.dir == Dir::to_host ? " < " : " . ";
  s += event_name(r.event);
  std::string words;
  if (r.decoded) {
    const Decoded& d = *r.decoded;
    const Mask& m = *r.mask;
    const std::vector<uint8_t>& f = d.frame;
    s += ' ';
    s += masked_line(d, m, r.line);
    s += " |";
    const bool request = r.event == Event::request;
    if (f.size() >= 1) s += " seq=" + hex({&f[0], 1});
    if (f.size() >= 2) {
      s += request ? " cmd=" : " status=";
      s += hex({&f[1], 1});
      if (request)
        if (const char* n = parts::command_words(f[1])) s += std::string("(") + n + ")";
      // Status 0 gets no words, and neither does any status while no words function is set.
      if (!request && f[1] != 0 && words_)
        if (const char* w = words_(f[1])) words = w;
    }
    const size_t cs = frame::check_size(r.mode);
    // The last bytes count as the check code only if the frame was closed and is long enough to
    // hold both header and check. Otherwise everything after the header is shown as data, with no
    // check field.
    const bool whole = d.terminated && f.size() >= frame::kHeader + cs;
    if (f.size() >= 3) {
      s += " len=" + decimal(f[2]);
      const size_t end = whole ? f.size() - cs : f.size();
      s += " data=";
      // The mask covers the whole frame, so the offset tells hex where in it this slice begins.
      s += end > frame::kHeader ? hex({f.data() + frame::kHeader, end - frame::kHeader}, &m, frame::kHeader, false) : "-";
      if (whole) {
        s += " check=" + hex({f.data() + f.size() - cs, cs}, &m, f.size() - cs, false);
        s += ':';
        s += parts::mode_name(r.mode);
      }
    }
    s += ' ';
    s += verdict_name(d.verdict);
    if (d.terminated && d.terminator != frame::kEtx) s += " end=" + hex({&d.terminator, 1});
  } else if (!r.line.empty()) {
    s += ' ';
    s += hex(r.line);
  }
  if (r.event == Event::result || r.event == Event::timeout || r.event == Event::fault || r.event == Event::resync) {
    if (!r.name.empty()) {
      s += ' ';
      s += r.name;
    }
  }
  if (r.event == Event::result || r.event == Event::retry) {
    s += ' ';
    s += decimal(r.code);
    if (r.event == Event::result && words_)
      if (const char* w = words_(r.code)) words = w;
  }
  // The event's own text comes first, then the words found for its code, parted by a semicolon.
  if (!r.text.empty()) words = words.empty() ? std::string(r.text) : std::string(r.text) + "; " + words;
  if (!words.empty()) s += " # " + words;
  s += '\n';
}

}  // namespace vktl::trace
