// The serial port's model of its line, as pure arithmetic on time points
// the caller reads off its clock: when the bytes last written have crossed
// the line, when the last run slept for was all in, how late each kind of
// answer begins, how late the host wakes from a timed sleep, and whether
// bytes come at the line's rate. port_posix.cpp and port_net_posix.cpp
// sleep by it; the tests drive it on a clock of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace vktl::port::serial {

struct Pace {
  using Clock = std::chrono::steady_clock;

  Clock::duration byte_time{};   // one byte on the wire: start, 8 data bits, stop
  Clock::time_point sent_end{};  // when the bytes last written have crossed the line
  Clock::time_point run_end{};   // when the run last slept for was all in
  Clock::duration lag{};         // how late the answer now awaited begins, about
  // The reader turns round at once after a single byte (a go-ahead) and
  // only once it has worked on a longer write (a request): each kind of
  // answer keeps its own lag, which `lag` holds while it is awaited.
  Clock::duration other_lag{};
  bool after_request = false;
  Clock::duration late{};        // how late a timed sleep of ours ends, about
  bool at_rate = false;          // bytes come at the line's rate, none faster
  bool slow = false;             // in this exchange a run stopped short

  static constexpr Clock::duration kMaxLag = std::chrono::milliseconds(2);

  Clock::duration wire(size_t bytes) const { return byte_time * static_cast<long>(bytes); }

  // `bytes` written from `start` on: they follow whatever is still crossing.
  void wrote(Clock::time_point start, size_t bytes) {
    sent_end = std::max(start, sent_end) + wire(bytes);
    if (answered != 0) in_time();  // the rest of the last answer was not needed
    answered = 0;
    if (const bool request = bytes > 1; request != after_request) {
      std::swap(lag, other_lag);
      after_request = request;
    }
  }

  // An exchange begins with the purge: whatever the last one wrote has
  // crossed by now or is no longer waited for. Without this, a line that
  // delivers faster than its rate would let the estimates run ahead of the
  // clock by the difference, exchange after exchange, until one read slept
  // for a second.
  void purged(Clock::time_point now) {
    sent_end = std::min(sent_end, now);
    run_end = std::min(run_end, now);
  }

  // `bytes` were in at `now` after a wait for the first: sooner than the line
  // could carry them after the last write means it is no line at its rate.
  void came(Clock::time_point now, size_t bytes) {
    if (now + byte_time / 2 < sent_end + wire(bytes)) at_rate = false;
  }

  // A run of `bytes` is slept through from its start only on a line known to
  // run at its rate, in an exchange where no run stopped short.
  bool sleeps_through() const { return at_rate && !slow; }
  // The run answers what was last written, rather than following a run.
  bool answers() const { return sent_end >= run_end; }
  // When a run of `bytes` slept through from its start is all in.
  Clock::time_point all_in(size_t bytes) const { return (answers() ? sent_end + lag : run_end) + wire(bytes); }
  // The sleep for it ends this much before, and the last bytes are waited
  // for on the line as they come: a loaded host wakes from a timed sleep
  // tens of microseconds late, which would otherwise be added to every run.
  // A host that wakes in time sleeps to the end, and takes the run in one
  // read rather than its last bytes one by one.
  Clock::duration early() const { return std::min(late, 2 * byte_time); }
  Clock::time_point wake(size_t bytes) const { return all_in(bytes) - early(); }

  // A timed sleep to `asked` ended at `now`. Rises at once to a late wake
  // (a stall counts as two byte times), and comes down by a sixteenth of the
  // difference with each wake less late: on a loaded host it stays near the
  // late end of its wakes, on a quiet one a busy moment costs a few runs.
  void woke(Clock::time_point asked, Clock::time_point now) {
    const auto over = std::clamp(now - asked, Clock::duration::zero(), 2 * byte_time);
    late = over > late ? over : late - (late - over) / 16;
  }

  // The reader's turnaround, from an answer slept for: `got` of the `coming`
  // bytes known to be on their way, and of the `hoped` ones perhaps on it,
  // were in at `now`; `waited`: the last of them came while the line was
  // watched, so `now` is when it came. Rises at once to what an answer
  // shows, and comes down by a quarter with each answer in time: a reader
  // that is always a little late is slept for, rather than waited for byte
  // by byte, and one late answer (a host that woke late, a reader busy
  // once) costs a few runs, not dozens. An answer in as far as it was known
  // to come but not as far as hoped is judged by when its next byte comes
  // (rest_came), or as in time if none is asked for.
  void learn_lag(size_t got, size_t coming, size_t hoped, Clock::time_point now, bool waited) {
    answered = 0;
    // The bytes in came at the rate and the next was under way.
    if (got < coming) return raise_lag(got == 0 ? now - sent_end : now - sent_end - wire(got) - byte_time / 2);
    if (waited) return judge(now - sent_end - wire(got));
    if (got >= hoped) return in_time();
    answered = got;
  }

  // The byte after those an answer was taken with came at `now`, waited
  // for. Later than a reader takes to turn round, it was no answer that
  // follows at once (a card command at work) and teaches nothing.
  void rest_came(Clock::time_point now) {
    if (answered == 0) return;
    const auto shown = now - sent_end - wire(answered + 1);
    answered = 0;
    if (shown <= kMaxLag) judge(shown);
  }

  // An answer is open from its first run until the next write, or until its
  // rest comes.
  size_t answered = 0;

 private:
  void in_time() { lag -= lag / 4; }
  void judge(Clock::duration shown) { shown > lag ? raise_lag(shown) : in_time(); }
  void raise_lag(Clock::duration shown) { lag = std::clamp(shown, lag, std::max(lag, kMaxLag)); }
};

}  // namespace vktl::port::serial
