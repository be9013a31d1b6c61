// The simulated cards by name: what vktl-sim's --cards and --slots and the
// control channel take, what its --help and man page list, and where each
// module finds the UID of its card. Tests hold the help text, the man page
// and a new simulator's field to this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vktl::sim {

struct SimCard {
  std::string_view name;
  bool slot;              // in a SAM or the contact slot, not in the field
  std::string_view uid;   // hex, as the tools print it; empty: none given
  bool in_default_field;  // present in a new simulator (slots: in its slot)
  std::string_view what;  // one line for --help
};

// Field cards first, in the order cards_present() lists them.
inline constexpr SimCard kSimCards[] = {
    {"mifare1k", false, "5A3C9E21", true, "MIFARE Classic 1K, transport keys"},
    {"mifare4k", false, "C41B7E02", false, "MIFARE Classic 4K, transport keys"},
    {"ultralight", false, "046E21B25C3A80", false, "a page card with a 7-byte UID"},
    // Its CPU side is in the default field, the side the anticollision finds is not.
    {"tcl-a", false, "085C31A7", false, "the ISO 14443-4 type A CPU card (SAK 20)"},
    {"tcl-b", false, "4B425311", true, "the ISO 14443-4 type B card (the UID is its PUPI)"},
    {"iso15693", false, "E0040108117C5A31", true, "an ISO 15693 tag, 28 blocks, block 0 locked"},
    {"icode1", false, "", true, "an I-CODE1 tag"},
    {"srix4k", false, "D0021C6B270E913C", true, "an SRIX4K tag"},
    {"at88rf020", false, "208802A7", true, "an AT88RF020 tag (the UID is its PUPI)"},
    {"at080", false, "", true, "an at080 tag"},
    {"sam0", true, "", true, "the card in SAM slot 0"},
    {"sam1", true, "", true, "the card in SAM slot 1"},
    {"sam2", true, "", true, "the card in SAM slot 2"},
    {"sam3", true, "", true, "the card in SAM slot 3"},
    {"contact", true, "", true, "the card in the contact slot"},
};

constexpr const SimCard& sim_card(std::string_view name) {
  for (const SimCard& c : kSimCards)
    if (c.name == name) return c;
  throw "no such simulated card";  // at compile time: a build error
}

// The card's UID as N bytes in the printed order (most significant first).
template <size_t N>
constexpr std::array<uint8_t, N> sim_uid(std::string_view name) {
  const std::string_view hex = sim_card(name).uid;
  if (hex.size() != 2 * N) throw "the UID has another length";
  auto digit = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw "a UID is written in upper-case hex";
  };
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return out;
}

// The same least significant byte first, as ISO 15693 and SRIX4K tags send it.
template <size_t N>
constexpr std::array<uint8_t, N> sim_uid_lsb_first(std::string_view name) {
  auto msb = sim_uid<N>(name);
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = msb[N - 1 - i];
  return out;
}

}  // namespace vktl::sim
