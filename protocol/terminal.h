// Command codes of the terminal models' card slot, LCD, keypad, I/O lines and
// serial memories (see protocol/commands.h).
#pragma once

#include "protocol/commands.h"

namespace vktl::cmd::terminal {

// Gives the terminal models' requests their one-byte command codes and pairs each code with a
// readable name. A code is unique within this family, not across families: 0x60 here is also
// iso14443::kSelectProtocol, so the byte alone does not tell which request was meant unless the
// reader model is known.
inline constexpr uint8_t kWorkMode = 0x60;
inline constexpr uint8_t kOpenCard = 0x90;
inline constexpr uint8_t kLcdOn = 0xC0;
inline constexpr uint8_t kLcdOff = 0xC1;
inline constexpr uint8_t kLcdClear = 0xC2;
inline constexpr uint8_t kLcdCursor = 0xC3;
inline constexpr uint8_t kLcdLine1 = 0xC4;
inline constexpr uint8_t kLcdLine2 = 0xC5;
inline constexpr uint8_t kFmRead = 0xC6;  // FM24C16
inline constexpr uint8_t kFmWrite = 0xC7;
inline constexpr uint8_t kFlashRead = 0xC8;  // AT45DB161B
inline constexpr uint8_t kFlashWrite = 0xC9;
inline constexpr uint8_t kKeyboard = 0xCA;
inline constexpr uint8_t kInputs = 0xCB;
inline constexpr uint8_t kOutputs = 0xCC;
inline constexpr uint8_t kCheckCard = 0xD0;
inline constexpr uint8_t kPushCard = 0xD1;

// Each constant above has one row here; a new code needs its own row, since nothing in this header
// ties the two lists together.
inline constexpr Named kNames[] = {
    {kWorkMode, "work mode"},
    {kOpenCard, "open card"},
    {kLcdOn, "lcd on"},
    {kLcdOff, "lcd off"},
    {kLcdClear, "lcd clear"},
    {kLcdCursor, "lcd cursor"},
    {kLcdLine1, "lcd line 1"},
    {kLcdLine2, "lcd line 2"},
    {kFmRead, "fm24c16 read"},
    {kFmWrite, "fm24c16 write"},
    {kFlashRead, "at45db161b read"},
    {kFlashWrite, "at45db161b write"},
    {kKeyboard, "keyboard"},
    {kInputs, "inputs"},
    {kOutputs, "outputs"},
    {kCheckCard, "check card"},
    {kPushCard, "push card"},
};

}  // namespace vktl::cmd::terminal
