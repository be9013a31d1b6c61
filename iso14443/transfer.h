// The one exchange shape of the CPU-card, type B and slot exports: a few
// header bytes of the export's own, then the caller's data, sent as one
// request; the reply lands in a caller buffer or a zeroed scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "link/exchange.h"

namespace vktl::iso14443 {

// Every request of this family must fit the frame with a two-byte check,
// whatever check mode is in force, since its length byte is a plain 8-bit sum.
inline constexpr size_t kMaxRequest = 251;

inline uint8_t u8(uint32_t v) { return static_cast<uint8_t>(v); }

// A caller's reply buffer of unstated size: the header documents 256 bytes,
// which hold any reply.
inline std::span<uint8_t> reply_room(unsigned char* out) { return {out, link::kReplyBuffer}; }

// Sends head followed by body under command; -48 before anything is sent when
// the two do not fit kMaxRequest bytes. Otherwise the exchange result, with
// the reply data copied to out.
int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, std::span<uint8_t> out);
// The same with the reply discarded.
int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body = {});

// The command code of a slot (its low 8 bits) in a per-slot table, or nothing
// for a slot the table does not have.
std::optional<uint8_t> slot_code(std::span<const uint8_t> table, uint32_t slot);

}  // namespace vktl::iso14443
