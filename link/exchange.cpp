#include "link/exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "link/frame.h"
#include "link/hold.h"
#include "link/port_handle.h"
#include "link/state.h"
#include "vktl32.h"

namespace vktl::link {

using frame::kDle;
using frame::kNak;
using frame::kStx;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kExchangeLimitMs = VKTL_EXCHANGE_LIMIT_MS;
// How long after a reply failed to begin it is still awaited.
constexpr milliseconds kLateReplyWait{2000};
// Quiet that ends the reading out of a reply begun but not taken.
constexpr milliseconds kReplyQuiet{100};
// Host silence after an unanswered wake-up, longer than a reader's receiver
// waits before it drops a request whose bytes stopped.
constexpr milliseconds kWakeQuiet{120};

struct Pending {
  Leftover what = Leftover::none;
  Clock::time_point at;  // when the exchange failed
};

// What a failed exchange left is kept with its handle (port_handle.h), read
// and written under its hold.
void remember(Handle h, Leftover what) {
  if (HandleState* s = find(h)) {
    s->link.left = what;
    s->link.left_at = Clock::now();
  }
}

// Whether the last exchange on h ended with its reply taken and
// acknowledged; an exchange that begins is not settled until it does.
bool settled_so_far(Handle h, bool begins) {
  HandleState* s = find(h);
  if (!s) return false;
  const bool was = s->link.settled;
  if (begins) s->link.settled = false;
  return was;
}

void settle(Handle h) {
  if (HandleState* s = find(h)) s->link.settled = true;
}

Pending take_pending(Handle h) {
  HandleState* s = find(h);
  if (!s) return {};
  const Pending found{s->link.left, s->link.left_at};
  s->link.left = Leftover::none;
  return found;
}

// Before a wake-up: lets what the failed exchange left run out, so that the
// reader is idle and nothing stale is taken for the coming reply. A reply
// that begins is acknowledged and accepted, so the reader is done with it,
// and dropped. Bounded by the waits above and by the exchange's own end.
void resync(Handle h, const Pending& left, Clock::time_point exchange_end, const trace::Tap& tap) {
  static constexpr const char* kLeftover[] = {"", "late-reply", "unread-reply", "unanswered-wake"};
  tap.note(trace::Event::resync, kLeftover[static_cast<int>(left.what)]);
  Clock::time_point until = left.at + kWakeQuiet;
  bool quiet_ends = false;
  if (left.what == Leftover::late_reply) until = left.at + kLateReplyWait;
  if (left.what == Leftover::unread_reply) {
    until = Clock::now() + kLateReplyWait;
    quiet_ends = true;
  }
  until = std::min(until, exchange_end);

  port::set_timeouts(h, port::Timeouts::wake);  // short reads
  frame::Decoder reply;
  bool in_reply = false;
  auto last_byte = Clock::now();
  // A reply may be waiting already, however late the next call comes.
  bool look = left.what != Leftover::unanswered_wake;
  while (look || Clock::now() < until) {
    look = false;
    const int b = port::read_byte(h);
    if (b == port::kLineGone) return;
    if (b == port::kTimedOut) {
      if (quiet_ends && Clock::now() - last_byte >= kReplyQuiet) return;
      continue;
    }
    last_byte = Clock::now();
    if (!in_reply) {
      tap.received(b == kStx ? trace::Event::start : trace::Event::noise, b);
      if (b != kStx) continue;
      tap.sent(trace::Event::go, kDle);
      port::write_byte(h, kDle);
      reply.reset();
      in_reply = true;
      continue;
    }
    const auto step = reply.feed(static_cast<uint8_t>(b));
    if (step == frame::Decoder::Step::overflow) {
      tap.reply(reply.stored(), b, false, state::host_check_mode, "too long: dropped");
      in_reply = false;
    }
    if (step != frame::Decoder::Step::done) continue;
    tap.reply(reply.stored(), b, true, state::host_check_mode, "late: taken and dropped");
    tap.sent(trace::Event::accept, kDle);
    port::write_byte(h, kDle);
    port::drain(h);
    return;
  }
}

std::atomic<bool> bulk_reads{true};

// The request this thread sent last, and on which handle: its reply is
// checked in the mode it went out in, whatever another thread sets
// meanwhile, and starts with the byte read along with the acknowledgement.
struct Sent {
  Handle handle = 0;
  uint8_t command = 0;
  uint8_t mode = 0;
  int early = -1;  // the byte after the acknowledgement, when it came at once
};
thread_local Sent sent;

// How the last reply to each command on a handle came (port_handle.h): a
// guess at the next one's shape, never relied on. A reply that comes shorter
// costs the wait for the bytes it lacks, one that comes longer or later a
// run more.
ReplyShape shape_of(Handle h, uint8_t command) {
  const HandleState* s = find(h);
  return s ? s->link.shapes[command] : ReplyShape{};
}

void learn_shape(Handle h, uint8_t command, ReplyShape shape) {
  if (HandleState* s = find(h)) s->link.shapes[command] = shape;
}

// The bytes of one reply as they come off the line: in runs of as many as
// are known to be still coming, so the port can take each run in one
// wake-up. What a run brought beyond the frame stays here for the next
// attempt, as it would in the port.
class ReplyReader {
 public:
  ReplyReader(Handle h, int early) : h_(h), runs_(bulk_reads.load(std::memory_order_relaxed)) {
    if (early >= 0) buf_[tail_++] = static_cast<uint8_t>(early);
  }

  // The next byte, kTimedOut or kLineGone; at least `coming` bytes are on
  // their way, and perhaps as many as `hoped`.
  int next(size_t coming = 1, size_t hoped = 0) {
    if (head_ < tail_) {
      ++taken_;
      return buf_[head_++];
    }
    if (!runs_) {
      ++taken_;
      return port::read_byte(h_);
    }
    const size_t known = std::clamp<size_t>(coming, 1, sizeof buf_);
    const int n = port::read(h_, {buf_, std::clamp(hoped, known, sizeof buf_)}, known);
    if (n <= 0) return n < 0 ? n : port::kTimedOut;
    head_ = 0;
    tail_ = static_cast<size_t>(n);
    ++taken_;
    return buf_[head_++];
  }
  // Bytes handed out so far.
  size_t taken() const { return taken_; }

 private:
  Handle h_;
  bool runs_;
  uint8_t buf_[frame::escaped_size(frame::kMaxFrame)];
  size_t head_ = 0, tail_ = 0;
  size_t taken_ = 0;
};

}  // namespace

void set_bulk_reads(bool on) { bulk_reads.store(on, std::memory_order_relaxed); }

int16_t wake_reader(Handle h) {
  const trace::Tap tap(h);
  port::setup_queues(h);
  port::set_timeouts(h, port::Timeouts::wake);
  tap.sent(trace::Event::wake, kStx);
  const int awake = port::write_byte(h, kStx) ? port::read_byte(h) : port::kTimedOut;
  tap.received(trace::Event::awake, awake);
  if (awake < 0) {
    remember(h, Leftover::unanswered_wake);
    return VKTL_ERR_TIMEOUT;
  }
  port::setup_queues(h);
  port::set_timeouts(h, port::Timeouts::normal);
  return VKTL_OK;
}

int16_t send_command(Handle h, uint8_t command, int length, const uint8_t* data, const trace::Caller& where) {
  if (h == 0) return VKTL_ERR_NULL_HANDLE;
  const trace::Tap tap(h);
  const uint8_t mode = state::host_check_mode.load(std::memory_order_relaxed);
  const size_t n = static_cast<size_t>(length) & 0xFF;
  if (n > frame::max_request_data(mode)) return VKTL_ERR_ARG;

  Hold hold(h);
  uint8_t raw[frame::kRequestBuffer];
  const size_t len = frame::build_request(state::frame_sequence.fetch_add(1, std::memory_order_relaxed), command,
                                          {data, n}, mode, raw);
  sent = {h, command, mode, -1};
  // The whole exchange, this request and its reply, ends by this deadline.
  const auto exchange_end = Clock::now() + milliseconds(kExchangeLimitMs);
  port::set_deadline(h, kExchangeLimitMs);
  const bool settled = settled_so_far(h, true);
  if (const Pending left = take_pending(h); left.what != Leftover::none) resync(h, left, exchange_end, tap);
  port::clear_and_purge(h, settled);
  tap.note(trace::Event::purge);
  if (int16_t r = wake_reader(h); r != VKTL_OK) {
    tap.result(r, where);
    return r;
  }

  uint8_t line[frame::escaped_size(frame::kRequestBuffer)];
  const std::span<const uint8_t> escaped{line, frame::escape({raw, len}, line)};
  tap.request(escaped, mode);
  // A lost request shows up as a reply time-out, so the write result is not needed.
  port::write(h, escaped);
  // The reader's acknowledgement, whatever it is, and the reply's STX when
  // that follows at once (one wake-up for both).
  if (bulk_reads.load(std::memory_order_relaxed)) {
    uint8_t lead[2];
    const int n = port::read(h, lead, shape_of(h, command).prompt ? 2 : 1);
    tap.received(trace::Event::ack, n > 0 ? lead[0] : n);
    if (n == 2) sent.early = lead[1];
  } else {
    tap.received(trace::Event::ack, port::read_byte(h));
  }
  return VKTL_OK;
}

namespace {

int16_t read_reply(Handle h, std::span<uint8_t> out, size_t* received, const trace::Tap& tap) {
  const bool ours = sent.handle == h;
  const uint8_t mode = ours ? sent.mode : state::host_check_mode.load(std::memory_order_relaxed);
  const uint8_t command = sent.command;
  const size_t guess = ours ? shape_of(h, command).bytes : 0;
  const bool prompt = ours && sent.early == kStx;
  ReplyReader line(h, ours ? sent.early : -1);
  sent = {};
  int last = port::kTimedOut;
  bool heard = false;  // any byte of the reply came
  frame::Decoder decoder;

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) tap.note(trace::Event::retry, {}, attempt + 1);
    last = line.next();
    tap.received(last == kStx || last < 0 ? trace::Event::start : trace::Event::noise, last);
    if (last < 0) break;
    heard = true;
    if (last != kStx) continue;
    tap.sent(trace::Event::go, kDle);
    port::write_byte(h, kDle);

    decoder.reset();
    const size_t start = line.taken();
    frame::Decoder::Step step = frame::Decoder::Step::more;
    while (step == frame::Decoder::Step::more) {
      const size_t coming = std::min(frame::reply_bytes_to_come(decoder, mode), decoder.room());
      last = line.next(coming, line.taken() == start ? guess : 0);
      if (last < 0) break;
      step = decoder.feed(static_cast<uint8_t>(last));
    }
    tap.reply(decoder.stored(), last, step == frame::Decoder::Step::done, mode,
              step == frame::Decoder::Step::overflow ? "too long: dropped" : "");
    if (step != frame::Decoder::Step::done) {
      if (last < 0) {
        tap.received(trace::Event::reply, last);
        last = VKTL_ERR_TIMEOUT;
      }
      continue;  // broken off or too long: no NAK, the next attempt reads on
    }

    frame::Reply reply;
    if (frame::parse_reply(decoder.stored(), mode, reply) != frame::Parse::ok) {
      tap.sent(trace::Event::nak, kNak);
      port::write_byte(h, kNak);
      continue;
    }
    tap.sent(trace::Event::accept, kDle);
    port::write_byte(h, kDle);
    // The closing DLE must reach the reader before the next request's purge.
    port::drain(h);
    settle(h);
    if (ours) learn_shape(h, command, {static_cast<uint16_t>(line.taken() - start), prompt && attempt == 0});
    if (reply.status != 0) return reply.status;
    std::memcpy(out.data(), reply.data.data(), std::min(reply.data.size(), out.size()));
    state::last_reply_length = static_cast<uint8_t>(reply.data.size());
    if (received) *received = reply.data.size();
    return VKTL_OK;
  }
  remember(h, heard ? Leftover::unread_reply : Leftover::late_reply);
  // A read that failed at the start of an attempt ends the reply at once.
  if (last < 0) return VKTL_ERR_TIMEOUT;
  // The last byte read stands as the result: a reader that keeps answering
  // with something other than a good frame (a status byte, a NAK of its own)
  // is told apart from a silent one that way. Never as a false success.
  return last == 0 ? VKTL_ERR_TIMEOUT : static_cast<int16_t>(last);
}

}  // namespace

int16_t receive_reply(Handle h, std::span<uint8_t> out, size_t* received, const trace::Caller& where) {
  if (h == 0) return VKTL_ERR_NULL_HANDLE;
  Hold hold(h);
  const trace::Tap tap(h);
  const int16_t r = read_reply(h, out, received, tap);
  tap.result(r, where);
  return r;
}

int16_t receive_reply(Handle h, Scratch& reply, const trace::Caller& where) {
  reply.received_ = 0;
  return receive_reply(h, reply.bytes, &reply.received_, where);
}

namespace {

// send_command keeps only the low 8 bits of a length; a longer request
// would go out cut short.
int16_t send_whole(Handle h, uint8_t command, std::span<const uint8_t> request, const trace::Caller& where) {
  if (request.size() > 0xFF) return VKTL_ERR_ARG;
  return send_command(h, command, static_cast<int>(request.size()), request.data(), where);
}

}  // namespace

int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request, std::span<uint8_t> out,
                 const trace::Caller& where) {
  Hold hold(h);
  if (int16_t r = send_whole(h, command, request, where); r != VKTL_OK) return r;
  return receive_reply(h, out, nullptr, where);
}

int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request, Scratch& reply,
                 const trace::Caller& where) {
  Hold hold(h);
  if (int16_t r = send_whole(h, command, request, where); r != VKTL_OK) return r;
  return receive_reply(h, reply, where);
}

int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request, const trace::Caller& where) {
  Scratch scratch;
  return exchange(h, command, request, scratch, where);
}

}  // namespace vktl::link
