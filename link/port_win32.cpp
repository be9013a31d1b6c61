// Win32 serial port: the comm API on a COM handle, one byte per ReadFile and
// WriteFile, no overlapped I/O. The handle is the Win32 handle itself.
#include <windows.h>

#include <cstdint>

#include "link/port_handle.h"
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

// A port's state: its Win32 handle, and the exchange deadline and time-out
// set in use on it.
struct Com {
  HANDLE f = INVALID_HANDLE_VALUE;
  const COMMTIMEOUTS* set = &kNormalTimeouts;  // as last installed by set_timeouts
  bool bounded = false;
  DWORD until = 0;  // GetTickCount() value; compared by difference, so wrapping is harmless
  bool cut = false;  // a shortened set is installed
};
Com& com(void* state) { return *static_cast<Com*>(state); }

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

bool close_com(void* state) {
  const bool ok = CloseHandle(com(state).f) == TRUE;
  delete &com(state);
  return ok;
}

void setup_queues(void* state) { SetupComm(com(state).f, kQueueSize, kQueueSize); }

void set_timeouts(void* state, Timeouts t) {
  Com& c = com(state);
  const COMMTIMEOUTS& set = t == Timeouts::wake ? kWakeTimeouts : kNormalTimeouts;
  install(c.f, set);
  c.set = &set;
  c.cut = false;
}

void set_deadline(void* state, int ms) {
  Com& c = com(state);
  if (c.cut) install(c.f, *c.set);
  c.bounded = ms > 0;
  c.until = GetTickCount() + static_cast<DWORD>(ms > 0 ? ms : 0);
  c.cut = false;
}

void clear_and_purge(void* state, bool) {
  DWORD errors = 0;
  COMSTAT status{};
  ClearCommError(com(state).f, &errors, &status);
  PurgeComm(com(state).f, kPurgeAll);
}

// The closing DLE of a reply must be on the line before the next request's
// purge, which would otherwise drop it from the output queue. Watched on the
// queue rather than left to FlushFileBuffers, which waits as long as a
// stalled line (a bridge that stopped taking bytes) keeps it: no longer than
// a write may take, and never past the exchange's deadline.
void drain(void* state) {
  const Com& c = com(state);
  DWORD limit = c.set->WriteTotalTimeoutConstant;
  const DWORD start = GetTickCount();
  if (c.bounded) {
    const DWORD left = c.until - start;
    if (left == 0 || left > 0x7FFFFFFF) return;
    if (left < limit) limit = left;
  }
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(c.f, &errors, &status) || status.cbOutQue == 0) return;
    if (GetTickCount() - start >= limit) return;
    Sleep(1);
  }
}

// False once the deadline has passed. Close to it, installs time-outs cut
// to what is left, so no single wait runs past it.
bool within_deadline(Com& c) {
  if (!c.bounded) return true;
  const DWORD left = c.until - GetTickCount();
  if (left == 0 || left > 0x7FFFFFFF) return false;
  if (left < c.set->ReadTotalTimeoutConstant || left < c.set->WriteTotalTimeoutConstant) {
    COMMTIMEOUTS t = *c.set;
    t.ReadIntervalTimeout = t.ReadTotalTimeoutConstant = left < t.ReadTotalTimeoutConstant ? left : t.ReadTotalTimeoutConstant;
    if (left < t.WriteTotalTimeoutConstant) t.WriteTotalTimeoutConstant = left;
    install(c.f, t);
    c.cut = true;
  }
  return true;
}

bool write(void* state, std::span<const uint8_t> bytes) {
  Com& c = com(state);
  bool all = true;
  for (uint8_t b : bytes) {
    if (!within_deadline(c)) return false;
    DWORD n = 0;
    if (!WriteFile(c.f, &b, 1, &n, nullptr) || n != 1) all = false;
  }
  return all;
}

int read_byte(void* state) {
  Com& c = com(state);
  if (!within_deadline(c)) return kTimedOut;
  uint8_t b = 0;
  DWORD n = 0;
  if (!ReadFile(c.f, &b, 1, &n, nullptr)) return kLineGone;
  return n == 1 ? b : kTimedOut;
}

// A byte at a time here: the comm time-outs already end each wait as its
// byte comes.
int read(void* state, std::span<uint8_t> out, size_t) {
  if (out.empty()) return 0;
  const int b = read_byte(state);
  if (b < 0) return b;
  out[0] = static_cast<uint8_t>(b);
  return 1;
}

int32_t refusal(void*) { return 0; }

constexpr Backend kCom = {close_com, setup_queues, set_timeouts, clear_and_purge, drain, set_deadline,
                          write,     read_byte,    read,         refusal};

}  // namespace

// The handle is the Win32 handle of the port, as it has always been here.
int32_t open_backend(const char* name, int32_t baud, Opened& out) {
  HANDLE f = open_unshared(name);
  if (f == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED ? VKTL_ERR_PORT_IN_USE : VKTL_ERR_OPEN;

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

  out = {&kCom, new Com{f}, static_cast<Handle>(reinterpret_cast<intptr_t>(f))};
  return VKTL_OK;
}

bool probe_backend(const char* name) {
  HANDLE f = open_unshared(name);
  if (f == INVALID_HANDLE_VALUE) return false;
  CloseHandle(f);
  return true;
}

}  // namespace vktl::port
