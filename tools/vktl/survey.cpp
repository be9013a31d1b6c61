/*
 * Examines the host's serial ports, who may open them and which programs hold them, and puts the
 * result into words. System::current records the user, the groups and the root under which files
 * are looked up; scan fills a Scan from sysfs, /proc and the udev directories, and probe may add
 * what a reader answered. describe and diagnose only read that Scan, so they come after scan, and
 * after probe if its answers are to count. diagnose_open starts from an error code instead and
 * runs a scan or a single look for the codes that need one.
 */
#include "tools/vktl/survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "vktl32.h"

namespace vktl::cli::survey {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives the same empty string as an empty one. The end is trimmed
// because sysfs values end in a newline and /proc command lines in a NUL.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "rfc2217" or "tcp" for a reader behind a serial server, else "".
std::string url_scheme(const std::string& name) {
  const size_t at = name.find("://");
  const std::string scheme = at == std::string::npos ? "" : lower(name.substr(0, at));
  return scheme == "rfc2217" || scheme == "tcp" ? scheme : "";
}
bool is_url(const std::string& name) { return !url_scheme(name).empty(); }

// readdir promises no order, so the names are sorted to make scans repeatable. Names with a
// leading dot are left out, and a directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The node names the library opens: ttyACM or ttyUSB and up to nine digits.
bool serial_node(const std::string& name) {
  const bool prefix = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
  // The prefix takes six characters, so a size of 7 to 15 leaves one to nine digits. That also
  // keeps the number small enough for std::stoul in before.
  return prefix && name.size() > 6 && name.size() <= 15 && name.find_first_not_of("0123456789", 6) == std::string::npos;
}

// ttyACM before ttyUSB, numbers as numbers: the order the library takes them.
bool before(const Port& a, const Port& b) {
  // Bridges come first, and ttyUSB2 sorts ahead of ttyUSB10 because the numbers are compared as
  // numbers. The names must have passed serial_node: substr or stoul would throw on a shorter name
  // or one without digits.
  if (a.bridge != b.bridge) return a.bridge;
  if (a.tty.substr(0, 6) != b.tty.substr(0, 6)) return a.tty < b.tty;
  return std::stoul(a.tty.substr(6)) < std::stoul(b.tty.substr(6));
}

// name:password:gid:members of <root>/etc/group.
struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};
std::vector<GroupEntry> groups_of(const System& sys) {
  std::vector<GroupEntry> out;
  std::ifstream in(sys.path("/etc/group"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    // A line without a gid is skipped. A group with no members ends in a colon, after which
    // getline gives no further part, so it has three fields and is kept.
    if (f.size() < 3) continue;
    GroupEntry g{f[0], static_cast<gid_t>(std::strtoul(f[2].c_str(), nullptr, 10)), {}};
    if (f.size() > 3) {
      std::stringstream ms(f[3]);
      while (std::getline(ms, part, ',')) g.members.push_back(part);
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::string group_name(const System& sys, gid_t gid) {
  for (const GroupEntry& g : groups_of(sys))
    if (g.gid == gid) return g.name;
  // The system's own database also knows groups that are not in the file. It is asked only without
  // a root, because under one it would mix this host's names into another tree. The bare number is
  // the last resort.
  if (sys.root.empty())
    if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string user_name(const System& sys, uid_t uid) {
  std::ifstream in(sys.path("/etc/passwd"));
  std::string line;
  while (std::getline(in, line)) {
    // In "user:x:1000:1000" the colons a, b and c are at 4, 6 and 11, so the uid is the four
    // characters from 7.
    const size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
    if (c == std::string::npos) continue;
    if (std::strtoul(line.substr(b + 1, c - b - 1).c_str(), nullptr, 10) == uid) return line.substr(0, a);
  }
  if (sys.root.empty())
    if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

// The entries of a POSIX access ACL (system.posix_acl_access): version 2,
// then tag, permission and id of each, little-endian.
struct AclEntry {
  // Tag 0x02 is a named user, 0x08 a named group and 0x10 the mask. id is the uid or gid of a
  // named entry, and perm has the same three bits as a mode digit.
  uint16_t tag, perm;
  uint32_t id;
};
std::vector<AclEntry> acl_of(const std::string& path) {
  uint8_t buf[512];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  std::vector<AclEntry> out;
  // A failing getxattr, as on a node without an ACL, ends up here too. The empty list tells
  // access_of to go by the mode bits alone.
  if (n < 4 || buf[0] != 2) return out;
  // Four bytes of header are followed by eight for each entry, so 28 bytes hold three entries, at
  // 4, 12 and 20. An incomplete entry at the end is not read.
  for (ssize_t at = 4; at + 8 <= n; at += 8)
    out.push_back({static_cast<uint16_t>(buf[at] | buf[at + 1] << 8), static_cast<uint16_t>(buf[at + 2] | buf[at + 3] << 8),
                   static_cast<uint32_t>(buf[at + 4] | buf[at + 5] << 8 | buf[at + 6] << 16 | uint32_t(buf[at + 7]) << 24)});
  return out;
}

// Works out from the mode, the ACL and the user's groups whether the node can be opened, without
// opening it. The classes are tried in the system's order: root, owner, named user, groups,
// others. The first that matches decides, even if a later one would grant more, so the order of
// the returns matters. When stat fails, the default Access is returned.
Access access_of(const System& sys, const std::string& path) {
  Access a;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return a;
  a.exists = true;
  a.mode = st.st_mode & 07777;
  a.owner = user_name(sys, st.st_uid);
  a.group = group_name(sys, st.st_gid);
  // The groups of this session and those in the group file are kept apart, because a user added
  // after login is in the file but not yet in the session. diagnose tells the two cases apart to
  // give different advice.
  const bool in_session = std::find(sys.groups.begin(), sys.groups.end(), st.st_gid) != sys.groups.end();
  a.group_in_session = in_session;
  for (const GroupEntry& g : groups_of(sys))
    if (g.gid == st.st_gid && std::find(g.members.begin(), g.members.end(), sys.user) != g.members.end())
      a.group_in_database = true;
  a.group_in_database = a.group_in_database || in_session;

  // Read and write together. One of them is not enough, since the port is opened for both.
  constexpr unsigned kRw = 6;
  if (sys.uid == 0) {
    a.can_open = true;
    return a;
  }
  if (sys.uid == st.st_uid) {
    // Bits 6 to 8 are the owner's. With mode 0660 they are 6 and the owner may open the node; with
    // 0460 they are 4 and the owner may not, whatever the group is granted.
    a.can_open = ((a.mode >> 6) & kRw) == kRw;
    return a;
  }
  // Named users and groups count through the mask; so does the owning group
  // once there is an ACL.
  const std::vector<AclEntry> acl = acl_of(path);
  // Without a mask entry, 7 lets the permissions through unchanged.
  unsigned mask = 7;
  for (const AclEntry& e : acl)
    if (e.tag == 0x10) mask = e.perm;
  // An entry for this very user decides alone, before any group is looked at.
  for (const AclEntry& e : acl)
    if (e.tag == 0x02 && e.id == sys.uid) {
      a.by_acl = (e.perm & mask & kRw) == kRw;
      a.can_open = a.by_acl;
      return a;
    }
  bool group_matched = false, group_grants = false;
  if (in_session) {
    group_matched = true;
    group_grants = (((a.mode >> 3) & (acl.empty() ? 7 : mask)) & kRw) == kRw;
  }
  // One granting entry among the user's groups is enough, so the loop goes on after an entry that
  // does not grant.
  for (const AclEntry& e : acl)
    if (e.tag == 0x08 && std::find(sys.groups.begin(), sys.groups.end(), e.id) != sys.groups.end()) {
      group_matched = true;
      if ((e.perm & mask & kRw) == kRw) group_grants = a.by_acl = true;
    }
  // Once a group has matched, the bits for others no longer count: mode 0606 refuses a member of
  // the node's group, although it admits strangers.
  a.can_open = group_matched ? group_grants : (a.mode & kRw) == kRw;
  return a;
}

struct Process {
  int pid;
  std::string name, command;
  std::vector<std::string> open;  // targets of its descriptors
  bool hidden;                    // its descriptors could not be read
};

std::vector<Process> processes(const System& sys) {
  std::vector<Process> out;
  const std::string proc = sys.path("/proc");
  for (const std::string& e : entries(proc)) {
    // In /proc the directories with purely numeric names are the processes.
    if (e.find_first_not_of("0123456789") != std::string::npos) continue;
    Process p{std::stoi(e), read_text(proc + "/" + e + "/comm"), {}, {}, false};
    std::string cmd = read_text(proc + "/" + e + "/cmdline");
    // The arguments are separated by NULs, which become spaces here; those at the end were already
    // cut by read_text.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    p.command = cmd;
    const std::string fd = proc + "/" + e + "/fd";
    DIR* d = opendir(fd.c_str());
    if (!d) {
      // Only a refusal counts as hidden. A process that ended between the listing and this call
      // fails with another error and should not appear as one that may hold the port.
      p.hidden = errno == EACCES;
    } else {
      while (dirent* f = readdir(d)) {
        if (f->d_name[0] == '.') continue;
        char target[4096];
        // readlink adds no terminating NUL, so one byte stays spare and the string is built from
        // the returned length.
        const ssize_t n = readlink((fd + "/" + f->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) p.open.emplace_back(target, static_cast<size_t>(n));
      }
      closedir(d);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Whether p has path open: by that name, by where it leads, or (for a node
// of a tree under a root) by the system's own name of the node.
bool holds(const Process& p, const std::string& path, const std::string& system_name = {}) {
  // With the error code, canonical gives an empty path instead of throwing when the file is gone.
  // The real path is needed because /proc names the node itself: a link under /dev/serial/by-id
  // would not match /dev/ttyUSB0 by name.
  std::error_code ec;
  const std::string real = fs::canonical(path, ec).string();
  return std::any_of(p.open.begin(), p.open.end(), [&](const std::string& target) {
    return target == path || (!real.empty() && target == real) || (!system_name.empty() && target == system_name);
  });
}

// Whether the node opens now, as the library opens it: 0 or errno, and
// whether another program holds its lock.
struct OpenNow {
  int error = 0;
  bool locked = false;
};
OpenNow open_now(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming this process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {errno, false};
  // LOCK_NB only tries the lock. If it is obtained, closing the descriptor gives it back, so the
  // look leaves no lock behind.
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return {0, locked};
}

// The system's words for why the port does not open now, or "" when it does.
std::string system_error(const std::string& path) {
  const OpenNow o = open_now(path);
  return o.error ? std::strerror(o.error) : o.locked ? "locked by another program" : "";
}

// The bracketed reason comes from a new attempt at opening the port, so it tells the state now. If
// the port opens this time, the text stays as it is.
std::string with_system_error(const std::string& path, const std::string& text) {
  const std::string e = system_error(path);
  return e.empty() ? text : text + " (" + e + ")";
}

std::string permission_words(const std::string& path, const std::string& group) {
  return path + " belongs to the group '" + group + "': add yourself with 'sudo usermod -aG " + group +
         " $USER' and log in again, or install the udev rule 60-vktl.rules (make install, or the libvktl32-1 "
         "package), which gives the group dialout and the user at the seat the reader";
}

// Why the search for the reader passed over a port it saw.
std::string passed_over(const Port& p) {
  // What is already known from the scan is tested first, so only a bridge with a device node is
  // opened here. A port that opens now without a lock was evidently busy only for a moment, hence
  // the advice to try again.
  if (!p.bridge) return "not the reader's bridge; if the reader is behind it, pass --device " + p.path;
  if (!p.access.exists) return "no device node " + p.path;
  const OpenNow o = open_now(p.path);
  if (o.error == EACCES || o.error == EPERM)
    return "no permission: " + permission_words(p.path, p.access.group.empty() ? "dialout" : p.access.group);
  if (o.error == EBUSY) return "in use by another program";
  if (o.error) return std::strerror(o.error);
  return o.locked ? "in use by another program" : "free now: try again";
}

// Searched in this order, and the first hit wins. The paths stand without the root: sys.path adds
// it for the lookup, and find_rule returns them without it.
const char* const kRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                 "/usr/local/lib/udev/rules.d"};

// The vktl rule by its name, else any rule that names the bridge's id.
std::string find_rule(const System& sys) {
  for (const char* dir : kRuleDirs)
    if (fs::exists(sys.path(std::string(dir) + "/" + kRuleName))) return std::string(dir) + "/" + kRuleName;
  // Reached only when no directory has the rule under its own name. Another rule file then counts
  // if both halves of the bridge's id occur in its text, in upper or lower case.
  for (const char* dir : kRuleDirs)
    for (const std::string& e : entries(sys.path(dir))) {
      // The size is tested first because size() - 6 would wrap around for a shorter name.
      if (e.size() < 6 || e.compare(e.size() - 6, 6, ".rules") != 0) continue;
      const std::string text = lower(read_text(sys.path(std::string(dir) + "/" + e)));
      if (text.find("058f") != std::string::npos && text.find("9720") != std::string::npos)
        return std::string(dir) + "/" + e;
    }
  return {};
}

}  // namespace

System System::current(const std::string& root) {
  System s;
  s.root = root;
  s.uid = getuid();
  // The first call only asks for the number of groups, and the second fills the list, which is
  // then cut to what was really returned.
  const int n = getgroups(0, nullptr);
  s.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) s.groups.resize(static_cast<size_t>(getgroups(n, s.groups.data())));
  // getgroups need not include the process's main group, so it is added. A duplicate makes no
  // difference, since the list is only searched.
  s.groups.push_back(getgid());
  if (const passwd* p = getpwuid(s.uid)) s.user = p->pw_name;
  return s;
}

// Works in three passes: the USB devices in sysfs, the ports given by the caller, and then the
// processes. The processes come last because holders are entered into ports that must already be
// in the list. Nothing found is not an error here; the empty or flagged Scan leaves the wording to
// diagnose.
Scan scan(const System& sys, const std::vector<std::string>& given) {
  Scan s;
  const std::string devices = sys.path("/sys/bus/usb/devices");
  if (!fs::is_directory(devices)) s.sysfs_readable = false;
  for (const std::string& dev : entries(devices)) {
    if (dev.find(':') != std::string::npos) continue;  // interfaces
    const std::string dir = devices + "/" + dev;
    // The two files are joined to vendor:product in lower case, the form kBridgeId is compared in.
    // A device directory without these files gives just ":".
    const std::string id = lower(read_text(dir + "/idVendor") + ":" + read_text(dir + "/idProduct"));
    const bool bridge = id == kBridgeId;
    size_t found = 0;
    for (const std::string& iface : entries(dir)) {
      // Interfaces carry the device's name and a colon, as 1-2:1.0 does for the device 1-2. A
      // device behind a hub, such as 1-2.3, is skipped here and has its own entry in the outer
      // list.
      if (iface.rfind(dev + ":", 0) != 0) continue;
      const std::string idir = dir + "/" + iface;
      std::error_code ec;
      // driver is a link whose last part is the driver's name. On an interface with no driver
      // bound, ec takes the error and the name stays empty.
      const std::string driver = fs::read_symlink(idir + "/driver", ec).filename().string();
      // usb-serial drivers put the node in the interface, cdc-acm under tty/.
      std::vector<std::string> nodes = entries(idir);
      for (const std::string& t : entries(idir + "/tty")) nodes.push_back(t);
      for (const std::string& node : nodes) {
        if (!serial_node(node)) continue;
        // A node is entered once, even if it turns up in more than one of the places searched.
        if (std::any_of(s.ports.begin(), s.ports.end(), [&](const Port& p) { return p.tty == node; })) continue;
        Port p;
        p.tty = node;
        p.path = sys.path("/dev/" + node);
        p.usb_device = dev;
        p.usb_id = id;
        p.manufacturer = read_text(dir + "/manufacturer");
        p.product = read_text(dir + "/product");
        p.serial = read_text(dir + "/serial");
        p.driver = driver;
        p.bridge = bridge;
        p.access = access_of(sys, p.path);
        s.ports.push_back(std::move(p));
        ++found;
      }
    }
    // The device is plugged in but gave no port. Recording it lets diagnose speak of the driver
    // instead of a missing reader.
    if (bridge && found == 0) s.bridges_without_tty.push_back(dev);
  }
  // Sorting must come before the given ports are added, because before reads a number from
  // character 6 of the name and a given path need not have one.
  std::sort(s.ports.begin(), s.ports.end(), before);
  for (const std::string& path : given) {
    // A given path that the search has already found keeps its USB details and is not marked as
    // given, so diagnose still reports on the USB side and the udev rule.
    if (std::any_of(s.ports.begin(), s.ports.end(), [&](const Port& p) { return p.path == path; })) continue;
    if (is_url(path)) {
      Port p;
      p.tty = p.path = path;
      // A given port counts as a bridge, since the user says the reader is there; otherwise probe
      // and diagnose would pass it over.
      p.bridge = p.given = p.network = true;
      p.access.exists = p.access.can_open = true;  // whether it opens, only opening tells
      s.ports.insert(s.ports.begin(), std::move(p));
      continue;
    }
    Port p;
    p.tty = fs::path(path).filename().string();
    p.path = path;
    p.bridge = p.given = true;
    p.access = access_of(sys, path);
    // Given ports go to the front, ahead of those that were found. With several of them, the last
    // one given ends up first.
    s.ports.insert(s.ports.begin(), std::move(p));
  }

  for (const Process& p : processes(sys)) {
    if (p.hidden) ++s.hidden_processes;
    // These are noted even when they hold no port, because they may take the reader's when it
    // appears.
    if (p.name == "ModemManager" || p.name == "brltty") s.modem_managers.push_back({p.pid, p.name, p.command});
    // A network port has no node that a process could hold. For a port found under a root, the
    // plain /dev name is compared too, because /proc may show that one instead of the path under
    // the root.
    for (Port& port : s.ports)
      if (!port.network && holds(p, port.path, port.given ? "" : "/dev/" + port.tty))
        port.holders.push_back({p.pid, p.name, p.command});
  }
  s.rule = find_rule(sys);
  return s;
}

// Gives one line for the port itself, then an indented one for each holder and one for the probe's
// result, if there was a probe. A network port has no USB details, driver or mode, so its first
// line stays short.
std::vector<std::string> describe(const Port& p) {
  std::vector<std::string> out;
  std::string line = p.path + "  ";
  if (p.network) {
    out.push_back(line + "given with --device, a reader behind a serial server");
  } else {
    if (p.given) line += "given with --device";
    else line += p.usb_id + (p.bridge ? " reader's bridge" : " other") + ", USB " + p.usb_device;
    const std::string name = p.manufacturer.empty() ? p.product : p.product.empty() ? p.manufacturer : p.manufacturer + " " + p.product;
    if (!name.empty()) line += ", " + name;
    if (!p.driver.empty()) line += ", driver " + p.driver;
    char mode[8];
    // The mode was cut to 07777, so it takes four digits, as in 0660, and fits the buffer.
    std::snprintf(mode, sizeof mode, "%04o", p.access.mode);
    if (!p.access.exists) line += "; no device node";
    else line += std::string("; ") + (p.access.can_open ? "you may open it" : "you may not open it") + " (" +
                 p.access.owner + ":" + p.access.group + " " + mode + (p.access.by_acl ? ", by ACL" : "") + ")";
    out.push_back(line);
  }
  for (const Holder& h : p.holders)
    out.push_back("  held by " + h.name + " (process " + std::to_string(h.pid) + ")" + (h.command.empty() ? "" : ": " + h.command));
  if (p.probe) out.push_back("  " + probe_words(*p.probe));
  return out;
}

void probe(Scan& s, bool every) {
  for (Port& p : s.ports) {
    // A port without a node or without permission is left unprobed, since diagnose already has a
    // finding for it. Ports other than the bridge may belong to different devices, so they are
    // probed only if the caller asks for every one.
    if ((!p.bridge && !every) || !p.access.exists || !p.access.can_open) continue;
    p.probe = probe_reader(p.path);
  }
}

// Reads only /proc, for one path, where a whole scan would also go through sysfs and the udev
// rules.
std::vector<Holder> holders_of(const System& sys, const std::string& path) {
  std::vector<Holder> out;
  for (const Process& p : processes(sys))
    if (holds(p, path)) out.push_back({p.pid, p.name, p.command});
  return out;
}

// The name comes from /proc/PID/comm, which the kernel cuts to 15 characters. A longer name
// written here or in holder_advice would not match.
bool is_simulator(const Holder& h) { return h.name == "vktl-sim"; }

// The named programs are background services, so ending the process is not the remedy: pcscd, for
// one, is stopped together with its socket, through which systemd would start it again. Any other
// holder gets the general advice at the end.
Advice holder_advice(const Holder& h, const std::string& path) {
  const std::string pid = std::to_string(h.pid);
  if (h.name == "pcscd")
    return {"pcscd (process " + pid + ") holds " + path + ": the PC/SC driver is using the reader",
            "use PC/SC tools (pcsc_scan, opensc-tool, pyscard) through pcscd, or stop pcscd (sudo systemctl stop "
            "pcscd.socket pcscd) to use vktl"};
  if (h.name == "ModemManager")
    return {"ModemManager (process " + pid + ") has " + path +
                " open: it probes new serial ports for modems, which upsets the reader",
            "install the udev rule 60-vktl.rules, which tells ModemManager to leave the reader alone; for now: sudo "
            "systemctl stop ModemManager, then unplug the reader and plug it in again"};
  if (h.name == "brltty")
    return {"brltty (process " + pid + ") has claimed " + path + " as a braille display",
            "sudo systemctl mask brltty-udev.service brltty.service (or remove the package brltty), then unplug the "
            "reader and plug it in again"};
  return {h.name + " (process " + pid + ") has " + path + " open" + (h.command.empty() ? "" : ": " + h.command) +
              "; the reader can be opened by one program at a time",
          "end that program, or let it close the port (kill " + pid + ")"};
}

// Gives the findings from the general to the particular: the USB search, the single ports, the
// udev rule, and the processes that could not be seen into. The second member is true for a
// problem, which the helper adds, and false for a mere note, which is pushed directly. An empty
// port name marks a finding that belongs to no port.
std::vector<Finding> diagnose(const System& sys, const Scan& s) {
  std::vector<Finding> out;
  auto problem = [&](const std::string& port, std::string what, std::string fix) {
    out.push_back({port, true, std::move(what), std::move(fix)});
  };
  const std::string rule_fix =
      "install the udev rule: the vktl package does, or copy packaging/udev/60-vktl.rules to /etc/udev/rules.d/, "
      "then run: sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=tty";

  // A port given with --device is looked at by itself: what the USB devices
  // and the udev rule say does not concern it.
  const bool usb = std::none_of(s.ports.begin(), s.ports.end(), [](const Port& p) { return p.given; });
  if (usb && !s.sysfs_readable)
    problem("", "cannot read " + sys.path("/sys/bus/usb/devices"),
            "run vktl on the machine the reader is plugged into (sysfs must be mounted)");
  // A bridge without a serial port counts as well, so the advice to plug the reader in does not
  // appear beside the finding about its driver.
  const bool any_bridge =
      std::any_of(s.ports.begin(), s.ports.end(), [](const Port& p) { return p.bridge; }) || !s.bridges_without_tty.empty();
  if (usb && s.sysfs_readable && !any_bridge)
    problem("", std::string("no reader found: no USB device with the bridge's id ") + kBridgeId,
            "plug the reader in (lsusb -d 058f:9720 should list it); a reader on another serial port is named with "
            "--device PATH");
  for (const std::string& dev : s.bridges_without_tty)
    problem("", "USB device " + dev + " is the reader's bridge, but it has no serial port",
            "its driver is not bound: sudo modprobe pl2303, then unplug the reader and plug it in again");

  for (const Port& p : s.ports) {
    if (!p.bridge) continue;
    // A port given by path is named by it (a pty's basename is a bare number).
    const std::string t = p.given ? p.path : p.tty;
    if (!p.access.exists) {
      problem(t, "sysfs lists " + t + " but " + p.path + " does not exist",
              "udev has not made the node: sudo udevadm trigger --subsystem-match=tty");
      // Without a node, the findings on permission, holders and probe would only repeat the same
      // cause.
      continue;
    }
    if (!p.access.can_open) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", p.access.mode);
      const std::string g = p.access.group;
      // Tells three cases apart. With mode 0660 and group dialout, a user listed in the group file
      // but not in this session must log in again, and one not listed must be added. With mode
      // 0600 the group would not help, so the udev rule is advised.
      const bool group_may = ((p.access.mode >> 3) & 6) == 6;
      if (group_may && p.access.group_in_database && !p.access.group_in_session)
        problem(t, "you are in the group " + g + " that may open " + p.path + ", but this login session began before you were added",
                "log out and in again (or start a shell with: newgrp " + g + ")");
      else if (group_may)
        problem(t, "only " + p.access.owner + " and the group " + g + " may open " + p.path + " (mode " + mode +
                       "), and you are not in " + g,
                "sudo usermod -aG " + g + " " + (sys.user.empty() ? "$USER" : sys.user) +
                    ", then log out and in again; with the udev rule installed the user at the seat may open it too "
                    "(uaccess)");
      else
        problem(t, "you may not open " + p.path + " (owner " + p.access.owner + ", group " + g + ", mode " + mode + ")",
                rule_fix);
    }
    for (const Holder& h : p.holders) {
      if (is_simulator(h)) {
        // A simulator holds its own side of the line by design, so this is a note without a fix.
        out.push_back(
            {t, false, "the line of a simulated reader (vktl-sim, process " + std::to_string(h.pid) + ")", ""});
        continue;
      }
      const Advice a = holder_advice(h, p.path);
      problem(t, a.what, a.fix);
    }
    if (p.probe) {
      // A set check_mode means that a reader answered, and mode 0 needs no finding. The later
      // branches apply when it is not set, and their order matters: code 0 is an answer from some
      // other device, a network port gets advice about its server, and the last branch takes the
      // codes left over. No answer and a time-out are excluded from the network branch, so they
      // get the same words as on a local port.
      const Probe& r = *p.probe;
      if (r.check_mode && *r.check_mode != 0)
        problem(t, "the reader at " + p.path + " answers in check mode " + mode_words(*r.check_mode) +
                       ", not in the XOR mode it starts in",
                "give vktl --check-mode " + std::string(*r.check_mode == 1 ? "1" : "0x81") +
                    ", or switch the reader back: vktl --device " + p.path + " --check-mode " +
                    (*r.check_mode == 1 ? "1" : "0x81") + " check-mode 0");
      else if (!r.check_mode && r.code == 0)
        problem(t, p.path + " answers, but not as a reader of this family (no maker tag in its status text)",
                "check that this is the reader's port; other devices use the same USB bridge");
      else if (!r.check_mode && p.network && r.code != VKTL_ERR_NO_ANSWER && r.code != VKTL_ERR_TIMEOUT)
        problem(t, "opening " + p.path + ": " + vktl_strerror(r.code) + " (" + std::to_string(r.code) + ")",
                r.code == VKTL_ERR_PORT_IN_USE
                    ? "the server gives the reader to one user at a time: end the other session"
                    : "check the server: is ser2net (or the device server) running there, does its configuration "
                      "serve this port, and is it telnet(rfc2217) for rfc2217:// and plain tcp for tcp://?");
      else if (!r.check_mode && r.code == VKTL_ERR_PORT_IN_USE)
        problem(t, p.path + " is in use by another program", "close the program that holds it (see above)");
      else if (!r.check_mode && (r.code == VKTL_ERR_NO_ANSWER || r.code == VKTL_ERR_OPEN || r.code == VKTL_ERR_TIMEOUT))
        problem(t, "no answer from a reader at " + p.path + " in any check mode",
                "check the reader's power and cable; unplug it and plug it in again");
      else if (!r.check_mode && p.access.can_open)
        problem(t, "opening " + p.path + ": " + vktl_strerror(r.code) + " (" + std::to_string(r.code) + ")",
                "see the other findings for this port");
    }
  }

  if (usb && s.sysfs_readable) {
    if (s.rule.empty()) {
      problem("", std::string("the udev rule ") + kRuleName + " is not installed", rule_fix);
      // Running services are mentioned only while no rule was found, because the rule is the
      // advice given against them.
      for (const Holder& h : s.modem_managers)
        problem("", h.name + " is running (process " + std::to_string(h.pid) +
                        ") and may take the reader's port when it appears",
                "the udev rule keeps ModemManager away; for brltty: sudo systemctl mask brltty-udev.service");
    } else {
      out.push_back({"", false, "the udev rule is installed: " + s.rule, ""});
    }
  }
  // Without this note, an empty list of holders could be taken as proof that nobody has the port
  // open.
  if (s.hidden_processes > 0)
    out.push_back({"", false,
                   std::to_string(s.hidden_processes) + " processes of other users could not be looked into",
                   "run vktl doctor as root to see whether one of them holds the port"});
  return out;
}

// Begins with a line break because diagnose_open appends it to its first sentence. passed_over
// opens the ports anew, so the reasons describe the present state and may differ from what the
// failed search met.
std::string seen_text(const Scan& s) {
  std::string text =
      "\n  searched the USB devices for the reader's bridge " + std::string(kBridgeId) + " (Alcor Micro AU9720);";
  if (s.ports.empty()) return text + " no USB serial port was seen";
  text += " USB serial ports seen:";
  for (const Port& p : s.ports) text += "\n    " + p.path + " (USB " + p.usb_id + "): " + passed_over(p);
  return text;
}

// A node that does not exist has no group to read, so dialout, the group the udev rule gives the
// reader, is named.
std::string permission_hint(const System& sys, const std::string& path) {
  const Access a = access_of(sys, path);
  return permission_words(path, a.exists ? a.group : "dialout");
}

}  // namespace vktl::cli::survey

namespace vktl::cli {
namespace {

using survey::with_system_error;

// A reader behind a serial server: what to check there, not on this host.
std::optional<std::string> diagnose_url(const std::string& url, int code) {
  // Nothing is returned for a plain path and also for a code with no special words here. In both
  // cases diagnose_open goes on with its own texts.
  const std::string scheme = survey::url_scheme(url);
  if (scheme.empty()) return std::nullopt;
  const bool telnet = scheme == "rfc2217";
  switch (code) {
    case VKTL_ERR_ARG:
      return "not a reader URL: write rfc2217://HOST:PORT or tcp://HOST:PORT (an IPv6 address in brackets), "
             "optionally followed by ?rtt_ms=0..2000";
    case VKTL_ERR_OPEN:
      return "no connection: nothing listens there, the connection was refused, or the server hung up (is ser2net "
             "running, and does its configuration serve this port?)";
    case VKTL_ERR_PORT_IN_USE:
      return "the server is serving this reader to another user (ser2net takes one at a time)";
    case VKTL_ERR_GET_STATE:
      return "the server did not answer the Telnet negotiation: if it is a raw TCP port, use tcp:// instead";
    case VKTL_ERR_SET_STATE:
      return "the server refused the COM port option (RFC 2217): use tcp:// and set the line in the server's "
             "configuration";
    case VKTL_ERR_NO_ANSWER:
      // With RFC 2217 the client sets the line through the connection. Over plain tcp the server's
      // settings apply, so only then is the baud rate asked about.
      return std::string(
                 "connected, but no reader answered (in any check mode): is the reader attached and powered "
                 "at the server") +
             (telnet ? "?"
                     : ", and does the server's configuration set its line to "
                       "115200 baud 8N1?");
    default:
      return std::nullopt;
  }
}

// What to do about each program that holds the port, or "" when none can be
// seen. Our own process and the simulator's side of a pty do not count.
std::string held_by(const std::vector<survey::Holder>& holders, const std::string& path) {
  std::string out;
  for (const survey::Holder& h : holders) {
    if (survey::is_simulator(h) || h.pid == getpid()) continue;
    // Several holders are joined with "; " into one text. An empty result tells the callers to use
    // a more general message.
    out += (out.empty() ? "" : "; ") + survey::holder_advice(h, path).sentence();
  }
  return out;
}
std::string held_by(const std::string& path) {
  return held_by(survey::holders_of(survey::System::current(), path), path);
}

}  // namespace

// Goes from the special to the general: a reader URL, then a search without a device name, then a
// named port. A code that the second switch does not know falls through to the third, and what
// that does not know is left to explain. The advice comes from looking at the host again, after
// the failure, so each text must still hold if the cause has gone by then.
std::string diagnose_open(const std::string& device, int code, const std::function<std::string(int)>& explain) {
  const std::string& p = device;
  if (auto remote = diagnose_url(device, code)) return *remote;
  if (device.empty()) {
    switch (code) {
      case VKTL_ERR_NO_PORT:
        return "no reader found" + survey::seen_text(survey::scan(survey::System::current())) +
               "\n  give the reader's port with --device PATH, or try the simulated reader with --sim";
      case VKTL_ERR_PORT_IN_USE:
        // The search may have met several bridges. The first one with a visible holder gives the
        // answer; if none has one, the text below also allows for a lack of permission.
        for (const survey::Port& port : survey::scan(survey::System::current()).ports)
          if (port.bridge)
            if (const std::string held = held_by(port.holders, port.path); !held.empty()) return held;
        return "the reader's port is in use by another program, or this user may not open it";
      case VKTL_ERR_OPEN:
        return "the reader's port could not be opened, or no reader answered on it";
      default:
        break;
    }
  }
  switch (code) {
    case 0:
      return "the device is not a reader of this family (its status text has no maker tag)";
    case VKTL_ERR_PERMISSION:
      return with_system_error(p, "no permission to open the port") + ": " +
             survey::permission_hint(survey::System::current(), p);
    case VKTL_ERR_NO_DEVICE:
      return with_system_error(p, "no such device") +
             ": is the reader plugged in? Its port is usually /dev/ttyUSB0 or /dev/ttyACM0; without --device vktl "
             "searches for it";
    case VKTL_ERR_IS_DIRECTORY:
      return p + " is a directory, not a serial port";
    case VKTL_ERR_NOT_TTY:
      return with_system_error(p, p + " is not a serial port (not a terminal device)");
    case VKTL_ERR_PORT_IN_USE:
      if (const std::string held = held_by(p); !held.empty()) return held;
      // Reached when /proc shows no holder, as with a process of another user whose descriptors
      // are hidden.
      return with_system_error(p, "the port is in use by another program") + ": 'lsof " + p + "' shows which";
    case VKTL_ERR_NO_ANSWER:
      return "the port opened, but no reader answered on it (in any check mode): is the reader connected and "
             "powered, and is " +
             p + " its port?";
    case VKTL_ERR_OPEN:
      // The general open error can also come from a port that opens but is locked, so the lock is
      // tried before the general words are used.
      if (survey::open_now(p).locked)
        if (const std::string held = held_by(p); !held.empty()) return held;
      return with_system_error(p, "the port could not be opened");
    case VKTL_ERR_GET_STATE:
    case VKTL_ERR_SET_STATE:
      return with_system_error(p, vktl_strerror(code));
    default:
      return explain(code);
  }
}

}  // namespace vktl::cli
