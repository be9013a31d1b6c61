// The pcap form of the trace: link type 147 (DLT_USER0), one record per
// event, hidden bytes as 00 with their ranges listed (docs/trace.md).
#include <chrono>
#include <vector>

#include "link/frame.h"
#include "link/trace_parts.h"

namespace vktl::trace {
namespace {

using frame::kDle;

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint32_t kLinkType = 147;          // DLT_USER0
constexpr uint8_t kRecordVersion = 1;

void put_le16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put_le32(std::string& s, uint32_t v) {
  put_le16(s, static_cast<uint16_t>(v));
  put_le16(s, static_cast<uint16_t>(v >> 16));
}
void put_be16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
void put_be32(std::string& s, uint32_t v) {
  put_be16(s, static_cast<uint16_t>(v >> 16));
  put_be16(s, static_cast<uint16_t>(v));
}
void put_string(std::string& s, std::string_view v) {
  // One length byte goes before the text, so longer text is cut: 300 bytes are stored as FF and
  // the first 255.
  const size_t n = v.size() < 255 ? v.size() : 255;
  s += static_cast<char>(n);
  s.append(v.data(), n);
}

}  // namespace

std::string parts::pcap_file_header() {
  std::string h;
  // The header is written low byte first whatever the host, so the magic lies in the file as D4 C3
  // B2 A1.
  put_le32(h, kPcapMagic);
  // Format version 2.4.
  put_le16(h, 2);
  put_le16(h, 4);
  put_le32(h, 0);  // time zone
  put_le32(h, 0);  // accuracy
  // The longest record the file announces to its readers.
  put_le32(h, 65535);
  put_le32(h, kLinkType);
  return h;
}

// An empty file gives false with *empty set, so a caller has to look at both. A file of 1 to 23
// bytes gives false with *empty clear. The magic is compared low byte first, so a pcap written in
// the other byte order is refused.
bool parts::our_pcap(std::FILE* f, bool* empty) {
  unsigned char h[24];
  const size_t n = std::fread(h, 1, sizeof h, f);
  *empty = n == 0;
  if (n != sizeof h) return false;
  auto le32 = [&](int at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24; };
  return le32(0) == kPcapMagic && le32(20) == kLinkType;
}

// Builds the record's body first, since the pcap record header in front of it carries its size.
// Numbers in the body are big-endian, those of the pcap header little-endian.
void Writer::append_pcap(const Record& r) {
  std::string body;
  body += static_cast<char>(kRecordVersion);
  body += static_cast<char>(r.dir);
  body += static_cast<char>(r.event);
  body += static_cast<char>(r.mode);
  put_be32(body, static_cast<uint32_t>(r.handle));
  body += static_cast<char>(side_);
  const bool masked = r.mask && parts::any(*r.mask);
  body += static_cast<char>(masked ? 1 : 0);
  // 0 means the event has no frame; otherwise the verdict plus one, from 1 for good to 4 for
  // incomplete.
  body += static_cast<char>(r.decoded ? static_cast<int>(r.decoded->verdict) + 1 : 0);
  // Two's complement in 16 bits: -2 is stored as FF FE.
  put_be16(body, static_cast<uint16_t>(static_cast<int16_t>(r.code)));
  std::string name(r.name), words(r.text);
  if (r.decoded && r.decoded->frame.size() >= 2) {
    const uint8_t code = r.decoded->frame[1];
    if (r.event == Event::request) {
      if (const char* n = parts::command_words(code)) name = n;
    } else if (r.event == Event::reply && code != 0 && words_) {
      if (const char* w = words_(code)) words = w;
    }
  }
  if (r.event == Event::result && words_)
    if (const char* w = words_(r.code)) words = words.empty() ? w : words + "; " + w;
  put_string(body, name);
  put_string(body, words);
  // Hidden ranges over the unescaped frame, then the line with hidden bytes
  // as 00 and undoubled.
  std::vector<std::pair<size_t, size_t>> ranges;
  if (masked) {
    const Mask& m = *r.mask;
    // Neighbouring hidden positions grow the last range: hidden bytes 5, 6, 7 and 10 give (5, 3)
    // and (10, 1).
    for (size_t i = 0; i < m.size(); ++i) {
      if (!m[i]) continue;
      if (!ranges.empty() && ranges.back().first + ranges.back().second == i) ++ranges.back().second;
      else ranges.emplace_back(i, 1);
    }
  }
  body += static_cast<char>(ranges.size());
  for (auto [at, n] : ranges) {
    body += static_cast<char>(at);
    body += static_cast<char>(n);
  }
  if (masked) {
    const Decoded& d = *r.decoded;
    for (size_t i = 0; i < d.frame.size(); ++i) {
      const uint8_t b = (*r.mask)[i] ? 0 : d.frame[i];
      body += static_cast<char>(b);
      if (b == kDle) body += static_cast<char>(kDle);
    }
    if (d.terminated) {
      body += static_cast<char>(kDle);
      body += static_cast<char>(d.terminator);
    }
  } else {
    // With nothing hidden, the bytes go in as they were on the line, escapes included.
    body.append(reinterpret_cast<const char*>(r.line.data()), r.line.size());
  }

  using namespace std::chrono;
  const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string& s = pending_;
  put_le32(s, static_cast<uint32_t>(now / 1000000));
  put_le32(s, static_cast<uint32_t>(now % 1000000));
  // Captured and original length are the same, as the body is stored uncut.
  put_le32(s, static_cast<uint32_t>(body.size()));
  put_le32(s, static_cast<uint32_t>(body.size()));
  s += body;
}

}  // namespace vktl::trace
