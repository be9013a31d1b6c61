// One object per open handle: as many handles as the table holds, then a
// code of its own for one more and for a process out of file descriptors;
// and every handle keeps what its failed exchange left, however many failed
// at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/port_handle.h"
#include "link/state.h"
#include "sim/simulator.h"
#include "vktl32.h"

namespace vktl::test {
namespace {

// A pty of the test's own; the port opens its slave side.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    path = ptsname(master);
  }
  ~Pty() { ::close(master); }
  int master = -1;
  std::string path;
};

TEST(HandleTable, OneMoreThanTheLimitHasItsOwnCode) {
  state::reset();
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<port::Handle> open;
  for (int i = 0; i < port::kMaxHandles; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    const port::Handle h = port::open(ptys.back()->path.c_str(), 115200);
    ASSERT_GT(h, 0) << "handle " << i + 1;
    open.push_back(h);
  }
  sim::Simulator sim;
  EXPECT_EQ(Open_Device(sim.path().c_str(), 115200), VKTL_ERR_TOO_MANY_OPEN);
  EXPECT_STREQ(vktl_strerror(VKTL_ERR_TOO_MANY_OPEN), "too many readers open at once, or no file descriptor left");
  // The reader was let go again: once a handle is free it opens.
  ASSERT_TRUE(port::close(open.back()));
  open.pop_back();
  const int32_t h = Open_Device(sim.path().c_str(), 115200);
  EXPECT_GT(h, 0);
  unsigned char status[256];
  EXPECT_EQ(rf_get_status(h, status), 0);
  EXPECT_EQ(Close_USB(h), 0);
  for (port::Handle o : open) port::close(o);
}

TEST(HandleTable, NoFileDescriptorLeftHasTheSameCode) {
  state::reset();
  sim::Simulator sim;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const int32_t device = Open_Device(sim.path().c_str(), 115200);
  const int32_t network = Open_Device("tcp://127.0.0.1:1", 115200);
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(device, VKTL_ERR_TOO_MANY_OPEN);
  EXPECT_EQ(network, VKTL_ERR_TOO_MANY_OPEN);
}

// More readers than the old table of leftovers had room for, each with a
// reply that came too late: every one of them drops its late reply before
// its next exchange, instead of taking it for the answer.
TEST(HandleTable, EveryHandleKeepsItsLeftover) {
  state::reset();
  constexpr int kReaders = 17;
  std::vector<std::unique_ptr<sim::Simulator>> sims;
  std::vector<int32_t> handles;
  for (int i = 0; i < kReaders; ++i) {
    sims.push_back(std::make_unique<sim::Simulator>());
    handles.push_back(Open_Device(sims.back()->path().c_str(), 115200));
    ASSERT_GT(handles.back(), 0);
  }
  std::vector<int16_t> failed(kReaders), next(kReaders);
  std::vector<std::vector<uint8_t>> snr(kReaders, std::vector<uint8_t>(16)), before(kReaders, std::vector<uint8_t>(16));
  for (int i = 0; i < kReaders; ++i) ASSERT_EQ(rf_srd_snr(handles[i], 16, before[i].data()), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      sims[i]->inject(sim::Fault{.delay_ms = 2100});
      unsigned char status[256];
      failed[i] = rf_get_status(handles[i], status);
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&, i] { next[i] = rf_srd_snr(handles[i], 16, snr[i].data()); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i + 1));
    EXPECT_EQ(failed[i], VKTL_ERR_TIMEOUT);
    EXPECT_EQ(next[i], 0);
    EXPECT_EQ(snr[i], before[i]);
    EXPECT_EQ(Close_USB(handles[i]), 0);
  }
}

}  // namespace
}  // namespace vktl::test
