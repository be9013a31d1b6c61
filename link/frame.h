// Frame format of the reader's line protocol: pure code over bytes, no I/O.
// Both sides of the line use it: the library builds requests and decodes
// replies, the simulated reader decodes requests and builds replies.
//
// Request (host -> reader), before escaping:
//   [sequence][command][n][n data bytes][check: 1 byte, or 2 for CRC-16]
// Reply (reader -> host), before escaping:
//   [sequence][status][n][n data bytes][check]
// On the line every 0x10 inside the frame (check bytes included) is doubled
// and the frame is closed by DLE ETX, which is not escaped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vktl::frame {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kDle = 0x10;
inline constexpr uint8_t kNak = 0x15;

inline constexpr uint8_t kCheckXor = 0x00;
inline constexpr uint8_t kCheckCrc16 = 0x01;
inline constexpr uint8_t kCheckCrc8 = 0x81;

inline constexpr size_t kHeader = 3;
inline constexpr size_t kRequestBuffer = 256;  // unescaped request frame
// The reader's replies stay below 160 unescaped bytes; a reply that reaches
// it is taken as noise or a runaway line and fails the attempt.
inline constexpr size_t kReplyLimit = 160;
// The largest frame a length byte can describe, with a two-byte check.
inline constexpr size_t kMaxFrame = kHeader + 255 + 2;
// Line bytes of an escaped frame of n bytes, at most.
inline constexpr size_t escaped_size(size_t n) { return 2 * n + 2; }

inline bool valid_check_mode(uint8_t mode) {
  return mode == kCheckXor || mode == kCheckCrc16 || mode == kCheckCrc8;
}
// Any other mode byte is read the way the reader's check routine reads it
// (calc_check), so a size never disagrees with the bytes written.
inline size_t check_size(uint8_t mode) { return mode == kCheckXor || (mode & 0x81) == 0x81 ? 1 : 2; }
// Largest request data that still fits the frame buffer with this check.
inline size_t max_request_data(uint8_t mode) { return kRequestBuffer - kHeader - check_size(mode); }

uint8_t xor_sum(std::span<const uint8_t> bytes);
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc = 0xC78C);
uint8_t crc8(std::span<const uint8_t> bytes, uint8_t crc = 0xC7);

// The reader's check-code routine: kind with bits 7 and 0 set is CRC-8, any
// other kind CRC-16 (high byte first). Writes 1 or 2 bytes; returns 1 when
// the code is nonzero. A count of 0 or less writes the initial value.
int calc_check(uint8_t kind, int16_t count, const uint8_t* bytes, uint8_t* out);

// Appends the check code of `mode` over frame[0, len) at frame[len]; returns
// the new length.
size_t append_check(uint8_t* frame, size_t len, uint8_t mode);

// Builds an unescaped frame of either direction: `code` is the command of a
// request or the status of a reply. The length byte is data.size() (low 8
// bits). Returns the frame length, or 0 with nothing written when out cannot
// hold kHeader + data.size() + check_size(mode) bytes.
size_t build_frame(uint8_t sequence, uint8_t code, std::span<const uint8_t> data, uint8_t mode,
                   std::span<uint8_t> out);

// Builds an unescaped request frame into out (kRequestBuffer bytes). The
// caller keeps data within max_request_data(mode). Returns the frame length.
size_t build_request(uint8_t sequence, uint8_t command, std::span<const uint8_t> data,
                     uint8_t mode, uint8_t* out);

// Escapes a frame for the line and closes it with DLE ETX. out must hold
// escaped_size(frame.size()) bytes. Returns the number of bytes written.
size_t escape(std::span<const uint8_t> frame, uint8_t* out);

// Undoes the line escaping of a frame one byte at a time, as the bytes come,
// into a buffer the caller chooses. DLE DLE stores one DLE; DLE and any other
// byte ends the frame (that byte, normally ETX, is not kept). The frame
// overflows when it fills the buffer.
class LineDecoder {
 public:
  enum class Step { more, done, overflow };

  explicit LineDecoder(std::span<uint8_t> buffer) : buf_(buffer) {}
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;

  Step feed(uint8_t byte);
  std::span<const uint8_t> stored() const { return buf_.first(len_); }
  // The last byte fed was a DLE whose partner has not come yet.
  bool in_escape() const { return after_dle_; }
  // Frame bytes it can still store before it overflows.
  size_t room() const { return buf_.size() - len_; }
  void reset() { len_ = 0; after_dle_ = false; }

 private:
  std::span<uint8_t> buf_;
  size_t len_ = 0;
  bool after_dle_ = false;
};

// A decoder with its own buffer of N bytes.
template <size_t N>
class DecoderBuffer : public LineDecoder {
 public:
  DecoderBuffer() : LineDecoder(frame_) {}

 private:
  std::array<uint8_t, N> frame_{};
};

// The library's reply decoder.
using Decoder = DecoderBuffer<kReplyLimit>;

// Line bytes still to come of the reply `d` is decoding, at least: one for
// each frame byte its header leaves (the data of a nonzero status not
// counted), then the closing DLE ETX. Exact for a truthful frame with nothing
// left to escape, so reading this many never reads past the frame's end.
size_t reply_bytes_to_come(const LineDecoder& d, uint8_t mode);

// True when the stored frame (check bytes included) passes its check.
bool verify(std::span<const uint8_t> stored, uint8_t mode);

enum class Parse { ok, bad_check, malformed };

struct Reply {
  uint8_t status = 0;
  std::span<const uint8_t> data;
};

// Checks a stored reply frame and splits it. Refuses a frame that fails its
// check, is shorter than its header and check, or whose length byte claims
// more data than the frame carries.
Parse parse_reply(std::span<const uint8_t> stored, uint8_t mode, Reply& out);

struct Request {
  uint8_t sequence = 0;
  uint8_t command = 0;
  std::span<const uint8_t> data;
};

// Checks a stored request frame and splits it, as a reader takes it: the
// length byte must count exactly the data carried. sequence and command are
// filled in whenever the frame holds them, so a refused request can still be
// reported; data only when the request is accepted.
Parse parse_request(std::span<const uint8_t> stored, uint8_t mode, Request& out);

}  // namespace vktl::frame
