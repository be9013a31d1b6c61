// A card found in the field as vktl's JSON shows it (scan, watch, the web
// bridge's events).
#pragma once

#include "tools/vktl/cli.h"
#include "tools/vktl/watch.h"

namespace vktl::cli {

json card_json(const field::Card& c);

}  // namespace vktl::cli
