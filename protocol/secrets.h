// Which data bytes of a request, or of the reply to it, are secret, read
// from every family's kSecrets table (protocol/commands.h says what each
// rule means). Pure code over the data: the trace turns the ranges into its
// masks, with the frame around them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/apdu_secret.h"
#include "protocol/command_name.h"
#include "protocol/iso14443.h"
#include "protocol/mifare.h"
#include "protocol/mifare_layout.h"
#include "protocol/tags.h"

namespace vktl::cmd {
namespace detail {

inline constexpr std::span<const Secret> kRequestSecrets[] = {mifare::kSecrets, at080::kSecrets, at88rf020::kSecrets,
                                                              iso14443::kSecrets};
inline constexpr std::span<const Secret> kReplySecrets[] = {mifare::kReplySecrets};

// An ISO 14443-4 I-block, and where its information field starts behind the
// CID and NAD its PCB announces.
constexpr bool i_block(uint8_t pcb) { return (pcb & 0xE2) == 0x02; }
constexpr size_t information_at(uint8_t pcb) { return 1 + ((pcb & 0x08) ? 1 : 0) + ((pcb & 0x04) ? 1 : 0); }

// Whether the rule's length byte counts exactly the data from `from` on.
constexpr bool counted(const Secret& s, std::span<const uint8_t> d) {
  if (s.length_at == kNoLength) return true;
  return s.length_at < d.size() && d.size() >= s.from && d[s.length_at] == d.size() - s.from;
}

template <class Mark>
void mark_within(std::span<const uint8_t> d, size_t from, size_t count, Mark& mark) {
  if (from < d.size()) mark(from, std::min(count, d.size() - from));
}

// The data of an APDU from data byte `at` on, when it carries a PIN or a key.
template <class Mark>
void mark_apdu(std::span<const uint8_t> d, size_t at, Mark& mark) {
  if (at < d.size() && apdu::carries_secret(d.subspan(at)))
    mark_within(d, at + apdu::kHeader, d.size() - at - apdu::kHeader, mark);
}

// `block`: the MIFARE block the request names (its first data byte), or -1.
template <class Mark>
void apply(const Secret& s, std::span<const uint8_t> d, int block, Mark& mark) {
  switch (s.hide) {
    case Hide::bytes:
      mark_within(d, s.from, s.count ? s.count : d.size(), mark);
      break;
    case Hide::trailer_keys:
      if (block >= 0 && mifare_layout::is_trailer(block)) {
        mark_within(d, s.from, 6, mark);        // key A
        mark_within(d, s.from + 10u, 6, mark);  // key B
      }
      break;
    case Hide::rf020_password:
      if (d.size() >= 5 && d[3] == 10 && (d[4] & 0x0F) == at88rf020::kCheck) mark_within(d, s.from, s.count, mark);
      break;
    case Hide::apdu:
      if (counted(s, d)) mark_apdu(d, s.from, mark);
      break;
    case Hide::t1_apdu:
      if (counted(s, d) && s.from >= 2 && !(d[s.from - 2] & 0x80)) mark_apdu(d, s.from, mark);
      break;
    case Hide::tcl_apdu:
      if (counted(s, d) && s.from < d.size() && i_block(d[s.from]))
        mark_apdu(d, s.from + information_at(d[s.from]), mark);
      break;
  }
}

// A secret's code is one that some family sends: a row that names another
// code (a slip of the table) does not build.
consteval bool every_secret_is_a_command() {
  for (const auto& tables : {std::span<const std::span<const Secret>>(kRequestSecrets),
                             std::span<const std::span<const Secret>>(kReplySecrets)})
    for (const auto& table : tables)
      for (const Secret& s : table)
        if (command_name(s.code) == kUnknown) return false;
  return true;
}
static_assert(every_secret_is_a_command());

}  // namespace detail

// Calls mark(from, count) for each range of secret bytes in the data of a
// request with this command code (ranges may overlap).
template <class Mark>
void request_secrets(uint8_t code, std::span<const uint8_t> data, Mark&& mark) {
  const int block = data.empty() ? -1 : data[0];
  for (const auto& table : detail::kRequestSecrets)
    for (const Secret& s : table)
      if (s.code == code) detail::apply(s, data, block, mark);
}

// ... and in the data of the reply to a request of `request_code` whose
// first data byte was `request_first` (-1: it had none).
template <class Mark>
void reply_secrets(uint8_t request_code, int request_first, std::span<const uint8_t> data, Mark&& mark) {
  for (const auto& table : detail::kReplySecrets)
    for (const Secret& s : table)
      if (s.code == request_code) detail::apply(s, data, request_first, mark);
}

}  // namespace vktl::cmd
