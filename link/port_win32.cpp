// Win32 serial port: the comm API on a COM handle, one byte per ReadFile and
// WriteFile, no overlapped I/O. The handle is the Win32 handle itself.
#include <windows.h>

#include <cstdint>

#include "link/port.h"
#include "vktl32.h"

namespace vktl::port {
namespace {

constexpr DWORD kQueueSize = 1024;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
static_assert(kPurgeAll == 0x0F);

// ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant,
// WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant (ms).
constexpr COMMTIMEOUTS comm_timeouts(Limits l) {
  return {static_cast<DWORD>(l.read_ms), 0, static_cast<DWORD>(l.read_ms), 0, static_cast<DWORD>(l.write_ms)};
}
constexpr COMMTIMEOUTS kWakeTimeouts = comm_timeouts(kWakeLimits);
constexpr COMMTIMEOUTS kNormalTimeouts = comm_timeouts(kNormalLimits);
static_assert(kWakeTimeouts.ReadTotalTimeoutConstant == 20 && kNormalTimeouts.WriteTotalTimeoutConstant == 700);

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

// The exchange deadline and time-out set of the handle in use. One slot per
// thread: an exchange runs on one thread from its deadline to its end, and
// the link lets one thread at a time use a handle.
struct Slot {
  Handle handle = 0;
  const COMMTIMEOUTS* set = &kNormalTimeouts;  // as last installed by set_timeouts
  bool bounded = false;
  DWORD until = 0;  // GetTickCount() value; compared by difference, so wrapping is harmless
  bool cut = false;  // a shortened set is installed
};
thread_local Slot slot;

HANDLE open_unshared(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

void install(HANDLE f, const COMMTIMEOUTS& set) {
  COMMTIMEOUTS t = set;
  SetCommTimeouts(f, &t);
}

int32_t close_with(HANDLE f, int32_t code) {
  CloseHandle(f);
  return code;
}

}  // namespace

int32_t open(const char* name, int32_t baud) {
  HANDLE f = open_unshared(name);
  if (f == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_ACCESS_DENIED ? VKTL_ERR_PORT_IN_USE : VKTL_ERR_OPEN;

  SetupComm(f, kQueueSize, kQueueSize);
  install(f, kNormalTimeouts);

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(f, &dcb)) return close_with(f, VKTL_ERR_GET_STATE);
  dcb.BaudRate = static_cast<DWORD>(accepted_baud(baud));
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = 1;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(f, &dcb) || !SetCommMask(f, EV_TXEMPTY)) return close_with(f, VKTL_ERR_SET_STATE);

  return static_cast<Handle>(reinterpret_cast<intptr_t>(f));
}

bool probe(const char* name) {
  HANDLE f = open_unshared(name);
  if (f == INVALID_HANDLE_VALUE) return false;
  CloseHandle(f);
  return true;
}

bool close(Handle h) {
  if (slot.handle == h) slot = Slot{};
  return CloseHandle(native(h)) == TRUE;
}

void setup_queues(Handle h) { SetupComm(native(h), kQueueSize, kQueueSize); }

void set_timeouts(Handle h, Timeouts t) {
  const COMMTIMEOUTS& set = t == Timeouts::wake ? kWakeTimeouts : kNormalTimeouts;
  install(native(h), set);
  if (slot.handle == h) {
    slot.set = &set;
    slot.cut = false;
  }
}

void set_deadline(Handle h, int ms) {
  if (slot.handle == h && slot.cut) install(native(h), *slot.set);
  if (slot.handle != h) slot = Slot{};
  slot.handle = h;
  slot.bounded = ms > 0;
  slot.until = GetTickCount() + static_cast<DWORD>(ms > 0 ? ms : 0);
  slot.cut = false;
}

void clear_and_purge(Handle h) {
  DWORD errors = 0;
  COMSTAT status{};
  ClearCommError(native(h), &errors, &status);
  PurgeComm(native(h), kPurgeAll);
}

// The closing DLE of a reply must be on the line before the next request's
// purge, which would otherwise drop it from the output queue. Watched on the
// queue rather than left to FlushFileBuffers, which waits as long as a
// stalled line (a bridge that stopped taking bytes) keeps it: no longer than
// a write may take, and never past the exchange's deadline.
void drain(Handle h) {
  const bool ours = slot.handle == h;
  DWORD limit = ours ? slot.set->WriteTotalTimeoutConstant : kNormalTimeouts.WriteTotalTimeoutConstant;
  const DWORD start = GetTickCount();
  if (ours && slot.bounded) {
    const DWORD left = slot.until - start;
    if (left == 0 || left > 0x7FFFFFFF) return;
    if (left < limit) limit = left;
  }
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(native(h), &errors, &status) || status.cbOutQue == 0) return;
    if (GetTickCount() - start >= limit) return;
    Sleep(1);
  }
}

int32_t refusal(Handle) { return 0; }

namespace {

// False once the deadline of h has passed. Close to it, installs time-outs
// cut to what is left, so no single wait runs past it.
bool within_deadline(Handle h) {
  if (slot.handle != h || !slot.bounded) return true;
  const DWORD left = slot.until - GetTickCount();
  if (left == 0 || left > 0x7FFFFFFF) return false;
  if (left < slot.set->ReadTotalTimeoutConstant || left < slot.set->WriteTotalTimeoutConstant) {
    COMMTIMEOUTS t = *slot.set;
    t.ReadIntervalTimeout = t.ReadTotalTimeoutConstant = left < t.ReadTotalTimeoutConstant ? left : t.ReadTotalTimeoutConstant;
    if (left < t.WriteTotalTimeoutConstant) t.WriteTotalTimeoutConstant = left;
    install(native(h), t);
    slot.cut = true;
  }
  return true;
}

}  // namespace

bool write(Handle h, std::span<const uint8_t> bytes) {
  bool all = true;
  for (uint8_t b : bytes) {
    if (!within_deadline(h)) return false;
    DWORD n = 0;
    if (!WriteFile(native(h), &b, 1, &n, nullptr) || n != 1) all = false;
  }
  return all;
}

int read_byte(Handle h) {
  if (!within_deadline(h)) return kTimedOut;
  uint8_t b = 0;
  DWORD n = 0;
  if (!ReadFile(native(h), &b, 1, &n, nullptr)) return kLineGone;
  return n == 1 ? b : kTimedOut;
}

// A byte at a time here: the comm time-outs already end each wait as its
// byte comes.
int read(Handle h, std::span<uint8_t> out, size_t) {
  if (out.empty()) return 0;
  const int b = read_byte(h);
  if (b < 0) return b;
  out[0] = static_cast<uint8_t>(b);
  return 1;
}

}  // namespace vktl::port
