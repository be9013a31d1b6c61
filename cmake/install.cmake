# Installing and packaging: versioned library, install rules, pkg-config file,
# CMake package, man pages, udev rule, Debian packages (make package), and
# their tests. Included by CMakeLists.txt once the targets exist; the Windows
# build has its own part, cmake/install_win32.cmake.
#
#   make install PREFIX=/usr/local [DESTDIR=/tmp/stage]
#   make package          build/packages/*.deb (and the Windows zip)
#
# Adding a component to the Debian packages (a driver, a Python package):
# install its files with COMPONENT <name>, then describe the package once,
# anywhere in the tree:
#
#   install(TARGETS ifd_vktl LIBRARY DESTINATION lib/pcsc/drivers COMPONENT pcsc)
#   vktl_deb_package(pcsc NAME libifd-vktl SECTION libs
#                    DEPENDS "pcscd, libvktl32-1 (= ${PROJECT_VERSION})"
#                    SUMMARY "PC/SC driver for VKTL contactless card readers"
#                    DESCRIPTION "A pcsc-lite IFD handler ...")
#
# It gets its copyright file and changelog, dependencies of its ELF files
# from dpkg-shlibdeps (except on libvktl32-1, which DEPENDS names), and the
# checks of tests/packaging/deb_test.sh: add its files to
# tests/packaging/deb_contents.txt. ARCHITECTURE all for a package without
# compiled code. packaging/README.md has the rest.

# On Debian and its derivatives libraries go to lib/<multiarch> whatever the
# prefix, as debhelper builds put them: the loader, pkg-config and CMake all
# search /usr/local/lib/<multiarch> too, and one build tree serves both
# `make install` and `make package`.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The SONAME's number changes only when the binary interface breaks; the
# 176 exports are fixed, so it stays 1 across releases.
set(VKTL_SOVERSION 1)
set_target_properties(vktl32 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VKTL_SOVERSION})

foreach(dir LIBDIR INCLUDEDIR BINDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix, so the install can move")
  endif()
endforeach()

# The tools find the library relative to themselves, in any prefix (lintian
# accepts $ORIGIN paths; /usr needs none but is not hurt).
file(RELATIVE_PATH vktl_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(vktl PROPERTIES INSTALL_RPATH "$ORIGIN/${vktl_bin_to_lib}")

set(VKTL_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(VKTL_STAGE ${CMAKE_BINARY_DIR}/packaging)
set(VKTL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vktl32)

# ---- Library, header, pkg-config, CMake package --------------------------------
install(TARGETS vktl32 EXPORT vktl32Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/vktl32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH vktl_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" vktl_pc_to_prefix "${vktl_pc_to_prefix}")
configure_file(${VKTL_PACKAGING}/pkgconfig/vktl32.pc.in ${VKTL_STAGE}/vktl32.pc @ONLY)
install(FILES ${VKTL_STAGE}/vktl32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT vktl32Targets NAMESPACE vktl32:: DESTINATION ${VKTL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${VKTL_PACKAGING}/cmake/vktl32Config.cmake.in ${VKTL_STAGE}/vktl32Config.cmake
                              INSTALL_DESTINATION ${VKTL_CMAKE_DIR})
write_basic_package_version_file(${VKTL_STAGE}/vktl32ConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${VKTL_STAGE}/vktl32Config.cmake ${VKTL_STAGE}/vktl32ConfigVersion.cmake
        DESTINATION ${VKTL_CMAKE_DIR} COMPONENT dev)

# ---- Tools, man pages, udev rule, documents -------------------------------------
install(TARGETS vktl vktl-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The Wireshark dissector of the trace's pcap form, in Wireshark's global
# Lua plugin folder (`tshark -G folders`: /usr/lib/<multiarch>/wireshark/plugins
# on Debian), where Wireshark and tshark load it by themselves.
set(VKTL_WIRESHARK_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
    "Wireshark's Lua plugin folder, relative to the install prefix")
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/vktl.lua DESTINATION ${VKTL_WIRESHARK_PLUGINDIR} COMPONENT tools)
# vktl serve's client module and demo page for page authors (vktl carries its
# own copy), its protocol, and the systemd user unit that runs it.
install(FILES ${CMAKE_SOURCE_DIR}/web/vktl.js ${CMAKE_SOURCE_DIR}/web/demo.html ${CMAKE_SOURCE_DIR}/web/demo.js
              ${CMAKE_SOURCE_DIR}/web/demo.css
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vktl/web COMPONENT tools)
install(FILES ${VKTL_PACKAGING}/systemd/vktl-serve.service DESTINATION lib/systemd/user COMPONENT tools)

# Installed compressed, as Debian wants them and man reads them.
set(vktl_man_pages vktl.1 vktl-sim.1 vktl32.3)
set(vktl_man_gz)
foreach(page IN LISTS vktl_man_pages)
  set(gz ${VKTL_STAGE}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${VKTL_STAGE}/man
                     COMMAND gzip -9n -c ${VKTL_PACKAGING}/man/${page} > ${gz}
                     DEPENDS ${VKTL_PACKAGING}/man/${page} VERBATIM)
  list(APPEND vktl_man_gz ${gz})
endforeach()
# Debian's copyright file is the LICENSE text in the machine-readable form;
# the changelog is packaging/debian/changelog, whose first entry must be
# this version.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VKTL_PACKAGING}/debian/changelog ${CMAKE_SOURCE_DIR}/LICENSE)
file(STRINGS ${VKTL_PACKAGING}/debian/changelog vktl_changelog_top LIMIT_COUNT 1)
if(NOT vktl_changelog_top MATCHES "^vktl32 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first entry is not version ${PROJECT_VERSION}")
endif()
add_custom_command(OUTPUT ${VKTL_STAGE}/changelog.gz
                   COMMAND gzip -9n -c ${VKTL_PACKAGING}/debian/changelog > ${VKTL_STAGE}/changelog.gz
                   DEPENDS ${VKTL_PACKAGING}/debian/changelog VERBATIM)
# The license text is what follows the copyright line, indented, with "."
# for empty lines.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE vktl_license_file)
string(REGEX MATCHALL "[^\n]*\n" vktl_license_lines "${vktl_license_file}")
set(vktl_license "")
set(vktl_license_started FALSE)
foreach(line IN LISTS vktl_license_lines)
  string(STRIP "${line}" line)
  if(vktl_license_started AND (line OR vktl_license))
    if(line)
      string(APPEND vktl_license " ${line}\n")
    else()
      string(APPEND vktl_license " .\n")
    endif()
  elseif(line MATCHES "^Copyright ")
    set(vktl_license_started TRUE)
  endif()
endforeach()
string(STRIP "${vktl_license}" vktl_license)
set(vktl_license " ${vktl_license}")
configure_file(${VKTL_PACKAGING}/debian/copyright.in ${VKTL_STAGE}/copyright @ONLY)
# Shell completions, generated from vktl's own command tree.
set(vktl_completion ${VKTL_STAGE}/completion)
add_custom_command(OUTPUT ${vktl_completion}/vktl ${vktl_completion}/_vktl ${vktl_completion}/vktl.fish
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${vktl_completion}
                   COMMAND $<TARGET_FILE:vktl> completion bash > ${vktl_completion}/vktl
                   COMMAND $<TARGET_FILE:vktl> completion zsh > ${vktl_completion}/_vktl
                   COMMAND $<TARGET_FILE:vktl> completion fish > ${vktl_completion}/vktl.fish
                   DEPENDS vktl VERBATIM)
add_custom_target(vktl_packaging_files ALL DEPENDS ${vktl_man_gz} ${VKTL_STAGE}/changelog.gz
                  ${vktl_completion}/vktl ${vktl_completion}/_vktl ${vktl_completion}/vktl.fish)
# Where bash-completion, zsh (Debian's vendor folder) and fish look by themselves.
install(FILES ${vktl_completion}/vktl DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
install(FILES ${vktl_completion}/_vktl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
install(FILES ${vktl_completion}/vktl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT tools)

install(FILES ${VKTL_STAGE}/man/vktl.1.gz ${VKTL_STAGE}/man/vktl-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${VKTL_STAGE}/man/vktl32.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
# udev reads /usr/lib/udev/rules.d and /usr/local/lib/udev/rules.d; from any
# other prefix copy the rule to /etc/udev/rules.d.
install(FILES ${VKTL_PACKAGING}/udev/60-vktl.rules DESTINATION lib/udev/rules.d COMPONENT runtime)

set(vktl_examples status.c read_block.c apdu.c reader.h CMakeLists.txt Makefile README.md)
list(TRANSFORM vktl_examples PREPEND ${CMAKE_SOURCE_DIR}/examples/)
# A plain install keeps its documents in share/doc/vktl32; the packages each
# have their own folder (below).
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/trace.md
              ${CMAKE_SOURCE_DIR}/docs/bridge.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(FILES ${vktl_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)

# ---- Debian packages -------------------------------------------------------------
set(VKTL_PACKAGE_MAINTAINER "vktl32 authors <vktl32-authors@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# vktl_deb_package(COMPONENT NAME pkg SECTION s SUMMARY line DESCRIPTION text
#                  [DEPENDS "a, b (>= 1)"] [ARCHITECTURE all]
#                  [CONTROL file.postinst file.triggers ...])
# DESCRIPTION: paragraphs separated by "\n", wrapped here. CONTROL: control
# archive members, each named by what follows its last dot.
function(vktl_deb_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SECTION;SUMMARY;DESCRIPTION;DEPENDS;ARCHITECTURE" "CONTROL")
  foreach(required NAME SECTION SUMMARY DESCRIPTION)
    if(NOT arg_${required})
      message(FATAL_ERROR "vktl_deb_package(${component}): ${required} missing")
    endif()
  endforeach()
  set(control)
  foreach(file IN LISTS arg_CONTROL)
    string(REGEX REPLACE "^.*\\." "" member "${file}")
    configure_file(${file} ${VKTL_STAGE}/deb-${component}/${member} COPYONLY)
    list(APPEND control ${VKTL_STAGE}/deb-${component}/${member})
  endforeach()
  set(arg_CONTROL "${control}")
  set_property(GLOBAL APPEND PROPERTY VKTL_DEB_COMPONENTS ${component})
  foreach(field NAME SECTION SUMMARY DESCRIPTION DEPENDS ARCHITECTURE CONTROL)
    set_property(GLOBAL PROPERTY VKTL_DEB_${component}_${field} "${arg_${field}}")
  endforeach()
  # Only in the package: a plain install has LICENSE in share/doc/vktl32.
  install(FILES ${VKTL_STAGE}/copyright ${VKTL_STAGE}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${arg_NAME} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

# Its own postinst and postrm re-apply the udev rule; they also keep CPack
# from writing ldconfig calls, which the trigger replaces.
vktl_deb_package(runtime NAME libvktl32-${VKTL_SOVERSION} SECTION libs
  CONTROL ${VKTL_PACKAGING}/debian/libvktl32.postinst ${VKTL_PACKAGING}/debian/libvktl32.postrm
          ${VKTL_PACKAGING}/debian/libvktl32.triggers
  SUMMARY "driver library for VKTL contactless card readers"
  DESCRIPTION "libvktl32 drives desktop contactless card readers of the VKTL family attached through the USB-serial bridge 058f:9720: MIFARE Classic cards, ISO 14443-4 CPU cards of type A and B, SAM and contact slots, ISO 15693 and I-CODE1 tags, SRIX4K, AT88RF020 and at080 tags, and the reader's buzzer, display, clock and EEPROM.\nThis package holds the shared library and the udev rule that gives the dialout group and the seat user access to the reader.")
vktl_deb_package(dev NAME libvktl32-dev SECTION libdevel
  DEPENDS "libvktl32-${VKTL_SOVERSION} (= ${PROJECT_VERSION})"
  SUMMARY "driver library for VKTL contactless card readers (development files)"
  DESCRIPTION "libvktl32 drives desktop contactless card readers of the VKTL family attached through the USB-serial bridge 058f:9720.\nThis package holds the C header, the pkg-config file, the CMake package (target vktl32::vktl32), the vktl32(3) manual page and example programs.")
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/trace.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvktl32-dev COMPONENT dev EXCLUDE_FROM_ALL)
install(FILES ${vktl_examples} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvktl32-dev/examples
        COMPONENT dev EXCLUDE_FROM_ALL)
# The API reference (make docs), where Doxygen is there to make it.
if(VKTL_DOXYGEN)
  install(DIRECTORY ${VKTL_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvktl32-dev/html
          COMPONENT dev EXCLUDE_FROM_ALL)
endif()
vktl_deb_package(tools NAME vktl-tools SECTION utils
  DEPENDS "libvktl32-${VKTL_SOVERSION} (= ${PROJECT_VERSION})"
  SUMMARY "command-line tool and simulated reader for VKTL card readers"
  DESCRIPTION "vktl works a VKTL contactless card reader from the command line: reader status and EEPROM, MIFARE Classic blocks, values, dumps and restores, APDUs to CPU cards and SAMs, ISO 15693, I-CODE1 and other tags, and the peripherals of terminal models. vktl serve offers the reader to allowed web pages over a local WebSocket, and vktl wedge types each card's UID into the focused window.\nvktl-sim plays such a reader, with cards in its field, on a pseudo-terminal, for trying applications without hardware.")
install(FILES ${CMAKE_SOURCE_DIR}/docs/bridge.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vktl-tools COMPONENT tools
        EXCLUDE_FROM_ALL)

# Wraps each paragraph of text at 72 columns and separates them by empty
# lines, for a Description field.
function(vktl_wrap text out)
  set(result "")
  string(REPLACE "\n" ";" paragraphs "${text}")
  foreach(paragraph IN LISTS paragraphs)
    string(REPLACE " " ";" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" length)
      if(line AND length GREATER 72)
        string(APPEND result "${line}\n")
        set(line "${word}")
      elseif(line)
        string(APPEND line " ${word}")
      else()
        set(line "${word}")
      endif()
    endforeach()
    string(APPEND result "${line}\n\n")
  endforeach()
  string(STRIP "${result}" result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# CPack reads the variables once every directory has described its packages.
function(vktl_configure_cpack)
  get_property(components GLOBAL PROPERTY VKTL_DEB_COMPONENTS)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME vktl32)
  set(CPACK_PACKAGE_VENDOR "the vktl32 authors")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_COMPONENTS_ALL ${components})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE vktl32)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VKTL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # vktl's libvktl32.so.1 is the runtime package's: found here, depended on
  # by name above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  foreach(c IN LISTS components)
    string(TOUPPER ${c} C)
    foreach(field NAME SECTION SUMMARY DESCRIPTION DEPENDS ARCHITECTURE CONTROL)
      get_property(${field} GLOBAL PROPERTY VKTL_DEB_${c}_${field})
    endforeach()
    set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${NAME})
    set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${SECTION})
    vktl_wrap("${DESCRIPTION}" DESCRIPTION)
    set(CPACK_DEBIAN_${C}_DESCRIPTION "${SUMMARY}\n${DESCRIPTION}")
    if(CONTROL)
      set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA "${CONTROL}")
      set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
    endif()
    if(DEPENDS)
      set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${DEPENDS}")
    endif()
    if(ARCHITECTURE)
      set(CPACK_DEBIAN_${C}_PACKAGE_ARCHITECTURE ${ARCHITECTURE})
    endif()
  endforeach()
  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vktl_configure_cpack)

# ---- Tests -------------------------------------------------------------------------
# Against the plain build only: a sanitized library cannot be loaded by an
# uninstrumented program.
if(VKTL_TESTS AND NOT VKTL_SANITIZE)
  set(vktl_packaging_tests ${CMAKE_SOURCE_DIR}/tests/packaging)
  add_test(NAME man_pages COMMAND ${vktl_packaging_tests}/check_man.py ${VKTL_PACKAGING}/man
           $<TARGET_FILE:vktl> $<TARGET_FILE:vktl-sim> ${CMAKE_SOURCE_DIR}/include/vktl32.h)
  add_test(NAME udev_rule COMMAND ${vktl_packaging_tests}/check_udev.py ${VKTL_PACKAGING}/udev/60-vktl.rules)
  add_test(NAME install_deps_lock COMMAND ${vktl_packaging_tests}/install_deps_lock_test.sh)
  add_test(NAME install_tree COMMAND ${vktl_packaging_tests}/install_test.sh ${CMAKE_BINARY_DIR}
           ${PROJECT_VERSION} ${CMAKE_INSTALL_LIBDIR} $<TARGET_FILE:vktl_tests>)
  add_test(NAME deb_packages COMMAND ${vktl_packaging_tests}/deb_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
           ${CMAKE_INSTALL_LIBDIR} ${vktl_packaging_tests}/deb_contents.txt $<LOWER_CASE:$<CONFIG>>)
  # They compile and run lintian: ctest -j counts them as more than one job.
  set_tests_properties(install_tree deb_packages PROPERTIES TIMEOUT 300 PROCESSORS 3)
  set_tests_properties(deb_packages PROPERTIES SKIP_RETURN_CODE 77)
endif()
