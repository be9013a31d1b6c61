// A reader that answers from a trace file: each request is matched against
// the next one recorded, in order, and answered with the reply recorded for
// it, attempt by attempt (a bad check, then a good one, as it happened). The
// trace may come from either side (VKTL_TRACE, vktl-sim --trace), as text or
// pcap. Bytes the trace hides (key material) match anything; hidden reply
// bytes go out as zeros under a freshly computed check code.
//
// A request that differs from the recording is reported with its first
// differing byte; from then on the reader stays silent, as it does after the
// last recorded exchange.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace vktl::sim {

class Replay : public Responder {
 public:
  // One recorded exchange.
  struct Exchange {
    size_t line = 0;                       // where it starts in the trace (text: line number; pcap: record)
    std::optional<uint8_t> awake;          // the answer to the wake-up; none: unanswered
    std::vector<int> request;              // line bytes of the request; -1 where hidden
    std::vector<uint8_t> lead;             // bytes between the acknowledgement and the STX
    std::vector<std::vector<uint8_t>> attempts;  // reply line bytes
  };

  // Reads a trace. Throws std::runtime_error with the file and line of what
  // it cannot read; a trace without a single exchange is refused too.
  static std::vector<Exchange> read(const std::string& path);
  // The same for a trace already in memory; path names it in the errors.
  static std::vector<Exchange> parse(const std::string& path, const std::string& data);

  // Messages (mismatches, the end of the recording) go to `report`.
  Replay(std::vector<Exchange> exchanges, std::FILE* report);

  std::optional<uint8_t> wake() override;
  Answer answer(std::span<const uint8_t> line) override;

  size_t used() const;         // exchanges begun
  size_t size() const { return exchanges_.size(); }
  bool failed() const;         // a request differed, or came past the end
  std::string summary() const;

  // First position where a live request's frame differs from a recorded one
  // (both escaped; -1 matches anything), with words for it; nothing when
  // they agree.
  static std::optional<std::string> difference(std::span<const uint8_t> live, const std::vector<int>& recorded);

 private:
  std::vector<Exchange> exchanges_;
  std::FILE* report_;
  mutable std::mutex mutex_;
  size_t next_ = 0;      // exchanges begun
  bool failed_ = false;
  bool past_end_ = false;
};

}  // namespace vktl::sim
