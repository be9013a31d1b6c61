# The Windows zip (target vktl32_zip, part of make package): the DLL, the
# header, the module-definition file, and import libraries for MinGW
# (libvktl32.dll.a) and MSVC (vktl32.lib), with the license and the example
# programs. Included by cmake/win32.cmake.
#
# Both import libraries are made by dlltool from the .def, whose names carry
# the stdcall argument size: with --kill-at a caller's reference to
# _rf_read@12 is imported as the DLL's undecorated rf_read. (The linker's own
# import library keeps no decoration, which stdcall callers cannot use.)

find_program(VKTL_DLLTOOL NAMES ${VKTL_MINGW_PREFIX}-dlltool dlltool REQUIRED)

set(vktl_zip_name vktl32-${PROJECT_VERSION}-win32)
set(vktl_zip_root ${CMAKE_BINARY_DIR}/zip/${vktl_zip_name})
set(vktl_zip ${CMAKE_BINARY_DIR}/${vktl_zip_name}.zip)
set(vktl_zip_examples status.c read_block.c apdu.c reader.h README.md)
list(TRANSFORM vktl_zip_examples PREPEND ${CMAKE_SOURCE_DIR}/examples/)

add_custom_command(
  OUTPUT ${vktl_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${vktl_zip_root} ${vktl_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vktl_zip_root}/bin ${vktl_zip_root}/include ${vktl_zip_root}/lib
          ${vktl_zip_root}/examples
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vktl32> ${vktl_zip_root}/bin/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/include/vktl32.h ${vktl_zip_root}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${VKTL_DEF} ${vktl_zip_root}/lib/
  COMMAND ${VKTL_DLLTOOL} --kill-at --def ${VKTL_DEF} --dllname vktl32.dll
          --output-lib ${vktl_zip_root}/lib/libvktl32.dll.a
  COMMAND ${VKTL_DLLTOOL} --kill-at --def ${VKTL_DEF} --dllname vktl32.dll
          --output-lib ${vktl_zip_root}/lib/vktl32.lib
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/LICENSE ${vktl_zip_root}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/README.md ${vktl_zip_root}/README.md
  COMMAND ${CMAKE_COMMAND} -E copy ${vktl_zip_examples} ${vktl_zip_root}/examples/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${vktl_zip} --format=zip ${vktl_zip_name}
  DEPENDS vktl32 ${VKTL_DEF} ${CMAKE_SOURCE_DIR}/include/vktl32.h ${CMAKE_SOURCE_DIR}/LICENSE
          ${CMAKE_SOURCE_DIR}/README.md ${vktl_zip_examples}
  COMMENT "Windows zip ${vktl_zip_name}.zip"
  VERBATIM)
add_custom_target(vktl32_zip DEPENDS ${vktl_zip})
