/*
 * Formats a driver message once and hands it to one destination: the sink if set, else pcscd's
 * log_msg, else stderr.
 */
#include "pcsc/log.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace vktl::pcsc {
namespace {

using LogMsg = void (*)(int priority, const char* format, ...);

LogSink sink = nullptr;

LogMsg pcscd_log() {
  // Looked up on the first call only; a null result is kept too.
  static const LogMsg found = reinterpret_cast<LogMsg>(dlsym(RTLD_DEFAULT, "log_msg"));
  return found;
}

}  // namespace

void set_log_sink(LogSink s) { sink = s; }

void log(Level level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 511 characters plus the terminator.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (sink) {
    sink(level, line);
    return;
  }
  if (LogMsg to_pcscd = pcscd_log()) to_pcscd(static_cast<int>(level), "ifd-vktl: %s", line);
  else if (level >= Level::error) std::fprintf(stderr, "ifd-vktl: %s\n", line);
}

}  // namespace vktl::pcsc
