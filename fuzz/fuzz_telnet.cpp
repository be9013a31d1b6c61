// The Telnet / COM port decoder on arbitrary server bytes, cut into reads at
// places the input chooses (input[0]): data must land within the room the
// caller gives (the wire length), and whatever the stream did to the
// session, data encoded for the server decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/telnet.h"

using namespace vktl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 16 + 1;
  telnet::Session s;
  s.start();
  std::vector<uint8_t> out;
  for (size_t i = 1; i < size; i += step) {
    const size_t n = size - i < step ? size - i : step;
    std::vector<uint8_t> room(n);  // exactly the wire length: ASan reports any byte past it
    const size_t got = s.receive({data + i, n}, room.data());
    if (got > n) __builtin_trap();
    out.insert(out.end(), room.begin(), room.begin() + static_cast<long>(got));
  }
  s.output().clear();

  // Encoding in the session's current modes decodes in a peer of the same
  // modes; a fresh agreed session stands in for that peer when both are binary.
  if (s.client_binary()) {
    std::vector<uint8_t> wire(2 * (size - 1));
    wire.resize(s.encode({data + 1, size - 1}, wire.data()));
    telnet::Session peer;
    peer.start();
    const uint8_t agree[] = {telnet::kIac, telnet::kWill, telnet::kBinary, telnet::kIac, telnet::kDo, telnet::kBinary};
    std::vector<uint8_t> scratch(sizeof agree);
    peer.receive(agree, scratch.data());
    std::vector<uint8_t> back(wire.size());
    back.resize(peer.receive(wire, back.data()));
    if (back != std::vector<uint8_t>(data + 1, data + size)) __builtin_trap();
  }
  return 0;
}
