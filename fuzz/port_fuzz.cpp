// A port with a reader behind it that answers from the fuzz input. The wake
// STX and every request are acknowledged; a request is then answered by a
// reply frame whose shape comes from the script, one exchange at a time:
//
//   control byte: bits 0-1  0, 1 status 0 (well-formed); 2 status byte follows;
//                           3 raw: a count n and n bytes go on the line as they are
//                 bit 2     the check code is corrupted
//                 bit 3     a length byte of its own follows (it may lie)
//   then the data count n and n data bytes (cut short where the script ends).
//
// A NAK from the host asks for the reply again: the next exchange of the
// script answers it. When the script runs out, the line is gone: reads fail
// at once, as a time-out would, without any waiting for a late reply.
#include <cstring>
#include <deque>

#include "fuzz/port_fuzz.h"
#include "link/frame.h"
#include "link/port_handle.h"
#include "link/state.h"
#include "vktl32.h"

namespace vktl::fuzz {
namespace {

const uint8_t* script = nullptr;
size_t script_left = 0;
std::deque<uint8_t> line;  // bytes the reader has sent and the host not yet read
uint8_t last_sequence = 0;

bool next(uint8_t& b) {
  if (script_left == 0) return false;
  b = *script++;
  --script_left;
  return true;
}

void queue_reply() {
  uint8_t control;
  if (!next(control)) return;
  const int kind = control & 3;
  uint8_t count = 0;
  if (kind == 3) {
    next(count);
    for (uint8_t b; count-- > 0 && next(b);) line.push_back(b);
    return;
  }
  uint8_t status = 0;
  if (kind == 2) next(status);
  uint8_t length_byte = 0;
  const bool own_length = control & 8;
  if (own_length) next(length_byte);
  next(count);

  uint8_t data[255];
  size_t got = 0;
  for (uint8_t b; got < count && next(b);) data[got++] = b;
  const uint8_t mode = state::host_check_mode;
  uint8_t raw[frame::kMaxFrame];
  size_t n = frame::build_frame(last_sequence, status, {data, got}, mode, raw);
  if (own_length) {  // a length byte that may lie, under a good check
    raw[2] = length_byte;
    n = frame::append_check(raw, n - frame::check_size(mode), mode);
  }
  if (control & 4) raw[n - 1] ^= 0x5A;

  uint8_t escaped[frame::escaped_size(sizeof raw)];
  const size_t m = frame::escape({raw, n}, escaped);
  line.push_back(frame::kStx);
  line.insert(line.end(), escaped, escaped + m);
}

}  // namespace

void script_replies(const uint8_t* data, size_t size) {
  // The exports are called on handle 1: the first one opened.
  if (!link::find(1)) port::open("fuzz", 115200);
  script = data;
  script_left = size;
  line.clear();
  last_sequence = 0;
}

}  // namespace vktl::fuzz

namespace vktl::port {
namespace {

using fuzz::line;

bool close_fuzz(void*) { return true; }
void setup_queues(void*) {}
void set_timeouts(void*, Timeouts) {}
void clear_and_purge(void*, bool) { line.clear(); }
void drain(void*) {}
void set_deadline(void*, int) {}
int32_t refusal(void*) { return 0; }

bool write(void*, std::span<const uint8_t> bytes) {
  if (bytes.size() == 1) {
    if (bytes[0] == frame::kStx) line.push_back(frame::kDle);  // awake
    if (bytes[0] == frame::kNak) fuzz::queue_reply();
    return true;
  }
  if (bytes.empty()) return true;
  fuzz::last_sequence = bytes[0];
  line.push_back(frame::kDle);
  fuzz::queue_reply();
  return true;
}

int read_byte(void*) {
  if (line.empty()) return kLineGone;
  const int b = line.front();
  line.pop_front();
  return b;
}

// The whole run when the script has it, so replies are cut where the
// script ends as they are for byte reads.
int read(void*, std::span<uint8_t> out, size_t) {
  if (line.empty()) return kLineGone;
  size_t n = 0;
  for (; n < out.size() && !line.empty(); ++n) {
    out[n] = line.front();
    line.pop_front();
  }
  return static_cast<int>(n);
}

constexpr Backend kFuzz = {close_fuzz, setup_queues, set_timeouts, clear_and_purge, drain, set_deadline,
                           write,      read_byte,    read,         refusal};

}  // namespace

int32_t open_backend(const char*, int32_t, Opened& out) {
  out = {&kFuzz, nullptr};
  return VKTL_OK;
}
bool probe_backend(const char*) { return true; }

}  // namespace vktl::port
