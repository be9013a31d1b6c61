#include "pcsc/settings.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vktl::pcsc {
namespace {

constexpr int kBauds[] = {1200, 9600, 14400, 19200, 28800, 38400, 57600, 115200};
constexpr std::string_view kPassthrough = "passthrough";
constexpr std::string_view kSlots = "slots=";
constexpr std::string_view kSchemes[] = {"rfc2217://", "tcp://"};
constexpr std::string_view kUsb = "usb:";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
bool number(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

bool is_option(std::string_view field) {
  return field == kPassthrough || all_digits(field) || field.starts_with(kSlots);
}

// Options already given in this text: a second one of a kind is refused.
struct Seen {
  bool baud = false, passthrough = false, slots = false;
};

bool slot_list(std::string_view list, Settings& s, std::string& error) {
  static constexpr struct {
    std::string_view name;
    unsigned bits;
  } kNames[] = {{"field", kFieldSlot},    {"contact", kContactSlot}, {"sam0", kSam0Slot},
                {"sam1", kSam0Slot << 1}, {"sam2", kSam0Slot << 2},  {"sam3", kSam0Slot << 3}};
  s.only_cards = false;
  if (list == "all") {
    s.slots = kAllSlots;
    return true;
  }
  if (list == "cards") {
    s.slots = kAllSlots;
    s.only_cards = true;
    return true;
  }
  unsigned bits = 0;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    const auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return n.name == name; });
    if (it == std::end(kNames)) {
      error = "unknown slot \"" + std::string(name) +
              "\" in slots= (all, cards, or some of field, contact, sam0, sam1, sam2, sam3 joined by commas)";
      return false;
    }
    bits |= it->bits;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  if (bits == 0) {
    error = "slots= names no slot (all, cards, or some of field, contact, sam0 .. sam3 joined by commas)";
    return false;
  }
  s.slots = bits;
  return true;
}

bool apply(std::string_view field, Settings& s, Seen& seen, std::string& error) {
  if (field == kPassthrough && !seen.passthrough) {
    s.passthrough = seen.passthrough = true;
    return true;
  }
  if (all_digits(field) && !seen.baud) {
    int baud = 0;
    if (!number(field, baud) || std::find(std::begin(kBauds), std::end(kBauds), baud) == std::end(kBauds)) {
      error = "unsupported baud rate " + std::string(field) +
              " in DEVICENAME (1200, 9600, 14400, 19200, 28800, 38400, 57600 or 115200)";
      return false;
    }
    s.baud = baud;
    seen.baud = true;
    return true;
  }
  if (field.starts_with(kSlots) && !seen.slots) {
    seen.slots = true;
    return slot_list(field.substr(kSlots.size()), s, error);
  }
  error = "option \"" + std::string(field) + "\" unknown or given twice (BAUD, passthrough, slots=LIST)";
  return false;
}

// Left to right, every field an option.
bool apply_all(std::string_view text, Settings& s, Seen& seen, std::string& error) {
  while (!text.empty()) {
    const size_t colon = text.find(':');
    if (!apply(text.substr(0, colon), s, seen, error)) return false;
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  return true;
}

// Where a URL's options start: after the port that follows the host (an
// IPv6 host in brackets keeps its colons). npos when there are none.
size_t url_end(std::string_view url) {
  size_t at = url.find("://") + 3;
  if (at < url.size() && url[at] == '[') {
    at = url.find(']', at);
    if (at == std::string_view::npos) return at;
  }
  const size_t port = url.find(':', at);
  return port == std::string_view::npos ? port : url.find(':', port + 1);
}

// usb:VID/PID:libudev:IFACE:/dev/bus/usb/BBB/DDD
std::optional<UsbDevice> usb_device(std::string_view text, std::string& error) {
  std::vector<std::string_view> f;
  for (std::string_view rest = text.substr(kUsb.size());;) {
    const size_t colon = rest.find(':');
    f.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  UsbDevice d;
  const size_t slash = f.empty() ? std::string_view::npos : f[0].find('/');
  constexpr std::string_view kNode = "/dev/bus/usb/";
  bool ok = f.size() == 4 && slash != std::string_view::npos && number(f[0].substr(0, slash), d.vendor, 16) &&
            number(f[0].substr(slash + 1), d.product, 16) && f[1] == "libudev" && number(f[2], d.interface) &&
            f[3].starts_with(kNode);
  if (ok) {
    const std::string_view node = f[3].substr(kNode.size());
    const size_t sep = node.find('/');
    ok = sep != std::string_view::npos && number(node.substr(0, sep), d.bus) && number(node.substr(sep + 1), d.address);
  }
  if (!ok) {
    error = "DEVICENAME " + std::string(text) +
            " is no USB device name of pcscd's (usb:VID/PID:libudev:INTERFACE:/dev/bus/usb/BUS/DEVICE)";
    return std::nullopt;
  }
  return d;
}

}  // namespace

bool is_url(std::string_view path) {
  return std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view s) { return path.starts_with(s); });
}

bool parse_options(std::string_view text, Settings& s, std::string& error) {
  Seen seen;
  return apply_all(text, s, seen, error);
}

std::optional<Settings> parse_device_name(std::string_view text, std::string& error, const Settings& base) {
  Settings s = base;
  Seen seen;
  if (text.starts_with(kUsb)) {
    s.usb = usb_device(text, error);
    if (!s.usb) return std::nullopt;
    return s;
  }
  if (is_url(text)) {
    const size_t end = url_end(text);
    if (end != std::string_view::npos && !apply_all(text.substr(end + 1), s, seen, error)) return std::nullopt;
    s.path = std::string(text.substr(0, end));
    return s;
  }
  // Options are taken from the end; the first field that is none is the
  // path's last part.
  for (;;) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) break;
    const std::string_view field = text.substr(colon + 1);
    if (!is_option(field)) break;
    // A second option of a kind belongs to the path, as a by-path name's
    // numbers do.
    const bool repeat = (field == kPassthrough && seen.passthrough) || (all_digits(field) && seen.baud) ||
                        (field.starts_with(kSlots) && seen.slots);
    if (repeat) break;
    if (!apply(field, s, seen, error)) return std::nullopt;
    text = text.substr(0, colon);
  }
  if (text.empty()) {
    error = "DEVICENAME names no serial device (write, for example, /dev/ttyUSB0:115200)";
    return std::nullopt;
  }
  s.path = std::string(text);
  return s;
}

}  // namespace vktl::pcsc
