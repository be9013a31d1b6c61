# Makes the module-definition file of vktl32.dll, and the table the Windows
# tests check it against, from exports/exports.txt and the compiled objects.
#
#   cmake -DOBJCOPY=... -DLIST=exports.txt -DOBJECTS=objects.txt -DDEF=out.def
#         -DTABLE=out.h [-DSTDCALL=OFF] -P make_def.cmake
#
# STDCALL (the default, 32-bit x86) requires every export to carry its
# stdcall argument size; x86-64 has one calling convention and no decoration.
#
# An export is in the table when an object exports it (a dllexport
# definition leaves an -export directive in the object's .drectve section);
# its name comes from the list, its ordinal too. An object that exports a
# name the list does not hold stops the build: the linker would give it a
# free ordinal, one of the slots that must stay empty.

cmake_minimum_required(VERSION 3.20)

foreach(var OBJCOPY LIST OBJECTS DEF TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_def.cmake: ${var} not given")
  endif()
endforeach()
if(NOT DEFINED STDCALL)
  set(STDCALL ON)
endif()

# What the objects export: undecorated name -> name as defined (with its
# stdcall argument size), which the linker's --kill-at strips again.
get_filename_component(work "${DEF}" DIRECTORY)
set(drectve "${work}/drectve.tmp")
file(STRINGS "${OBJECTS}" objects)
set(exported)
foreach(obj IN LISTS objects)
  if(obj STREQUAL "")
    continue()
  endif()
  file(REMOVE "${drectve}")
  execute_process(COMMAND "${OBJCOPY}" -O binary --only-section=.drectve "${obj}" "${drectve}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_def.cmake: ${OBJCOPY} failed on ${obj}: ${err}")
  endif()
  if(NOT EXISTS "${drectve}")
    continue()
  endif()
  file(STRINGS "${drectve}" lines)
  string(JOIN " " text ${lines})
  string(REGEX MATCHALL "-export:\"?[^\" ,]+" directives "${text}")
  foreach(d IN LISTS directives)
    string(REGEX REPLACE "^-export:\"?" "" defined "${d}")
    string(REGEX REPLACE "@[0-9]+$" "" name "${defined}")
    if(STDCALL AND name STREQUAL defined)
      message(FATAL_ERROR "${name} is exported without the stdcall convention")
    elseif(NOT STDCALL AND NOT name STREQUAL defined)
      message(FATAL_ERROR "${defined} carries a stdcall decoration in a build without stdcall")
    endif()
    list(APPEND exported "${name}")
    set(defined_as_${name} "${defined}")
  endforeach()
endforeach()
file(REMOVE "${drectve}")

# The list: "ordinal name family" lines, # comments.
file(STRINGS "${LIST}" list_lines)
set(empty_ordinals 66 67 68 82 97 107)
set(listed)
set(def "LIBRARY vktl32.dll\nEXPORTS\n")
set(table "/* Made by exports/make_def.cmake from exports/exports.txt. */\n")
string(APPEND table "struct vktl_export { int ordinal; const char *name; int built; };\n")
string(APPEND table "static const struct vktl_export vktl_exports[] = {\n")
set(built 0)
set(total 0)
foreach(line IN LISTS list_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9]+)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([a-z0-9_]+)$")
    message(FATAL_ERROR "exports.txt: cannot read \"${line}\"")
  endif()
  set(ordinal ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(ordinal LESS 1 OR ordinal GREATER 182 OR ordinal IN_LIST empty_ordinals)
    message(FATAL_ERROR "exports.txt: ${name} has ordinal ${ordinal}, which is not a slot of the table")
  endif()
  if(DEFINED seen_ordinal_${ordinal} OR name IN_LIST listed)
    message(FATAL_ERROR "exports.txt: ${name} or ordinal ${ordinal} listed twice")
  endif()
  set(seen_ordinal_${ordinal} 1)
  list(APPEND listed ${name})
  math(EXPR total "${total} + 1")
  if(name IN_LIST exported)
    string(APPEND def "    ${defined_as_${name}} @${ordinal}\n")
    string(APPEND table "    {${ordinal}, \"${name}\", 1},\n")
    math(EXPR built "${built} + 1")
  else()
    string(APPEND table "    {${ordinal}, \"${name}\", 0},\n")
  endif()
endforeach()
string(APPEND table "};\n")

foreach(name IN LISTS exported)
  if(NOT name IN_LIST listed)
    message(FATAL_ERROR "${name} is exported but has no ordinal in exports/exports.txt")
  endif()
endforeach()

# Rewritten only on change, so an unchanged table relinks nothing.
foreach(pair "DEF;def" "TABLE;table")
  list(GET pair 0 file_var)
  list(GET pair 1 content_var)
  set(old "")
  if(EXISTS "${${file_var}}")
    file(READ "${${file_var}}" old)
  endif()
  if(NOT old STREQUAL "${${content_var}}")
    file(WRITE "${${file_var}}" "${${content_var}}")
  endif()
endforeach()
message(STATUS "vktl32.def: ${built} of ${total} exports built")
