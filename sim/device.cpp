/*
 * Answers decoded requests from the device's stored state. Modules enter a shared list during
 * static initialisation, kept sorted by ModulePlace, and Device::handle offers each request down
 * that list until one answers. What none takes goes to core, which gives a reply in every case, if
 * need be an unknown-command error.
 */
#include "sim/device.h"

#include <algorithm>
#include <cstring>

#include "link/bytes.h"
#include "protocol/commands.h"

namespace vktl::sim {
namespace {

using namespace ::vktl::cmd::core;

struct Module {
  const char* name;
  ModulePlace place;
  Handler handler;
};

// A static inside the function exists from its first use, so registrars in other files can run in
// any order during static initialisation.
std::vector<Module>& modules() {
  static std::vector<Module> list;
  return list;
}

constexpr char kMarker[] = "USB-VKTL32";
constexpr char kSerial[] = "VKTL2026SIM00001";

// The reader's own commands: status, reset, control bits, config, check
// mode and EEPROM.
bool core(Device& dev, const Request& req, Reply& out) {
  const auto& d = req.data;
  switch (req.command) {
    case kStatus:
      out = Reply::ok({dev.status_text.begin(), dev.status_text.end()});
      return true;
    case kReset:
      // A wrong length leaves the switch and is answered as an unknown command, not as a bad
      // parameter.
      if (d.size() != 2) break;
      dev.last_reset = le16(d.data());
      ++dev.reset_count;
      out = Reply::ok();
      return true;
    case kSetControlBit:
    case kClearControlBit:
      if (d.size() != 1) break;
      // Shifting a 32-bit value by 32 or more is undefined, so higher bit numbers are answered ok
      // but change nothing.
      if (d[0] < 32) {
        if (req.command == kSetControlBit) dev.control_bits |= 1u << d[0];
        else dev.control_bits &= ~(1u << d[0]);
      }
      out = Reply::ok();
      return true;
    case kConfig:  // two configuration bytes
      if (d.size() != 2) break;
      dev.config = {d[0], d[1]};
      out = Reply::ok();
      return true;
    case kCheckMode:  // answered in the old mode, switched after
      if (d.size() != 1 || !(d[0] == 0 || d[0] == 1 || d[0] == 0x81)) {
        out = Reply::error(kStatusBadParameter);
        return true;
      }
      dev.pending_check_mode = d[0];
      dev.check_mode_pending = true;
      out = Reply::ok();
      return true;
    case kEepromRead: {  // address (LE), count 1..40
      if (d.size() != 3) break;
      const unsigned at = le16(d.data()), n = d[2];
      // With 512 bytes, address 500 and count 12 just fit; count 13 is refused. The sum is of
      // unsigned ints and cannot wrap.
      if (n < 1 || n > 40 || at + n > dev.eeprom.size()) {
        out = Reply::error(kStatusBadParameter);
        return true;
      }
      out = Reply::ok({dev.eeprom.begin() + at, dev.eeprom.begin() + at + n});
      return true;
    }
    case kEepromWrite: {  // address (LE), count 0..40, bytes
      if (d.size() < 3) break;
      const unsigned at = le16(d.data()), n = d[2];
      // The length must match the count exactly, so the copy never reads past the request. Count 0
      // is accepted and writes nothing.
      if (n > 40 || d.size() != 3u + n || at + n > dev.eeprom.size()) {
        out = Reply::error(kStatusBadParameter);
        return true;
      }
      std::copy_n(d.begin() + 3, n, dev.eeprom.begin() + at);
      out = Reply::ok();
      return true;
    }
    default:
      break;
  }
  out = Reply::error(kStatusUnknownCommand);
  return true;
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(const char* name, ModulePlace place, Handler handler) {
  auto& list = modules();
  list.push_back({name, place, handler});
  // Sorted again after each registration, so the order the modules run in follows the enum and not
  // the order of initialisation.
  std::stable_sort(list.begin(), list.end(), [](const Module& a, const Module& b) { return a.place < b.place; });
}

std::vector<std::string> module_names() {
  std::vector<std::string> out;
  for (const Module& m : modules()) out.emplace_back(m.name);
  return out;
}

Device::Device() : status_text("VKR VKTL-100 contactless reader (sim) 2.06") { set_identity(true); }

void Device::set_identity(bool with_marker) {
  // Clears addresses 315 to 374, so no marker is left when none is wanted; the serial at 400 lies
  // outside.
  std::fill(eeprom.begin() + kMarkerAddress, eeprom.begin() + kMarkerAddress + 60, 0);
  // Leaves out the terminating zero, so 10 bytes are copied.
  if (with_marker) std::memcpy(eeprom.data() + kMarkerAddress, kMarker, sizeof kMarker - 1);
  std::memcpy(eeprom.data() + kSerialAddress, kSerial, 16);
}

Reply Device::handle(const Request& req) {
  Reply out;
  for (const Module& m : modules())
    if (m.handler(*this, req, out)) return out;
  // The result can be ignored, since core returns true on each path.
  core(*this, req, out);
  return out;
}

}  // namespace vktl::sim
