// Command codes of the reader's peripherals: display, buzzer, clock and port
// (see protocol/commands.h for how the command headers fit together).
#pragma once

#include "protocol/commands.h"

namespace vktl::cmd::reader {

inline constexpr uint8_t kDisplay = 0x35;
inline constexpr uint8_t kBeep = 0x36;
inline constexpr uint8_t kSetClock = 0x39;
inline constexpr uint8_t kGetClock = 0x3A;
inline constexpr uint8_t kSetPort = 0x54;
inline constexpr uint8_t kGetPort = 0x55;

inline constexpr Named kNames[] = {
    {kDisplay, "display"},     {kBeep, "beep"},        {kSetClock, "set clock"},
    {kGetClock, "read clock"}, {kSetPort, "set port"}, {kGetPort, "read port"},
};

}  // namespace vktl::cmd::reader
