// The few POSIX names the shared vktl sources use, for the mingw build of
// vktl.exe (cmake/win32.cmake includes this first in each of its files).
#pragma once

// localtime_r and friends.
#define _POSIX_THREAD_SAFE_FUNCTIONS 1

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <unistd.h>

// Windows files have no controlling terminal and never block on open.
#ifndef O_NOCTTY
#  define O_NOCTTY 0
#endif
#ifndef O_NONBLOCK
#  define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#  define O_CLOEXEC O_NOINHERIT
#endif

#ifdef __cplusplus
#include <sys/stat.h>
// No symbolic links to tell apart here.
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
// The C runtime's environment, which the library's getenv reads.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value) == 0 ? 0 : -1; }
#endif
