#include "tools/vktl/diagnose.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "tools/vktl/survey.h"
#include "vktl32.h"

namespace vktl::cli {
namespace {

// Written as seen_ports() joins the two sysfs attributes: vendor, colon, product.
constexpr const char* kBridgeId = "058f:9720";

// First line of a sysfs attribute without trailing blanks. A file that is missing or unreadable
// gives "", which seen_ports() uses to skip entries without USB ids.
std::string attribute(const std::string& dir, const char* name) {
  std::ifstream in(dir + "/" + name);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

// Sorted because readdir() gives no fixed order, so the ports are listed alike from run to run. A
// folder that cannot be opened counts as empty.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The system's words for why the port does not open now, or "" when it does.
std::string system_error(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming this process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string busy;
  // Opening a serial port can succeed while another program holds it, so the lock is tried too.
  // LOCK_NB returns at once instead of waiting, and closing the descriptor gives the lock back.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) busy = "locked by another program";
  ::close(fd);
  return busy;
}

// Gives, for example, "no such device (No such file or directory)". If the port opens by now, the
// text stays as it is.
std::string with_system_error(const std::string& path, const std::string& text) {
  const std::string e = system_error(path);
  return e.empty() ? text : text + " (" + e + ")";
}

// Checks from the outside in: the node exists, it opens, it is not locked. If all three hold,
// whatever stopped the search has gone, hence the advice to try again.
std::string why_passed_over(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "no device node " + path;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return "no permission: " + permission_hint(path);
    if (errno == EBUSY) return "in use by another program";
    return std::strerror(errno);
  }
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked ? "in use by another program" : "free now: try again";
}

std::string list_seen() {
  const auto ports = seen_ports();
  std::string text = "\n  searched the USB devices for the reader's bridge " + std::string(kBridgeId) + " (Alcor Micro AU9720);";
  if (ports.empty()) return text + " no USB serial port was seen";
  text += " USB serial ports seen:";
  for (const SeenPort& p : ports) text += "\n    " + p.path + " (USB " + p.usb_id + "): " + p.why;
  return text;
}

}  // namespace

// Walks the USB devices in sysfs and lists the serial nodes under each, the reader's bridge or
// not. The two roots are parameters, so another directory tree can stand in for /sys and /dev.
std::vector<SeenPort> seen_ports(const std::string& sysfs, const std::string& dev) {
  std::vector<SeenPort> out;
  const std::string devices = sysfs + "/bus/usb/devices";
  for (const std::string& name : entries(devices)) {
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    const std::string dir = devices + "/" + name;
    const std::string id = attribute(dir, "idVendor") + ":" + attribute(dir, "idProduct");
    // Both ids came back empty: there is nothing to identify the device by.
    if (id == ":") continue;
    std::vector<std::string> nodes;
    for (const std::string& iface : entries(dir)) {
      // Interfaces carry the device's name and a colon, as "1-2:1.0" under "1-2". The colon in the
      // prefix keeps out a device behind a hub, such as "1-2.1".
      if (iface.rfind(name + ":", 0) != 0) continue;
      // ttyUSB nodes lie directly in the interface folder, ttyACM nodes in its tty subfolder, so
      // both are searched.
      for (const std::string& sub : {dir + "/" + iface, dir + "/" + iface + "/tty"})
        for (const std::string& n : entries(sub))
          if (n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0) nodes.push_back(n);
    }
    std::sort(nodes.begin(), nodes.end());
    // unique() drops only neighbours that are equal, which is why the list is sorted first.
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    for (const std::string& n : nodes) {
      SeenPort p{dev + "/" + n, id, strcasecmp(id.c_str(), kBridgeId) == 0, ""};
      p.why = p.bridge ? why_passed_over(p.path) : "not the reader's bridge; if the reader is behind it, pass --device " + p.path;
      out.push_back(p);
    }
  }
  return out;
}

std::string permission_hint(const std::string& path) {
  struct stat st;
  // Stays in use when the node cannot be examined or its group id has no name.
  std::string group = "dialout";
  if (::stat(path.c_str(), &st) == 0)
    if (const struct group* g = getgrgid(st.st_gid)) group = g->gr_name;
  return path + " belongs to the group '" + group + "': add yourself with 'sudo usermod -aG " + group +
         " $USER' and log in again, or install the udev rule 60-vktl.rules (make install, or the libvktl32-1 "
         "package), which gives the group dialout and the user at the seat the reader";
}

namespace {

// A reader behind a serial server: what to check there, not on this host.
std::optional<std::string> diagnose_url(const std::string& url, int code) {
  std::string scheme = url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "rfc2217" && scheme != "tcp") return std::nullopt;
  const bool telnet = scheme == "rfc2217";
  switch (code) {
    case VKTL_ERR_ARG:
      return "not a reader URL: write rfc2217://HOST:PORT or tcp://HOST:PORT (an IPv6 address in brackets), "
             "optionally followed by ?rtt_ms=0..2000";
    case VKTL_ERR_OPEN:
      return "no connection: nothing listens there, the connection was refused, or the server hung up (is ser2net "
             "running, and does its configuration serve this port?)";
    case VKTL_ERR_PORT_IN_USE: return "the server is serving this reader to another user (ser2net takes one at a time)";
    case VKTL_ERR_GET_STATE:
      return "the server did not answer the Telnet negotiation: if it is a raw TCP port, use tcp:// instead";
    case VKTL_ERR_SET_STATE:
      return "the server refused the COM port option (RFC 2217): use tcp:// and set the line in the server's "
             "configuration";
    case VKTL_ERR_NO_ANSWER:
      // RFC 2217 lets the client set the line over the connection. Raw TCP cannot, so only there
      // is the server's own line setting worth checking.
      return std::string("connected, but no reader answered (in any check mode): is the reader attached and powered "
                         "at the server") + (telnet ? "?" : ", and does the server's configuration set its line to "
                                                            "115200 baud 8N1?");
    default: return std::nullopt;
  }
}

// The programs that hold the port and what to do about each, or "" when
// none can be seen.
std::string held_by(const std::string& path) {
  std::string out;
  for (const survey::Holder& h : survey::holders_of(survey::System::current(), path)) {
    if (survey::is_simulator(h) || h.pid == getpid()) continue;
    out += (out.empty() ? "" : "; ") + survey::holder_advice(h, path).sentence();
  }
  return out;
}

}  // namespace

std::string diagnose_open(const std::string& device, int code, const std::function<std::string(int)>& explain) {
  const std::string& p = device;
  if (auto remote = diagnose_url(device, code)) return *remote;
  if (device.empty()) {
    switch (code) {
      case VKTL_ERR_NO_PORT:
        return "no reader found" + list_seen() +
               "\n  give the reader's port with --device PATH, or try the simulated reader with --sim";
      case VKTL_ERR_PORT_IN_USE:
        for (const SeenPort& port : seen_ports())
          if (port.bridge)
            if (const std::string held = held_by(port.path); !held.empty()) return held;
        return "the reader's port is in use by another program, or this user may not open it";
      case VKTL_ERR_OPEN: return "the reader's port could not be opened, or no reader answered on it";
      default: break;
    }
  }
  switch (code) {
    case 0: return "the device is not a reader of this family (its status text has no maker tag)";
    case VKTL_ERR_PERMISSION: return with_system_error(p, "no permission to open the port") + ": " + permission_hint(p);
    case VKTL_ERR_NO_DEVICE:
      return with_system_error(p, "no such device") +
             ": is the reader plugged in? Its port is usually /dev/ttyUSB0 or /dev/ttyACM0; without --device vktl "
             "searches for it";
    case VKTL_ERR_IS_DIRECTORY: return p + " is a directory, not a serial port";
    case VKTL_ERR_NOT_TTY: return with_system_error(p, p + " is not a serial port (not a terminal device)");
    case VKTL_ERR_PORT_IN_USE:
      if (const std::string held = held_by(p); !held.empty()) return held;
      return with_system_error(p, "the port is in use by another program") + ": 'lsof " + p + "' shows which";
    case VKTL_ERR_NO_ANSWER:
      return "the port opened, but no reader answered on it (in any check mode): is the reader connected and "
             "powered, and is " + p + " its port?";
    case VKTL_ERR_OPEN:
      if (system_error(p) == "locked by another program")
        if (const std::string held = held_by(p); !held.empty()) return held;
      return with_system_error(p, "the port could not be opened");
    case VKTL_ERR_GET_STATE:
    case VKTL_ERR_SET_STATE: return with_system_error(p, vktl_strerror(code));
    default: return explain(code);
  }
}

}  // namespace vktl::cli
