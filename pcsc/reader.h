// One reader as pcscd sees it: the line, its slots (the field first, then
// the SAM slots and the contact slot the reader answers for) and the
// control codes of IFDHControl.
#pragma once

#include <memory>
#include <span>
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

  Line& line() { return line_; }

 private:
  explicit Reader(const Settings& s) : line_(s) {}

  Line line_;
  KeyStore keys_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t seen_generation_ = 0;
};

}  // namespace vktl::pcsc
