# The fuzz targets and the replay of what they found.
#
# VKTL_FUZZ (clang only; make fuzz): libFuzzer targets over the library with a
# scripted reader in place of the serial port, built with the fuzzer, ASan and
# UBSan.
#   CC=clang CXX=clang++ cmake -S . -B /tmp/build-fuzz -DVKTL_FUZZ=ON
#   fuzz_replies: any reply to any export    fuzz_frame: line decoder and parser
#   fuzz_telnet: the network port's Telnet / COM port decoder
#   fuzz_replay: vktl-sim --replay's reader of trace files, text and pcap
# With the tests instead: the same targets without libFuzzer, fed every
# input kept in fuzz/regressions/<target>/ by ctest (fuzz_regressions.*).
set(VKTL_FUZZ_TARGETS fuzz_replies fuzz_frame fuzz_telnet fuzz_replay)
# Simulator sources a target needs beyond the library.
set(fuzz_replay_SIM ${CMAKE_SOURCE_DIR}/sim/replay.cpp)

if(VKTL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VKTL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()

  set(VKTL_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)

  set(fuzz_lib_sources ${VKTL_SOURCES})
  # Every POSIX port file: the serial and network ports and their dispatcher.
  list(FILTER fuzz_lib_sources EXCLUDE REGEX "/link/port[^/]*_posix\\.cpp$")
  list(FILTER fuzz_lib_sources EXCLUDE REGEX "/link/[^/]*_win32\\.cpp$")

  add_library(vktl_fuzz_lib STATIC ${fuzz_lib_sources} ${CMAKE_SOURCE_DIR}/fuzz/port_fuzz.cpp)
  target_include_directories(vktl_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(vktl_fuzz_lib PRIVATE VKTL_BUILDING)
  target_link_libraries(vktl_fuzz_lib PRIVATE vktl_settings)
  # The DES tables are built at compile time, past clang's default step limit.
  target_compile_options(vktl_fuzz_lib PRIVATE ${VKTL_FUZZ_FLAGS} -fsanitize=fuzzer-no-link -fconstexpr-steps=100000000)

  foreach(name IN LISTS VKTL_FUZZ_TARGETS)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${${name}_SIM})
    target_compile_options(${name} PRIVATE ${VKTL_FUZZ_FLAGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE vktl_fuzz_lib)
  endforeach()
elseif(VKTL_TESTS)
  # The library's own objects with the scripted port in place of the serial
  # one, so a replay runs the code the tests run (sanitized in build-asan).
  add_library(vktl_replay_lib STATIC $<FILTER:$<TARGET_OBJECTS:vktl_objs>,EXCLUDE,/port[^/]*_posix\\.cpp\\.>
                                     ${CMAKE_SOURCE_DIR}/fuzz/port_fuzz.cpp)
  target_include_directories(vktl_replay_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

  foreach(name IN LISTS VKTL_FUZZ_TARGETS)
    add_executable(replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp ${${name}_SIM})
    target_link_libraries(replay_${name} PRIVATE vktl_replay_lib)
    add_test(NAME fuzz_regressions.${name}
             COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/regressions/${name})
    set_tests_properties(fuzz_regressions.${name} PROPERTIES TIMEOUT 60)
  endforeach()
endif()
