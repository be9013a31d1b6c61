// One reader as pcscd sees it: the line, its slots (the field first, then
// the SAM slots and the contact slot the reader answers for) and the
// control codes of IFDHControl.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pcsc/control.h"
#include "pcsc/field.h"
#include "pcsc/slot.h"

namespace vktl::pcsc {

class Reader {
 public:
  // Opens the line and finds the reader's slots. IFD_SUCCESS with the reader
  // in `out`, or the line's code.
  static RESPONSECODE open(const Settings& settings, std::unique_ptr<Reader>& out);

  size_t slot_count() const { return slots_.size(); }
  Slot* slot(size_t i) { return i < slots_.size() ? slots_[i].get() : nullptr; }

  // Before every call that talks to the reader: the line open, and the
  // slots told when it was opened anew.
  RESPONSECODE prepare();

  // IFDHControl: the codes of control.h.
  RESPONSECODE control(DWORD code, std::span<const uint8_t> in, uint8_t* out, DWORD out_size, DWORD* returned);

  // IFDHGetCapabilities for what describes the reader rather than a slot:
  // IFD_ERROR_TAG for a tag it does not answer.
  RESPONSECODE attribute(DWORD tag, DWORD* length, uint8_t* value) const;

  Line& line() { return line_; }
  // Held for every call on this reader; calls on different readers run side
  // by side.
  std::mutex& calls() { return calls_; }

 private:
  explicit Reader(const Settings& s) : line_(s) {}

  Line line_;
  KeyStore keys_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t seen_generation_ = 0;
  std::mutex calls_;
  // Read once when the channel opens.
  std::string status_;  // the reader's status text, its firmware name
  std::string serial_;  // empty when the reader has none
  DWORD version_ = 0;   // 0xMMmm0000 from the status text
};

}  // namespace vktl::pcsc
