// Command codes of vicinity tags (see protocol/commands.h): one reader command
// per tag family, its data led by a sub-command byte named here too.
#pragma once

#include "protocol/commands.h"

namespace vktl::cmd::iso15693 {

inline constexpr uint8_t kIcode = 0x10;       // I-CODE1: [sub][parameters]
inline constexpr uint8_t kConfigMode = 0x1A;  // 01, then the vicinity setting
inline constexpr uint8_t kIso = 0x20;         // ISO 15693: [sub][request flags][fields]

// ISO 15693 requests, the sub-command byte of kIso.
namespace tag {
inline constexpr uint8_t kInventory = 0x00;
inline constexpr uint8_t kSelect = 0x01;
inline constexpr uint8_t kResetToReady = 0x02;
inline constexpr uint8_t kStayQuiet = 0x03;
inline constexpr uint8_t kSystemInfo = 0x04;
inline constexpr uint8_t kReadBlocks = 0x05;
inline constexpr uint8_t kWriteBlocks = 0x06;
inline constexpr uint8_t kLockBlock = 0x07;
inline constexpr uint8_t kWriteAfi = 0x08;
inline constexpr uint8_t kWriteDsfid = 0x09;
inline constexpr uint8_t kLockDsfid = 0x0A;
inline constexpr uint8_t kBlockSecurity = 0x0B;
inline constexpr uint8_t kInventoryRead = 0x0C;
inline constexpr uint8_t kFastInventoryRead = 0x0D;
inline constexpr uint8_t kLockAfi = 0x0E;
inline constexpr uint8_t kSetEas = 0x10;
inline constexpr uint8_t kResetEas = 0x11;
inline constexpr uint8_t kEasAlarm = 0x12;
inline constexpr uint8_t kLockEas = 0x13;
inline constexpr uint8_t kWriteTwoBlocks = 0x14;
inline constexpr uint8_t kLockTwoBlocks = 0x15;
}  // namespace tag

// I-CODE1 requests, the sub-command byte of kIcode.
namespace icode {
inline constexpr uint8_t kConfig = 0x01;
inline constexpr uint8_t kGetInfo = 0x02;
inline constexpr uint8_t kSetPort = 0x03;
inline constexpr uint8_t kGetPort = 0x04;
inline constexpr uint8_t kReadUnselected = 0x05;
inline constexpr uint8_t kAnticoll = 0x06;
inline constexpr uint8_t kRead = 0x07;
inline constexpr uint8_t kWrite = 0x08;
inline constexpr uint8_t kHalt = 0x09;
inline constexpr uint8_t kResetQuiet = 0x0A;
inline constexpr uint8_t kEas = 0x0B;
}  // namespace icode

inline constexpr Named kNames[] = {{kIcode, "i-code1"}, {kConfigMode, "vicinity config"}, {kIso, "iso 15693"}};

}  // namespace vktl::cmd::iso15693
