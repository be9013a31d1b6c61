// The port interface on POSIX: a device path goes to the serial port
// (port_posix.cpp), an rfc2217:// or tcp:// URL to the network port
// (port_net_posix.cpp). Handles are numbered here, so both kinds share one
// space and the link above never learns which kind it holds.
#include <atomic>
#include <mutex>

#include "link/port.h"
#include "link/port_net.h"
#include "vktl32.h"

namespace vktl::port {
namespace {

enum class Kind : uint8_t { serial, net };

struct Slot {
  std::atomic<Handle> handle{0};  // 0: free; published last, read without the lock
  Kind kind = Kind::serial;
  Handle inner = 0;
};

// Each backend holds 64 at most.
constexpr int kMaxSlots = 128;
Slot slots[kMaxSlots];
Handle next_handle = 1;
std::mutex table_mutex;

Slot* find(Handle h) {
  if (h <= 0) return nullptr;
  for (Slot& s : slots)
    if (s.handle.load(std::memory_order_acquire) == h) return &s;
  return nullptr;
}

bool handle_in_use(Handle h) {
  for (Slot& s : slots)
    if (s.handle.load(std::memory_order_relaxed) == h) return true;
  return false;
}

int32_t adopt(Kind kind, int32_t inner) {
  if (inner <= 0) return inner;
  std::lock_guard lock(table_mutex);
  for (Slot& s : slots) {
    if (s.handle.load(std::memory_order_relaxed) != 0) continue;
    s.kind = kind;
    s.inner = inner;
    Handle h;
    do {
      h = next_handle++;
      if (next_handle <= 0) next_handle = 1;
    } while (handle_in_use(h));
    s.handle.store(h, std::memory_order_release);
    return h;
  }
  if (kind == Kind::serial) serial::close(inner);
  else net::close(inner);
  return VKTL_ERR_OPEN;
}

// Calls the backend of handle h with its own handle, or gives `none`.
template <class Serial, class Net, class R>
R on(Handle h, Serial serial_call, Net net_call, R none) {
  const Slot* s = find(h);
  if (!s) return none;
  return s->kind == Kind::serial ? serial_call(s->inner) : net_call(s->inner);
}

}  // namespace

int32_t open(const char* name, int32_t baud) {
  if (name == nullptr) return VKTL_ERR_OPEN;
  net::Address address;
  switch (net::parse_url(name, address)) {
    case net::Url::not_url: return adopt(Kind::serial, serial::open(name, baud));
    case net::Url::ok: return adopt(Kind::net, net::open(address, baud));
    case net::Url::malformed: break;
  }
  return VKTL_ERR_ARG;
}

bool probe(const char* name) {
  if (name == nullptr) return false;
  net::Address address;
  switch (net::parse_url(name, address)) {
    case net::Url::not_url: return serial::probe(name);
    case net::Url::ok: return net::probe(address);
    case net::Url::malformed: break;
  }
  return false;
}

bool close(Handle h) {
  std::lock_guard lock(table_mutex);
  Slot* s = find(h);
  if (!s) return false;
  const bool ok = s->kind == Kind::serial ? serial::close(s->inner) : net::close(s->inner);
  s->handle.store(0, std::memory_order_release);
  return ok;
}

void setup_queues(Handle h) {
  on(h, [](Handle i) { serial::setup_queues(i); return 0; }, [](Handle) { return 0; }, 0);
}

void set_timeouts(Handle h, Timeouts t) {
  on(h, [t](Handle i) { serial::set_timeouts(i, t); return 0; },
     [t](Handle i) { net::set_timeouts(i, t); return 0; }, 0);
}

void clear_and_purge(Handle h) {
  on(h, [](Handle i) { serial::clear_and_purge(i); return 0; },
     [](Handle i) { net::clear_and_purge(i); return 0; }, 0);
}

void drain(Handle h) {
  on(h, [](Handle i) { serial::drain(i); return 0; }, [](Handle i) { net::drain(i); return 0; }, 0);
}

void set_deadline(Handle h, int ms) {
  on(h, [ms](Handle i) { serial::set_deadline(i, ms); return 0; },
     [ms](Handle i) { net::set_deadline(i, ms); return 0; }, 0);
}

bool write(Handle h, std::span<const uint8_t> bytes) {
  return on(h, [bytes](Handle i) { return serial::write(i, bytes); },
            [bytes](Handle i) { return net::write(i, bytes); }, false);
}

int read_byte(Handle h) {
  return on(h, [](Handle i) { return serial::read_byte(i); }, [](Handle i) { return net::read_byte(i); },
            kLineGone);
}

int32_t refusal(Handle h) {
  return on(h, [](Handle) { return 0; }, [](Handle i) { return net::refusal(i); }, 0);
}

// The network port takes whole segments off the socket and hands their
// bytes out one by one, so a run read a byte at a time costs no more
// wake-ups than its segments do.
int read(Handle h, std::span<uint8_t> out, size_t coming) {
  return on(
      h, [out, coming](Handle i) { return serial::read(i, out, coming); },
      [out](Handle i) {
        if (out.empty()) return 0;
        const int b = net::read_byte(i);
        if (b < 0) return b;
        out[0] = static_cast<uint8_t>(b);
        return 1;
      },
      kLineGone);
}

}  // namespace vktl::port
