// Command code of the reader's own DES operation (see protocol/commands.h).
#pragma once

#include "protocol/commands.h"

namespace vktl::cmd::crypto {

inline constexpr uint8_t kDes = 0xF0;  // 0, then one 8-byte block

inline constexpr Named kNames[] = {{kDes, "reader des"}};

}  // namespace vktl::cmd::crypto
