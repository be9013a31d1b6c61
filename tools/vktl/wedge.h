// vktl wedge: what a card is typed as, and the ways of typing it into the
// window that has the focus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vktl::cli::wedge {

// How a card's bytes become text.
struct Format {
  enum Digits { hex_upper, hex_lower, decimal } digits = hex_upper;
  bool reversed = false;  // the bytes in the other order (LSB first)
  std::string prefix, suffix = "\n";
};
// digits of bytes (most significant first unless reversed), with prefix and
// suffix; decimal reads the bytes as one unsigned number.
std::string render(const std::vector<uint8_t>& bytes, const Format& f);
// "\n" (Enter), "\t" (Tab) and "\\" in a prefix or suffix given on the
// command line; nothing for another escape.
std::optional<std::string> unescape(const std::string& text);

// Types text into whatever has the keyboard focus.
class Typist {
 public:
  virtual ~Typist() = default;
  virtual std::string name() const = 0;  // "X11 (XTEST) on :0", "uinput"
  // False with why set when a character cannot be typed or the typing failed.
  virtual bool type(const std::string& text, std::string& why) = 0;
};

// nullptr with why set when this way is not there (no display, no XTEST,
// /dev/uinput missing or not writable).
std::unique_ptr<Typist> x11_typist(std::string& why);
std::unique_ptr<Typist> uinput_typist(std::string& why);

// The Linux key codes and Shift for one character on a US keyboard layout,
// as the uinput typist sends them; nothing for a character it cannot type.
struct Stroke {
  int key;
  bool shift;
};
std::optional<Stroke> us_stroke(char c);

}  // namespace vktl::cli::wedge
