// Command codes of the at080, SRIX4K and AT88RF020 tags (see
// protocol/commands.h). SRIX4K and AT88RF020 tag commands travel inside a reader
// command (0x68 and the type B frame 0x64); their own codes are listed here
// too, since the library builds them and the simulator takes them apart.
#pragma once

#include "protocol/commands.h"
#include "protocol/iso14443.h"

namespace vktl::cmd {

namespace at080 {
inline constexpr uint8_t kRequest = 0x70;
inline constexpr uint8_t kAuthen = 0x73;
inline constexpr uint8_t kRead = 0x74;
inline constexpr uint8_t kWrite = 0x75;
inline constexpr uint8_t kWriteVal = 0x76;
inline constexpr uint8_t kReadVal = 0x77;
inline constexpr uint8_t kDecrement = 0x78;
inline constexpr uint8_t kIncrement = 0x79;
inline constexpr uint8_t kCommonDecrement = 0x7A;
inline constexpr uint8_t kCommit = 0x7B;
inline constexpr uint8_t kHalt = 0x7C;
inline constexpr uint8_t kWriteKey = 0x7D;
inline constexpr uint8_t kWriteAfi = 0x7E;

// Authentication (param16, key number, 8 bytes of operand) and a key
// written (key number, 4 key bytes).
inline constexpr Secret kSecrets[] = {hide_bytes(kAuthen, 3, 8), hide_bytes(kWriteKey, 1, 4)};

inline constexpr Named kNames[] = {
    {kRequest, "at080 request"},
    {kAuthen, "at080 authen"},
    {kRead, "at080 read"},
    {kWrite, "at080 write"},
    {kWriteVal, "at080 write value"},
    {kReadVal, "at080 read value"},
    {kDecrement, "at080 decrement"},
    {kIncrement, "at080 increment"},
    {kCommonDecrement, "at080 common decrement"},
    {kCommit, "at080 commit"},
    {kHalt, "at080 halt"},
    {kWriteKey, "at080 write key"},
    {kWriteAfi, "at080 write afi"},
};
}  // namespace at080

namespace srix4k {
inline constexpr uint8_t kPoll = 0x67;
inline constexpr uint8_t kPassThrough = 0x68;  // data: [tag command code][operands]

// Tag command codes inside kPassThrough.
namespace tag {
inline constexpr uint8_t kReadBlock = 0x08;
inline constexpr uint8_t kWriteBlock = 0x09;
inline constexpr uint8_t kGetUid = 0x0B;
inline constexpr uint8_t kResetToInventory = 0x0C;
inline constexpr uint8_t kSelect = 0x0E;
inline constexpr uint8_t kCompletion = 0x0F;
}  // namespace tag

inline constexpr Named kNames[] = {{kPoll, "srix4k poll"}, {kPassThrough, "srix4k tag command"}};
}  // namespace srix4k

// AT88RF020 tag command codes, in the low nibble of the command's first byte
// inside a type B frame (iso14443::kFrame).
namespace at88rf020 {
inline constexpr uint8_t kLock = 0x2;
inline constexpr uint8_t kWrite = 0x3;
inline constexpr uint8_t kRead = 0x4;
inline constexpr uint8_t kCheck = 0x6;
inline constexpr uint8_t kDeselect = 0xA;
inline constexpr uint8_t kCount = 0xE;

// A check behind the type B frame's 4-byte header: a 10-byte command whose
// first byte carries kCheck, the password in its bytes 2..9.
inline constexpr Secret kSecrets[] = {{iso14443::kFrame, Hide::rf020_password, 6, 8}};
}  // namespace at88rf020

}  // namespace vktl::cmd
