// The wire trace: every byte of every exchange, decoded, with key material
// masked. The format is documented in docs/trace.md; keep the two in step.
//
// The library's trace is switched by the environment: VKTL_TRACE=PATH (text),
// PATH ending in .pcap (pcap, link type 147), or "stderr". The variable is
// read once, at the first exchange; when it is unset the exchange pays one
// load and one branch per call. The simulated reader writes the reader's side
// of the same exchanges through a Writer of its own.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vktl::trace {

// Built with VKTL_TRACE_COMPILED_OUT (CMake: -DVKTL_WITH_TRACE=OFF) the
// exchange's hooks are empty and VKTL_TRACE is never read.
#if defined(VKTL_TRACE_COMPILED_OUT)
inline constexpr bool kCompiledIn = false;
#else
inline constexpr bool kCompiledIn = true;
#endif

// Who writes the trace.
enum class Side : uint8_t { host = 0, reader = 1 };

// Which way the bytes went; `local` for what happened on the writer's side.
enum class Dir : uint8_t { to_reader = 0, to_host = 1, local = 2 };

// The events of an exchange, in the order they usually come. The numbers are
// those of the pcap records.
enum class Event : uint8_t {
  purge = 1,     // host: input discarded before the wake-up
  wake = 2,      // STX that wakes the reader
  awake = 3,     // the reader's answer to it
  request = 4,   // request frame
  ack = 5,       // the reader's acknowledgement of the request
  start = 6,     // STX that announces the reply
  noise = 7,     // a byte where the reply's STX was awaited
  go = 8,        // DLE: send the reply
  reply = 9,     // reply frame
  nak = 10,      // reply refused, send it again
  accept = 11,   // DLE: reply taken, exchange closed
  retry = 12,    // host: another attempt at the reply
  timeout = 13,  // nothing came within the time-out
  result = 14,   // host: the code handed back to the function named
  fault = 15,    // reader: a fault injected into this exchange
  close = 16,    // reader: the line was closed
  stray = 17,    // reader: a byte that belongs to no exchange
  resync = 18,   // host: what a failed exchange left on the line is let run out
};
const char* event_name(Event e);

// What the trace records about a frame it decoded.
enum class Verdict : uint8_t { good, bad_check, malformed, incomplete };
const char* verdict_name(Verdict v);

// Secret positions of a frame (unescaped, header included).
using Mask = std::vector<bool>;

// A vector's bytes as a span, spelt out: the implicit conversion would leave
// libstdc++'s range access objects among the shared library's symbols in an
// unoptimised build.
inline std::span<const uint8_t> bytes_of(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Per-line memory of the masking: what the last request asked for, so that
// its reply can be masked too (a sector trailer read back).
struct Context {
  uint8_t command = 0;
  uint8_t first = 0;  // first data byte of the request
  bool valid = false;
};

// Positions of key material in a request frame: load-key and key
// authentication requests, sector trailers written, at080 authentication
// and keys, AT88RF020 passwords. The check code of a masked frame is masked
// too (it would give away a combination of the key bytes). `whole`: the frame
// was closed, so its last bytes are the check code.
Mask request_mask(std::span<const uint8_t> frame, uint8_t mode, bool whole = true);
// ... and in the reply to `request` (a sector trailer read).
Mask reply_mask(const Context& request, std::span<const uint8_t> frame, uint8_t mode, bool whole = true);

// One decoded frame as the trace shows it.
struct Decoded {
  std::vector<uint8_t> frame;  // unescaped, terminator dropped
  Verdict verdict = Verdict::incomplete;
  bool terminated = false;     // closed by DLE and a non-DLE byte
  uint8_t terminator = 0;      // that byte (ETX on a good line)
};
// Undoes the line escaping of `line` (from the first frame byte) and checks
// the frame in `mode`, laid out as a request or a reply.
Decoded decode(std::span<const uint8_t> line, uint8_t mode, bool request);

// Words for a reader status or a library code; may return null.
using Words = const char* (*)(int code);

// A trace file. Records of one exchange are collected and written out
// together at its end (one write each time), so a trace is made of whole
// lines and whole pcap records.
class Writer {
 public:
  enum class Format : uint8_t { text, pcap };

  // Opens PATH for appending: text, or pcap when PATH ends in ".pcap";
  // "stderr" writes text to the standard error. Null with *error set when the
  // file cannot be opened or is a pcap of another kind.
  static std::unique_ptr<Writer> open(const std::string& path, Side side, std::string* error);
  // Over a stream the caller keeps open (tests); writes the file header.
  Writer(std::FILE* f, Format format, Side side, bool owned = false, bool header = true);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Side side() const { return side_; }
  Format format() const { return format_; }
  void set_words(Words words) { words_ = words; }

  // A control byte or a run of bytes that is not a frame (wake-up, answers,
  // DLE, NAK, noise).
  void bytes(int32_t h, Dir d, Event e, std::span<const uint8_t> line, std::string_view text = {});
  void byte(int32_t h, Dir d, Event e, uint8_t b, std::string_view text = {}) { bytes(h, d, e, {&b, 1}, text); }
  // A request (to_reader) or reply (to_host) frame as it went over the line:
  // escaped, from the first frame byte to the terminator if there was one,
  // checked in `mode`.
  void frame(int32_t h, Dir d, std::span<const uint8_t> line, uint8_t mode, std::string_view text = {});
  // An event without bytes: purge, retry (code: attempt), timeout (name:
  // what was awaited), result (name: function, code: result), fault, close.
  void note(int32_t h, Event e, std::string_view name = {}, int code = 0, std::string_view text = {});
  // Writes out what is pending.
  void flush();

 private:
  struct Record;
  void append(const Record& r);
  void append_text(const Record& r);
  void append_pcap(const Record& r);
  void flush_locked();
  Context& context(int32_t h);

  std::FILE* file_;
  Format format_;
  Side side_;
  bool owned_;
  std::string pending_;
  Words words_ = nullptr;
  std::mutex mutex_;
  // One context per handle seen; a handful at most.
  std::vector<std::pair<int32_t, Context>> contexts_;
};

// Appends the text form of one line of the trace; used by the writer, the
// replay reader and the tests.
std::string hex(std::span<const uint8_t> bytes, const Mask* mask = nullptr, size_t mask_offset = 0,
                bool spaced = true);

// ---- The library's trace ---------------------------------------------------

namespace detail {
// -1 not yet read, 0 off, 1 on.
extern std::atomic<int> state;
Writer* start_from_environment();
extern Writer* library_writer;
}  // namespace detail

// The library's writer, or null when tracing is off.
inline Writer* library() {
  const int s = detail::state.load(std::memory_order_acquire);
  if (s == 0) [[likely]]
    return nullptr;
  return s < 0 ? detail::start_from_environment() : detail::library_writer;
}

// Replaces the library's writer (null: off) whatever VKTL_TRACE says; for
// tests and tools that trace on their own terms.
void set_library_writer(std::unique_ptr<Writer> w);

// The function an exchange helper was called from, for the result line: as a
// defaulted argument, current() names the function that makes the call.
struct Caller {
  const char* function = nullptr;
  static constexpr Caller current(const char* f = __builtin_FUNCTION()) { return Caller{f}; }
};

namespace detail {
extern thread_local const char* marked;
}

// Names the export whose call is under way, for the result lines. A helper
// that stands between exports and the exchange takes a Mark as its last
// parameter, defaulted (trace::Mark = {}): it is made where the export calls
// the helper and lives for the call. The outermost mark of a thread counts,
// so helpers calling helpers need no more than that.
class Mark {
 public:
  Mark(const Caller& where = Caller::current()) {
    if (kCompiledIn && detail::state.load(std::memory_order_relaxed) != 0 && !detail::marked) {
      detail::marked = where.function;
      outermost_ = true;
    }
  }
  ~Mark() {
    if (outermost_) detail::marked = nullptr;
  }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

 private:
  bool outermost_ = false;
};

// The exchange's view of the trace: the writer is looked up once per call,
// then every hook is a test of one pointer.
class Tap {
 public:
  explicit Tap(int32_t h) : w_(kCompiledIn ? library() : nullptr), h_(h) {}
  explicit operator bool() const { return w_ != nullptr; }

  void sent(Event e, uint8_t b) const {
    if (w_) w_->byte(h_, Dir::to_reader, e, b);
  }
  // A byte read (0..255), or a failed read: a time-out while e was awaited.
  void received(Event e, int b) const {
    if (w_) received_slow(e, b);
  }
  void request(std::span<const uint8_t> line, uint8_t mode) const {
    if (w_) w_->frame(h_, Dir::to_reader, line, mode);
  }
  // A reply as the decoder stored it; `last` is the byte that ended the read
  // (the terminator after DLE when `closed`).
  void reply(std::span<const uint8_t> stored, int last, bool closed, uint8_t mode, std::string_view text = {}) const {
    if (w_) reply_slow(stored, last, closed, mode, text);
  }
  void note(Event e, std::string_view name = {}, int code = 0) const {
    if (w_) w_->note(h_, e, name, code);
  }
  void result(int code, const Caller& where) const {
    if (w_) result_slow(code, where);
  }

 private:
  void received_slow(Event e, int b) const;
  void reply_slow(std::span<const uint8_t> stored, int last, bool closed, uint8_t mode, std::string_view text) const;
  void result_slow(int code, const Caller& where) const;
  Writer* w_;
  int32_t h_;
};

}  // namespace vktl::trace
