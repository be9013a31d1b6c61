// The reader behind the local bridge: one thread owns the handle, runs the
// pages' requests one at a time, and between them watches the field for
// cards that arrive and leave. Nothing here knows about sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "tools/vktl/cli.h"
#include "tools/vktl/watch.h"

namespace vktl::cli::serve {

class ReaderWorker {
 public:
  using Done = std::function<void(json)>;  // {"result": ...} or {"error": {...}}
  using Job = std::function<json(Context&)>;

  ReaderWorker(Context& ctx, std::chrono::milliseconds interval);
  ~ReaderWorker();
  ReaderWorker(const ReaderWorker&) = delete;
  ReaderWorker& operator=(const ReaderWorker&) = delete;

  // Runs job on the reader's thread; done is called there with its outcome.
  void submit(Job job, Done done);
  // Card events ({"event": "card"|"removed", "card": {...}}) go to the
  // listener while one is set; the field is watched only then.
  void listen(std::function<void(json)> listener);
  // Answers with the card in the field as soon as there is one, or with a
  // time-out error.
  void wait_card(std::chrono::milliseconds timeout, Done done);

 private:
  void run();
  void look();

  Context& ctx_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job, Done>> jobs_;
  std::function<void(json)> listener_;
  struct Waiter {
    std::chrono::steady_clock::time_point until;
    Done done;
  };
  std::vector<Waiter> waiters_;
  std::optional<field::Watcher> watcher_;  // the reader thread's own
  bool restart_ = false;                   // a new holder: the watch starts again
  bool stop_ = false;
  std::thread thread_;
};

// The operations a page may ask for, each run on the reader's thread.
// Arguments come from the page's JSON and are checked before anything is
// sent; a bad one throws Error with exit code kExitUsage.
json field_cards(Context& ctx);
json mifare_read(Context& ctx, const json& params);
json mifare_write(Context& ctx, const json& params);
json mifare_sectors(Context& ctx, const json& params);
json send_apdus(Context& ctx, const json& params);
json vicinity_inventory(Context& ctx, const json& params);
json vicinity_read(Context& ctx, const json& params);

// The error member of an answer, from what ended an operation.
json error_object(const Error& e);

}  // namespace vktl::cli::serve
