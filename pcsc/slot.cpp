#include "pcsc/slot.h"

#include <algorithm>

namespace vktl::pcsc {

RESPONSECODE Slot::line_code() const { return line_.lost_code(); }

void KeyStore::store(unsigned slot, std::span<const uint8_t> key) {
  // A slot number above 31 or a key not six bytes long changes nothing.
  if (slot >= keys_.size() || key.size() != keys_[slot].size()) return;
  std::copy(key.begin(), key.end(), keys_[slot].begin());
  loaded_[slot] = true;
}

const KeyStore::Key* KeyStore::find(unsigned slot) const {
  return slot < keys_.size() && loaded_[slot] ? &keys_[slot] : nullptr;
}

void KeyStore::clear() {
  // Through a volatile pointer, so the wipe is not optimised away.
  volatile uint8_t* p = keys_.data()->data();
  for (size_t i = 0; i < sizeof keys_; ++i) p[i] = 0;
  loaded_.fill(false);
}

}  // namespace vktl::pcsc
