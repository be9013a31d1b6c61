// A simulated reader on a pty, opened through the library's real serial
// code, for tests that check what goes over the line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/state.h"
#include "sim/simulator.h"
#include "tests/bytes.h"
#include "vktl32.h"

namespace vktl::test {

// A request as the simulated reader logged it, its bytes printable.
struct Sent {
  uint8_t sequence = 0;
  Command command;
  Bytes data;
  Bytes raw;  // line bytes from the first frame byte to ETX
  bool check_ok = true;

  Sent() = default;
  Sent(const sim::LoggedRequest& r)
      : sequence(r.sequence), command(r.command), data(r.data), raw(r.raw), check_ok(r.check_ok) {}
  operator sim::LoggedRequest() const { return {sequence, command, data, raw, check_ok}; }
};

// One export call and the one request it must send, for tables of cases.
struct WireCase {
  std::string name;
  std::function<int16_t(ReaderHandle)> call;
  uint8_t command;
  Bytes data;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::reset();
    sim = std::make_unique<sim::Simulator>(options());
    configure(sim->device());
    h = Open_Device(sim->path().c_str(), 115200);
    ASSERT_GT(h, 0) << "Open_Device on the simulator failed";
    sim->clear_log();
  }
  void TearDown() override {
    if (h > 0) Close_USB(h);
    sim.reset();
  }

  // Overridable: simulator options and device set-up before opening.
  virtual sim::Options options() { return {}; }
  virtual void configure(sim::Device&) {}

  // A reply frame with a good XOR check (the reader's mode after opening),
  // for Fault::frame.
  static Bytes reply_frame(uint8_t status, Bytes data) {
    Bytes f(frame::kMaxFrame);
    f.resize(frame::build_frame(0, status, data, frame::kCheckXor, f));
    return f;
  }
  // The next exchange answers with this reply data and status instead of the
  // card and tag models.
  void reply_with(Bytes data, uint8_t status = 0) {
    sim::Fault f;
    f.frame = reply_frame(status, std::move(data));
    sim->inject(f);
  }

  std::vector<Sent> requests() {
    const auto log = sim->requests();
    return {log.begin(), log.end()};
  }
  // The one request since the log was cleared; fails the test otherwise.
  Sent only_request() {
    auto log = requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? Sent{} : log.back();
  }
  // The one request since the log was cleared carried this command and data.
  void expect_sent(uint8_t command, const Bytes& data) {
    const auto req = only_request();
    EXPECT_EQ(req.command, Command{command});
    EXPECT_EQ(req.data, data);
  }
  // Each case on its own sends exactly its request; with `result`, each call
  // also returns it. `after(i)` checks what else case i must have done. A
  // failure names the case and the line of the table's test.
  void expect_each_sends(std::span<const WireCase> cases, std::optional<int16_t> result = std::nullopt,
                         const std::function<void(size_t)>& after = {},
                         std::source_location where = std::source_location::current()) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const WireCase& c = cases[i];
      const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), c.name);
      sim->clear_log();
      const int16_t r = c.call(h);
      if (result) {
        EXPECT_EQ(r, *result);
      }
      expect_sent(c.command, c.data);
      if (after) after(i);
    }
  }
  Sent last_request() {
    auto log = requests();
    EXPECT_FALSE(log.empty());
    return log.empty() ? Sent{} : log.back();
  }
  sim::Device& device() { return sim->device(); }

  // Waits (up to a second) until the reader's side has caught up with what
  // the host last wrote, such as the closing DLE of an exchange.
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }

  std::unique_ptr<sim::Simulator> sim;
  ReaderHandle h = 0;
};

}  // namespace vktl::test
