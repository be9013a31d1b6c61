// The registry view behind vktl list, vktl doctor and the no-reader message
// on Windows. The scan of the bridge's instances follows Open_USB's rules,
// so that what is shown is what Open_USB will do: instances in subkey order,
// the first 255 characters of FriendlyName, the number after "(COM" (1..256
// count), the first seven such ports tried, and a FriendlyName without
// "(COM" ending the scan with nothing found.
#include "tools/vktl/survey_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vktl32.h"

namespace vktl::cli::registry {
namespace {

std::vector<std::string> subkeys(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    const LONG r = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) break;
    out.emplace_back(name, size);
  }
  return out;
}

std::optional<std::string> text_value(HKEY key, const char* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
  std::vector<char> buf(size + 1);
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return std::string();  // as Open_USB's scan reads a value it cannot read
  buf[std::min<size_t>(size, buf.size() - 1)] = 0;
  return std::string(buf.data(), strnlen(buf.data(), 255));
}

// The number "%d" reads after "(COM"; nullopt without the marker.
std::optional<int> com_after_marker(const std::string& text) {
  const size_t at = text.find("(COM");
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + 4;
  char* end = nullptr;
  const long n = std::strtol(p, &end, 10);
  if (end == p) return 0;
  return static_cast<int>(std::clamp<long>(n, -1000000, 1000000));
}

std::string port_path(const std::string& name) {
  // COM10 and up open only under the device namespace.
  return name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string plain_name(const std::string& name) { return upper(name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name); }

void try_open(Port& p) {
  const HANDLE h =
      CreateFileA(port_path(p.name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    p.error = GetLastError();
    p.open_code = p.error == ERROR_ACCESS_DENIED ? VKTL_ERR_PORT_IN_USE : VKTL_ERR_OPEN;
    return;
  }
  CloseHandle(h);
  p.open_code = 0;
}

std::string system_words(unsigned long code) {
  char buf[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                 sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "system error " + std::to_string(code) : s + " (system error " + std::to_string(code) + ")";
}

std::string open_words(const Port& p) {
  if (!p.open_code) return "";
  if (p.open_code == 0) return "free, it opens";
  if (p.open_code == VKTL_ERR_PORT_IN_USE) return "in use by another program (or this user may not open it)";
  return "does not open: " + system_words(p.error);
}

}  // namespace

View survey(const std::string& given) {
  View v;
  HKEY bridge;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBridgeKey, 0, KEY_READ, &bridge) == ERROR_SUCCESS) {
    v.bridge_key = true;
    int tried = 0;
    for (const std::string& sub : subkeys(bridge)) {
      Instance i;
      i.key = sub;
      HKEY k;
      if (RegOpenKeyExA(bridge, sub.c_str(), 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
        i.name = text_value(k, "FriendlyName");
        RegCloseKey(k);
      }
      if (v.scan_ended) {
        i.why = "after the end of Open_USB's scan";
      } else if (!i.name) {
        i.why = "no FriendlyName: passed over";
      } else if (!(i.com = com_after_marker(*i.name))) {
        i.why = "its FriendlyName has no \"(COM\": Open_USB's scan ends here and finds nothing";
        v.scan_ended = true;
      } else if (*i.com < 1 || *i.com > 256) {
        i.why = "COM" + std::to_string(*i.com) + " is no port number: passed over";
      } else if (tried >= kMaxTried) {
        i.why = "Open_USB tries only the first " + std::to_string(kMaxTried) + " ports";
      } else {
        i.tried = true;
        ++tried;
      }
      v.instances.push_back(i);
    }
    RegCloseKey(bridge);
  }
  if (v.scan_ended)
    for (Instance& i : v.instances) i.tried = false;

  auto port_named = [&v](const std::string& name) -> Port& {
    for (Port& p : v.ports)
      if (plain_name(p.name) == plain_name(name)) return p;
    Port p;
    p.name = plain_name(name);
    v.ports.push_back(p);
    return v.ports.back();
  };
  for (const Instance& i : v.instances)
    if (i.com && *i.com >= 1 && *i.com <= 256) port_named("COM" + std::to_string(*i.com)).bridge = true;
  if (!given.empty()) port_named(given).given = true;

  // The other ports: those the system lists in SERIALCOMM (with their
  // devices) and the COMn names it has, by number.
  std::vector<std::pair<std::string, std::string>> others;
  HKEY comm;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_QUERY_VALUE, &comm) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[256], data[256];
      DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
      if (RegEnumValueA(comm, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
          ERROR_SUCCESS)
        break;
      if (type != REG_SZ) continue;
      data[data_size] = 0;
      others.emplace_back(plain_name(data), std::string(name, name_size));
    }
    RegCloseKey(comm);
  }
  std::vector<char> names(65536);
  const DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (const char* p = names.data(); n > 0 && p < names.data() + n && *p; p += std::strlen(p) + 1) {
    const std::string name = upper(p);
    if (name.size() > 3 && name.rfind("COM", 0) == 0 && name.find_first_not_of("0123456789", 3) == std::string::npos)
      others.emplace_back(name, "");
  }
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
    return std::atoi(a.first.c_str() + 3) < std::atoi(b.first.c_str() + 3);
  });
  for (const auto& [port, device] : others) {
    Port& p = port_named(port);
    if (!device.empty()) {
      p.listed = true;
      p.device = device;
    }
  }
  for (Port& p : v.ports)
    if (p.bridge || p.given) try_open(p);
  return v;
}

void probe(View& v) {
  for (Port& p : v.ports) {
    if ((!p.bridge && !p.given) || p.open_code != 0) continue;  // also: not tried
    p.probe = probe_reader(port_path(p.name));
  }
}

std::vector<std::string> describe(const Port& p) {
  std::vector<std::string> out;
  std::string line = p.name + "  ";
  if (p.bridge) line += "reader's bridge (058f:9720)";
  else if (p.given) line += "given with --device";
  else line += "other";
  if (!p.device.empty()) line += ", " + p.device;
  if (p.open_code) line += "; " + open_words(p);
  out.push_back(line);
  if (p.probe) out.push_back("  " + probe_words(*p.probe));
  return out;
}

nlohmann::json to_json(const Port& p) {
  nlohmann::json j = {{"port", p.name},
                      {"device", p.device},
                      {"reader_bridge", p.bridge},
                      {"given", p.given},
                      {"listed", p.listed},
                      {"opens", p.open_code ? nlohmann::json(*p.open_code == 0) : nlohmann::json(nullptr)},
                      {"open_code", p.open_code ? nlohmann::json(*p.open_code) : nlohmann::json(nullptr)},
                      {"system_error", p.error}};
  if (p.probe) {
    nlohmann::json r = {{"code", p.probe->code}};
    if (p.probe->check_mode) {
      r["check_mode"] = *p.probe->check_mode;
      r["status"] = p.probe->status;
    }
    j["probe"] = r;
  }
  return j;
}

nlohmann::json to_json(const Instance& i) {
  nlohmann::json j = {{"key", i.key}, {"tried", i.tried}, {"why", i.why}};
  j["friendly_name"] = i.name ? nlohmann::json(*i.name) : nlohmann::json(nullptr);
  j["com"] = i.com ? nlohmann::json(*i.com) : nlohmann::json(nullptr);
  return j;
}

std::string seen_text(const View& v) {
  std::string text = std::string("\n  searched HKLM\\") + kBridgeKey + " for the reader's bridge (058f:9720);";
  if (!v.bridge_key) return text + " the key is not there (the reader was never plugged in, or its driver is missing)";
  if (v.instances.empty()) return text + " the key has no instances";
  text += " its instances:";
  for (const Instance& i : v.instances) {
    text += "\n    " + i.key + ": " + (i.name ? "\"" + *i.name + "\"" : std::string("no FriendlyName"));
    if (!i.why.empty()) text += ": " + i.why;
    else
      for (const Port& p : v.ports)
        if (i.com && p.open_code && p.name == "COM" + std::to_string(*i.com)) text += ": " + open_words(p);
  }
  return text;
}

std::vector<Finding> diagnose(const View& v) {
  std::vector<Finding> out;
  auto problem = [&](const std::string& port, std::string what, std::string fix) {
    out.push_back({port, true, std::move(what), std::move(fix)});
  };
  auto note = [&](const std::string& port, std::string what) { out.push_back({port, false, std::move(what), ""}); };
  const std::string plug =
      "plug the reader in and let Windows install its USB-serial driver (Device Manager lists "
      "it under Ports (COM & LPT)); a reader on another serial port is named with --device COMn";
  if (!v.bridge_key)
    problem("", std::string("no reader's bridge registered: HKLM\\") + kBridgeKey + " is missing", plug);
  else if (v.instances.empty()) problem("", "the bridge's key has no instances", plug);
  for (const Instance& i : v.instances) {
    if (!i.name) note("", "instance " + i.key + " has no FriendlyName and is passed over");
    else if (!i.com)
      problem("",
              "instance " + i.key + ": FriendlyName \"" + *i.name +
                  "\" names no \"(COMn)\", which ends Open_USB's "
                  "scan: it finds no reader",
              "reinstall the bridge's driver so that the port is named, or pass --device COMn (vktl list shows the "
              "ports)");
    else if (!i.tried && !v.scan_ended && *i.com >= 1 && *i.com <= 256)
      note("COM" + std::to_string(*i.com), "Open_USB tries only the first " + std::to_string(kMaxTried) +
                                               " of the bridge's ports; this one is not among them: pass --device");
  }
  for (const Port& p : v.ports) {
    if (!p.bridge && !p.given) continue;
    if (p.open_code == VKTL_ERR_PORT_IN_USE)
      problem(p.name, "in use by another program, or this user may not open it",
              "close the program that holds " + p.name + " (a terminal program, another reader application)");
    else if (p.open_code && *p.open_code != 0)
      problem(p.name, "does not open: " + system_words(p.error),
              "the bridge's instance is left over from an earlier plug-in: plug the reader in again, or pass "
              "--device with the port Device Manager shows");
    else if (p.probe && !p.probe->check_mode && p.probe->code == VKTL_ERR_IDENTITY)
      problem(p.name, "a device answers but fails the reader identity check (its EEPROM lacks the identity marker)",
              "Open_USB opens only readers of this family; is " + p.name + " the reader's port?");
    else if (p.probe && !p.probe->check_mode && p.probe->code != 0)
      problem(p.name, "no reader answered: " + std::string(vktl_strerror(p.probe->code)),
              "check the reader's cable and power; is " + p.name + " its port?");
    else if (p.probe && !p.probe->check_mode)
      problem(p.name, "the device answers but is not a reader of this family", "pass --device with the reader's port");
    else if (p.probe && *p.probe->check_mode != 0)
      note(p.name, "the reader speaks check mode " + mode_words(*p.probe->check_mode) +
                       ": pass --check-mode, or switch it back with vktl --device " + p.name + " --check-mode " +
                       (*p.probe->check_mode == 1 ? "1" : "0x81") + " check-mode 0");
  }
  return out;
}

}  // namespace vktl::cli::registry

// Why no reader could be opened: COM ports and the registry entries Open_USB
// reads rather than device nodes and groups.
namespace vktl::cli {

std::string diagnose_open(const std::string& device, int code, const std::function<std::string(int)>& explain) {
  const std::string& p = device;
  if (device.rfind("rfc2217://", 0) == 0 || device.rfind("tcp://", 0) == 0)
    return "readers behind a serial server (rfc2217://, tcp://) are reached from the Linux vktl only; here, give "
           "the reader's COM port (a COM port redirector can provide one)";
  if (device.empty()) {
    switch (code) {
      case VKTL_ERR_NO_PORT:
        return "no reader found" + registry::seen_text(registry::survey()) +
               "\n  give the reader's port with --device COMn (vktl list shows the COM ports; vktl doctor says "
               "what is wrong)";
      case VKTL_ERR_PORT_IN_USE:
        return "the reader's port is in use by another program, or this user may not open it (vktl doctor shows "
               "which port)";
      case VKTL_ERR_OPEN:
        return "the reader's port could not be opened, or no reader answered on it (see vktl doctor)";
      default:
        break;
    }
  }
  switch (code) {
    case 0:
      return "the device is not a reader of this family (its status text has no maker tag)";
    case VKTL_ERR_PORT_IN_USE:
      return p + " is in use by another program, or this user may not open it: close the program that holds it";
    case VKTL_ERR_OPEN:
      return p +
             " could not be opened: is it the reader's port? vktl list shows the COM ports (write \\\\.\\COM10 "
             "and up in full where a program needs it)";
    case VKTL_ERR_NO_ANSWER:
      return "the port opened, but no reader answered on it (in any check mode): is the reader connected and "
             "powered, and is " +
             p + " its port?";
    case VKTL_ERR_GET_STATE:
    case VKTL_ERR_SET_STATE:
      return p + ": " + vktl_strerror(code);
    default:
      return explain(code);
  }
}

}  // namespace vktl::cli
