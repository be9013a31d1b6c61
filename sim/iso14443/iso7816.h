// The ISO 7816-4 side of the simulated CPU cards and SAMs: one command
// processor that takes a command APDU and gives the response APDU (data,
// then SW1 SW2). Every card of this family carries one, with applications
// of its own.
//
// What it knows:
//   SELECT (A4) by DF name (P1 04; P2 00 answers the FCI, 0C nothing; a name
//     may be the start of an AID), by file identifier (P1 00 or 02: 3F00 the
//     master file, 0001 the application's file)
//   READ BINARY (B0) and UPDATE BINARY (D6) on the application's file, by
//     offset in the selected file or by short file identifier 1 (P1 bit 7)
//   GET CHALLENGE (84) of 4 or 8 bytes
// and answers the usual status words for the rest (6700, 6A82, 6A86, 6B00,
// 6986, 6D00, 6E00, 6881, 6282).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vktl::sim::iso14443 {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwEndOfFile = 0x6282;  // fewer bytes than asked for
inline constexpr uint16_t kSwWrongLength = 0x6700;
inline constexpr uint16_t kSwNoChannel = 0x6881;
inline constexpr uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr uint16_t kSwNotFound = 0x6A82;
inline constexpr uint16_t kSwBadP1P2 = 0x6A86;
inline constexpr uint16_t kSwOutsideFile = 0x6B00;
inline constexpr uint16_t kSwBadIns = 0x6D00;
inline constexpr uint16_t kSwBadClass = 0x6E00;

struct Application {
  Bytes aid;
  std::string label;
  Bytes file;  // the transparent file 0001 (short identifier 1)
};

class Iso7816Card {
 public:
  static constexpr uint16_t kFileId = 0x0001;
  static constexpr uint8_t kShortFileId = 1;

  Iso7816Card(std::vector<Application> apps, uint32_t seed) : apps(std::move(apps)), rng_(seed ? seed : 1) {}

  // A reset leaves the master file selected and no file current.
  void reset() { app_ = -1; file_selected_ = false; }
  Bytes process(std::span<const uint8_t> apdu);

  int selected_app() const { return app_; }
  std::vector<Application> apps;

 private:
  Bytes select(uint8_t p1, uint8_t p2, std::span<const uint8_t> name);
  Bytes read_binary(uint8_t p1, uint8_t p2, unsigned le);
  Bytes update_binary(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
  Bytes get_challenge(uint8_t p1, uint8_t p2, unsigned le);
  // The file and offset that P1 P2 address, or a status word.
  uint16_t locate(uint8_t p1, uint8_t p2, Bytes*& file, size_t& offset);
  uint32_t next_random();

  int app_ = -1;
  bool file_selected_ = false;
  uint32_t rng_;
};

// Appends SW1 SW2 to data.
Bytes with_status(Bytes data, uint16_t sw);

}  // namespace vktl::sim::iso14443
