# Writes OUT, a C++ file with the files of web/ that vktl serve hands out,
# each as a byte array (whatever it holds) with its path and type.
set(files vktl.js demo.html demo.js demo.css)
set(arrays "")
set(table "")
set(n 0)
foreach(name IN LISTS files)
  file(READ "${WEB}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char k${n}[] = {${bytes}};\n")
  get_filename_component(ext "${name}" LAST_EXT)
  set(type "text/javascript; charset=utf-8")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  endif()
  set(demo true)
  if(name STREQUAL "vktl.js")
    set(demo false)
  endif()
  string(APPEND table "    {\"/${name}\", \"${type}\", {reinterpret_cast<const char*>(k${n}), sizeof k${n}}, ${demo}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Made by cmake/embed_web.cmake from web/; not to be edited.\n"
"#include \"tools/vktl/web_assets.h\"\n"
"namespace vktl::cli::serve {\nnamespace {\n${arrays}"
"const Asset kAssets[] = {\n${table}};\n}  // namespace\n"
"const Asset* find_asset(std::string_view path) {\n"
"  if (path == \"/\") path = \"/demo.html\";\n"
"  for (const Asset& a : kAssets)\n    if (path == a.path) return &a;\n  return nullptr;\n}\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
