// The line decoder and the reply parser on arbitrary bytes: input[0] picks
// the check mode, the rest goes to the decoder as it would come off the line.
// Every completed frame is parsed, and the data of an accepted one is read
// in full, so a span reaching past the stored bytes is reported.
#include <cstddef>
#include <cstdint>

#include "link/frame.h"

using namespace vktl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t modes[] = {frame::kCheckXor, frame::kCheckCrc16, frame::kCheckCrc8};
  const uint8_t mode = modes[data[0] % 3];
  frame::Decoder decoder;
  volatile uint8_t sink = 0;
  for (size_t i = 1; i < size; ++i) {
    const frame::Decoder::Step step = decoder.feed(data[i]);
    if (step == frame::Decoder::Step::more) continue;
    if (step == frame::Decoder::Step::done) {
      frame::Reply reply;
      if (frame::parse_reply(decoder.stored(), mode, reply) == frame::Parse::ok) {
        if (reply.status != 0 && !reply.data.empty()) __builtin_trap();
        for (uint8_t b : reply.data) sink = sink + b;
      }
    }
    decoder.reset();
  }
  // The encoder side: a frame built and escaped from the input decodes back
  // to itself and parses.
  const size_t n = size - 1 > 200 ? 200 : size - 1;
  uint8_t raw[frame::kRequestBuffer];
  const size_t len = frame::build_request(data[0], 0, {data + 1, n}, mode, raw);
  uint8_t line[2 * frame::kRequestBuffer + 2];
  const size_t m = frame::escape({raw, len}, line);
  decoder.reset();
  frame::Decoder::Step step = frame::Decoder::Step::more;
  size_t i = 0;
  while (step == frame::Decoder::Step::more && i < m) step = decoder.feed(line[i++]);
  if (len < frame::kReplyLimit) {
    if (step != frame::Decoder::Step::done || decoder.stored().size() != len) __builtin_trap();
    frame::Reply reply;
    if (frame::parse_reply(decoder.stored(), mode, reply) != frame::Parse::ok) __builtin_trap();
    if (reply.data.size() != n) __builtin_trap();
  }
  (void)sink;
  return 0;
}
