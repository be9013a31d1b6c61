# Cross-building the 64-bit Windows DLL with mingw-w64 (Debian:
# g++-mingw-w64-x86-64). The posix-threads flavour of the compiler is taken
# when there is one, so std::mutex and friends exist; the DLL links every
# runtime statically either way.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VKTL_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VKTL_MINGW_PREFIX}-gcc-posix ${VKTL_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VKTL_MINGW_PREFIX}-g++-posix ${VKTL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VKTL_MINGW_PREFIX}-windres REQUIRED)
find_program(CMAKE_OBJCOPY NAMES ${VKTL_MINGW_PREFIX}-objcopy REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VKTL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
