// Calls side by side: threads on readers of their own, threads sharing one
// reader, a close while a call is under way, and the process-wide values
// under all of them. make tsan runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "link/state.h"
#include "protocol/mifare.h"
#include "sim/simulator.h"
#include "tests/bytes.h"
#include "testkit/ser2net.h"
#include "vktl32.h"

namespace vktl::test {
namespace {

namespace mf = cmd::mifare;
using vktl::test::Bytes;

struct Reader {
  explicit Reader(bool paced = false) {
    sim::Options o;
    o.pace = paced;
    sim = std::make_unique<sim::Simulator>(o);
    status_text = sim->device().status_text;
    h = Open_Device(sim->path().c_str(), 115200);
    sim->clear_log();
  }
  // The same behind ser2net, opened by its URL.
  Reader(Served served, bool& skipped) {
    sim = std::make_unique<sim::Simulator>();
    status_text = sim->device().status_text;
    skipped = Ser2net::program().empty();
    if (skipped) return;
    server = std::make_unique<Ser2net>(sim->path(), served);
    if (server->start()) h = Open_Device(server->url().c_str(), 115200);
    sim->clear_log();
  }
  std::unique_ptr<Ser2net> server;  // destroyed after the handle is closed
  ~Reader() {
    if (h > 0) Close_USB(h);
    server.reset();
  }
  std::unique_ptr<sim::Simulator> sim;
  std::string status_text;
  ReaderHandle h = 0;
};

constexpr int kThreads = 4;
constexpr uint32_t kHighLevelMode = 1;  // every card in the field, anticollision, key A
constexpr int kEepromSpan = 60;         // two chunks of a read or write

// What one thread does to a reader: calls of every kind, each result checked
// against what that call alone must give. Thread t keeps to block 4t+5 and
// its own EEPROM span, so threads sharing a reader know what they will read.
// Returns the first wrong result, or nothing.
std::string mixed_calls(ReaderHandle h, int t, int rounds, const std::string& status_text) {
  const uint32_t block = 4 * static_cast<uint32_t>(t) + 5;
  const int address = t * kEepromSpan;
  for (int r = 0; r < rounds; ++r) {
    const std::string at = "thread " + std::to_string(t) + " round " + std::to_string(r) + ": ";
    uint8_t buf[256] = {};
    if (rf_get_status(h, buf) != 0) return at + "rf_get_status failed";
    if (std::string(reinterpret_cast<char*>(buf), status_text.size()) != status_text) return at + "wrong status text";
    if (rf_get_datalen() != static_cast<int16_t>(status_text.size())) return at + "rf_get_datalen after the status";

    uint8_t data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(t << 6 | r << 4 | i);
    uint32_t serial = 0, serial_out = 0;
    if (int16_t e = rf_HL_write(h, kHighLevelMode, block, &serial, data); e != 0)
      return at + "rf_HL_write gave " + std::to_string(e);
    uint8_t out[20] = {};
    if (int16_t e = rf_HL_read(h, kHighLevelMode, block, serial, out, &serial_out); e != 0)
      return at + "rf_HL_read gave " + std::to_string(e);
    if (std::memcmp(out, data, 16) != 0 || serial_out != serial) return at + "rf_HL_read read something else";
    if (rf_get_datalen() != 0) return at + "rf_get_datalen after the halt";

    uint8_t snr[16];
    if (rf_srd_snr(h, 16, snr) != 0 || std::memcmp(snr, "VKTL2026SIM00001", 16) != 0) return at + "serial number";
    if (rf_get_datalen() != 16) return at + "rf_get_datalen after the serial number";

    uint8_t span[kEepromSpan], back[kEepromSpan] = {};
    for (int i = 0; i < kEepromSpan; ++i) span[i] = static_cast<uint8_t>(t * 31 + r * 7 + i);
    if (rf_swr_eeprom(h, address, kEepromSpan, span) != 0) return at + "EEPROM write";
    if (rf_srd_eeprom(h, address, kEepromSpan, back) != 0) return at + "EEPROM read";
    if (std::memcmp(span, back, kEepromSpan) != 0) return at + "EEPROM read back something else";

    uint8_t tags[256] = {};
    if (rf_inventory(h, 0, 0, tags) != 0 || tags[0] != 1 + 3 * 9) return at + "inventory of the three tags";
  }
  return {};
}
// Exchanges in one round of mixed_calls: status, write (activate, write,
// read back, halt), read (activate, two reads, halt), serial number, EEPROM
// write and read of two chunks each, inventory.
constexpr int kExchangesPerRound = 1 + 7 + 7 + 1 + 2 + 2 + 1;

std::vector<std::string> run_threads(const std::vector<ReaderHandle>& handles,
                                     const std::vector<std::string>& status_texts, int rounds) {
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      errors[t] = mixed_calls(handles[t], t, rounds, status_texts[t]);
    });
  for (auto& th : threads) th.join();
  return errors;
}

TEST(Threads, FourThreadsOnFourReaders) {
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<ReaderHandle> handles;
  std::vector<std::string> texts;
  for (int t = 0; t < kThreads; ++t) {
    readers.push_back(std::make_unique<Reader>());
    ASSERT_GT(readers.back()->h, 0);
    handles.push_back(readers.back()->h);
    texts.push_back(readers.back()->status_text);
  }
  // No more exchanges than sequence numbers, so every one is told apart.
  constexpr int kRounds = 256 / (kThreads * kExchangesPerRound);
  state::frame_sequence = 0;
  const auto errors = run_threads(handles, texts, kRounds);
  for (const auto& e : errors) EXPECT_EQ(e, "");

  // One counter for all: every request went out with a sequence number of
  // its own.
  std::multiset<int> sequences;
  for (const auto& r : readers)
    for (const auto& req : r->sim->requests()) {
      EXPECT_TRUE(req.check_ok);
      sequences.insert(req.sequence);
    }
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads * kRounds * kExchangesPerRound));
  EXPECT_EQ(std::set<int>(sequences.begin(), sequences.end()).size(), sequences.size()) << "a sequence number twice";
}

// The command sequence each call of mixed_calls leaves on the line.
const Bytes kHighLevelWrite = {mf::kRequest, mf::kAnticoll, mf::kSelect, mf::kAuthenticate, mf::kWrite, mf::kRead, mf::kHalt};
const Bytes kHighLevelRead = {mf::kRequest, mf::kAnticoll, mf::kSelect, mf::kAuthenticate, mf::kRead, mf::kRead, mf::kHalt};

TEST(Threads, FourThreadsOnOneReader) {
  Reader reader;
  ASSERT_GT(reader.h, 0);
  const auto errors = run_threads(std::vector<ReaderHandle>(kThreads, reader.h),
                                  std::vector<std::string>(kThreads, reader.status_text), 3);
  for (const auto& e : errors) EXPECT_EQ(e, "");

  // Every call's exchanges went out together: nothing of another thread
  // came between a card's activation and its halt, or between the two
  // chunks of an EEPROM read or write.
  const auto log = reader.sim->requests();
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * 3 * kExchangesPerRound));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].check_ok) << i;
    if (log[i].command == mf::kRequest) {
      ASSERT_LE(i + 7, log.size());
      Bytes seq;
      for (size_t k = i; k < i + 7; ++k) seq.push_back(log[k].command);
      EXPECT_TRUE(seq == kHighLevelWrite || seq == kHighLevelRead) << "at request " << i;
      i += 6;
    } else if ((log[i].command == cmd::core::kEepromWrite || log[i].command == cmd::core::kEepromRead) &&
               log[i].data.size() >= 3 && log[i].data[2] == 40) {
      // The first chunk of two; the second follows at once, 40 bytes on.
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1].command, log[i].command) << i;
      EXPECT_EQ(log[i + 1].data[0] | log[i + 1].data[1] << 8, (log[i].data[0] | log[i].data[1] << 8) + 40) << i;
      ++i;
    }
  }
}

// Readers of both kinds side by side: a thread on a local reader, one on a
// reader behind ser2net, while a third opens and closes readers behind
// ser2net again and again (the port tables change under the callers).
TEST(Threads, LocalAndNetworkReadersWhileOthersOpenAndClose) {
  bool skipped = false;
  // Opened first, so that the slots it takes in the port tables come before
  // those of the readers in use.
  Reader churned(Served::raw, skipped);
  if (skipped) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
  Reader local, remote(Served::rfc2217, skipped);
  ASSERT_GT(local.h, 0);
  ASSERT_GT(remote.h, 0);
  ASSERT_GT(churned.h, 0);
  const std::string url = churned.server->url();
  ASSERT_EQ(Close_USB(churned.h), 0);
  churned.h = 0;

  std::string local_error, remote_error, churn_error;
  std::thread a([&] { local_error = mixed_calls(local.h, 0, 2, local.status_text); });
  std::thread b([&] { remote_error = mixed_calls(remote.h, 1, 2, remote.status_text); });
  std::thread c([&] {
    uint8_t buf[256];
    for (int i = 0; i < 4 && churn_error.empty(); ++i) {
      ReaderHandle h = Open_Device(url.c_str(), 115200);
      // ser2net lets the port go some time after the last connection closed,
      // and says "in use" until then: that is the server's answer, not ours.
      for (int again = 0; h == VKTL_ERR_PORT_IN_USE && again < 20; ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        h = Open_Device(url.c_str(), 115200);
      }
      if (h <= 0) churn_error = "open " + std::to_string(i) + " gave " + std::to_string(h);
      else if (rf_get_status(h, buf) != 0) churn_error = "status on open " + std::to_string(i);
      if (h > 0) Close_USB(h);
    }
  });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(local_error, "");
  EXPECT_EQ(remote_error, "");
  EXPECT_EQ(churn_error, "");
}

// Close_USB waits for a call under way on its handle, which ends as it would
// have; calls after it find the handle closed.
TEST(Threads, CloseWaitsForTheCallUnderWay) {
  Reader reader(true);  // paced: the call takes a while
  ASSERT_GT(reader.h, 0);
  uint8_t data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  uint32_t serial = 0;
  ASSERT_EQ(rf_HL_write(reader.h, kHighLevelMode, 8, &serial, data), 0);
  reader.sim->clear_log();

  int16_t result = -1;
  uint8_t out[20] = {};
  uint32_t serial_out = 0;
  std::thread caller([&] { result = rf_HL_read(reader.h, kHighLevelMode, 8, serial, out, &serial_out); });
  while (reader.sim->requests().empty()) std::this_thread::yield();
  // The read's first exchange is out and six are to come.
  EXPECT_EQ(Close_USB(reader.h), 0);
  caller.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::memcmp(out, data, 16), 0);
  EXPECT_EQ(reader.sim->requests().size(), kHighLevelRead.size());
  uint8_t buf[256];
  EXPECT_EQ(rf_get_status(reader.h, buf), VKTL_ERR_TIMEOUT);
  reader.h = 0;
}

// The last reply length is each thread's own: a thread that asks after its
// call gets that call's length, even when another thread has received a
// reply of another length since.
TEST(Threads, EachThreadItsOwnLastReplyLength) {
  Reader a, b;
  ASSERT_GT(a.h, 0);
  ASSERT_GT(b.h, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> other_done{0};
  std::string other_error;
  std::thread other([&] {
    uint8_t snr[16];
    while (!stop.load() && other_error.empty()) {
      if (rf_srd_snr(b.h, 16, snr) != 0 || rf_get_datalen() != 16) other_error = "the serial number thread";
      other_done.fetch_add(1);
    }
  });
  uint8_t buf[256];
  for (int i = 0; i < 20 && other_error.empty(); ++i) {
    ASSERT_EQ(rf_get_status(a.h, buf), 0);
    // Let the other thread finish a whole exchange after this one.
    const int seen = other_done.load();
    while (other_done.load() < seen + 2 && other_error.empty()) std::this_thread::yield();
    EXPECT_EQ(rf_get_datalen(), static_cast<int16_t>(a.status_text.size())) << i;
  }
  stop = true;
  other.join();
  EXPECT_EQ(other_error, "");
}

}  // namespace
}  // namespace vktl::test
