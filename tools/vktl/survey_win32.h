// What vktl list and vktl doctor look at on Windows: the registry entries
// Open_USB reads for the reader's USB bridge, the COM ports Windows lists,
// whether each opens, and (on request) what a reader on it answers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/vktl/probe.h"

namespace vktl::cli::registry {

// Where Open_USB looks (under HKEY_LOCAL_MACHINE): one subkey per instance
// of the bridge, its FriendlyName ending in "(COMn)".
inline constexpr const char* kBridgeKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_058f&Pid_9720";
// The COM ports the system has, value name -> port name.
inline constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Open_USB tries at most this many of the bridge's ports.
inline constexpr int kMaxTried = 7;

// One instance of the bridge, as Open_USB's scan meets it.
struct Instance {
  std::string key;                  // the instance's subkey
  std::optional<std::string> name;  // FriendlyName (its first 255 characters), absent when missing
  std::optional<int> com;           // the number after "(COM", when there is one
  bool tried = false;               // one of the ports Open_USB tries
  std::string why;                  // why the scan passes it over, or ends at it
};

using cli::Probe;

struct Port {
  std::string name;     // COM3
  std::string device;   // \Device\Serial0, what SERIALCOMM maps to it
  bool bridge = false;  // an instance of the reader's bridge names it
  bool given = false;   // named with --device
  bool listed = false;  // SERIALCOMM lists it
  // Whether it opens now: 0, VKTL_ERR_PORT_IN_USE or VKTL_ERR_OPEN. Only the
  // bridge's ports and the given one are tried; nothing is sent.
  std::optional<int32_t> open_code;
  unsigned long error = 0;  // the system's error code when it does not open
  std::optional<Probe> probe;
};

struct View {
  bool bridge_key = false;  // the bridge's key exists
  bool scan_ended = false;  // an instance without "(COM" ends Open_USB's scan: it finds nothing
  std::vector<Instance> instances;
  std::vector<Port> ports;  // the bridge's ports in Open_USB's order, then the given one, then the others
};

// given: the --device port, looked at as well.
View survey(const std::string& given = {});
// Opens each bridge port (and the given one) in each check mode until a
// reader answers.
void probe(View& v);

std::vector<std::string> describe(const Port& p);
nlohmann::json to_json(const Port& p);
nlohmann::json to_json(const Instance& i);

struct Finding {
  std::string port;
  bool problem = true;
  std::string what;
  std::string fix;
};
std::vector<Finding> diagnose(const View& v);

// Lines for the no-reader message: what the registry holds for the bridge.
std::string seen_text(const View& v);

}  // namespace vktl::cli::registry
