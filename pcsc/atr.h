// Answers to reset: the ones the driver builds for contactless cards, which
// have none of their own, in the layouts PC/SC readers use, and the parts of
// a contact card's ATR the driver needs to talk to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vktl::pcsc {

using Bytes = std::vector<uint8_t>;

// Standard byte (SS) of the storage-card ATR.
namespace standard {
inline constexpr uint8_t kIso14443A3 = 0x03;
inline constexpr uint8_t kIso14443B3 = 0x07;
inline constexpr uint8_t kIso15693_2 = 0x0A;
inline constexpr uint8_t kIso15693_3 = 0x0B;
}  // namespace standard

// Card name (NN NN) of the storage-card ATR.
namespace card_name {
inline constexpr uint16_t kNone = 0x0000;
inline constexpr uint16_t kMifare1k = 0x0001;
inline constexpr uint16_t kMifare4k = 0x0002;
inline constexpr uint16_t kMifareUltralight = 0x0003;
inline constexpr uint16_t kSrix4k = 0x0007;
inline constexpr uint16_t kAt88rf020 = 0x0008;
inline constexpr uint16_t kTagIt = 0x0012;
inline constexpr uint16_t kIcodeSli = 0x0014;
inline constexpr uint16_t kIcode1 = 0x0016;
}  // namespace card_name

// XOR of every byte from T0 on, which makes the XOR of the whole ATR after TS
// zero.
uint8_t tck(std::span<const uint8_t> atr_without_tck);

// ISO 14443-4 card: 3B 8n 80 01, the n historical bytes (at most 15; more are
// cut), TCK. TD1 80 and TD2 01 announce T=1 behind T=0, as contactless
// readers do.
Bytes tcl_atr(std::span<const uint8_t> historical);

// Type A: the historical bytes of the ATS (TL T0 TA TB TC T1..Tk).
Bytes tcl_a_atr(std::span<const uint8_t> ats);

// Type B: application data (4) and protocol info (3) of the ATQB, then the
// MBLI of the ATTRIB answer in the high nibble of the eighth byte.
Bytes tcl_b_atr(std::span<const uint8_t> atqb, uint8_t attrib_answer);

// Storage card: 3B 8F 80 01 80 4F 0C A0 00 00 03 06 SS NN NN 00 00 00 00 TCK
// (a TLV with the PC/SC registered application identifier of the card's
// standard and name).
Bytes storage_atr(uint8_t standard, uint16_t name);

// The fields of an ATS the driver uses. nullopt for a malformed ATS.
struct Ats {
  size_t fsc = 32;  // the card's frame size, from FSCI
  bool cid = false;
  bool nad = false;
  Bytes historical;
};
std::optional<Ats> parse_ats(std::span<const uint8_t> ats);

// FSC of an FSCI (ISO 14443-4): 16, 24, 32, 40, 48, 64, 96, 128, 256.
size_t frame_size(uint8_t fsci);

// What a contact card's ATR offers. nullopt when the ATR is cut short.
struct AtrInfo {
  bool t0 = false;
  bool t1 = false;
  size_t ifsc = 32;            // T=1 information field size of the card
  std::optional<uint8_t> ta1;  // Fi/Di the card allows
  Bytes historical;
};
std::optional<AtrInfo> parse_atr(std::span<const uint8_t> atr);

}  // namespace vktl::pcsc
