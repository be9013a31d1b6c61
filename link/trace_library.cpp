// The library's own trace: VKTL_TRACE read at the first exchange, and the
// words of the library's codes on its result lines. Apart from trace.cpp so
// that the simulated reader can write traces without the library.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "link/frame.h"
#include "link/port.h"
#include "link/trace.h"
#include "link/words.h"

namespace vktl::trace {
namespace {

const char* result_words(int code) { return code < 0 ? words::return_code(code) : nullptr; }

}  // namespace

namespace detail {
std::atomic<int> state{-1};
Writer* library_writer = nullptr;
thread_local const char* marked = nullptr;

namespace {
std::mutex start_mutex;

// Writes out the last records when the program ends.
struct FlushAtExit {
  ~FlushAtExit() {
    if (library_writer) library_writer->flush();
  }
} flush_at_exit;
}  // namespace

Writer* start_from_environment() {
  std::lock_guard l(start_mutex);
  if (state.load() >= 0) return library_writer;
  const char* path = std::getenv("VKTL_TRACE");
  if (path && *path) {
    std::string error;
    std::unique_ptr<Writer> w = Writer::open(path, Side::host, &error);
    if (w) {
      w->set_words(result_words);
      library_writer = w.release();
    } else {
      std::fprintf(stderr, "vktl32: VKTL_TRACE=%s: %s; not tracing\n", path, error.c_str());
    }
  }
  state.store(library_writer ? 1 : 0, std::memory_order_release);
  return library_writer;
}
}  // namespace detail

void set_library_writer(std::unique_ptr<Writer> w) {
  std::lock_guard l(detail::start_mutex);
  delete detail::library_writer;
  if (w) w->set_words(result_words);
  detail::library_writer = w.release();
  detail::state.store(detail::library_writer ? 1 : 0, std::memory_order_release);
}

void Tap::received_slow(Event e, int b) const {
  if (b >= 0) w_->byte(h_, Dir::to_host, e, static_cast<uint8_t>(b));
  else w_->note(h_, Event::timeout, event_name(e), 0, b == port::kLineGone ? "the line is gone" : "");
}

void Tap::reply_slow(std::span<const uint8_t> stored, int last, bool closed, uint8_t mode, std::string_view text) const {
  if (stored.empty() && !closed) return;  // nothing came: the time-out says it
  // The decoder keeps the unescaped frame; its line form follows from it.
  std::vector<uint8_t> line(2 * stored.size() + 2);
  line.resize(frame::escape(stored, line.data()));
  if (closed) line.back() = static_cast<uint8_t>(last);
  else line.resize(line.size() - 2);
  w_->frame(h_, Dir::to_host, {line.data(), line.size()}, mode, text);
}

void Tap::result_slow(int code, const Caller& where) const {
  const char* name = detail::marked ? detail::marked : where.function;
  w_->note(h_, Event::result, name ? name : "", code);
}

}  // namespace vktl::trace
