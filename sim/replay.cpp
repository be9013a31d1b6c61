/*
 * Turns a recorded trace into a list of exchanges and plays them back. The bytes of a trace become
 * events through one of two readers, text or pcap, and parse() groups those events so that each
 * wake-up towards the reader opens an exchange and later events fill it in. At run time wake()
 * steps to the next exchange and answer() compares the live request with that same exchange, so a
 * wake-up has to come before its request. Both share the position and the failure flags under one
 * mutex. Event bytes stay in their escaped line form until unescape() is applied for comparing or
 * for rebuilding a reply.
 */
#include "sim/replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "link/frame.h"

namespace vktl::sim {
namespace {

using frame::kDle;

// Lies outside 0..255, so it can't be mistaken for a line byte; this is why trace bytes are held
// as int and not uint8_t.
constexpr int kHidden = -1;

// One event of a trace, whatever its form.
struct Event {
  char dir = '.';           // '>' to the reader, '<' to the host
  std::string name;         // wake, awake, request, reply, noise, ...
  std::vector<int> bytes;   // line bytes, kHidden where the trace hides one
  // Needed only when a reply has hidden bytes and its check code must be computed again.
  uint8_t mode = frame::kCheckXor;
  // Text line or pcap record, both counted from 1, carried into Exchange::line for the messages.
  size_t where = 0;
};

[[noreturn]] void refuse(const std::string& path, size_t where, const std::string& why) {
  throw std::runtime_error(path + ":" + std::to_string(where) + ": " + why);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint8_t mode_named(const std::string& name) {
  if (name == "crc16") return frame::kCheckCrc16;
  if (name == "crc8") return frame::kCheckCrc8;
  return frame::kCheckXor;
}

// "time handle dir event [bytes] [| decoded] [# words]"
std::vector<Event> read_text(const std::string& path, std::istream& in) {
  std::vector<Event> events;
  std::string line;
  // Skipped lines are counted too, so the number in an error is the line's number in the file.
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string time, handle, dir, name, token;
    if (!(words >> time >> handle >> dir >> name) || (dir != ">" && dir != "<" && dir != "."))
      refuse(path, number, "not a line of a vktl trace");
    Event e{dir[0], name, {}, frame::kCheckXor, number};
    bool decoded = false;
    while (words >> token) {
      if (token == "#") break;
      if (token == "|") {
        decoded = true;
        continue;
      }
      if (decoded) {
        // The mode is what follows the first colon: a word of the form check=X:crc16 selects
        // CRC-16. Without a colon, or with a name mode_named() doesn't know, the mode is XOR.
        if (token.rfind("check=", 0) == 0)
          if (const size_t colon = token.find(':'); colon != std::string::npos) e.mode = mode_named(token.substr(colon + 1));
        continue;
      }
      if (token == "**") {
        e.bytes.push_back(kHidden);
        continue;
      }
      // Only a token of exactly two hex digits is a byte: "1F" gives 1 * 16 + 15 = 31, while "1F0"
      // ends the byte list.
      const int hi = token.size() == 2 ? hex_digit(token[0]) : -1, lo = token.size() == 2 ? hex_digit(token[1]) : -1;
      if (hi < 0 || lo < 0) break;  // not a byte: the rest is the event's own words
      e.bytes.push_back(hi * 16 + lo);
    }
    events.push_back(std::move(e));
  }
  return events;
}

// Reads s[at] to s[at + 3] unchecked, so callers test the size first. The cast to uint8_t keeps a
// negative char from sign-extending over the higher bytes. Bytes D4 C3 B2 A1 give 0xA1B2C3D4.
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// The pcap form written with link type 147 (docs/trace.md).
std::vector<Event> read_pcap(const std::string& path, const std::string& data) {
  // Indexed by the kind byte of a record, so the order is part of the file format; parse() matches
  // on these names, which must equal those of the text form.
  static const char* names[] = {"", "purge", "wake", "awake", "request", "ack", "start", "noise", "go",
                                "reply", "nak", "accept", "retry", "timeout", "result", "fault", "close", "stray", "resync"};
  if (data.size() < 24 || le32(data, 0) != 0xA1B2C3D4 || le32(data, 20) != 147)
    refuse(path, 0, "not a pcap file of link type 147");
  std::vector<Event> events;
  size_t at = 24;
  for (size_t record = 1; at < data.size(); ++record) {
    if (data.size() - at < 16) refuse(path, record, "record header cut short");
    const size_t n = le32(data, at + 8);
    at += 16;
    // Compares with what is left instead of adding n to at, so a huge length can't wrap. at never
    // passes data.size(), which keeps the subtraction valid.
    if (data.size() - at < n) refuse(path, record, "record cut short");
    const std::string body = data.substr(at, n);
    at += n;
    // Every header field goes through this bounds check, so a truncated record ends in an error
    // and not in a read past body.
    auto u8 = [&](size_t i) -> int {
      if (i >= body.size()) refuse(path, record, "record too short for its fields");
      return uint8_t(body[i]);
    };
    if (u8(0) != 1) refuse(path, record, "record version " + std::to_string(u8(0)) + " is not known here");
    const int dir = u8(1), kind = u8(2);
    if (!frame::valid_check_mode(static_cast<uint8_t>(u8(3)))) {
      char why[80];
      std::snprintf(why, sizeof why, "check mode 0x%02X is none of 0, 1 and 0x81", u8(3));
      refuse(path, record, why);
    }
    // A kind of 19 or more gets an empty name, which parse() passes over, so unknown kinds do no
    // harm to the exchanges around them.
    Event e{dir == 0 ? '>' : dir == 1 ? '<' : '.', kind < 19 ? names[kind] : "", {}, static_cast<uint8_t>(u8(3)), record};
    size_t i = 13;
    // Name and words are each a length byte followed by that many characters. A 4-character name
    // at 13 moves i to 18, the length byte of the words.
    i += 1 + static_cast<size_t>(u8(i));  // name
    i += 1 + static_cast<size_t>(u8(i));  // words
    std::vector<bool> hidden;
    const int ranges = u8(i++);
    // Each range is a start and a length in frame positions, not line positions: 3 and 8 hide
    // frame bytes 3 to 10. Ranges may overlap.
    for (int r = 0; r < ranges; ++r, i += 2) {
      const size_t from = static_cast<size_t>(u8(i)), len = static_cast<size_t>(u8(i + 1));
      if (hidden.size() < from + len) hidden.resize(from + len, false);
      for (size_t k = from; k < from + len; ++k) hidden[k] = true;
    }
    // Hidden bytes stand undoubled in the line; the frame index tells them.
    size_t frame_index = 0;
    // ended is set by the first DLE followed by something other than DLE; what comes after is
    // copied as it stands, with no hiding.
    bool after_dle = false, ended = false;
    for (; i < body.size(); ++i) {
      const uint8_t b = uint8_t(body[i]);
      if (ended) {
        e.bytes.push_back(b);
        continue;
      }
      // Second byte of a DLE pair. A doubled DLE keeps both line bytes but advances the frame
      // index once, since it stands for one frame byte.
      if (after_dle) {
        after_dle = false;
        e.bytes.push_back(b);
        if (b != kDle) ended = true;
        else ++frame_index;
        continue;
      }
      const bool hide = frame_index < hidden.size() && hidden[frame_index];
      e.bytes.push_back(hide ? kHidden : b);
      if (!hide && b == kDle) after_dle = true;
      else ++frame_index;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// Undoes the line escaping; kHidden counts as an ordinary byte.
struct Unescaped {
  std::vector<int> frame;
  // Empty when the line stops before its closing DLE pair.
  std::optional<int> terminator;
};
Unescaped unescape(const std::vector<int>& line) {
  Unescaped u;
  bool after_dle = false;
  for (int b : line) {
    if (after_dle) {
      after_dle = false;
      if (b != kDle) {
        u.terminator = b;
        break;
      }
    } else if (b == kDle) {
      after_dle = true;
      continue;
    }
    u.frame.push_back(b);
  }
  return u;
}

// A recorded reply with hidden bytes: zeros there, and a check code that
// fits them, so the host still takes the reply.
std::vector<uint8_t> reply_line(const Event& e) {
  bool hidden = false;
  for (int b : e.bytes) hidden = hidden || b == kHidden;
  // Without hidden bytes the recording goes out unchanged, so a wrong check code in it is
  // reproduced.
  if (!hidden) return {e.bytes.begin(), e.bytes.end()};
  const Unescaped u = unescape(e.bytes);
  std::vector<uint8_t> f;
  for (int b : u.frame) f.push_back(b == kHidden ? 0 : static_cast<uint8_t>(b));
  if (u.terminator) {
    const size_t cs = frame::check_size(e.mode);
    // The old check code takes the last cs bytes; passing the size without them makes the new one
    // land in their place. A frame too short to hold header and check is left alone.
    if (f.size() >= frame::kHeader + cs) f.resize(frame::append_check(f.data(), f.size() - cs, e.mode));
  }
  std::vector<uint8_t> line(frame::escaped_size(f.size()));
  line.resize(frame::escape(f, line.data()));
  // The escaped line ends in a two-byte closing pair. Its last byte is replaced by the recorded
  // terminator, or the pair is cut off when the recording had none.
  if (u.terminator) line.back() = static_cast<uint8_t>(*u.terminator);
  else line.resize(line.size() - 2);
  return line;
}

std::string hex2(int b) {
  static const char* d = "0123456789ABCDEF";
  if (b == kHidden) return "**";
  return {d[(b >> 4) & 15], d[b & 15]};
}

}  // namespace

std::vector<Replay::Exchange> Replay::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read (" + std::strerror(errno) + ")");
  return parse(path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

std::vector<Replay::Exchange> Replay::parse(const std::string& path, const std::string& data) {
  std::vector<Event> events;
  // The size test must come first because le32() doesn't check; anything that lacks the pcap magic
  // is read as text.
  if (data.size() >= 4 && le32(data, 0) == 0xA1B2C3D4) {
    events = read_pcap(path, data);
  } else {
    std::istringstream text(data);
    events = read_text(path, text);
  }

  std::vector<Exchange> out;
  for (const Event& e : events) {
    if (e.name == "wake" && e.dir == '>') {
      out.push_back({e.where, std::nullopt, {}, {}, {}});
      continue;
    }
    if (out.empty()) continue;  // the trace began inside an exchange
    // Events belong to the latest wake-up. Noise counts as lead only after the request and before
    // the first reply; each reply adds one attempt. An awake byte that is hidden or absent leaves
    // the wake-up unanswered.
    Exchange& x = out.back();
    if (e.name == "awake" && !e.bytes.empty() && e.bytes[0] != kHidden) x.awake = static_cast<uint8_t>(e.bytes[0]);
    else if (e.name == "request") x.request = e.bytes;
    else if (e.name == "noise" && e.dir == '<' && x.attempts.empty() && !x.request.empty())
      for (int b : e.bytes) x.lead.push_back(static_cast<uint8_t>(b < 0 ? 0 : b));
    else if (e.name == "reply") x.attempts.push_back(reply_line(e));
  }
  if (out.empty()) throw std::runtime_error(path + ": no exchange in this trace (no wake-up line)");
  return out;
}

// report may be null, which silences the messages; it is not closed here.
Replay::Replay(std::vector<Exchange> exchanges, std::FILE* report)
    : exchanges_(std::move(exchanges)), report_(report) {}

std::optional<uint8_t> Replay::wake() {
  std::lock_guard l(mutex_);
  if (failed_) return std::nullopt;
  if (next_ >= exchanges_.size()) {
    if (!past_end_ && report_)
      std::fprintf(report_, "vktl-sim: replay: a wake-up after the last of the %zu recorded exchanges; not answered\n",
                   exchanges_.size());
    past_end_ = true;
    return std::nullopt;
  }
  // The position advances even if the recorded wake-up went unanswered, so a repeated wake-up
  // meets the next recorded exchange.
  return exchanges_[next_++].awake;
}

Responder::Answer Replay::answer(std::span<const uint8_t> line) {
  std::lock_guard l(mutex_);
  if (failed_ || next_ == 0) return {};
  // wake() has already stepped on, so the current exchange is next_ - 1. answer() leaves next_
  // alone.
  const Exchange& x = exchanges_[next_ - 1];
  if (x.request.empty()) {
    failed_ = true;
    if (report_)
      std::fprintf(report_, "vktl-sim: replay: exchange %zu (trace line %zu) has no request recorded, but one came\n", next_,
                   x.line);
    return {};
  }
  if (auto d = difference(line, x.request)) {
    // Nothing clears this flag; from here on wake() and answer() give nothing.
    failed_ = true;
    if (report_) std::fprintf(report_, "vktl-sim: replay: request %zu (trace line %zu) %s\n", next_, x.line, d->c_str());
    return {};
  }
  return {x.lead, x.attempts};
}

std::optional<std::string> Replay::difference(std::span<const uint8_t> live, const std::vector<int>& recorded) {
  const Unescaped want = unescape(recorded);
  const Unescaped got = unescape(std::vector<int>(live.begin(), live.end()));
  auto what = [&](size_t i) -> std::string {
    if (i == 0) return "byte 0 (sequence)";
    if (i == 1) return "byte 1 (command)";
    if (i == 2) return "byte 2 (length)";
    // The recorded length byte separates data from check code: with length 8, bytes 3 to 10 are
    // data and 11 onwards is check code. A missing or hidden length counts as 0.
    const size_t data = want.frame.size() > 2 && want.frame[2] >= 0 ? static_cast<size_t>(want.frame[2]) : 0;
    if (i < frame::kHeader + data) return "byte " + std::to_string(i) + " (data byte " + std::to_string(i - 3) + ")";
    return "byte " + std::to_string(i) + " (check code)";
  };
  const size_t n = std::min(want.frame.size(), got.frame.size());
  for (size_t i = 0; i < n; ++i)
    if (want.frame[i] != kHidden && want.frame[i] != got.frame[i])
      return "differs from the trace at " + what(i) + ": got " + hex2(got.frame[i]) + ", recorded " + hex2(want.frame[i]);
  // Reached only when the common part agrees, so n is the first position that just one of the
  // frames has.
  if (got.frame.size() > n) return "differs from the trace at " + what(n) + ": got " + hex2(got.frame[n]) + ", recorded the end of the frame";
  if (want.frame.size() > n) return "differs from the trace at " + what(n) + ": the frame ended, recorded " + hex2(want.frame[n]);
  return std::nullopt;
}

size_t Replay::used() const {
  std::lock_guard l(mutex_);
  return next_;
}

bool Replay::failed() const {
  std::lock_guard l(mutex_);
  return failed_ || past_end_;
}

std::string Replay::summary() const {
  std::lock_guard l(mutex_);
  // Reads the fields directly: used() and failed() lock the same non-recursive mutex and would
  // deadlock here.
  std::string s = "replay: " + std::to_string(next_) + " of " + std::to_string(exchanges_.size()) + " recorded exchanges ";
  if (failed_) return s + "begun; stopped at a request that differs from the trace";
  if (past_end_) return s + "answered; the program went on past the end of the trace";
  return s + "answered as recorded";
}

}  // namespace vktl::sim
