// POSIX serial port: termios in raw mode, poll() deadlines for the two
// time-out sets. Reads take what has arrived into a small buffer and hand it
// out a byte at a time; purging empties that buffer with the queues.
// Every wait ends at a point on the monotonic clock fixed when it began, so
// signals (EINTR) and clock changes neither stretch nor restart it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "link/port.h"
#include "vktl32.h"

namespace vktl::port::serial {  // under port_dispatch_posix.cpp
namespace {

using Clock = std::chrono::steady_clock;

struct Port {
  Handle handle = 0;  // 0: slot free
  int fd = -1;
  int read_timeout_ms = kNormalLimits.read_ms;
  int write_timeout_ms = kNormalLimits.write_ms;
  Clock::time_point deadline = Clock::time_point::max();
  uint8_t buf[256];
  size_t head = 0, tail = 0;

  // End of a wait of timeout_ms that begins now.
  Clock::time_point until(int timeout_ms) const {
    return std::min(Clock::now() + std::chrono::milliseconds(timeout_ms), deadline);
  }
};

constexpr int kMaxPorts = 64;
Port ports[kMaxPorts];
Handle next_handle = 1;
// Handles are opened and closed rarely; the table lock keeps a close on one
// reader from racing an open of another.
std::mutex table_mutex;

Port* find(Handle h) {
  if (h <= 0) return nullptr;
  for (Port& p : ports)
    if (p.handle == h) return &p;
  return nullptr;
}

speed_t speed_of(int32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;  // 14400 and 28800 have no termios constant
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
int wait_until(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

int32_t open(const char* name, int32_t baud) {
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
  const speed_t speed = speed_of(accepted_baud(baud));
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    close_exclusive(fd);
    return VKTL_ERR_SET_STATE;
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);  // a pty has no modem lines; that is fine

  std::lock_guard lock(table_mutex);
  for (Port& p : ports) {
    if (p.handle != 0) continue;
    p = Port{};
    p.fd = fd;
    p.handle = next_handle++;
    if (next_handle <= 0) next_handle = 1;
    return p.handle;
  }
  close_exclusive(fd);
  return VKTL_ERR_OPEN;
}

bool probe(const char* name) {
  int err = 0;
  int fd = open_exclusive(name, err);
  if (fd < 0) return false;
  close_exclusive(fd);
  return true;
}

bool close(Handle h) {
  std::lock_guard lock(table_mutex);
  Port* p = find(h);
  if (!p) return false;
  const bool ok = close_exclusive(p->fd);
  *p = Port{};
  return ok;
}

void setup_queues(Handle) {}

void set_timeouts(Handle h, Timeouts t) {
  if (Port* p = find(h)) {
    p->read_timeout_ms = limits(t).read_ms;
    p->write_timeout_ms = limits(t).write_ms;
  }
}

void clear_and_purge(Handle h) {
  if (Port* p = find(h)) {
    // Input only: every write has already gone out whole, and on a pty an
    // output flush would also throw away bytes the reader has not read yet,
    // such as the closing DLE of the last exchange.
    tcflush(p->fd, TCIFLUSH);
    p->head = p->tail = 0;
  }
}

void drain(Handle h) {
  if (Port* p = find(h)) {
    while (tcdrain(p->fd) != 0 && errno == EINTR) {}
  }
}

void set_deadline(Handle h, int ms) {
  if (Port* p = find(h))
    p->deadline = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
}

bool write(Handle h, std::span<const uint8_t> bytes) {
  Port* p = find(h);
  if (!p) return false;
  const auto until = p->until(p->write_timeout_ms);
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

int read_byte(Handle h) {
  Port* p = find(h);
  if (!p) return kLineGone;
  if (Clock::now() >= p->deadline) return kTimedOut;
  if (p->head == p->tail) {
    p->head = p->tail = 0;
    // One byte's wait is the whole time-out, however often it is woken.
    const auto until = p->until(p->read_timeout_ms);
    // The byte is almost never there yet when it is asked for (the reader is
    // still answering), so wait first and read once.
    for (;;) {
      const int ready = wait_until(p->fd, POLLIN, until);
      if (ready == 0) return kTimedOut;
      if (ready < 0) return kLineGone;
      ssize_t n = ::read(p->fd, p->buf, sizeof p->buf);
      if (n > 0) {
        p->tail = static_cast<size_t>(n);
        break;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return kLineGone;  // end of file or an error
    }
  }
  return p->buf[p->head++];
}

}  // namespace vktl::port::serial
