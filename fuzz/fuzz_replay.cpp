// The replaying reader's trace reader on arbitrary bytes: the input is a
// trace file, text or pcap (a pcap when it starts with the pcap magic). A
// trace that reads is then played as a host would drive it: each recorded
// request sent back (hidden bytes as zeros) and its replies taken, and the
// same requests cut short and compared again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/replay.h"

using vktl::sim::Replay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Replay::Exchange> exchanges;
  try {
    exchanges = Replay::parse("fuzz", std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::vector<std::vector<uint8_t>> requests;
  for (const Replay::Exchange& x : exchanges) {
    std::vector<uint8_t> line;
    for (int b : x.request) line.push_back(static_cast<uint8_t>(b < 0 ? 0 : b));
    requests.push_back(line);
  }
  volatile size_t sink = 0;
  for (const auto& line : requests) {
    const size_t half = line.size() / 2;
    (void)Replay::difference({line.data(), half}, exchanges[sink % exchanges.size()].request);
  }
  Replay replay(std::move(exchanges), nullptr);
  for (const auto& line : requests) {
    (void)replay.wake();
    const Replay::Answer a = replay.answer(line);
    for (const auto& attempt : a.attempts) sink = sink + attempt.size();
    sink = sink + a.lead.size();
  }
  (void)replay.summary();
  return 0;
}
