// Process-wide values of the library, safe to touch from any thread. For a
// program that makes one call at a time they are plain process-wide values;
// with calls side by side on different handles the sequence counter is one
// atomic counter, each exchange reads the settings once, and the length of
// the last reply is kept per thread, so rf_get_datalen answers for the
// calling thread's own last exchange.
#pragma once

#include <atomic>
#include <cstdint>

namespace vktl::state {

extern std::atomic<uint8_t> frame_sequence;     // sequence byte of the next request
extern std::atomic<uint8_t> host_check_mode;    // 0 XOR, 1 CRC-16, 0x81 CRC-8
extern thread_local uint8_t last_reply_length;  // this thread's last good reply, for rf_get_datalen only
extern std::atomic<uint8_t> rs485_mode;         // stored, not acted on
extern std::atomic<uint8_t> reader_mode;        // picks rf_load_key's table
extern std::atomic<uint8_t> ats_parameter;      // stored by the ATS request, tested by PPS
extern std::atomic<uint8_t> icode_timeslots;    // slots of the last I-CODE1 anticollision

// Every value back at what it is when the library is loaded (for the tests
// and the fuzz target, which start each case from there); the last reply
// length of the calling thread.
void reset();

}  // namespace vktl::state
