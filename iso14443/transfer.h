// The one exchange shape of the CPU-card, type B and slot exports: a few
// header bytes of the export's own, then the caller's data, sent as one
// request; the reply lands in a caller buffer or a zeroed scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "link/bytes.h"
#include "link/exchange.h"

namespace vktl::iso14443 {

// Every request of this family must fit the frame with a two-byte check,
// whatever check mode is in force, since its length byte is a plain 8-bit sum.
inline constexpr size_t kMaxRequest = 251;

// A caller's reply buffer of unstated size: the header documents 256 bytes,
// which hold any reply.
inline std::span<uint8_t> reply_room(unsigned char* out) { return {out, link::kReplyBuffer}; }

// Sends head followed by body under command; VKTL_ERR_ARG before anything is
// sent when the two do not fit kMaxRequest bytes. Otherwise the exchange
// result, with the reply data copied to out.
int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, std::span<uint8_t> out, trace::Mark = {});
int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, link::Scratch& reply, trace::Mark = {});
// The same with the reply discarded.
int16_t transfer(link::Handle h, uint8_t command, std::span<const uint8_t> head,
                 std::span<const uint8_t> body = {}, trace::Mark = {});

// The type B frame exchange (rf_apdu_trn): the reader's three header bytes
// and the frame's length (its low 8 bits), then that many bytes of the frame.
// The reply repeats the header with the card's answer length, then the answer.
int16_t frame_exchange(link::Handle h, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                       const unsigned char* frame, std::span<uint8_t> out, trace::Mark = {});
int16_t frame_exchange(link::Handle h, uint32_t h0, uint32_t h1, uint32_t h2, uint32_t length,
                       const unsigned char* frame, link::Scratch& reply, trace::Mark = {});

// The command code of a slot (its low 8 bits) in a per-slot table, or nothing
// for a slot the table does not have.
std::optional<uint8_t> slot_code(std::span<const uint8_t> table, uint32_t slot);

}  // namespace vktl::iso14443
