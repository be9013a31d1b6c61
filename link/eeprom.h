// The reader's own 512-byte EEPROM, moved in chunks of at most 40 bytes.
#pragma once

#include <cstdint>

#include "link/port.h"
#include "link/trace.h"

namespace vktl::link {

inline constexpr int kEepromSize = 512;

// Address and length are taken as signed 16-bit values. VKTL_ERR_ARG unless
// 0 <= address <= 511 and 1 <= length <= 512 (0 <= length for writes).
// Stops at the first failed chunk; chunks done before stay done.
int16_t read_reader_eeprom(port::Handle h, int32_t address, int32_t length, uint8_t* out, trace::Mark = {});
int16_t write_reader_eeprom(port::Handle h, int32_t address, int32_t length, const uint8_t* data, trace::Mark = {});

// One setting byte written straight with command 0x38.
int16_t write_setting_byte(port::Handle h, uint16_t address, uint8_t value, trace::Mark = {});

}  // namespace vktl::link
