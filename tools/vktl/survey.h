// What `vktl list` and `vktl doctor` look at, and what the message says when
// no reader opens: the USB serial ports in sysfs, who may open their device
// nodes, which processes hold them, the udev rule, and (on request) what a
// reader behind them answers. Linux only; the system tree is a parameter so
// that tests can give one of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vktl/probe.h"

namespace vktl::cli::survey {

// The reader's USB-serial bridge.
inline constexpr const char* kBridgeId = "058f:9720";
inline constexpr const char* kRuleName = "60-vktl.rules";

// Where to look and for whom.
struct System {
  std::string root;           // prefix of /sys, /dev, /proc, /etc, /lib, /usr/lib ("" for the system's own)
  uid_t uid = 0;              // whose access is judged
  std::vector<gid_t> groups;  // the groups of this login session
  std::string user;           // the user's name, for /etc/group

  // The running process's view.
  static System current(const std::string& root = {});
  std::string path(const std::string& absolute) const { return root + absolute; }
};

struct Holder {
  int pid = 0;
  std::string name;     // /proc/PID/comm
  std::string command;  // /proc/PID/cmdline, arguments joined by blanks
};

struct Access {
  bool exists = false;
  bool can_open = false;        // read and write, for this user
  unsigned mode = 0;            // permission bits of the node
  std::string owner, group;     // names (numbers when unknown)
  bool by_acl = false;          // an ACL entry grants it (uaccess)
  bool group_in_database = false;  // /etc/group lists the user in the node's group
  bool group_in_session = false;   // ... and this session has it
};

using cli::Probe;

struct Port {
  std::string tty;            // ttyUSB0
  std::string path;           // <root>/dev/ttyUSB0
  std::string usb_device;     // sysfs name of the USB device, "1-2"
  std::string usb_id;         // "058f:9720"
  std::string manufacturer, product, serial;
  std::string driver;         // the interface's driver, when sysfs names it
  bool bridge = false;        // the reader's bridge
  bool given = false;         // named on the command line (--device), not found in sysfs
  bool network = false;       // an rfc2217:// or tcp:// URL: a reader behind a serial server
  Access access;
  std::vector<Holder> holders;
  std::optional<Probe> probe;
};

struct Scan {
  std::vector<Port> ports;            // USB serial ports, bridges first, by name
  std::vector<std::string> bridges_without_tty;  // USB devices of the bridge's id with no tty
  bool sysfs_readable = true;
  int hidden_processes = 0;           // /proc entries whose descriptors could not be read
  std::string rule;                   // the udev rule file found, empty for none
  std::vector<Holder> modem_managers; // ModemManager or brltty running
};

// `given` device paths are looked at as the reader's ports as well; a given
// rfc2217:// or tcp:// URL is listed as it is (nothing local to look at).
Scan scan(const System& sys, const std::vector<std::string>& given = {});

// One port in words: its first line names it, further lines add the probe.
std::vector<std::string> describe(const Port& p);
// For the no-reader message: each port seen, and why the search for the
// reader passed it over (it opens a bridge's node to see whether it opens).
std::string seen_text(const Scan& s);
// What to do about a port this user may not open: the group that owns it.
std::string permission_hint(const System& sys, const std::string& path);

// Opens each bridge port (all ports when `every`) that this user may open,
// in each check mode until the reader answers, and fills in Port::probe.
void probe(Scan& s, bool every = false);

struct Finding {
  std::string port;     // tty it concerns, empty for the system as a whole
  bool problem = true;  // false: a remark
  std::string what;
  std::string fix;
};

// The processes that have `path` open.
std::vector<Holder> holders_of(const System& sys, const std::string& path);
// What a program holding the reader's port means and what to do about it,
// in one sentence ("pcscd holds /dev/ttyUSB0: use PC/SC tools, or stop
// pcscd ..."); what and fix apart for a finding.
struct Advice {
  std::string what, fix;
  std::string sentence() const { return what + ": " + fix; }
};
Advice holder_advice(const Holder& h, const std::string& path);
// vktl-sim keeps its pty open: the simulated reader's own side of the line.
bool is_simulator(const Holder& h);

// The reasons a reader would not work, each with what to do about it.
std::vector<Finding> diagnose(const System& sys, const Scan& s);

}  // namespace vktl::cli::survey
