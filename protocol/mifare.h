// Command codes of MIFARE Classic cards (see protocol/commands.h).
#pragma once

#include "protocol/commands.h"

namespace vktl::cmd::mifare {

inline constexpr uint8_t kRequestStd = 0x2F;  // the request under the standard's name
inline constexpr uint8_t kRequest = 0x41;
inline constexpr uint8_t kAnticoll = 0x42;
inline constexpr uint8_t kSelect = 0x43;
inline constexpr uint8_t kAuthenticate = 0x44;  // with a loaded key
inline constexpr uint8_t kHalt = 0x45;
inline constexpr uint8_t kRead = 0x46;
inline constexpr uint8_t kWrite = 0x47;
inline constexpr uint8_t kIncrement = 0x48;
inline constexpr uint8_t kDecrement = 0x49;
inline constexpr uint8_t kRestore = 0x4A;
inline constexpr uint8_t kTransfer = 0x4B;
inline constexpr uint8_t kLoadKey = 0x4C;
inline constexpr uint8_t kAuthenticateSlot = 0x56;  // key mode, key slot, block
inline constexpr uint8_t kDecrementTransfer = 0x57;
inline constexpr uint8_t kAnticollLevel = 0x58;
inline constexpr uint8_t kSelectLevel = 0x59;
inline constexpr uint8_t kAuthenticateKey = 0x5F;  // with the key given

inline constexpr Named kNames[] = {
    {kRequestStd, "mifare request std"},
    {kRequest, "mifare request"},
    {kAnticoll, "mifare anticoll"},
    {kSelect, "mifare select"},
    {kAuthenticate, "mifare authenticate"},
    {kHalt, "mifare halt"},
    {kRead, "mifare read"},
    {kWrite, "mifare write"},
    {kIncrement, "mifare increment"},
    {kDecrement, "mifare decrement"},
    {kRestore, "mifare restore"},
    {kTransfer, "mifare transfer"},
    {kLoadKey, "mifare load key"},
    {kAuthenticateSlot, "mifare authenticate slot"},
    {kDecrementTransfer, "mifare decrement transfer"},
    {kAnticollLevel, "mifare anticoll level"},
    {kSelectLevel, "mifare select level"},
    {kAuthenticateKey, "mifare authenticate key"},
};

// Keys in requests: load key (key mode, sector, then the table entry and
// the key), authenticate with a key given (key mode, sector, key), a sector
// trailer written (block, then 16 bytes holding key A and key B).
inline constexpr Secret kSecrets[] = {
    hide_bytes(kLoadKey, 2),
    hide_bytes(kAuthenticateKey, 2, 6),
    hide_trailer_keys(kWrite, 1),
};
// ... and in replies: a sector trailer read back.
inline constexpr Secret kReplySecrets[] = {hide_trailer_keys(kRead, 0)};

}  // namespace vktl::cmd::mifare
