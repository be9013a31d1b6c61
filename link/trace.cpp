// The trace's writer: it decodes and masks each frame, collects the records
// of an exchange and writes them out whole, in the text form
// (trace_text.cpp) or the pcap form (trace_pcap.cpp).
#include "link/trace.h"

#include <chrono>
#include <cstdlib>

#include "link/frame.h"
#include "link/trace_file.h"
#include "link/trace_parts.h"
#include "protocol/command_name.h"

namespace vktl::trace {
namespace {

// Pending bytes at which append writes out without waiting for the exchange to end. It is tested
// after a record is added, so the buffer can pass it by part of a record.
constexpr size_t kFlushAt = 8192;

// A steady clock keeps times from stepping back when the system time is changed; its zero point is
// arbitrary, so only differences between records mean anything.
uint64_t monotonic_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

bool ends_with(const std::string& s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap for a string shorter than tail.
  // Case counts: "a.PCAP" does not match ".pcap".
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Every mode other than the two CRC ones reads as "xor", unknown values included.
const char* parts::mode_name(uint8_t mode) {
  return mode == frame::kCheckCrc16 ? "crc16" : mode == frame::kCheckCrc8 ? "crc8" : "xor";
}

// nullptr stands for an unknown code. The caller gets a bare pointer without a length, so the
// names in the command table must be zero-terminated.
const char* parts::command_words(uint8_t code) {
  const std::string_view n = cmd::command_name(code);
  return n == cmd::detail::kUnknown ? nullptr : n.data();
}

const char* event_name(Event e) {
  switch (e) {
    case Event::purge: return "purge";
    case Event::wake: return "wake";
    case Event::awake: return "awake";
    case Event::request: return "request";
    case Event::ack: return "ack";
    case Event::start: return "start";
    case Event::noise: return "noise";
    case Event::go: return "go";
    case Event::reply: return "reply";
    case Event::nak: return "nak";
    case Event::accept: return "accept";
    case Event::retry: return "retry";
    case Event::timeout: return "timeout";
    case Event::result: return "result";
    case Event::fault: return "fault";
    case Event::close: return "close";
    case Event::stray: return "stray";
    case Event::resync: return "resync";
  }
  // Reached only by a value that has no case above; with no default label, compiler switch
  // warnings can point out a new event without a name.
  return "?";
}

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::good: return "good";
    case Verdict::bad_check: return "bad-check";
    case Verdict::malformed: return "malformed";
    case Verdict::incomplete: return "incomplete";
  }
  return "?";
}

// Unescapes line up to its first terminator and ignores what follows. Without a terminator the
// bytes so far are kept and the verdict is incomplete. The check is tested before the lengths, so
// a frame wrong in both is bad_check.
Decoded decode(std::span<const uint8_t> line, uint8_t mode, bool request) {
  Decoded d;
  // Unescaped, a frame is never longer than its line: the decoder cannot
  // overflow a buffer one byte longer.
  d.frame.resize(line.size() + 1);
  frame::LineDecoder decoder({d.frame.data(), d.frame.size()});
  for (uint8_t b : line)
    if (decoder.feed(b) == frame::LineDecoder::Step::done) {
      d.terminated = true;
      d.terminator = b;
      break;
    }
  // The decoder wrote straight into d.frame, so shrinking it to the stored count leaves just the
  // unescaped bytes.
  d.frame.resize(decoder.stored().size());
  if (!d.terminated) {
    d.verdict = Verdict::incomplete;
    return d;
  }
  const size_t cs = frame::check_size(mode);
  const std::span<const uint8_t> f = bytes_of(d.frame);
  // The size test must precede the request's length test: it keeps the subtraction from wrapping.
  // With a 2-byte check, a length byte of 4 needs a frame of kHeader + 6 bytes.
  if (!frame::verify(f, mode)) d.verdict = Verdict::bad_check;
  else if (d.frame.size() < frame::kHeader + cs) d.verdict = Verdict::malformed;
  else if (request) d.verdict = d.frame[2] == d.frame.size() - frame::kHeader - cs ? Verdict::good : Verdict::malformed;
  else {
    frame::Reply r;
    d.verdict = frame::parse_reply(f, mode, r) == frame::Parse::ok ? Verdict::good : Verdict::malformed;
  }
  return d;
}

// The mask is indexed by position in the whole frame, and offset is where bytes[0] sits in it:
// with offset 3, bytes[1] is hidden by mask entry 4. A hidden byte keeps its two-character width,
// as in "1F **"; positions past the mask's end are shown.
std::string hex(std::span<const uint8_t> bytes, const Mask* mask, size_t offset, bool spaced) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i) s += ' ';
    if (mask && offset + i < mask->size() && (*mask)[offset + i]) {
      s += "**";
      continue;
    }
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// ---- Writer -------------------------------------------------------------------

std::unique_ptr<Writer> Writer::open(const std::string& path, Side side, std::string* error) {
  // Passed as not owned, so the destructor leaves stderr open.
  if (path == "stderr") return std::make_unique<Writer>(stderr, Format::text, side, false);
  const bool pcap = ends_with(path, ".pcap");
  bool header = true;
  std::FILE* f = open_trace_file(path, error);
  if (!f) return nullptr;
  if (pcap) {
    bool empty = false;
    const bool ours = parts::our_pcap(f, &empty);
    // An existing file that is neither empty nor a matching pcap is refused before anything is
    // appended to it.
    if (!empty && !ours) {
      std::fclose(f);
      if (error) *error = "the file exists and is not a pcap file of link type 147; remove it or name another";
      return nullptr;
    }
    // A pcap file carries one header at its start, so only an empty file gets it. Text traces keep
    // header true and gain a new heading line each time they are opened.
    header = empty;
  }
  // Reading done; every write goes to the end whatever the position.
  std::fseek(f, 0, SEEK_END);
  return std::make_unique<Writer>(f, pcap ? Format::pcap : Format::text, side, true, header);
}

Writer::Writer(std::FILE* f, Format format, Side side, bool owned, bool header)
    : file_(f), format_(format), side_(side), owned_(owned) {
  // One write per flush, so that two programs appending to one trace never
  // split each other's records.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (!header) return;
  if (format_ == Format::pcap) pending_ = parts::pcap_file_header();
  else
    pending_ = std::string("# vktl trace 1, ") + (side_ == Side::host ? "host" : "reader") +
               " side: time_us handle dir event [bytes] [| decoded] [# words]\n";
  // No lock is needed here: no other thread can reach the object during construction.
  flush_locked();
}

// Writes out records still pending from an unfinished exchange before the file is closed.
Writer::~Writer() {
  flush();
  if (owned_) std::fclose(file_);
}

// A linear search by handle; a handle not met before gets an empty context. frame calls it with
// mutex_ held.
Context& Writer::context(int32_t h) {
  for (auto& [handle, c] : contexts_)
    if (handle == h) return c;
  contexts_.emplace_back(h, Context{});
  return contexts_.back().second;
}

void Writer::bytes(int32_t h, Dir d, Event e, std::span<const uint8_t> line, std::string_view text) {
  std::lock_guard l(mutex_);
  // The time is read under the lock, so records enter the trace in time order even with several
  // threads.
  append({monotonic_us(), h, d, e, line, nullptr, nullptr, 0, {}, text, 0});
}

// A reply is masked by what the last request on the same handle left in its context, so a request
// must be recorded before its reply.
void Writer::frame(int32_t h, Dir d, std::span<const uint8_t> line, uint8_t mode, std::string_view text) {
  std::lock_guard l(mutex_);
  const bool request = d == Dir::to_reader;
  const Decoded decoded = decode(line, mode, request);
  Context& ctx = context(h);
  const Mask mask = request ? request_mask(bytes_of(decoded.frame), mode, decoded.terminated)
                            : reply_mask(ctx, bytes_of(decoded.frame), mode, decoded.terminated);
  if (request) {
    const auto& f = decoded.frame;
    // Keeps byte 1 and the first byte after the header; a frame too short for either gives 0, and
    // the last field tells whether byte 1 was there. Replies leave the context alone, so a
    // repeated reply is masked the same way.
    ctx = {f.size() > 1 ? f[1] : uint8_t{0}, f.size() > frame::kHeader ? f[frame::kHeader] : uint8_t{0}, f.size() > 1};
  }
  const Event e = request ? Event::request : Event::reply;
  // The record points at the locals decoded and mask, so it must be used up before this call
  // returns.
  append({monotonic_us(), h, d, e, line, &decoded, &mask, mode, {}, text, 0});
}

void Writer::note(int32_t h, Event e, std::string_view name, int code, std::string_view text) {
  std::lock_guard l(mutex_);
  append({monotonic_us(), h, Dir::local, e, {}, nullptr, nullptr, 0, name, text, code});
  // These events write out the collected records at once; other notes wait in pending_.
  if (e == Event::result || e == Event::timeout || e == Event::close) flush_locked();
}

void Writer::flush() {
  std::lock_guard l(mutex_);
  flush_locked();
}

// The caller holds mutex_, except in the constructor. All pending records go out in a single
// fwrite on the unbuffered file.
void Writer::flush_locked() {
  if (pending_.empty()) return;
  std::fwrite(pending_.data(), 1, pending_.size(), file_);
  std::fflush(file_);
  pending_.clear();
}

void Writer::append(const Record& r) {
  if (format_ == Format::pcap) append_pcap(r);
  else append_text(r);
  // On the reader side an accept also writes out, whatever the size. Otherwise 8191 pending bytes
  // wait and 8192 go.
  if (pending_.size() >= kFlushAt || (side_ == Side::reader && r.event == Event::accept)) flush_locked();
}

}  // namespace vktl::trace
