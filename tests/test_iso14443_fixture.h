// Shared set-up of the CPU-card, type B and slot tests: the simulated cards,
// scripted replies for answers a well-behaved card never gives, and the
// request as it went out.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "link/frame.h"
#include "sim/iso14443/cards.h"
#include "sim_fixture.h"

namespace vktl::test::iso14443 {

using sim::iso14443::Cards;

class CpuCardTest : public SimTest {
 protected:
  Cards& cards() { return device().state<Cards>(); }

  // Command and data of the one request sent since the log was cleared.
  std::pair<uint8_t, Bytes> sent() {
    auto r = only_request();
    return {r.command, r.data};
  }
  void clear() { sim->clear_log(); }

  // An export's largest request (largest data bytes plus overhead) goes out;
  // one byte more, and 255 (whose 8-bit sum would wrap round to a short
  // request), are refused unsent.
  void expect_length_limit(const char* name, const std::function<int16_t(ReaderHandle, uint8_t)>& run,
                           unsigned largest, unsigned overhead) {
    clear();
    run(h, static_cast<uint8_t>(largest));
    EXPECT_EQ(only_request().data.size(), largest + overhead) << name;
    for (unsigned l : {largest + 1, 255u}) {
      clear();
      EXPECT_EQ(run(h, static_cast<uint8_t>(l)), VKTL_ERR_ARG) << name << " L=" << l;
      EXPECT_TRUE(requests().empty()) << name << " L=" << l;
    }
  }
};

inline Bytes filled(size_t n, uint8_t from = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}
// Status word of a response APDU.
inline uint16_t sw(const uint8_t* answer, size_t n) {
  return n < 2 ? 0 : static_cast<uint16_t>(answer[n - 2] << 8 | answer[n - 1]);
}

}  // namespace vktl::test::iso14443
