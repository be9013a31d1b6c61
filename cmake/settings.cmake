# Build settings of the library. Key material lives here, as cache values a
# build can override (-DNAME=...), never as constants in the code.

# rf_load_key sends, next to each key, the entry of one of two tables picked
# by the reader mode (Set_Reader_Mode 0 or 1) and indexed by the sector.
# Each table is a list of 12-hex-digit entries separated by ';'.
set(VKTL_LOAD_KEY_TABLE_0
    "000000000000;010101010101;020202020202;030303030303;040404040404;050505050505;060606060606;070707070707;080808080808;090909090909;0A0A0A0A0A0A;0B0B0B0B0B0B;0C0C0C0C0C0C;0D0D0D0D0D0D;0E0E0E0E0E0E;0F0F0F0F0F0F;101010101010"
    CACHE STRING "rf_load_key table for reader mode 0: 17 entries of 12 hex digits, ';'-separated")
set(VKTL_LOAD_KEY_TABLE_1
    "808080808080;818181818181;828282828282;838383838383;848484848484;858585858585;868686868686;878787878787;888888888888;898989898989;8A8A8A8A8A8A;8B8B8B8B8B8B;8C8C8C8C8C8C;8D8D8D8D8D8D;8E8E8E8E8E8E;8F8F8F8F8F8F"
    CACHE STRING "rf_load_key table for reader mode 1: 16 entries of 12 hex digits, ';'-separated")

# Checks a table and gives it back as one run of hex digits.
function(vktl_load_key_table name entries out)
  set(table "${${name}}")
  list(LENGTH table count)
  if(NOT count EQUAL entries)
    message(FATAL_ERROR "${name} must have ${entries} entries, has ${count}")
  endif()
  foreach(entry IN LISTS table)
    if(NOT entry MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
      message(FATAL_ERROR "${name}: '${entry}' is not 12 hex digits")
    endif()
  endforeach()
  string(JOIN "" digits ${table})
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()

vktl_load_key_table(VKTL_LOAD_KEY_TABLE_0 17 vktl_table0_digits)
vktl_load_key_table(VKTL_LOAD_KEY_TABLE_1 16 vktl_table1_digits)

# Everything built from the library's sources links this: the library, the
# fuzz library, and the tests, which check what goes on the wire against the
# same values.
add_library(vktl_settings INTERFACE)
target_compile_definitions(vktl_settings INTERFACE
                           "VKTL_LOAD_KEY_TABLE_0=\"${vktl_table0_digits}\""
                           "VKTL_LOAD_KEY_TABLE_1=\"${vktl_table1_digits}\"")
