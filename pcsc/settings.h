// What the reader's configuration says. DEVICENAME takes three forms:
//   PATH[:OPTION]...           a serial device; PATH may contain colons of its
//                              own (the names under /dev/serial/by-path do), so
//                              options are taken from the end
//   rfc2217://HOST:PORT[?rtt_ms=N][:OPTION]...
//   tcp://HOST:PORT[:OPTION]...   a reader behind a network serial server
//   usb:VID/PID:libudev:IFACE:/dev/bus/usb/BBB/DDD
//                              what pcscd's hotplug gives for a USB device: the
//                              tty under that interface is found in sysfs
// OPTIONs: BAUD, one of the line speeds the library takes (default 115200);
// passthrough, the switch that lets IFDHControl carry raw reader commands
// (off unless given); slots=LIST, which slots the reader offers: all (the
// default), cards (the field and the slots whose card answered when the
// channel opened), or some of field, contact, sam0 .. sam3 joined by commas.
// The driver bundle's own options (its Info.plist) come first; DEVICENAME's
// are laid over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vktl::pcsc {

// The slots by bit, in the order the reader offers them.
enum SlotBit : unsigned {
  kFieldSlot = 1u << 0,
  kContactSlot = 1u << 1,
  kSam0Slot = 1u << 2,  // SAM n: kSam0Slot << n
  kAllSlots = (1u << 6) - 1,
};

struct UsbDevice {
  uint16_t vendor = 0, product = 0;
  int interface = 0;
  int bus = 0, address = 0;  // /dev/bus/usb/BBB/DDD
};

struct Settings {
  std::string path;  // a device or a URL; found later for a USB device
  std::optional<UsbDevice> usb;
  int baud = 115200;
  bool passthrough = false;
  unsigned slots = kAllSlots;
  bool only_cards = false;  // slots=cards
};

// nullopt with a message that says what to write instead. base holds the
// options that apply before DEVICENAME's.
std::optional<Settings> parse_device_name(std::string_view text, std::string& error, const Settings& base = {});

// Options alone, colon-separated (the bundle's): false with a message.
bool parse_options(std::string_view text, Settings& s, std::string& error);

bool is_url(std::string_view path);

}  // namespace vktl::pcsc
