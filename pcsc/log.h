// The driver's log lines go to pcscd's log (its log_msg, found at run time,
// so the driver also loads where there is none). They name events and
// codes; card data, keys and secrets never appear in them.
#pragma once

namespace vktl::pcsc {

enum class Level { debug = 0, info = 1, error = 2, critical = 3 };  // pcscd's priorities

void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests see every line through this.
using LogSink = void (*)(Level level, const char* line);
void set_log_sink(LogSink sink);

}  // namespace vktl::pcsc
