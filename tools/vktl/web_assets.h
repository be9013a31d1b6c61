// The client module and the demo page, built into vktl from web/ so that
// `vktl serve` needs no installed files.
#pragma once

#include <string_view>

namespace vktl::cli::serve {

struct Asset {
  const char* path;  // as requested: "/vktl.js"
  const char* type;  // Content-Type
  std::string_view text;
  bool demo;         // served only with --demo
};

// The file of web/ at this request path ("/" is the demo page), or nothing.
const Asset* find_asset(std::string_view path);

}  // namespace vktl::cli::serve
