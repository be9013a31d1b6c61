// The reader's serial line as the driver holds it: the library's handle,
// given up when a call shows the line failed and opened again on the next
// use, so the reader recovers once it is back (plugged in again, powered).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pcsc/settings.h"
#include "vktl32.h"

#include "pcsc/ifd.h"

namespace vktl::pcsc {

// Library results that mean the line itself failed (no answer, port gone),
// as against a card or tag that did not do what was asked.
bool is_link_failure(int code);

class Line {
 public:
  explicit Line(Settings s) : settings_(std::move(s)) {}
  ~Line() { close(); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // IFD_SUCCESS with the line open (opening it if needed), IFD_NO_SUCH_DEVICE
  // while the device is not there, IFD_COMMUNICATION_ERROR when it is there
  // but no reader of ours answers.
  RESPONSECODE ensure();
  ReaderHandle handle() const { return handle_; }
  bool up() const { return handle_ > 0; }
  // Counts openings, so the slots can tell that their cards are unknown.
  uint64_t generation() const { return generation_; }

  // The last opening found the port but nothing answered on it.
  bool silent() const {
    return last_refusal_ == VKTL_ERR_NO_ANSWER || last_refusal_ == VKTL_ERR_TIMEOUT || last_refusal_ == VKTL_ERR_SEND;
  }

  // After a failed call: IFD_NO_SUCH_DEVICE when the device has gone, else
  // IFD_COMMUNICATION_ERROR.
  RESPONSECODE lost_code() const;

  // One reader command through the library's public door (vktl_command):
  // 0 with reply holding the reply's data, else the reader's status or a
  // link code with reply empty.
  int16_t command(uint8_t code, std::span<const uint8_t> request, std::vector<uint8_t>& reply) const;

  // Takes the line down when code says it failed; true then.
  bool failed(int code);
  void close();
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  ReaderHandle handle_ = 0;
  uint64_t generation_ = 0;
  int32_t last_refusal_ = 0;  // Open_Device's code, logged once until it changes
};

}  // namespace vktl::pcsc
