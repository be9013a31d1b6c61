// Opening a trace file, the platform's part: a trace holds UIDs and card
// data, so it is made for its owner alone and is never a file someone else
// set up to receive it.
#pragma once

#include <cstdio>
#include <string>

namespace vktl::trace {

// The file opened for reading and appending, made if missing (mode 0600 on
// POSIX, whatever the umask). A symbolic link is not followed, and an
// existing file is taken only when it is a regular file of the user's own.
// Null with the reason in *error otherwise.
std::FILE* open_trace_file(const std::string& path, std::string* error);

}  // namespace vktl::trace
