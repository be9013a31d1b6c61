// The words table for C callers (Linux-only extras: the DLL keeps exactly
// its 176 exports).
#include "link/words.h"
#include "vktl32.h"

extern "C" {

// Turns numeric codes into words through the shared vktl::words lookups. The first export has
// words for any code, while the second picks a table by kind and can return nullptr.
VKTL_API const char* VKTL_CALL vktl_strerror(int32_t code) { return vktl::words::return_code(code); }

VKTL_API const char* VKTL_CALL vktl_status_text(int32_t kind, int32_t value) {
  using namespace vktl::words;
  switch (kind) {
    case VKTL_TEXT_TAG_ISO15693:
      if (const Entry* e = find(iso15693_errors(), value)) return e->text;
      return nullptr;
    case VKTL_TEXT_CARD_ISO7816:
      // The range test precedes the cast, since 0x19000 would otherwise shrink to 0x9000 and get
      // its text.
      return value >= 0 && value <= 0xFFFF ? status_word(static_cast<uint16_t>(value)) : nullptr;
    case VKTL_TEXT_SIM_STATUS:
      if (const Entry* e = find(simulator_statuses(), value)) return e->text;
      return nullptr;
    case VKTL_TEXT_SIM_VICINITY:
      if (const Entry* e = find(simulator_vicinity(), value)) return e->text;
      return nullptr;
    default:
      return nullptr;
  }
}

}  // extern "C"
