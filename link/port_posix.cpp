// POSIX serial port: termios in raw mode, poll() deadlines for the two
// time-out sets. Reads take what has arrived into a small buffer and hand it
// out a byte at a time; purging empties that buffer with the queues.
// Every wait ends at a point on the monotonic clock fixed when it began, so
// signals (EINTR) and clock changes neither stretch nor restart it.
//
// A run of bytes the link expects (read) is waited for as a whole, instead
// of waking for each byte as a reader at 115200 baud sends them: the port
// sleeps as long as the rest of the run takes at the line's rate and then
// takes it in one read. Once bytes have been seen to come at that rate, and
// no faster, a run is slept through from its start: it cannot end before
// the bytes last written have crossed the line and the run has crossed back.
// A line that delivers faster (a pty, a network bridge) is waited for by its
// first byte; one that stops short is read byte by byte for the rest of the
// exchange.
//
// A backend of port_handle.h: its state is one Line, used only by the caller
// holding the handle, which the link above serialises.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/port_handle.h"
#include "link/port_net.h"
#include "link/port_pace.h"
#include "vktl32.h"

namespace vktl::port::serial {  // under port_dispatch_posix.cpp
namespace {

using Clock = std::chrono::steady_clock;

struct Line {
  int fd = -1;
  int read_timeout_ms = kNormalLimits.read_ms;
  int write_timeout_ms = kNormalLimits.write_ms;
  Clock::time_point deadline = Clock::time_point::max();
  Pace pace;
  uint8_t buf[256];
  size_t head = 0, tail = 0;

  // End of a wait of timeout_ms that begins now.
  Clock::time_point until(int timeout_ms) const {
    return std::min(Clock::now() + std::chrono::milliseconds(timeout_ms), deadline);
  }
  Clock::duration wire(size_t bytes) const { return pace.wire(bytes); }
};

Line* line_of(void* state) { return static_cast<Line*>(state); }

// 14400 and 28800 have no termios constant and run at 9600.
int32_t line_rate(int32_t baud) {
  switch (baud) {
    case 1200: case 19200: case 38400: case 57600: case 115200: return baud;
    default: return 9600;
  }
}

speed_t speed_of(int32_t rate) {
  switch (rate) {
    case 1200: return B1200;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}

// Why open(2) failed, as the library's codes: each cause a user fixes in
// its own way (group membership, the path, another program).
int open_error(int e) {
  switch (e) {
    case EACCES: case EPERM: return VKTL_ERR_PERMISSION;
    case ENOENT: case ENODEV: case ENXIO: case ENOTDIR: return VKTL_ERR_NO_DEVICE;
    case EISDIR: return VKTL_ERR_IS_DIRECTORY;
    case EBUSY: return VKTL_ERR_PORT_IN_USE;
    case EMFILE:
    case ENFILE:
      return VKTL_ERR_TOO_MANY_OPEN;
    default: return VKTL_ERR_OPEN;
  }
}

// Opens without sharing: TIOCEXCL keeps other users out, the lock keeps out
// root (whom TIOCEXCL does not stop) and ourselves.
int open_exclusive(const char* name, int& err) {
  int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = open_error(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = (errno == EWOULDBLOCK) ? VKTL_ERR_PORT_IN_USE : VKTL_ERR_OPEN;
    ::close(fd);
    return -1;
  }
  ioctl(fd, TIOCEXCL);
  return fd;
}

// Undoes open_exclusive. The exclusive mode belongs to the tty, not to this
// descriptor: left set, it would keep every later non-root opener out for as
// long as any other process (a simulator, socat, ser2net) holds the device.
bool close_exclusive(int fd) {
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  return ::close(fd) == 0;
}

// Waits for `events` until `until`: > 0 ready, 0 time is up, < 0 error.
// With no events it sleeps, woken early only by the line going away.
int wait_until(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Hands out up to out.size() of the bytes already read from the line.
size_t hand_out(Line& p, std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), p.tail - p.head);
  std::copy_n(p.buf + p.head, n, out.begin());
  p.head += n;
  return n;
}

// Reads what has come into the emptied buffer, without waiting: the count.
size_t fill_now(Line& p) {
  p.head = p.tail = 0;
  const ssize_t n = ::read(p.fd, p.buf, sizeof p.buf);
  if (n > 0) p.tail = static_cast<size_t>(n);
  return p.tail;
}

// A timed wait may end up to the thread's timer slack late (the thread's
// own setting, left as it is).
Clock::duration timer_slack() {
  thread_local const long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return std::chrono::nanoseconds(std::max(slack, 0L));
}

// Sleeps until about `t`, or until the line goes away, then reads what has
// come. The sleep is set the slack early, so it ends by `t` rather than
// after it; a run found short teaches the reader's lag (learn_lag).
size_t sleep_and_fill(Line& p, Clock::time_point t) {
  if (t > Clock::now()) {
    wait_until(p.fd, 0, t - timer_slack());
    p.pace.woke(t, Clock::now());
  }
  return fill_now(p);
}

// Waits for the first byte until `until`, then reads what has come into the
// emptied buffer: the count, kTimedOut or kLineGone.
int fill_first(Line& p, Clock::time_point until) {
  p.head = p.tail = 0;
  // The byte is almost never there yet when it is asked for (the reader is
  // still answering), so wait first and read once.
  for (;;) {
    const int ready = wait_until(p.fd, POLLIN, until);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return kLineGone;
    const ssize_t n = ::read(p.fd, p.buf, sizeof p.buf);
    if (n > 0) {
      p.tail = static_cast<size_t>(n);
      p.pace.came(Clock::now(), p.tail);
      return static_cast<int>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kLineGone;  // end of file or an error
  }
}

bool close_line(void* state);
void setup_queues(void*) {}
void set_timeouts(void* state, Timeouts t);
void clear_and_purge(void* state, bool settled);
void drain(void*) {}
void set_deadline(void* state, int ms);
bool write(void* state, std::span<const uint8_t> bytes);
int read_byte(void* state);
int read(void* state, std::span<uint8_t> out, size_t coming);
int32_t refusal(void*) { return 0; }

constexpr Backend kSerial = {close_line, setup_queues, set_timeouts, clear_and_purge, drain, set_deadline,
                             write,      read_byte,    read,         refusal};

int32_t open_line(const char* name, int32_t baud, Opened& out) {
  int err = 0;
  int fd = open_exclusive(name, err);
  if (fd < 0) return err;

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    const int e = errno;
    close_exclusive(fd);
    return e == ENOTTY || e == EINVAL ? VKTL_ERR_NOT_TTY : VKTL_ERR_GET_STATE;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const int32_t rate = line_rate(accepted_baud(baud));
  const speed_t speed = speed_of(rate);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    close_exclusive(fd);
    return VKTL_ERR_SET_STATE;
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);  // a pty has no modem lines; that is fine

  Line* line = new Line;
  line->fd = fd;
  line->pace.byte_time = std::chrono::nanoseconds(10'000'000'000LL / rate);
  out = {&kSerial, line};
  return VKTL_OK;
}

}  // namespace

int32_t open(const char* name, int32_t baud, Opened& out) { return open_line(name, baud, out); }

bool probe(const char* name) {
  int err = 0;
  int fd = open_exclusive(name, err);
  if (fd < 0) return false;
  close_exclusive(fd);
  return true;
}

namespace {

bool close_line(void* state) {
  Line* p = line_of(state);
  const bool ok = close_exclusive(p->fd);
  delete p;
  return ok;
}

void set_timeouts(void* state, Timeouts t) {
  Line* p = line_of(state);
  p->read_timeout_ms = limits(t).read_ms;
  p->write_timeout_ms = limits(t).write_ms;
}

void clear_and_purge(void* state, bool) {
  if (Line* p = line_of(state)) {
    // Input only: every write has already gone out whole, and on a pty an
    // output flush would also throw away bytes the reader has not read yet,
    // such as the closing DLE of the last exchange.
    tcflush(p->fd, TCIFLUSH);
    p->head = p->tail = 0;
    p->pace.purged(Clock::now());
  }
}

// drain: the purge leaves output alone (clear_and_purge), so a byte written
// is never lost to it and there is nothing to wait for: on a real line
// tcdrain would sleep a byte time for each closing DLE.

void set_deadline(void* state, int ms) {
  if (Line* p = line_of(state)) {
    p->deadline = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
    p->pace.slow = false;
  }
}

bool write(void* state, std::span<const uint8_t> bytes) {
  Line* p = line_of(state);
  const auto start = Clock::now();
  const auto until = std::min(start + std::chrono::milliseconds(p->write_timeout_ms), p->deadline);
  p->pace.wrote(start, bytes.size());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(p->fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (wait_until(p->fd, POLLOUT, until) <= 0) return false;
  }
  return true;
}

int read_byte(void* state) {
  Line* p = line_of(state);
  if (Clock::now() >= p->deadline) return kTimedOut;
  if (p->head == p->tail) {
    // One byte's wait is the whole time-out, however often it is woken.
    if (const int n = fill_first(*p, p->until(p->read_timeout_ms)); n < 0) return n;
  }
  return p->buf[p->head++];
}

int read(void* state, std::span<uint8_t> out, size_t coming) {
  Line* p = line_of(state);
  if (out.empty()) return 0;
  if (Clock::now() >= p->deadline) return kTimedOut;
  coming = std::clamp<size_t>(coming, 1, out.size());
  // Bytes read along with earlier ones come first; what comes beyond
  // out.size() stays here for the next read.
  size_t got = hand_out(*p, out);
  if (got >= coming) return static_cast<int>(got);

  // The time-outs count from the bytes taken here; no sleep passes them.
  Pace& pace = p->pace;
  if (out.size() - got >= 2 && pace.sleeps_through()) {
    // A run on a line at its rate: it follows the run before it, or answers
    // what was last written once the reader has turned round, and is all in
    // once it has crossed the line.
    const bool answer = pace.answers();
    const auto all_in = pace.all_in(out.size());
    const auto limit = p->until(p->read_timeout_ms);
    sleep_and_fill(*p, std::min(pace.wake(out.size()), limit));
    got += hand_out(*p, out.subspan(got));
    const auto ends = std::min(all_in + pace.early(), limit);
    const size_t at_wake = got;
    while (got < coming && Clock::now() < ends && fill_first(*p, ends) > 0) got += hand_out(*p, out.subspan(got));
    const auto now = Clock::now();
    if (answer) pace.learn_lag(got, coming, out.size(), now, got > at_wake);
    pace.run_end = got == out.size() ? all_in : now;
    if (got >= coming) return static_cast<int>(got);
    if (got > 0) {
      // Behind time: the next byte as it comes, rather than a guess again,
      // for as long as the missing ones would take. A byte later than that
      // is waited for by the caller's next read, with its whole time-out.
      const auto behind = std::min(Clock::now() + pace.lag + p->wire(coming - got), p->until(p->read_timeout_ms));
      if (fill_first(*p, behind) > 0) got += hand_out(*p, out.subspan(got));
      pace.run_end = Clock::now();
      return static_cast<int>(got);
    }
    // The reader has not begun: wait for its first byte.
  }
  if (got == 0) {
    if (const int n = fill_first(*p, p->until(p->read_timeout_ms)); n < 0) return n;
    pace.rest_came(Clock::now());
    got = hand_out(*p, out);
  }
  if (got >= coming || pace.slow) return static_cast<int>(got);

  // The rest is on its way: sleep while it crosses the line, then take it.
  const size_t missing = coming - got;
  const size_t n = sleep_and_fill(*p, std::min(Clock::now() + p->wire(missing), p->until(p->read_timeout_ms)));
  got += hand_out(*p, out.subspan(got));
  if (n >= missing) pace.at_rate = true;  // it came at the line's rate
  pace.run_end = Clock::now();
  // Nothing in all that time: byte by byte for the rest of the exchange.
  if (n == 0) pace.slow = true;
  return static_cast<int>(got);
}

}  // namespace
}  // namespace vktl::port::serial
