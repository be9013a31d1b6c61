#include "sim/line_engine.h"

#include <algorithm>
#include <string>

#include "link/trace.h"
#include "sim/faults.h"

namespace vktl::sim {
namespace {

using frame::kDle;
using frame::kNak;
using frame::kStx;
using Dir = trace::Dir;
using Event = trace::Event;

void traced(const std::shared_ptr<trace::Writer>& w, Dir d, Event e, uint8_t b) {
  if (w) w->byte(0, d, e, b);
}

std::vector<uint8_t> escape(std::span<const uint8_t> f) {
  std::vector<uint8_t> out(frame::escaped_size(f.size()));
  out.resize(frame::escape(f, out.data()));
  return out;
}

}  // namespace

int LineEngine::quiet_after_ms() const {
  return state_ == State::request || state_ == State::discard ? kRequestGapMs : -1;
}

void LineEngine::feed(uint8_t b) { state_ = step(b); }

void LineEngine::quiet() {
  if (quiet_after_ms() < 0) return;  // nothing under way that a pause drops
  if (trace_ && state_ == State::request) trace_->frame(0, Dir::to_reader, raw_, mode_, "stopped coming: dropped");
  state_ = State::idle;  // the request stopped coming: dropped unanswered
}

// One exchange at a time; each handler takes one byte from the host and
// names the state that follows.
LineEngine::State LineEngine::step(uint8_t b) {
  // An STX while a reply waits for the host means the host gave up on it.
  if (b == kStx && (state_ == State::await_start_ack || state_ == State::await_end)) state_ = State::idle;
  switch (state_) {
    case State::idle:
      return on_idle(b);
    case State::request:
      return on_request(b);
    case State::discard:
      return State::discard;
    case State::await_start_ack:
      return on_start_ack(b);
    case State::await_end:
      return on_end(b);
  }
  return State::idle;
}

LineEngine::State LineEngine::on_idle(uint8_t b) {
  if (b != kStx) return stray(b, State::idle);
  take_fault();
  traced(trace_, Dir::to_reader, Event::wake, b);
  std::optional<uint8_t> awake;
  if (!fault_.ignore_wake) awake = fault_.wake_answer.value_or(kDle);
  if (awake && responder_) awake = responder_->wake();
  if (!awake) return State::idle;
  send_byte(*awake);
  traced(trace_, Dir::to_host, Event::awake, *awake);
  request_.reset();
  raw_.clear();
  return State::request;
}

LineEngine::State LineEngine::on_request(uint8_t b) {
  raw_.push_back(b);
  switch (request_.feed(b)) {
    case frame::LineDecoder::Step::more:
      return State::request;
    case frame::LineDecoder::Step::overflow:
      if (trace_) trace_->frame(0, Dir::to_reader, raw_, ctx_.device.check_mode, "too long: dropped");
      return State::discard;
    case frame::LineDecoder::Step::done:
      break;
  }
  return answer();
}

LineEngine::State LineEngine::on_start_ack(uint8_t b) {
  if (b != kDle) return stray(b, State::await_start_ack);
  traced(trace_, Dir::to_reader, Event::go, b);
  send_reply();
  return State::await_end;
}

LineEngine::State LineEngine::on_end(uint8_t b) {
  if (b == kDle) {
    traced(trace_, Dir::to_reader, Event::accept, b);
    std::lock_guard l(ctx_.mutex);
    ++ctx_.stats.completed;
    Device& dev = ctx_.device;
    if (dev.check_mode_pending) dev.check_mode = dev.pending_check_mode;
    dev.check_mode_pending = false;
    return State::idle;
  }
  if (b != kNak) return stray(b, State::await_end);
  traced(trace_, Dir::to_reader, Event::nak, b);
  {
    std::lock_guard l(ctx_.mutex);
    ++ctx_.stats.naks;
  }
  ++attempt_;
  send_byte(kStx);
  traced(trace_, Dir::to_host, Event::start, kStx);
  return State::await_start_ack;
}

LineEngine::State LineEngine::stray(uint8_t b, State next) const {
  traced(trace_, Dir::to_reader, Event::stray, b);
  return next;
}

// The wake-up starts an exchange: it takes the next injected fault.
void LineEngine::take_fault() {
  std::lock_guard l(ctx_.mutex);
  ++ctx_.stats.wakeups;
  fault_ = Fault{};
  if (!ctx_.faults.empty()) {
    fault_ = std::move(ctx_.faults.front());
    ctx_.faults.pop_front();
  } else if (ctx_.plan) {
    fault_ = ctx_.plan(ctx_.stats.wakeups);
  }
  ctx_.device.check_mode_pending = false;
  mode_ = ctx_.device.check_mode;
  // What serves this exchange is fixed at its start.
  trace_ = ctx_.trace;
  responder_ = ctx_.responder;
  replayed_.clear();
  replayed_lead_.clear();
  if (trace_)
    if (const std::string f = describe(fault_); !f.empty()) trace_->note(0, Event::fault, f);
}

// The request is complete: log it, let the device answer, acknowledge and
// open the reply.
LineEngine::State LineEngine::answer() {
  const bool answered = take_request();
  if (!answered) {
    send_byte(kDle);  // acknowledge the request, then nothing
    traced(trace_, Dir::to_host, Event::ack, kDle);
    return State::idle;
  }
  open_reply();
  return State::await_start_ack;
}

// Logs the request and, unless the fault keeps the reader silent, builds
// reply_ from the device's answer (or the injected frame), or takes the
// responder's attempts. Returns whether there is a reply.
bool LineEngine::take_request() {
  Reply answer;
  uint8_t mode, sequence;
  {
    std::lock_guard l(ctx_.mutex);
    mode = ctx_.device.check_mode;
    frame::Request parsed;
    const bool ok = frame::parse_request(request_.stored(), mode, parsed) == frame::Parse::ok;
    Request req{parsed.sequence, parsed.command, {parsed.data.begin(), parsed.data.end()}};
    sequence = req.sequence;
    if (ctx_.log.size() >= LineContext::kLogLimit) ctx_.log.pop_front();
    ctx_.log.push_back({req.sequence, req.command, req.data, raw_, ok});
    mode_ = mode;
    if (trace_) trace_->frame(0, Dir::to_reader, raw_, mode);
    if (fault_.no_reply) return false;
    if (!responder_) answer = ok ? ctx_.device.handle(req) : Reply::error(kStatusBadCheck);
  }
  attempt_ = 0;
  if (responder_) {
    Responder::Answer a = responder_->answer(raw_);
    replayed_ = std::move(a.attempts);
    replayed_lead_ = std::move(a.lead);
    return !replayed_.empty();
  }
  if (answer.data.size() > 255) answer.data.resize(255);
  if (fault_.frame) {
    reply_ = *fault_.frame;
    // A check-mode change holds only when the reply that went out accepted it.
    if (reply_.size() < 2 || reply_[1] != 0) {
      std::lock_guard l(ctx_.mutex);
      ctx_.device.check_mode_pending = false;
    }
  } else {
    reply_.resize(frame::kMaxFrame);
    reply_.resize(frame::build_frame(sequence, answer.status, answer.data, mode, reply_));
  }
  return true;
}

// The acknowledgement and the reply's start go out together unless the
// reply is to be late.
void LineEngine::open_reply() {
  std::vector<uint8_t> lead{kDle};
  lead.insert(lead.end(), replayed_lead_.begin(), replayed_lead_.end());
  if (fault_.delay_ms) {
    send(lead);
    trace_lead(lead, true);
    lead.clear();
    wire_.pause(fault_.delay_ms);
  }
  lead.insert(lead.end(), fault_.before_stx.begin(), fault_.before_stx.end());
  lead.push_back(kStx);
  send(lead);
  trace_lead(lead, fault_.delay_ms == 0);
}

// The acknowledgement (when `ack`), bytes ahead of the STX, and the STX,
// as sent.
void LineEngine::trace_lead(std::span<const uint8_t> lead, bool ack) const {
  if (!trace_ || lead.empty()) return;
  if (ack) traced(trace_, Dir::to_host, Event::ack, lead.front());
  const size_t from = ack ? 1 : 0;
  const bool stx = lead.size() > from && lead.back() == kStx;
  const size_t to = stx ? lead.size() - 1 : lead.size();
  if (to > from) trace_->bytes(0, Dir::to_host, Event::noise, lead.subspan(from, to - from));
  if (stx) traced(trace_, Dir::to_host, Event::start, kStx);
}

void LineEngine::send_reply() {
  std::vector<uint8_t> line;
  if (!replayed_.empty()) {
    line = replayed_[std::min<size_t>(attempt_, replayed_.size() - 1)];
  } else {
    std::vector<uint8_t> f = reply_;
    if (attempt_ < fault_.bad_checks && !f.empty()) f.back() ^= 0x01;
    line = escape(f);
    if (fault_.cut_after && *fault_.cut_after < line.size()) line.resize(*fault_.cut_after);
  }
  if (fault_.dribble_ms > 0) dribble(line);
  else send(line);
  if (trace_) trace_->frame(0, Dir::to_host, line, mode_);
  if (fault_.close_line) {
    if (trace_) trace_->note(0, Event::close, {}, 0, "the line closed mid-reply");
    wire_.close();
  }
}

// A byte at a time, as long as the host listens: whatever it sends (an STX
// when it gives up) is left for the state machine.
void LineEngine::dribble(std::span<const uint8_t> line) {
  for (uint8_t b : line) {
    send_byte(b);
    if (wire_.host_sends_within(fault_.dribble_ms)) return;
  }
}

}  // namespace vktl::sim
