/*
 * Opens the trace file in two steps: the open call turns away a symbolic link, then the checks run
 * on the descriptor, not on the path, so they judge the very file that was opened. Every failure
 * after the open closes that descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/trace_file.h"

namespace vktl::trace {

std::FILE* open_trace_file(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::FILE* {
    if (error) *error = why;
    return nullptr;
  };
  // Non-blocking and no controlling terminal, so that a FIFO or a terminal
  // named here is refused below rather than waited on or taken over.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ELOOP)
      return fail("the name is a symbolic link, which the trace does not follow; name the file itself");
    return fail(std::string("cannot open for appending: ") + std::strerror(errno));
  }
  struct stat st;
  std::string why;
  // A test runs only when those before it passed. The last one sets the status flags to O_APPEND
  // alone, which drops O_NONBLOCK.
  if (::fstat(fd, &st) != 0) why = std::string("cannot open for appending: ") + std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file; name a file to trace to";
  else if (st.st_uid != ::geteuid()) why = "the file belongs to another user; name a file of your own";
  else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) why = std::string("cannot open for appending: ") + std::strerror(errno);
  if (!why.empty()) {
    ::close(fd);
    return fail(why);
  }
  std::FILE* f = ::fdopen(fd, "a+b");
  if (!f) {
    // The text is taken before close, which may change errno.
    const std::string e = std::strerror(errno);
    ::close(fd);
    return fail("cannot open for appending: " + e);
  }
  return f;
}

}  // namespace vktl::trace
