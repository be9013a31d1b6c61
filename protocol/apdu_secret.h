// Which command APDUs carry a PIN or a key in their data: VERIFY, CHANGE
// REFERENCE DATA, RESET RETRY COUNTER and the authentications (external,
// general, internal), the odd INS forms included. Their data is never shown:
// not by vktl, not in a trace of either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vktl::apdu {

// CLA INS P1 P2 and the length byte; what follows is the data (and Le).
inline constexpr size_t kHeader = 5;

inline bool carries_secret(std::span<const uint8_t> apdu) {
  if (apdu.size() <= kHeader) return false;
  switch (apdu[1]) {
    case 0x20:  // VERIFY
    case 0x21:  // VERIFY, odd INS
    case 0x24:  // CHANGE REFERENCE DATA
    case 0x2C:  // RESET RETRY COUNTER
    case 0x82:  // EXTERNAL AUTHENTICATE
    case 0x86:  // GENERAL AUTHENTICATE
    case 0x87:  // GENERAL AUTHENTICATE, odd INS
    case 0x88:  // INTERNAL AUTHENTICATE
      return true;
    default:
      return false;
  }
}

}  // namespace vktl::apdu
