# libFuzzer targets (clang only): the library with a scripted reader in place
# of the serial port, built with the fuzzer, ASan and UBSan.
#   CC=clang CXX=clang++ cmake -S . -B /tmp/build-fuzz -DVKTL_FUZZ=ON
#   fuzz_replies: any reply to any export    fuzz_frame: line decoder and parser
#   fuzz_telnet: the network port's Telnet / COM port decoder
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VKTL_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

set(VKTL_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)

set(fuzz_lib_sources ${VKTL_SOURCES})
list(FILTER fuzz_lib_sources EXCLUDE REGEX "/link/port[^/]*_posix\\.cpp$")
list(FILTER fuzz_lib_sources EXCLUDE REGEX "/link/[^/]*_win32\\.cpp$")

add_library(vktl_fuzz_lib STATIC ${fuzz_lib_sources} ${CMAKE_SOURCE_DIR}/fuzz/port_fuzz.cpp)
target_include_directories(vktl_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(vktl_fuzz_lib PRIVATE VKTL_BUILDING
                           "VKTL_LOAD_KEY_TABLE_0=\"${vktl_table0_digits}\""
                           "VKTL_LOAD_KEY_TABLE_1=\"${vktl_table1_digits}\"")
# The DES tables are built at compile time, past clang's default step limit.
target_compile_options(vktl_fuzz_lib PRIVATE ${VKTL_FUZZ_FLAGS} -fsanitize=fuzzer-no-link -fconstexpr-steps=100000000)

foreach(name fuzz_replies fuzz_frame fuzz_telnet)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
  target_compile_options(${name} PRIVATE ${VKTL_FUZZ_FLAGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE vktl_fuzz_lib)
endforeach()
