# The Windows build (included by CMakeLists.txt under a mingw toolchain,
# cmake/toolchain-mingw-i686.cmake or cmake/toolchain-mingw-x86_64.cmake):
# vktl32.dll with its fixed export table and version resource, vktl.exe,
# and the test program scripts/test-windows.sh runs under Wine. The
# simulator, the gtest suites and the benchmarks are POSIX programs and are
# not built here. The 32-bit build also builds the 64-bit one in x64/ (when
# its compiler is there), so that its zip holds both.
enable_language(RC)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VKTL_WIN_ARCH x86)
  set(VKTL_STDCALL ON)
else()
  set(VKTL_WIN_ARCH x64)
  set(VKTL_STDCALL OFF)
endif()

# No exception may leave an export; without exception support none can.
target_compile_options(vktl_objs PRIVATE -fno-exceptions)

set(VKTL_EXPORT_LIST ${CMAKE_SOURCE_DIR}/exports/exports.txt)
set(VKTL_DEF ${CMAKE_BINARY_DIR}/vktl32.def)
set(VKTL_EXPORT_TABLE ${CMAKE_BINARY_DIR}/generated/export_table.h)

# The .def lists exactly the listed exports that the compiled objects
# define, so a family's exports appear when its code does.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/vktl_objects.txt CONTENT "$<JOIN:$<TARGET_OBJECTS:vktl_objs>,\n>\n")
add_custom_command(
  OUTPUT ${VKTL_DEF} ${VKTL_EXPORT_TABLE}
  COMMAND ${CMAKE_COMMAND}
          -DOBJCOPY=${CMAKE_OBJCOPY}
          -DLIST=${VKTL_EXPORT_LIST}
          -DOBJECTS=${CMAKE_BINARY_DIR}/vktl_objects.txt
          -DDEF=${VKTL_DEF}
          -DTABLE=${VKTL_EXPORT_TABLE}
          -DSTDCALL=${VKTL_STDCALL}
          -P ${CMAKE_SOURCE_DIR}/exports/make_def.cmake
  DEPENDS $<TARGET_OBJECTS:vktl_objs> ${VKTL_EXPORT_LIST} ${CMAKE_SOURCE_DIR}/exports/make_def.cmake
          ${CMAKE_BINARY_DIR}/vktl_objects.txt
  COMMENT "Export table from exports/exports.txt and the compiled objects"
  VERBATIM)
add_custom_target(vktl32_exports DEPENDS ${VKTL_DEF} ${VKTL_EXPORT_TABLE})

file(GLOB VKTL_WIN32_EXPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/exports/*_win32.cpp)
add_library(vktl32 SHARED $<TARGET_OBJECTS:vktl_objs> ${VKTL_WIN32_EXPORT_SOURCES}
            ${CMAKE_SOURCE_DIR}/exports/vktl32.rc ${VKTL_DEF})
add_dependencies(vktl32 vktl32_exports)
target_include_directories(vktl32 PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(vktl32 PRIVATE VKTL_BUILDING)
set_target_properties(vktl32 PROPERTIES PREFIX "" OUTPUT_NAME vktl32)
# Undecorated stdcall names; the C and C++ runtimes inside, so the DLL needs
# only system DLLs.
target_link_options(vktl32 PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--kill-at
                    $<$<CONFIG:Release,MinSizeRel>:-s>)
target_link_libraries(vktl32 PRIVATE advapi32)

if(VKTL_TESTS)
  file(GLOB VKTL_WIN32_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*.cpp)
  add_executable(vktl32_test ${VKTL_WIN32_TEST_SOURCES})
  add_dependencies(vktl32_test vktl32_exports vktl32)
  target_include_directories(vktl32_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_BINARY_DIR}/generated)
  target_link_options(vktl32_test PRIVATE -static -static-libgcc -static-libstdc++)
  target_link_libraries(vktl32_test PRIVATE version advapi32)
endif()

# vktl.exe: the command-line tool with the library linked in, so that it
# runs alone and has Open_Device (tools/vktl/open_device_win32.cpp), vktl_command and the
# words of the codes, which the DLL (exactly its 176 exports) does not export. A tools/vktl/NAME_win32.cpp
# takes the place of NAME.cpp; tools/vktl/posix_win32.h supplies the few
# POSIX names the shared files use.
file(GLOB VKTL_CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/vktl/*.cpp)
# The web bridge (Boost.Beast of the build machine) and the keyboard wedge
# (X11, uinput) are Linux commands.
list(FILTER VKTL_CLI_SOURCES EXCLUDE REGEX "/(cmd_serve|serve_[a-z]+|cmd_wedge|wedge_[a-z0-9]+)\\.cpp$")
foreach(src IN LISTS VKTL_CLI_SOURCES)
  if(src MATCHES "_win32\\.cpp$")
    string(REGEX REPLACE "_win32\\.cpp$" ".cpp" replaced "${src}")
    list(REMOVE_ITEM VKTL_CLI_SOURCES "${replaced}")
  endif()
endforeach()
# The header-only CLI11 and nlohmann-json of the build machine, without the
# rest of its /usr/include.
set(VKTL_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "vktl.exe needs /usr/include/${dir} (scripts/install-deps.sh installs it)")
  endif()
  file(MAKE_DIRECTORY ${VKTL_HOST_INCLUDE})
  file(CREATE_LINK /usr/include/${dir} ${VKTL_HOST_INCLUDE}/${dir} SYMBOLIC)
endforeach()
add_executable(vktl ${VKTL_CLI_SOURCES} $<TARGET_OBJECTS:vktl_objs>
               ${CMAKE_SOURCE_DIR}/link/words_posix.cpp ${CMAKE_SOURCE_DIR}/reader/command_posix.cpp)
target_include_directories(vktl PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_include_directories(vktl SYSTEM PRIVATE ${VKTL_HOST_INCLUDE})
target_compile_definitions(vktl PRIVATE VKTL_VERSION="${PROJECT_VERSION}" VKTL_BUILDING VKTL_LINKED_IN)
target_compile_options(vktl PRIVATE -include ${CMAKE_SOURCE_DIR}/tools/vktl/posix_win32.h)
target_link_options(vktl PRIVATE -static -static-libgcc -static-libstdc++ $<$<CONFIG:Release,MinSizeRel>:-s>)
target_link_libraries(vktl PRIVATE vktl_settings advapi32)

# The 64-bit build, beside the 32-bit one.
if(VKTL_WIN_ARCH STREQUAL x86)
  find_program(VKTL_MINGW64_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  if(VKTL_MINGW64_CXX)
    include(ExternalProject)
    set(VKTL_WIN64_DIR ${CMAKE_BINARY_DIR}/x64)
    ExternalProject_Add(
      vktl32_x64
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${VKTL_WIN64_DIR}
      CMAKE_GENERATOR ${CMAKE_GENERATOR}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw-x86_64.cmake
                 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DVKTL_TESTS=${VKTL_TESTS}
      INSTALL_COMMAND ""
      BUILD_BYPRODUCTS ${VKTL_WIN64_DIR}/vktl32.dll ${VKTL_WIN64_DIR}/vktl.exe ${VKTL_WIN64_DIR}/vktl32.def
      BUILD_ALWAYS ON
      USES_TERMINAL_BUILD ON)
  else()
    message(STATUS "x86_64-w64-mingw32-g++ not found: no 64-bit DLL (scripts/install-deps.sh installs it)")
  endif()
endif()

# The Windows zip (vktl32_zip): DLLs, header, .def, import libraries,
# vktl.exe and the .NET files.
if(VKTL_WIN_ARCH STREQUAL x86)
  include(${CMAKE_SOURCE_DIR}/cmake/install_win32.cmake)
endif()
