// Shared set-up of the vicinity-tag tests: the simulated field, scripted
// replies for the cases a well-behaved reader never sends, and the request
// bytes as they went out.
#pragma once

#include <algorithm>
#include <array>

#include "link/frame.h"
#include "sim/iso15693/field.h"
#include "sim_fixture.h"

namespace vktl::test {

using Uid = std::array<uint8_t, 8>;

class VicinityTest : public SimTest {
 protected:
  sim::Iso15693Field& field() { return device().state<sim::Iso15693Field>(); }
  sim::Iso15693Tag& tag(size_t i) { return field().tags.at(i); }
  sim::IcodeField& icode_field() { return device().state<sim::IcodeField>(); }
  // A tag's UID as the library takes it (a copy the call may keep pointing at).
  Uid uid(size_t i) { return tag(i).uid; }

  // Leaves only tag i in the field.
  void only_tag(size_t i) {
    for (size_t t = 0; t < field().tags.size(); ++t) field().tags[t].in_field = t == i;
  }

  // Data of the one request sent since the log was cleared.
  Bytes sent() { return only_request().data; }
  void clear() { sim->clear_log(); }
};

// Concatenation, for building requests and replies in tables.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes bytes_of(const Uid& u) { return {u.begin(), u.end()}; }

}  // namespace vktl::test
