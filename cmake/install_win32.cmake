# The Windows zip (target vktl32_zip, part of make package), made by the
# 32-bit build with the 64-bit one (x64/) beside it:
#
#   bin/vktl32.dll bin/vktl.exe           32-bit (x86), where they always were
#   bin/x64/vktl32.dll bin/x64/vktl.exe   64-bit (x86-64)
#   lib/vktl32.def lib/vktl32.lib lib/libvktl32.dll.a   and the same in lib/x64/
#   include/vktl32.h, dotnet/ (P/Invoke declarations, wrapper, example),
#   examples/, README.md (for integrators), LICENSE.txt
#
# Both import libraries of each DLL are made by llvm-dlltool from the .def:
# its members link with GNU ld, lld-link and MSVC's link.exe alike, /SAFESEH
# included (GNU dlltool's members carry no safe-exception-handler table,
# which lld-link by default and link.exe with /SAFESEH refuse). For x86 the
# .def's names carry the stdcall argument size, and -k imports _rf_read@12
# as the DLL's undecorated rf_read.
# Included by cmake/win32.cmake.

find_program(VKTL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT VKTL_LLVM_DLLTOOL)
  message(STATUS "llvm-dlltool not found: no Windows zip (scripts/install-deps.sh installs llvm)")
  add_custom_target(vktl32_zip COMMAND ${CMAKE_COMMAND} -E echo "the Windows zip needs llvm-dlltool (package llvm)"
                    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()
if(NOT TARGET vktl32_x64)
  add_custom_target(vktl32_zip COMMAND ${CMAKE_COMMAND} -E echo
                    "the Windows zip needs the 64-bit build: install g++-mingw-w64-x86-64" COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

set(vktl_zip_name vktl32-${PROJECT_VERSION}-win32)
set(vktl_zip_root ${CMAKE_BINARY_DIR}/zip/${vktl_zip_name})
set(vktl_zip ${CMAKE_BINARY_DIR}/${vktl_zip_name}.zip)
set(vktl_zip_examples status.c read_block.c apdu.c reader.h README.md)
list(TRANSFORM vktl_zip_examples PREPEND ${CMAKE_SOURCE_DIR}/examples/)
set(vktl_zip_dotnet Vktl32.Native.cs Reader.cs Example.cs Vktl32.Interop.dll.config README.md)
list(TRANSFORM vktl_zip_dotnet PREPEND ${CMAKE_SOURCE_DIR}/bindings/dotnet/)
set(vktl_x64 ${VKTL_WIN64_DIR})

add_custom_command(
  OUTPUT ${vktl_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${vktl_zip_root} ${vktl_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vktl_zip_root}/bin/x64 ${vktl_zip_root}/include ${vktl_zip_root}/lib/x64
          ${vktl_zip_root}/examples ${vktl_zip_root}/dotnet
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vktl32> $<TARGET_FILE:vktl> ${vktl_zip_root}/bin/
  COMMAND ${CMAKE_COMMAND} -E copy ${vktl_x64}/vktl32.dll ${vktl_x64}/vktl.exe ${vktl_zip_root}/bin/x64/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/include/vktl32.h ${vktl_zip_root}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${VKTL_DEF} ${vktl_zip_root}/lib/
  COMMAND ${CMAKE_COMMAND} -E copy ${vktl_x64}/vktl32.def ${vktl_zip_root}/lib/x64/
  COMMAND ${VKTL_LLVM_DLLTOOL} -m i386 -k -d ${VKTL_DEF} -D vktl32.dll -l ${vktl_zip_root}/lib/vktl32.lib
  COMMAND ${VKTL_LLVM_DLLTOOL} -m i386 -k -d ${VKTL_DEF} -D vktl32.dll -l ${vktl_zip_root}/lib/libvktl32.dll.a
  COMMAND ${VKTL_LLVM_DLLTOOL} -m i386:x86-64 -d ${vktl_x64}/vktl32.def -D vktl32.dll
          -l ${vktl_zip_root}/lib/x64/vktl32.lib
  COMMAND ${VKTL_LLVM_DLLTOOL} -m i386:x86-64 -d ${vktl_x64}/vktl32.def -D vktl32.dll
          -l ${vktl_zip_root}/lib/x64/libvktl32.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/LICENSE ${vktl_zip_root}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/windows/README.md ${vktl_zip_root}/README.md
  COMMAND ${CMAKE_COMMAND} -E copy ${vktl_zip_examples} ${vktl_zip_root}/examples/
  COMMAND ${CMAKE_COMMAND} -E copy ${vktl_zip_dotnet} ${vktl_zip_root}/dotnet/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${vktl_zip} --format=zip ${vktl_zip_name}
  DEPENDS vktl32 vktl vktl32_x64 ${VKTL_DEF} ${CMAKE_SOURCE_DIR}/include/vktl32.h ${CMAKE_SOURCE_DIR}/LICENSE
          ${CMAKE_SOURCE_DIR}/packaging/windows/README.md ${vktl_zip_examples} ${vktl_zip_dotnet}
  COMMENT "Windows zip ${vktl_zip_name}.zip"
  VERBATIM)
add_custom_target(vktl32_zip DEPENDS ${vktl_zip})
