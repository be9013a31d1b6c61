// A simulated reader on a pty, opened through the library's real serial
// code, for tests that check what goes over the line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/state.h"
#include "sim/simulator.h"
#include "vktl32.h"

namespace vktl::test {

// Process-wide values back at their load-time values.
inline void reset_library_state() {
  state::frame_sequence = 0;
  state::host_check_mode = 0;
  state::last_reply_length = 0;
  state::rs485_mode = 0;
  state::reader_mode = 0;
  state::ats_parameter = 0;
  state::icode_timeslots = 1;
  state::found_port_count = 0;
}

using Bytes = std::vector<uint8_t>;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library_state();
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

  std::vector<sim::LoggedRequest> requests() { return sim->requests(); }
  // The one request since the log was cleared; fails the test otherwise.
  sim::LoggedRequest only_request() {
    auto log = sim->requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? sim::LoggedRequest{} : log.back();
  }
  // The one request since the log was cleared carried this command and data.
  void expect_sent(uint8_t command, const Bytes& data) {
    const auto req = only_request();
    EXPECT_EQ(req.command, command);
    EXPECT_EQ(req.data, data);
  }
  sim::LoggedRequest last_request() {
    auto log = sim->requests();
    EXPECT_FALSE(log.empty());
    return log.empty() ? sim::LoggedRequest{} : log.back();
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
