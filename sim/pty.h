// The simulated reader's serial line: the master side of a pty, whose slave
// path the library opens like any serial device. PtyLine moves the bytes
// between it and the line engine, held to the wire time at the baud rate
// when paced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sim/line_engine.h"

namespace vktl::sim {

// A raw pty pair; the slave side is held open so that the line stays up
// between openers. stop() wakes a PtyLine serving it.
class Pty {
 public:
  Pty();  // throws std::runtime_error when the system has none to give
  ~Pty() { close(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int stop_fd() const { return stop_pipe_[0]; }

  void close_master();
  void stop();
  // Closes every descriptor (once the line is no longer served).
  void close();

 private:
  [[noreturn]] void fail(const char* what);

  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  int stop_pipe_[2] = {-1, -1};
};

// Byte I/O on the master side, with optional wire-time pacing.
class PtyLine : public Wire {
 public:
  PtyLine(Pty& pty, bool pace, int baud);

  // Feeds the engine the host's bytes, and quiet() when they stop for as long
  // as it asks, until the pty is stopped or its line closed.
  void serve(LineEngine& engine);

  void send(std::span<const uint8_t> bytes) override;
  void pause(int ms) override;
  bool host_sends_within(int ms) override { return fill(ms) >= 0; }
  void close() override { pty_.close_master(); }

 private:
  static constexpr int kStopped = -1;  // stopped, or the line is gone
  static constexpr int kSilent = -2;   // nothing within the time-out

  // Next byte from the host, kStopped, or kSilent after timeout_ms (< 0:
  // wait for ever).
  int read(int timeout_ms);
  // 0 once a byte is buffered, else kStopped or kSilent.
  int fill(int timeout_ms);
  void write_now(std::span<const uint8_t> bytes);
  void pace(long long bytes);
  void arrive_at(long long ns);

  Pty& pty_;
  int fd_, stop_fd_;
  bool pace_;
  long long byte_ns_ = 0, free_at_ = 0;
  long long lag_ns_ = 0;  // how late a timer wake-up comes, learnt
  uint8_t buf_[512];
  size_t head_ = 0, tail_ = 0;
};

}  // namespace vktl::sim
