// Network port: one TCP connection to a serial server, either Telnet with
// the COM port option (the codec in telnet.cpp) or raw bytes. Every wait is
// a poll() against a deadline, so a dead server costs a call its time-outs
// and no more; once the connection is gone every call fails at once until
// the handle is closed and the reader opened again.
// Where the kernel allows, a run slept through is read by peeking and taken
// off the socket before the next wait, once a send of ours has carried its
// acknowledgement (consume).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "link/port_net.h"
#include "link/port_pace.h"
#include "link/telnet.h"
#include "vktl32.h"

namespace vktl::port::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// The server's line is modelled as the serial port models its own.
using Pace = serial::Pace;

constexpr size_t kChunk = 512;
// Keep-alive and unacknowledged-data limits: a server that vanished without
// closing is noticed within about half a minute even on an idle handle.
constexpr int kKeepIdleS = 10, kKeepIntervalS = 5, kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 15000;
// How long a server that hangs up during the opening is asked again.
constexpr int kBusyRetryMs = 500;

struct Conn {
  int fd = -1;
  bool telnet = false;
  bool lost = false;
  int allowance = 0;
  int read_timeout_ms = kNormalLimits.read_ms;
  int write_timeout_ms = kNormalLimits.write_ms;
  Clock::time_point deadline = Clock::time_point::max();
  telnet::Session session;
  uint8_t data[kChunk];
  size_t head = 0, tail = 0;
  Clock::time_point connected{};
  Pace pace;  // the server's line at the opened rate
  // Bytes were taken since we last sent anything: their acknowledgement
  // waits for our next segment (or the kernel's delayed-ACK timer).
  bool ack_owed = false;
  // Where the socket keeps an offset for peeking (SO_PEEK_OFF), runs slept
  // through are read by peeking and taken off before the next wait: see consume.
  bool peek = false;
  size_t peeked = 0;  // bytes read but still on the socket
  // The first data bytes of the connection: a server that turns us away
  // says why in words before it hangs up.
  std::string said;
};

constexpr size_t kWordsKept = 256;

// End of a wait of timeout_ms that begins now.
Clock::time_point until(const Conn& c, int timeout_ms) {
  return std::min(Clock::now() + milliseconds(timeout_ms), c.deadline);
}

Conn* conn_of(void* state) { return static_cast<Conn*>(state); }

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// >0 ready, 0 deadline passed, <0 error. A passed deadline is never
// polled: poll() with no time left still reports bytes that are queued, and
// a server that keeps sending would keep every loop on it going.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms_left(deadline));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Takes the bytes read so far off the socket. A read that empties the
// socket of a run that came in several small segments makes Linux send an
// acknowledgement at once, a segment of its own whose delivery on the
// loopback costs as much as a send; a paced reader's answers come like
// that, and are answered by a send of ours within microseconds. So a run
// slept through is read by peeking and left on the socket, whose segments
// acknowledge it as received. It is taken off before the next wait for the
// server, which it would otherwise end at once: by then our send has carried
// the acknowledgement, or it is owed anyway (ack_before_waiting).
void consume(Conn& c) {
  // MSG_TRUNC drops the bytes without copying them; the buffer is for the
  // tools (sanitizers) that take every recv for one that writes it.
  uint8_t unused[kChunk];
  while (c.peeked > 0) {
    const ssize_t k = ::recv(c.fd, unused, std::min(c.peeked, sizeof unused), MSG_TRUNC | MSG_DONTWAIT);
    if (k > 0) {
      c.peeked -= std::min(c.peeked, static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    c.peeked = 0;  // the connection is gone, or holds less than was peeked: nothing left to take
  }
}

bool send_all(Conn& c, const uint8_t* bytes, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t k = ::send(c.fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      bytes += k;
      n -= static_cast<size_t>(k);
      c.ack_owed = false;  // every segment carries the acknowledgement
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.lost = true;
      return false;
    }
    if (wait_for(c.fd, POLLOUT, deadline) <= 0) return false;
  }
  return true;
}

bool flush_session(Conn& c, Clock::time_point deadline) {
  auto& out = c.session.output();
  if (out.empty()) return true;
  const bool ok = send_all(c, out.data(), out.size(), deadline);
  out.clear();
  return ok;
}

// A server that leaves Nagle's algorithm on holds its next small segment
// until we acknowledge the last one, and delayed acknowledgements would make
// that 40 ms per turnaround. Held bytes cost only while we wait for them:
// when we send next, the segment carries the acknowledgement. So an owed
// acknowledgement goes out, on its own, just before a wait for the server,
// and never after a read that the next write answers; quick mode (which
// Linux drops after a while) also acknowledges what comes during the wait.
void ack_before_waiting(Conn& c) {
  // Bytes peeked at would keep the socket readable through the wait; taking
  // them off acknowledges them, where the kernel has that owed.
  consume(c);
  if (!c.ack_owed) return;
  const int on = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  c.ack_owed = false;
}

// Takes what the server sent (waiting until the deadline for something) and
// appends its data bytes to c.data; answers owed to the server go out by the
// same deadline. False when nothing came by the deadline or the connection is
// gone; true may bring no data bytes (Telnet commands only), so a loop on it
// ends by its deadline. Takes no more than c.data has room for.
// `peek`: a run slept through, which a paced reader's server sends in many
// small segments, is peeked at where the socket allows (consume); a wait
// ends on the first segment, which a plain read takes without an
// acknowledgement of its own.
bool pull(Conn& c, Clock::time_point deadline, bool wait = true, bool peek = false) {
  if (c.lost) return false;
  if (wait) ack_before_waiting(c);
  if (wait && wait_for(c.fd, POLLIN, deadline) <= 0) return false;
  if (!wait && Clock::now() >= deadline) return false;
  uint8_t raw[kChunk];
  const size_t room = kChunk - c.tail;  // Telnet gives at most as many data bytes as it takes
  if (room == 0) return false;
  peek = peek && c.peek;
  // A plain read would take the bytes peeked at again; and runs longer than
  // a reply, with no send between, are taken off as they come.
  if (!peek || c.peeked >= kChunk) consume(c);
  ssize_t n;
  do n = ::recv(c.fd, raw, room, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
  while (n < 0 && errno == EINTR);
  if (n > 0 && peek) c.peeked += static_cast<size_t>(n);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    c.lost = true;
    return false;
  }
  if (n < 0) return wait;  // a wake-up with nothing to take: wait on
  c.ack_owed = true;
  const size_t before = c.tail;
  if (c.telnet) {
    c.tail += c.session.receive({raw, static_cast<size_t>(n)}, c.data + c.tail);
    // Owed negotiation answers go out now, not with the next request.
    flush_session(c, std::min(until(c, c.write_timeout_ms), deadline));
  } else {
    std::memcpy(c.data + c.tail, raw, static_cast<size_t>(n));
    c.tail += static_cast<size_t>(n);
  }
  if (c.said.size() < kWordsKept)
    c.said.append(reinterpret_cast<const char*>(c.data + before), std::min(c.tail - before, kWordsKept - c.said.size()));
  return true;
}

// Everything that has already arrived, consumed without waiting; data bytes
// are dropped. A server that never stops sending is read for a wake-up
// window and no longer.
void discard_arrived(Conn& c) {
  const auto deadline = Clock::now() + milliseconds(kWakeLimits.read_ms + c.allowance);
  do c.head = c.tail = 0;
  while (pull(c, deadline, false));
  c.head = c.tail = 0;
}

void set_options(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // single handshake bytes go out at once
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

constexpr int kNoDescriptor = -2;

// Tries the server's addresses in turn until one connects or the deadline
// passes. Returns the socket, -1, or kNoDescriptor when the process has no
// file descriptor left.
int connect_to(const Address& a, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list) != 0) {
    // AI_ADDRCONFIG hides the loopback families on a host without other
    // addresses; try once more without it.
    hints.ai_flags = 0;
    if (getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list) != 0) return -1;
  }
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0 && ms_left(deadline) > 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      freeaddrinfo(list);
      return kNoDescriptor;
    }
    if (fd < 0) continue;
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      r = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (r != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// Why the server closed the connection while we were opening: ser2net says
// so in words before it hangs up on a second user. The words may still wait
// unread behind a send that failed on the closed connection (the kernel
// keeps what came before the reset), so they are taken first, whatever
// order the words, the close and our own bytes crossed in.
int32_t closed_during_open(Conn& c, Clock::time_point deadline) {
  uint8_t raw[kChunk], data[kChunk];
  consume(c);  // what pull has read already is in c.said
  while (c.said.size() < kWordsKept && Clock::now() < deadline) {
    const ssize_t n = ::recv(c.fd, raw, sizeof raw, MSG_DONTWAIT);
    if (n <= 0) break;
    const size_t k = c.telnet ? c.session.receive({raw, static_cast<size_t>(n)}, data) : static_cast<size_t>(n);
    c.said.append(reinterpret_cast<const char*>(c.telnet ? data : raw), std::min(k, kWordsKept - c.said.size()));
  }
  return c.said.find("in use") != std::string::npos ? VKTL_ERR_PORT_IN_USE : VKTL_ERR_OPEN;
}

// The opening reads data bytes only for the words above.
void keep_words(Conn& c) { c.head = c.tail = 0; }

// RFC 2217 opening: the options first, then the line settings once the
// server has taken the COM port option. Raises `measured_us` to the round
// trip of the settings.
int32_t negotiate(Conn& c, int32_t baud, Clock::time_point deadline, int64_t& measured_us) {
  c.session.start();
  if (!flush_session(c, deadline)) return closed_during_open(c, deadline);
  while (!c.session.com_port_agreed() && !c.session.com_port_refused()) {
    if (!pull(c, deadline)) {
      if (c.lost) return closed_during_open(c, deadline);
      return VKTL_ERR_GET_STATE;  // no answer: not an RFC 2217 server
    }
    keep_words(c);
  }
  if (c.session.com_port_refused()) return VKTL_ERR_SET_STATE;

  using telnet::ComPort;
  const auto t0 = Clock::now();
  auto& s = c.session;
  s.set_baudrate(static_cast<uint32_t>(accepted_baud(baud)));
  const uint8_t eight = 8, none = telnet::kParityNone, one = telnet::kStopBits1, zero = 0;
  s.command(ComPort::set_datasize, {&eight, 1});
  s.command(ComPort::set_parity, {&none, 1});
  s.command(ComPort::set_stopsize, {&one, 1});
  for (uint8_t control : {telnet::kControlNoFlow, telnet::kControlDtrOn, telnet::kControlRtsOn})
    s.command(ComPort::set_control, {&control, 1});
  // The notifications would only be dropped here.
  s.command(ComPort::set_linestate_mask, {&zero, 1});
  s.command(ComPort::set_modemstate_mask, {&zero, 1});
  const uint8_t purge = telnet::kPurgeReceive;
  s.command(ComPort::purge_data, {&purge, 1});
  if (!flush_session(c, deadline)) return c.lost ? closed_during_open(c, deadline) : VKTL_ERR_SET_STATE;

  // The server answers each setting with the value it took, not necessarily
  // in order and some only once the line has been set (ser2net takes tens
  // of milliseconds for the rate), so the round trip is that of the first
  // answer. A server that leaves some unanswered costs the open time-out and
  // no more; whether the line works shows in the reader's answers.
  auto answers = [&] {
    int n = 0;
    for (ComPort p : {ComPort::set_baudrate, ComPort::set_datasize, ComPort::set_parity,
                      ComPort::set_stopsize, ComPort::purge_data})
      n += s.report().answered[static_cast<size_t>(p)];
    return n;
  };
  bool timed = false;
  while (answers() < 5) {
    if (!pull(c, deadline)) {
      if (c.lost) return closed_during_open(c, deadline);
      break;
    }
    keep_words(c);
    if (!timed && answers() > 0) {
      timed = true;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      measured_us = std::max<int64_t>(measured_us, us);
    }
  }
  return VKTL_OK;
}

// One connection and its opening. The connection is left in `c` (closed
// again on failure, with c.lost when the server hung up).
int32_t attempt(const Address& a, int32_t baud, Clock::time_point deadline, Conn& c) {
  const auto t0 = Clock::now();
  c = Conn{};
  c.fd = connect_to(a, deadline);
  if (c.fd == kNoDescriptor) return VKTL_ERR_TOO_MANY_OPEN;
  if (c.fd < 0) return VKTL_ERR_OPEN;
  c.connected = Clock::now();
  c.pace.byte_time = std::chrono::nanoseconds(10'000'000'000LL / accepted_baud(baud));
  int64_t measured_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  set_options(c.fd);
  c.telnet = a.telnet;
  int32_t r = VKTL_OK;
  if (a.telnet) {
    r = negotiate(c, baud, deadline, measured_us);
    c.allowance = a.rtt_ms >= 0 ? a.rtt_ms : allowance_ms(measured_us);
  } else {
    // Raw TCP has nothing to negotiate. A server that hangs up at once (a
    // second user on ser2net) is told apart once the first exchange fails
    // (refusal), so an open that works waits for nothing.
    c.allowance = a.rtt_ms >= 0 ? a.rtt_ms : allowance_ms(measured_us);
  }
  if (r != VKTL_OK) {
    ::close(c.fd);
    c.fd = -1;
  }
  c.head = c.tail = 0;
  return r;
}

bool close_conn(void* state);
void setup_queues(void*) {}
void set_timeouts(void* state, Timeouts t);
void clear_and_purge(void* state, bool settled);
void drain(void*) {}
void set_deadline(void* state, int ms);
bool write(void* state, std::span<const uint8_t> bytes);
int read_byte(void* state);
int read(void* state, std::span<uint8_t> out, size_t coming);
int32_t refusal(void* state);

constexpr Backend kNet = {close_conn, setup_queues, set_timeouts, clear_and_purge, drain, set_deadline,
                          write,      read_byte,    read,         refusal};

}  // namespace

int32_t open(const Address& a, int32_t baud, Opened& out) {
  const auto t0 = Clock::now();
  const auto deadline = t0 + milliseconds(kOpenTimeoutMs + std::max(a.rtt_ms, 0));
  Conn c;
  int32_t r = attempt(a, baud, deadline, c);
  // ser2net turns a new user away for some tens of milliseconds after the
  // last one left, which is what a program that closes and reopens meets.
  // Turned away each time, the port is in use even when the last refusal
  // came without its words.
  bool in_use = r == VKTL_ERR_PORT_IN_USE;
  for (int pause_ms = 10; r != VKTL_OK && c.lost && Clock::now() - t0 < milliseconds(kBusyRetryMs);
       pause_ms *= 2) {
    std::this_thread::sleep_for(milliseconds(pause_ms));
    r = attempt(a, baud, deadline, c);
    in_use = in_use || r == VKTL_ERR_PORT_IN_USE;
  }
  if (r == VKTL_ERR_OPEN && c.lost && in_use) return VKTL_ERR_PORT_IN_USE;
  if (r != VKTL_OK) return r;

  Conn* conn = new Conn(std::move(c));
  // From here on, every read of the connection is through pull; the opening
  // reads plainly. Kernels before 6.9 keep no peek offset for TCP.
  const int from_start = 0;
  conn->peek = setsockopt(conn->fd, SOL_SOCKET, SO_PEEK_OFF, &from_start, sizeof from_start) == 0;
  set_timeouts(conn, Timeouts::normal);
  out = {&kNet, conn};
  return VKTL_OK;
}

bool probe(const Address& a) {
  const int fd = connect_to(a, Clock::now() + milliseconds(kOpenTimeoutMs));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

bool close_conn(void* state) {
  Conn* c = conn_of(state);
  // Unread bytes at close make the kernel reset the connection, which can
  // drop the last bytes written; take them first.
  discard_arrived(*c);
  ::close(c->fd);
  delete c;
  return true;
}

void set_timeouts(void* state, Timeouts t) {
  Conn* c = conn_of(state);
  c->read_timeout_ms = limits(t).read_ms + c->allowance;
  c->write_timeout_ms = limits(t).write_ms + c->allowance;
}

// After an exchange that ended with its reply taken, nothing of it is left
// at the server or on the way: no purge to ask for, no recv that would find
// nothing. Anything else (a failed exchange, bytes beyond the reply) purges.
void clear_and_purge(void* state, bool settled) {
  Conn* c = conn_of(state);
  const bool beyond = c->head != c->tail;
  c->head = c->tail = 0;
  c->pace.purged(Clock::now());
  if (settled && !beyond) return;
  discard_arrived(*c);
  if (c->telnet && !c->lost) {
    // The server's buffer of bytes from the reader only: our own last bytes
    // (the closing DLE) may still wait in its buffer toward the reader.
    const uint8_t purge = telnet::kPurgeReceive;
    c->session.command(telnet::ComPort::purge_data, {&purge, 1});
    flush_session(*c, until(*c, c->write_timeout_ms));
  }
}

// drain: TCP delivers in order, and the server writes our bytes to the line
// before it acts on a later purge, so there is nothing to wait for.

// The exchange's bound gets the allowance too, like every other wait.
void set_deadline(void* state, int ms) {
  Conn* c = conn_of(state);
  c->deadline = ms > 0 ? Clock::now() + milliseconds(ms + c->allowance) : Clock::time_point::max();
  c->pace.slow = false;
}

bool write(void* state, std::span<const uint8_t> bytes) {
  Conn* c = conn_of(state);
  if (c->lost) return false;
  const auto deadline = until(*c, c->write_timeout_ms);
  c->pace.wrote(Clock::now(), bytes.size());  // data bytes: Telnet's doubling stays off the line
  if (!c->telnet) return send_all(*c, bytes.data(), bytes.size(), deadline);
  if (!flush_session(*c, deadline)) return false;
  uint8_t wire[2 * 256];
  while (!bytes.empty()) {
    const auto part = bytes.first(std::min<size_t>(bytes.size(), 256));
    if (!send_all(*c, wire, c->session.encode(part, wire), deadline)) return false;
    bytes = bytes.subspan(part.size());
  }
  return true;
}

// Waits until `deadline` for the first data bytes into the emptied buffer:
// the count, kTimedOut or kLineGone.
int take_first(Conn& c, Clock::time_point deadline) {
  c.head = c.tail = 0;
  // Negotiation and notifications can arrive without data; wait on.
  while (c.tail == 0)
    if (!pull(c, deadline)) return c.lost ? kLineGone : kTimedOut;
  c.pace.came(Clock::now(), c.tail);
  return static_cast<int>(c.tail);
}

int read_byte(void* state) {
  Conn* c = conn_of(state);
  if (Clock::now() >= c->deadline) return kTimedOut;
  if (c->head == c->tail) {
    if (const int n = take_first(*c, until(*c, c->read_timeout_ms)); n < 0) return n;
  }
  return c->data[c->head++];
}

// Up to out.size() of the bytes already taken off the socket.
size_t hand_out(Conn& c, std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), c.tail - c.head);
  std::memcpy(out.data(), c.data + c.head, n);
  c.head += n;
  return n;
}

// Sleeps until `t`, woken early only by the connection going away.
void sleep_until(int fd, Clock::time_point t) {
  pollfd p{fd, 0, 0};
  for (;;) {
    const auto left = t - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    if (::ppoll(&p, 1, &ts, nullptr) >= 0 || errno != EINTR) return;
  }
}

// Sleeps until `t` and takes what came, without waiting, unless `limit`
// has passed: the data bytes added to the buffer.
size_t sleep_and_take(Conn& c, Clock::time_point t, Clock::time_point limit) {
  if (t > Clock::now()) {
    sleep_until(c.fd, t);
    c.pace.woke(t, Clock::now());
  }
  const size_t before = c.tail;
  pull(c, limit, false, true);
  return c.tail - before;
}

// A paced reader's answer comes one byte to a segment, and the server's
// connection sends only about a dozen of them before we have read some of
// the answer; the rest waits at the server until then. A sleep through an
// answer spans no more than this, while a run that follows bytes we have
// read may span all that is coming.
constexpr size_t kUnacknowledged = 8;

// A run as the serial port reads one. On a server whose line has shown that
// it keeps its rate, a short run is slept for from its start and taken with
// one recv. Otherwise the first bytes as they come, then, for the rest
// known to be on their way, a sleep as long as they take on the line and
// one recv for all that came. A paced reader's bytes come through the
// server in many small segments; taking them together costs one wake-up
// instead of one per segment.
int read(void* state, std::span<uint8_t> out, size_t coming) {
  Conn* c = conn_of(state);
  if (out.empty()) return 0;
  if (Clock::now() >= c->deadline) return kTimedOut;
  coming = std::clamp<size_t>(coming, 1, out.size());
  size_t got = hand_out(*c, out);
  if (got >= coming) return static_cast<int>(got);
  // What was taken before is all handed out now.
  c->head = c->tail = 0;
  Pace& pace = c->pace;
  // A single byte costs one wait and one read either way.
  const size_t span = std::min(out.size() - got, pace.answers() ? kUnacknowledged : kChunk);
  if (coming - got >= 2 && coming - got <= span && pace.sleeps_through()) {
    // It follows the run before it, or answers what was last written once
    // the reader has turned round and the server has passed it on.
    const bool answer = pace.answers();
    const auto all_in = pace.all_in(span);
    const auto limit = until(*c, c->read_timeout_ms);
    const size_t had = got;
    sleep_and_take(*c, std::min(pace.wake(span), limit), limit);
    got += hand_out(*c, out.subspan(got));
    // The last bytes as they come, for as long as the wake was early. A
    // server that holds them until acknowledged (no nodelay) is
    // acknowledged by this wait.
    const auto ends = std::min(all_in + pace.early(), limit);
    const size_t at_wake = got;
    while (got < coming && Clock::now() < ends && pull(*c, ends)) got += hand_out(*c, out.subspan(got));
    const auto now = Clock::now();
    pace.run_end = got - had >= span ? all_in : now;
    if (got >= coming) {
      if (answer) pace.learn_lag(got, coming, span, now, got > at_wake);
      return static_cast<int>(got);
    }
    if (got > 0) {
      // Short: the rest as it comes, for as long as it would take. A run
      // that comes short again is read a first byte at a time until the
      // line has shown its rate again: a server that holds the rest of a run
      // for an acknowledgement (no nodelay) never does, and would make every
      // sleep through stop short.
      if (answer) pace.learn_lag(got, coming, span, now, got > at_wake);
      pace.at_rate = false;
      const auto behind = std::min(now + pace.lag + pace.wire(coming - got), limit);
      if (take_first(*c, behind) > 0) got += hand_out(*c, out.subspan(got));
      pace.run_end = Clock::now();
      return static_cast<int>(got);
    }
    if (answer) pace.learn_lag(got, coming, span, now, got > at_wake);
    // The reader has not begun: wait for its first byte.
  }
  if (got == 0) {
    if (const int n = take_first(*c, until(*c, c->read_timeout_ms)); n < 0) return n;
    pace.rest_came(Clock::now());
    got = hand_out(*c, out);
    if (got >= coming) return static_cast<int>(got);
    c->head = c->tail = 0;
  }
  // No acknowledgement before this sleep: it is no longer than the rest
  // takes on the line. A server that holds the rest for one leaves the run
  // short, and the caller's next read acknowledges before it waits.
  const size_t missing = coming - got;
  const auto limit = until(*c, c->read_timeout_ms);
  const size_t n = sleep_and_take(*c, std::min(Clock::now() + pace.wire(missing), limit), limit);
  got += hand_out(*c, out.subspan(got));
  if (n >= missing) pace.at_rate = true;  // it came at the line's rate
  if (n == 0) pace.slow = true;           // nothing in all that time: no sleeping through in this exchange
  pace.run_end = Clock::now();
  return static_cast<int>(got);
}

int32_t refusal(void* state) {
  Conn* c = conn_of(state);
  // A server that hangs up on a new user does so at once: within a wake-up
  // window of the connection.
  const auto window_end = c->connected + milliseconds(kWakeLimits.read_ms + c->allowance);
  do c->head = c->tail = 0;
  while (!c->lost && pull(*c, window_end));
  c->head = c->tail = 0;
  if (c->lost) return closed_during_open(*c, window_end);
  // Words that came in place of an answer: the close is on its way.
  return c->said.find("in use") != std::string::npos ? VKTL_ERR_PORT_IN_USE : 0;
}

}  // namespace
}  // namespace vktl::port::net
