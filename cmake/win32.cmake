# The Windows build (included by CMakeLists.txt under the mingw toolchain,
# cmake/toolchain-mingw-i686.cmake): vktl32.dll with its fixed export table
# and version resource, and the test program scripts/test-windows.sh runs
# under Wine. The simulator, the CLI, the gtest suites and the benchmarks
# are POSIX programs and are not built here.
enable_language(RC)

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

# The Windows zip (vktl32_zip): DLL, header, .def and import libraries.
include(${CMAKE_SOURCE_DIR}/cmake/install_win32.cmake)
