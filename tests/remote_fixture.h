// Readers opened through a real ser2net (testkit/ser2net.h), once per way of
// serving them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/simulator.h"
#include "testkit/ser2net.h"
#include "tests/sim_fixture.h"
#include "vktl32.h"

namespace vktl::test {

// A reader opened through ser2net, once per way of serving it.
class RemoteTest : public ::testing::TestWithParam<Served> {
 protected:
  // Fixed order: the server is built on the simulator's path and the reader is opened through the
  // server's URL. A failed ASSERT leaves SetUp early, and gtest then skips the test body but still
  // runs TearDown.
  void SetUp() override {
    if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    state::reset();
    sim = std::make_unique<sim::Simulator>();
    server = std::make_unique<Ser2net>(sim->path(), GetParam());
    ASSERT_TRUE(server->start()) << server->log();
    h = Open_Device(url().c_str(), 115200);
    ASSERT_GT(h, 0) << url() << "\n" << server->log();
    // Drops what opening put in the log, so a test counts only its own requests.
    sim->clear_log();
  }
  // Undoes SetUp in reverse, closing the handle while server and simulator still exist. After a
  // skip h is 0 and both pointers are null, which reset() accepts.
  void TearDown() override {
    if (h > 0) Close_USB(h);
    server.reset();
    sim.reset();
  }

  bool telnet() const { return GetParam() == Served::rfc2217; }
  std::string url(const std::string& query = "") const { return server->url(query); }
  sim::Device& device() { return sim->device(); }
  std::vector<sim::LoggedRequest> requests() { return sim->requests(); }

  std::unique_ptr<sim::Simulator> sim;
  std::unique_ptr<Ser2net> server;
  ReaderHandle h = 0;
};

// gtest builds the test name from this, so served_name must give distinct names of letters, digits
// and underscores.
inline std::string served_param_name(const ::testing::TestParamInfo<Served>& info) {
  return served_name(info.param);
}

}  // namespace vktl::test
