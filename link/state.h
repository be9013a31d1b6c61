// Process-wide values of the library. Plain variables by design: the library
// expects its caller to serialise all calls, so there are no locks.
#pragma once

#include <cstdint>

namespace vktl::state {

extern uint8_t frame_sequence;     // sequence byte of the next request
extern uint8_t host_check_mode;    // 0 XOR, 1 CRC-16, 0x81 CRC-8
extern uint8_t last_reply_length;  // data length of the last good reply, for rf_get_datalen only
extern uint8_t rs485_mode;         // stored, not acted on
extern uint8_t reader_mode;        // picks rf_load_key's table
extern uint8_t ats_parameter;      // stored by the ATS request, tested by PPS
extern uint8_t icode_timeslots;    // slots of the last I-CODE1 anticollision

// Every value back at what it is when the library is loaded (for the tests
// and the fuzz target, which start each case from there).
void reset();

}  // namespace vktl::state
