/*
 * Turns a found card into JSON: family, kind and uid in every object, the rest just when present.
 */
#include "tools/vktl/field_json.h"

namespace vktl::cli {

json card_json(const field::Card& c) {
  json j = {{"family", field::family_name(c.family)}, {"kind", c.kind}, {"uid", c.uid}};
  if (!c.atqa.empty()) j["atqa"] = c.atqa;
  // Tests presence, not value, so a SAK of 0 is still shown.
  if (c.sak) j["sak"] = *c.sak;
  if (!c.ats.empty()) j["ats"] = c.ats;
  if (!c.atqb.empty()) j["atqb"] = c.atqb;
  if (c.dsfid) j["dsfid"] = *c.dsfid;
  if (c.chip_id) j["chip_id"] = *c.chip_id;
  return j;
}

}  // namespace vktl::cli
