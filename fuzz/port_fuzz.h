// The scripted reader behind the fuzzing port: the harness hands it the
// bytes that decide every reply of one run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vktl::fuzz {

// Starts a run: replies are taken from data[0, size), which must outlive it.
void script_replies(const uint8_t* data, size_t size);

}  // namespace vktl::fuzz
