// Command codes by name. Each family keeps its codes in a small header of its
// own (<family>/commands.h) in namespace vktl::cmd::<family>; the library, the
// simulator's dispatch and the tests all use these names, and
// link/command_name.h gathers every family's names for messages and traces.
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
