// One request frame to the reader and one reply frame back: the only code
// above the port that talks to it. Every reader command is built on
// send_command + receive_reply, usually through exchange().
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/hold.h"
#include "link/port.h"
#include "link/trace.h"

namespace vktl::link {

using port::Handle;

// Room for any reply data the length byte can claim.
inline constexpr size_t kReplyBuffer = 256;

// A zero-filled reply buffer, so fields read at fixed positions of a short
// reply read as zero. A reply received into it brings its length along.
class Scratch {
 public:
  std::array<uint8_t, kReplyBuffer> bytes{};
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  uint8_t operator[](size_t i) const { return bytes[i]; }
  operator std::span<uint8_t>() { return bytes; }
  // Data bytes of the good reply received here; 0 until one is, and again
  // once a later receive into it fails.
  size_t received() const { return received_; }

 private:
  friend int16_t receive_reply(Handle h, Scratch& reply, const trace::Caller& where);
  size_t received_ = 0;
};

// Replies are read in runs of the bytes known to be still coming (the
// default), or with false a byte at a time as the port gives them, for
// comparing the two (bench_many).
void set_bulk_reads(bool on);

// STX with the short time-outs; any byte back means the reader is awake.
[[nodiscard]] int16_t wake_reader(Handle h);

// Each helper below takes where it was called from: the trace names that
// function with the result (docs/trace.md). Their results are codes a
// caller must look at, hence [[nodiscard]].

// Frames and writes one request. 0 once written; VKTL_ERR_NULL_HANDLE;
// VKTL_ERR_ARG when the data does not fit the frame (nothing sent, sequence
// unchanged); VKTL_ERR_TIMEOUT when the reader did not wake. Only the low 8
// bits of length count.
[[nodiscard]] int16_t send_command(Handle h, uint8_t command, int length, const uint8_t* data,
                                   const trace::Caller& where = trace::Caller::current());

// Receives one reply, with up to three attempts. 0 with the data copied to out
// (at most out.size() bytes; last_reply_length and *received, when given, are
// the reply's own length), the reader's nonzero status, or a link code. Never
// reports success for a reply that was not accepted.
[[nodiscard]] int16_t receive_reply(Handle h, std::span<uint8_t> out, size_t* received = nullptr,
                                    const trace::Caller& where = trace::Caller::current());
// The same into a scratch, which then knows the reply's length.
[[nodiscard]] int16_t receive_reply(Handle h, Scratch& reply, const trace::Caller& where = trace::Caller::current());

// send_command, then receive_reply into out.
[[nodiscard]] int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request, std::span<uint8_t> out,
                               const trace::Caller& where = trace::Caller::current());
[[nodiscard]] int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request, Scratch& reply,
                               const trace::Caller& where = trace::Caller::current());
// The same with the reply data discarded.
[[nodiscard]] int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request = {},
                               const trace::Caller& where = trace::Caller::current());

}  // namespace vktl::link
