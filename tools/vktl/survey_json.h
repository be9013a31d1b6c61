// A surveyed port as vktl list --json and vktl doctor --json give it.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/vktl/survey.h"

namespace vktl::cli::survey {

// Flattens one port into a JSON object built from its fields alone, without touching the system.
// The device and node keys and held_by are present for every port, while the probe object appears
// only once a probe result is stored.
inline nlohmann::json to_json(const Port& p) {
  using nlohmann::json;
  char mode[8];
  // Octal text, as in ls or chmod: mode bits of decimal 432 come out as the string "0660", not as
  // a number.
  std::snprintf(mode, sizeof mode, "%04o", p.access.mode);
  json j = {{"path", p.path},
            {"tty", p.tty},
            {"reader_bridge", p.bridge && !p.given},
            {"given", p.given},
            {"network", p.network},
            {"usb_id", p.usb_id},
            {"usb_device", p.usb_device},
            {"manufacturer", p.manufacturer},
            {"product", p.product},
            {"serial", p.serial},
            {"driver", p.driver},
            {"node",
             {{"exists", p.access.exists},
              {"can_open", p.access.can_open},
              {"owner", p.access.owner},
              {"group", p.access.group},
              {"mode", mode},
              {"by_acl", p.access.by_acl}}}};
  // Starts as an explicit array so that a port nobody holds gives [] rather than null.
  json holders = json::array();
  for (const Holder& h : p.holders) holders.push_back({{"pid", h.pid}, {"name", h.name}, {"command", h.command}});
  j["held_by"] = holders;
  if (p.probe) {
    json r = {{"code", p.probe->code}};
    // Without an answering check mode only the code is given, and the status text is left out too.
    if (p.probe->check_mode) {
      r["check_mode"] = *p.probe->check_mode;
      r["status"] = p.probe->status;
    }
    j["probe"] = r;
  }
  return j;
}

}  // namespace vktl::cli::survey
