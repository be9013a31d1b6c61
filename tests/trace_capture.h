// A trace written into memory, read back as lines for the trace tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "link/trace.h"

namespace vktl::test {

class TraceCapture {
 public:
  explicit TraceCapture(trace::Writer::Format format = trace::Writer::Format::text,
                        trace::Side side = trace::Side::host)
      : file_(std::tmpfile()) {
    EXPECT_NE(file_, nullptr);
    writer_ = std::make_unique<trace::Writer>(file_, format, side);
  }
  ~TraceCapture() {
    writer_.reset();
    if (file_) std::fclose(file_);
  }

  trace::Writer& writer() { return *writer_; }
  // Hands the writer to the library (the capture keeps the file).
  void attach_to_library() { trace::set_library_writer(std::move(writer_)); }

  // Everything written so far.
  std::string bytes() {
    if (writer_) writer_->flush();
    else if (trace::library()) trace::library()->flush();
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }
  // The text lines, each without its time stamp; the header comment dropped.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(bytes());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }

 private:
  std::FILE* file_;
  std::unique_ptr<trace::Writer> writer_;
};

// The library traces into a capture for the life of this object.
class LibraryTrace {
 public:
  LibraryTrace() { capture_.attach_to_library(); }
  ~LibraryTrace() { trace::set_library_writer(nullptr); }
  TraceCapture& capture() { return capture_; }
  std::vector<std::string> lines() { return capture_.lines(); }
  std::string text() { return capture_.bytes(); }

 private:
  TraceCapture capture_;
};

}  // namespace vktl::test
