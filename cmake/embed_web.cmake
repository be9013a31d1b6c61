# Writes OUT, a C++ file defining the web assets of vktl serve from the
# files in web/ (as byte arrays, whatever they hold).
function(asset_bytes path var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()
asset_bytes("${WEB}/vktl.js" module)
asset_bytes("${WEB}/demo.html" demo)
file(WRITE "${OUT}.tmp"
"// Made by cmake/embed_web.cmake from web/; not to be edited.\n"
"#include \"tools/vktl/web_assets.h\"\n"
"namespace vktl::cli::serve {\nnamespace {\n"
"const unsigned char kModule[] = {${module}};\nconst unsigned char kDemo[] = {${demo}};\n}\n"
"const Asset kClientModule{\"text/javascript; charset=utf-8\", {reinterpret_cast<const char*>(kModule), sizeof kModule}};\n"
"const Asset kDemoPage{\"text/html; charset=utf-8\", {reinterpret_cast<const char*>(kDemo), sizeof kDemo}};\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
