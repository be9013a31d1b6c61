#include "link/exchange.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"
#include "link/state.h"
#include "vktl32.h"

namespace vktl::link {

using frame::kDle;
using frame::kNak;
using frame::kStx;

int16_t wake_reader(Handle h) {
  port::setup_queues(h);
  port::set_timeouts(h, port::Timeouts::wake);
  if (!port::write_byte(h, kStx)) return VKTL_ERR_TIMEOUT;
  if (port::read_byte(h) < 0) return VKTL_ERR_TIMEOUT;
  port::setup_queues(h);
  port::set_timeouts(h, port::Timeouts::normal);
  return VKTL_OK;
}

int16_t send_command(Handle h, uint8_t command, int length, const uint8_t* data) {
  if (h == 0) return VKTL_ERR_NULL_HANDLE;
  const uint8_t mode = state::host_check_mode;
  const size_t n = static_cast<size_t>(length) & 0xFF;
  if (n > frame::max_request_data(mode)) return VKTL_ERR_ARG;

  uint8_t raw[frame::kRequestBuffer];
  const size_t len = frame::build_request(state::frame_sequence++, command,
                                          {data, n}, mode, raw);
  port::clear_and_purge(h);
  if (int16_t r = wake_reader(h); r != VKTL_OK) return r;

  uint8_t line[frame::escaped_size(frame::kRequestBuffer)];
  // A lost request shows up as a reply time-out, so the write result is not needed.
  port::write(h, {line, frame::escape({raw, len}, line)});
  port::read_byte(h);  // the reader's acknowledgement, whatever it is
  return VKTL_OK;
}

int16_t receive_reply(Handle h, std::span<uint8_t> out) {
  if (h == 0) return VKTL_ERR_NULL_HANDLE;
  const uint8_t mode = state::host_check_mode;
  int last = VKTL_ERR_TIMEOUT;
  frame::Decoder decoder;

  for (int attempt = 0; attempt < 3; ++attempt) {
    last = port::read_byte(h);
    if (last < 0) return VKTL_ERR_TIMEOUT;
    if (last != kStx) continue;
    port::write_byte(h, kDle);

    decoder.reset();
    frame::Decoder::Step step = frame::Decoder::Step::more;
    while (step == frame::Decoder::Step::more) {
      last = port::read_byte(h);
      if (last < 0) break;
      step = decoder.feed(static_cast<uint8_t>(last));
    }
    if (step != frame::Decoder::Step::done) {
      if (last < 0) last = VKTL_ERR_TIMEOUT;
      continue;  // broken off or too long: no NAK, the next attempt reads on
    }

    frame::Reply reply;
    if (frame::parse_reply(decoder.stored(), mode, reply) != frame::Parse::ok) {
      port::write_byte(h, kNak);
      continue;
    }
    port::write_byte(h, kDle);
    // The closing DLE must reach the reader before the next request's purge.
    port::drain(h);
    if (reply.status != 0) return reply.status;
    std::memcpy(out.data(), reply.data.data(), std::min(reply.data.size(), out.size()));
    state::last_reply_length = static_cast<uint8_t>(reply.data.size());
    return VKTL_OK;
  }
  // The last byte read stands as the result, but never as a false success.
  return last == 0 ? VKTL_ERR_TIMEOUT : static_cast<int16_t>(last);
}

int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request, std::span<uint8_t> out) {
  // send_command keeps only the low 8 bits of a length; a longer request
  // would go out cut short.
  if (request.size() > 0xFF) return VKTL_ERR_ARG;
  if (int16_t r = send_command(h, command, static_cast<int>(request.size()), request.data()); r != VKTL_OK)
    return r;
  return receive_reply(h, out);
}

int16_t exchange(Handle h, uint8_t command, std::span<const uint8_t> request) {
  Scratch scratch;
  return exchange(h, command, request, scratch);
}

}  // namespace vktl::link
