/*
 * Defines the library's shared values with their start-up settings and a reset that restores them.
 */
#include "link/state.h"

namespace vktl::state {

std::atomic<uint8_t> frame_sequence{0};
std::atomic<uint8_t> host_check_mode{0};
thread_local uint8_t last_reply_length = 0;
std::atomic<uint8_t> rs485_mode{0};
std::atomic<uint8_t> reader_mode{0};
std::atomic<uint8_t> ats_parameter{0};
std::atomic<uint8_t> icode_timeslots{1};

// The stores are separate, not one atomic step, so no exchange should run meanwhile.
void reset() {
  frame_sequence = 0;
  host_check_mode = 0;
  last_reply_length = 0;
  rs485_mode = 0;
  reader_mode = 0;
  ats_parameter = 0;
  icode_timeslots = 1;
}

}  // namespace vktl::state
