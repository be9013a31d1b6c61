// One PC/SC slot of the reader: the contactless field, a SAM slot or the
// contact slot. The reader checks its line before each call, so a slot
// method may take the line as open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pcsc/ifd.h"

#include "pcsc/line.h"

namespace vktl::pcsc {

using Bytes = std::vector<uint8_t>;

class Slot {
 public:
  explicit Slot(Line& line) : line_(line) {}
  virtual ~Slot() = default;

  // IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT, or a line failure.
  virtual RESPONSECODE presence() = 0;
  // IFD_POWER_UP, IFD_POWER_DOWN or IFD_RESET; the ATR after power up and reset.
  virtual RESPONSECODE power(DWORD action) = 0;
  virtual RESPONSECODE transmit(std::span<const uint8_t> command, Bytes& response) = 0;
  virtual RESPONSECODE set_protocol(DWORD protocol, UCHAR flags, UCHAR pts1) = 0;
  // The line was opened anew: whatever card was there is unknown.
  virtual void forget() = 0;
  virtual const char* name() const = 0;

  const Bytes& atr() const { return atr_; }

 protected:
  // The line's code for a failed library call: IFD_NO_SUCH_DEVICE when the
  // device has gone, else IFD_COMMUNICATION_ERROR.
  RESPONSECODE line_code() const;

  Line& line_;
  Bytes atr_;
};

// Keys loaded with LOAD KEYS: the driver's volatile key slots, wiped when
// the reader is closed. Never logged.
class KeyStore {
 public:
  using Key = std::array<uint8_t, 6>;
  ~KeyStore() { clear(); }
  void store(unsigned slot, std::span<const uint8_t> key);
  const Key* find(unsigned slot) const;
  void clear();

 private:
  std::array<Key, 32> keys_{};
  std::array<bool, 32> loaded_{};
};

}  // namespace vktl::pcsc
