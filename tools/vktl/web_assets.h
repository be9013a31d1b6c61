// The client module and the demo page, built into vktl from web/ so that
// `vktl serve` needs no installed files.
#pragma once

#include <string_view>

namespace vktl::cli::serve {

struct Asset {
  const char* type;  // Content-Type
  std::string_view text;
};

extern const Asset kClientModule;  // web/vktl.js
extern const Asset kDemoPage;      // web/demo.html

}  // namespace vktl::cli::serve
