// What the trace's rooms share: the writer (trace.cpp), the masks
// (trace_mask.cpp), the text form (trace_text.cpp) and the pcap form
// (trace_pcap.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "link/trace.h"

namespace vktl::trace {

// One event as the writer hands it to a form.
struct Writer::Record {
  uint64_t time_us;
  int32_t handle;
  Dir dir;
  Event event;
  std::span<const uint8_t> line;  // as on the line (frames escaped); masked below
  const Decoded* decoded;         // frames only
  const Mask* mask;               // frames only
  uint8_t mode;
  std::string_view name;  // command, function or awaited event
  std::string_view text;  // words, note
  int code;
};

namespace parts {

bool any(const Mask& m);
// The command's name, or null for a code no family sends.
const char* command_words(uint8_t code);
const char* mode_name(uint8_t mode);

// The pcap file's header, and whether an existing file may be appended to
// as a pcap of ours (*empty: it holds nothing yet).
std::string pcap_file_header();
bool our_pcap(std::FILE* f, bool* empty);

}  // namespace parts
}  // namespace vktl::trace
