// Words for a failed step. The library's codes and the values with a
// defined meaning (ISO 15693 tag errors, the simulated reader's statuses)
// come from the library's one table; a real reader's status bytes are its
// firmware's, so they are shown as they are, with the hint the step allows.
#include <string>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

const char* hint_text(Hint hint) {
  switch (hint) {
    case Hint::card: return "no card in the field?";
    case Hint::auth: return "wrong key, key type or sector?";
    case Hint::tag: return "no tag in the field?";
    case Hint::tag_answer: return "no tag in the field? (writes and locks need its password first: --password)";
    case Hint::vicinity_any: return "no tag, or several tags, in the field? Name the tag by its UID";
    case Hint::vicinity:
    case Hint::none: break;
  }
  return nullptr;
}

const char* link_hint(int code) {
  switch (code) {
    case VKTL_ERR_TIMEOUT: return "is the reader still connected?";
    default: return nullptr;
  }
}

std::string with_hint(std::string text, const char* hint) {
  if (hint) text += "; " + std::string(hint);
  return text;
}

}  // namespace

std::string Context::explain(int code, Hint hint) {
  if (code <= 0 || code > 255) return with_hint(std::string(vktl_strerror(code)) + " (code " + std::to_string(code) + ")", link_hint(code));
  const std::string status = hex_byte(static_cast<unsigned>(code));
  const bool vicinity = hint == Hint::vicinity || hint == Hint::vicinity_any;
  if (vicinity) {
    const char* iso = vktl_status_text(VKTL_TEXT_TAG_ISO15693, code);
    if (simulated()) {
      // The simulated reader reports what happened on the air in its own
      // status values below those of the tags.
      if (const char* air = vktl_status_text(VKTL_TEXT_SIM_VICINITY, code))
        return std::string(air) + " (the simulated reader's status " + status + ")";
      if (iso) return std::string("the tag refused: ") + iso + " (ISO 15693 error " + status + ")";
      if (const char* sim = vktl_status_text(VKTL_TEXT_SIM_STATUS, code))
        return std::string("the reader refused: ") + sim + " (the simulated reader's status " + status + ")";
      return "the reader refused (status " + status + ")";
    }
    if (iso)
      return with_hint("the tag or the reader refused (code " + status + "; as the tag's ISO 15693 error: " + iso + ")",
                       hint_text(hint));
    return with_hint("the reader refused (status " + status + ")", hint_text(hint));
  }
  // The tag's own status byte and the reader's share the range: neither is named.
  if (hint == Hint::tag_answer) return with_hint("the tag or the reader refused (status " + status + ")", hint_text(hint));
  if (simulated())
    if (const char* sim = vktl_status_text(VKTL_TEXT_SIM_STATUS, code))
      return with_hint(std::string("the reader refused: ") + sim + " (the simulated reader's status " + status + ")",
                       hint_text(hint));
  return with_hint("the reader refused (status " + status + ")", hint_text(hint));
}

}  // namespace vktl::cli
