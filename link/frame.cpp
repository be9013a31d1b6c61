#include "link/frame.h"

namespace vktl::frame {
namespace {

// Entry i is what byte i leaves after eight shifts from the top of the register. Entry 1 is
// 0x1021: its bit reaches the top only for the last shift.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t r = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ 0x1D) : static_cast<uint8_t>(r << 1);
    t[i] = r;
  }
  return t;
}
constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc8Table = make_crc8_table();

}  // namespace

uint8_t xor_sum(std::span<const uint8_t> bytes) {
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}

uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc) {
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

uint8_t crc8(std::span<const uint8_t> bytes, uint8_t crc) {
  for (uint8_t b : bytes) crc = kCrc8Table[crc ^ b];
  return crc;
}

int calc_check(uint8_t kind, int16_t count, const uint8_t* bytes, uint8_t* out) {
  std::span<const uint8_t> span;
  if (count > 0) span = {bytes, static_cast<size_t>(count)};
  if ((kind & 0x81) == 0x81) {
    out[0] = crc8(span);
    return out[0] != 0;
  }
  uint16_t c = crc16(span);
  // The high byte must go first, or crc16 run on over both bytes would not end at 0.
  out[0] = static_cast<uint8_t>(c >> 8);
  out[1] = static_cast<uint8_t>(c);
  return c != 0;
}

size_t append_check(uint8_t* frame, size_t len, uint8_t mode) {
  std::span<const uint8_t> body{frame, len};
  // XOR is split off here because calc_check would take mode 0 as CRC-16 and write two bytes.
  if (mode == kCheckXor) {
    frame[len] = xor_sum(body);
    return len + 1;
  }
  calc_check(mode, static_cast<int16_t>(len), frame, frame + len);
  return len + check_size(mode);
}

size_t build_frame(uint8_t sequence, uint8_t code, std::span<const uint8_t> data, uint8_t mode,
                   std::span<uint8_t> out) {
  // The first test keeps the unsigned subtraction in the second from wrapping. With 256 bytes and
  // CRC-16, 256 - 3 - 2 = 251 data bytes fit.
  if (out.size() < kHeader + check_size(mode) || out.size() - kHeader - check_size(mode) < data.size()) return 0;
  out[0] = sequence;
  out[1] = code;
  out[2] = static_cast<uint8_t>(data.size());
  size_t len = kHeader;
  for (uint8_t b : data) out[len++] = b;
  return append_check(out.data(), len, mode);
}

size_t build_request(uint8_t sequence, uint8_t command, std::span<const uint8_t> data,
                     uint8_t mode, uint8_t* out) {
  return build_frame(sequence, command, data, mode, {out, kRequestBuffer});
}

size_t escape(std::span<const uint8_t> frame, uint8_t* out) {
  size_t n = 0;
  for (uint8_t b : frame) {
    out[n++] = b;
    if (b == kDle) out[n++] = kDle;
  }
  out[n++] = kDle;
  out[n++] = kEtx;
  return n;
}

LineDecoder::Step LineDecoder::feed(uint8_t byte) {
  if (after_dle_) {
    after_dle_ = false;
    // DLE followed by anything but DLE closes the frame; the byte is not checked.
    if (byte != kDle) return Step::done;
  } else if (byte == kDle) {
    after_dle_ = true;
    return Step::more;
  }
  if (len_ == buf_.size()) return Step::overflow;
  buf_[len_++] = byte;
  // Filling the buffer already counts as overflow, so a 160-byte buffer takes frames of at most
  // 159 bytes.
  return len_ == buf_.size() ? Step::overflow : Step::more;
}

size_t reply_bytes_to_come(const LineDecoder& d, uint8_t mode) {
  const auto f = d.stored();
  // Until the header is in, data counts as 0: an empty decoder with CRC-16 gives 5 + 2 = 7. Once a
  // header with status 0 and length 4 is stored, 9 - 3 = 6 frame bytes are left, giving 8.
  const size_t data = f.size() >= kHeader && f[1] == 0 ? f[2] : 0;
  const size_t frame = kHeader + data + check_size(mode);
  const size_t left = frame > f.size() ? frame - f.size() : 0;
  // A pending DLE is either the first of a doubled frame byte or the end.
  if (d.in_escape()) return left > 0 ? left + 2 : 1;
  return left + 2;
}

bool verify(std::span<const uint8_t> stored, uint8_t mode) {
  if (mode == kCheckXor) return xor_sum(stored) == 0;
  if ((mode & 0x81) == 0x81) return crc8(stored) == 0;
  return crc16(stored) == 0;
}

Parse parse_reply(std::span<const uint8_t> stored, uint8_t mode, Reply& out) {
  if (!verify(stored, mode)) return Parse::bad_check;
  const size_t check = check_size(mode);
  // Needed even after a passed check: an empty frame has XOR 0. It also keeps the subtraction
  // below from wrapping.
  if (stored.size() < kHeader + check) return Parse::malformed;
  const size_t carried = stored.size() - kHeader - check;
  out.status = stored[1];
  if (out.status != 0) {
    out.data = {};
    return Parse::ok;
  }
  // Surplus bytes are tolerated here and left out of data, whereas parse_request insists on an
  // exact count.
  if (stored[2] > carried) return Parse::malformed;
  out.data = stored.subspan(kHeader, stored[2]);
  return Parse::ok;
}

Parse parse_request(std::span<const uint8_t> stored, uint8_t mode, Request& out) {
  out = Request{};
  if (stored.size() >= 2) {
    out.sequence = stored[0];
    out.command = stored[1];
  }
  if (!verify(stored, mode)) return Parse::bad_check;
  const size_t check = check_size(mode);
  if (stored.size() < kHeader + check || stored[2] != stored.size() - kHeader - check) return Parse::malformed;
  out.data = stored.subspan(kHeader, stored[2]);
  return Parse::ok;
}

}  // namespace vktl::frame
