#include <cerrno>
#include <cstring>

#include "link/trace_file.h"

namespace vktl::trace {

// A new file inherits its folder's permissions, the user's profile for the
// usual places.
std::FILE* open_trace_file(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "a+b");
  if (!f && error) *error = std::string("cannot open for appending: ") + std::strerror(errno);
  return f;
}

}  // namespace vktl::trace
