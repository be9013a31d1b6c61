// The reader's protocol as data, below every layer that speaks it: command
// codes by name, the words for them, and which of their bytes are secret.
// Each family keeps its codes in a header of its own (protocol/<family>.h)
// in namespace vktl::cmd::<family>; the library, the simulator's dispatch and
// the tests all use these names, protocol/command_name.h gathers every
// family's names for messages and traces, and protocol/secrets.h every
// family's secret bytes for the trace and the tools. Nothing here includes
// anything above this folder.
//
// The code space is shared between reader models: one code can carry
// different requests on different readers (0x58 is a MIFARE cascade-level
// anticollision on one, a CPU-card seek on another), and the reader tells
// them apart by the layout of the data. A family lists the codes it sends;
// two families may list the same code.
//
// This header: the reader's own commands, which every model answers.
#pragma once

#include <cstdint>

namespace vktl::cmd {

// A code and the words a message or trace shows for it.
struct Named {
  uint8_t code;
  const char* name;
};

// Where a request, or the reply to it, carries a key, a password or a PIN,
// which no trace or tool output may show. Offsets count data bytes (after
// the frame's header). A row sits in the family's kSecrets beside its code;
// adding a key-bearing command is one row there (and one in the trace's
// masking tests).
enum class Hide : uint8_t {
  bytes,           // data [from, from + count); count 0: to the end
  trailer_keys,    // when the request's first data byte is a MIFARE sector
                   // trailer: key A and key B of the 16 block bytes at from
  rf020_password,  // an AT88RF020 check inside a type B frame
  apdu,            // an APDU from `from` on, when data byte `length_at`
                   // counts exactly the bytes from `from` to the end
  t1_apdu,         // the same inside a T=1 block: NAD, PCB (an I-block), LEN
  tcl_apdu,        // an ISO 14443-4 I-block at `from` (PCB, CID, NAD), its
                   // length at length_at when it has one (kNoLength)
};

inline constexpr uint8_t kNoLength = 0xFF;

struct Secret {
  uint8_t code;
  Hide hide;
  uint8_t from = 0;
  uint8_t count = 0;
  uint8_t length_at = kNoLength;
};

constexpr Secret hide_bytes(uint8_t code, uint8_t from, uint8_t count = 0) { return {code, Hide::bytes, from, count}; }
constexpr Secret hide_trailer_keys(uint8_t code, uint8_t from) { return {code, Hide::trailer_keys, from}; }
constexpr Secret hide_apdu(uint8_t code, uint8_t length_at, uint8_t from) {
  return {code, Hide::apdu, from, 0, length_at};
}
constexpr Secret hide_t1_apdu(uint8_t code) { return {code, Hide::t1_apdu, 3, 0, 2}; }
constexpr Secret hide_tcl_apdu(uint8_t code, uint8_t from, uint8_t length_at = kNoLength) {
  return {code, Hide::tcl_apdu, from, 0, length_at};
}

namespace core {

inline constexpr uint8_t kEepromRead = 0x37;   // address (LE), count
inline constexpr uint8_t kEepromWrite = 0x38;  // address (LE), count, bytes
inline constexpr uint8_t kCheckMode = 0x4D;    // answered in the old mode, switched after
inline constexpr uint8_t kReset = 0x4E;        // the radio side: every card in the field loses power
inline constexpr uint8_t kStatus = 0x4F;       // the status text
inline constexpr uint8_t kSetControlBit = 0x50;
inline constexpr uint8_t kClearControlBit = 0x51;
inline constexpr uint8_t kConfig = 0x52;

inline constexpr Named kNames[] = {
    {kEepromRead, "eeprom read"},
    {kEepromWrite, "eeprom write"},
    {kCheckMode, "check mode"},
    {kReset, "rf reset"},
    {kStatus, "status"},
    {kSetControlBit, "set control bit"},
    {kClearControlBit, "clear control bit"},
    {kConfig, "config"},
};

}  // namespace core
}  // namespace vktl::cmd
