// The table of open handles (port_handle.h) and port.h on top of it: each
// call finds the handle's object and goes to its backend. Handles are
// numbered here, so every kind of port shares one space and the link above
// never learns which kind it holds.
#include "link/port_handle.h"

#include "vktl32.h"

namespace vktl {
namespace {

link::HandleState handles[port::kMaxHandles];
port::Handle next_handle = 1;
// Opens, closes and the counts of holds; calls on open handles go without it.
std::mutex table_mutex;

bool handle_in_use(port::Handle h) {
  for (link::HandleState& s : handles)
    if (s.handle.load(std::memory_order_relaxed) == h) return true;
  return false;
}

// Calls the backend of handle h, or gives `none` when h is not open.
template <class F, class R>
R on(port::Handle h, F call, R none) {
  link::HandleState* s = link::find(h);
  if (!s) return none;
  return call(*s->port.backend, s->port.state);
}

}  // namespace

namespace link {

HandleState* find(port::Handle h) {
  if (h <= 0) return nullptr;
  for (HandleState& s : handles)
    if (s.handle.load(std::memory_order_acquire) == h) return &s;
  return nullptr;
}

HandleState* use(port::Handle h) {
  std::lock_guard lock(table_mutex);
  HandleState* s = find(h);
  if (s) ++s->users;
  return s;
}

void unuse(HandleState* s) {
  std::lock_guard lock(table_mutex);
  --s->users;
}

}  // namespace link

namespace port {

int32_t open(const char* name, int32_t baud) {
  if (name == nullptr) return VKTL_ERR_OPEN;
  Opened opened;
  if (const int32_t r = open_backend(name, baud, opened); r != VKTL_OK) return r;
  std::lock_guard lock(table_mutex);
  for (link::HandleState& s : handles) {
    if (s.handle.load(std::memory_order_relaxed) != 0 || s.users != 0) continue;
    s.port = opened;
    s.link = link::LinkState{};
    Handle h = opened.wanted;
    while (h <= 0 || handle_in_use(h)) {
      h = next_handle++;
      if (next_handle <= 0) next_handle = 1;
    }
    s.handle.store(h, std::memory_order_release);
    return h;
  }
  opened.backend->close(opened.state);
  return VKTL_ERR_TOO_MANY_OPEN;
}

bool probe(const char* name) { return name != nullptr && probe_backend(name); }

// Everything the handle owned goes here: its port, its leftovers, its
// learnt reply shapes. A hold still on it (the Close_USB under way) keeps
// the object from being reused until it lets go.
bool close(Handle h) {
  std::lock_guard lock(table_mutex);
  link::HandleState* s = link::find(h);
  if (!s) return false;
  s->handle.store(0, std::memory_order_release);
  const bool ok = s->port.backend->close(s->port.state);
  s->port = Opened{};
  s->link = link::LinkState{};
  return ok;
}

void setup_queues(Handle h) {
  on(
      h,
      [](const Backend& b, void* st) {
        b.setup_queues(st);
        return 0;
      },
      0);
}

void set_timeouts(Handle h, Timeouts t) {
  on(
      h,
      [t](const Backend& b, void* st) {
        b.set_timeouts(st, t);
        return 0;
      },
      0);
}

void clear_and_purge(Handle h, bool settled) {
  on(
      h,
      [settled](const Backend& b, void* st) {
        b.clear_and_purge(st, settled);
        return 0;
      },
      0);
}

void drain(Handle h) {
  on(
      h,
      [](const Backend& b, void* st) {
        b.drain(st);
        return 0;
      },
      0);
}

void set_deadline(Handle h, int ms) {
  on(
      h,
      [ms](const Backend& b, void* st) {
        b.set_deadline(st, ms);
        return 0;
      },
      0);
}

bool write(Handle h, std::span<const uint8_t> bytes) {
  return on(
      h, [bytes](const Backend& b, void* st) { return b.write(st, bytes); }, false);
}

int read_byte(Handle h) {
  return on(
      h, [](const Backend& b, void* st) { return b.read_byte(st); }, kLineGone);
}

int read(Handle h, std::span<uint8_t> out, size_t coming) {
  return on(
      h, [out, coming](const Backend& b, void* st) { return b.read(st, out, coming); }, kLineGone);
}

int32_t refusal(Handle h) {
  return on(
      h, [](const Backend& b, void* st) { return b.refusal(st); }, 0);
}

}  // namespace port
}  // namespace vktl
