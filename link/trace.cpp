#include "link/trace.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "iso14443/commands.h"
#include "link/apdu_secret.h"
#include "link/command_name.h"
#include "link/frame.h"
#include "link/trace_file.h"

namespace vktl::trace {
namespace {

using frame::kDle;

constexpr size_t kFlushAt = 8192;
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint32_t kLinkType = 147;          // DLT_USER0
constexpr uint8_t kRecordVersion = 1;


uint64_t monotonic_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

const char* mode_name(uint8_t mode) {
  return mode == frame::kCheckCrc16 ? "crc16" : mode == frame::kCheckCrc8 ? "crc8" : "xor";
}

// MIFARE sector trailers: the last block of each 4-block sector below 128,
// of each 16-block sector above.
bool trailer(uint8_t block) { return block < 128 ? (block & 3) == 3 : (block & 15) == 15; }

// Marks data bytes [from, from + n) of a frame, and the check code with them.
void hide(Mask& m, size_t from, size_t n) {
  constexpr size_t kData = frame::kHeader;
  for (size_t i = kData + from; i < kData + from + n && i < m.size(); ++i) m[i] = true;
}

bool any(const Mask& m);

// The data of an APDU that carries a PIN or a key, where a request holds an
// APDU from data byte `at` to its end.
void hide_apdu(Mask& m, const uint8_t* d, size_t data, size_t at) {
  if (at < data && apdu::carries_secret({d + at, data - at})) hide(m, at + apdu::kHeader, data - at - apdu::kHeader);
}

// An ISO 14443-4 I-block: its information field, behind CID and NAD when
// the PCB announces them.
bool i_block(uint8_t pcb) { return (pcb & 0xE2) == 0x02; }
size_t information_at(uint8_t pcb) { return 1 + ((pcb & 0x08) ? 1 : 0) + ((pcb & 0x04) ? 1 : 0); }

template <size_t N>
bool one_of(uint8_t code, const uint8_t (&codes)[N]) {
  for (uint8_t c : codes)
    if (c == code) return true;
  return false;
}

// The requests that carry an APDU to a card, a SAM or a contact card, each
// in its layout; a code two reader models use for different requests is
// read in each layout whose length byte fits.
void hide_apdus(Mask& m, uint8_t code, const uint8_t* d, size_t data) {
  namespace cpu = cmd::iso14443;
  // Four header bytes, the last the length of the APDU behind them.
  if (code == cpu::kProTransfer && data >= 4 && d[3] == data - 4) hide_apdu(m, d, data, 4);
  // Four header bytes and L, then a type B block.
  if (code == cpu::kFrame && data >= 5 && d[3] == data - 4 && i_block(d[4]))
    hide_apdu(m, d, data, 4 + information_at(d[4]));
  // A block behind its PCB.
  if (code == cpu::kBlock && data >= 1 && i_block(d[0])) hide_apdu(m, d, data, information_at(d[0]));
  // A T=1 block: NAD, PCB, LEN, then the APDU.
  if ((code == cpu::kSamTransfer || code == cpu::kCpuTransfer || one_of(code, cpu::kSelTransfer)) && data >= 3 &&
      d[2] == data - 3 && !(d[1] & 0x80))
    hide_apdu(m, d, data, 3);
  // L and the answer length wanted, then the APDU.
  if (one_of(code, cpu::kSelTrans) && data >= 2 && d[0] == data - 2) hide_apdu(m, d, data, 2);
  // L, then the APDU.
  if (one_of(code, cpu::kArmTransfer) && data >= 1 && d[0] == data - 1) hide_apdu(m, d, data, 1);
}

// Data bytes of a frame: between header and check when the frame was closed,
// to its end when it was cut short.
size_t data_size(std::span<const uint8_t> f, uint8_t mode, bool whole) {
  const size_t cs = whole ? frame::check_size(mode) : 0;
  return f.size() > frame::kHeader + cs ? f.size() - frame::kHeader - cs : 0;
}

// Keeps the mask to the data and, when anything was hidden, hides the check
// code too (it would give away a combination of the key bytes). Of a frame
// cut short, where the check cannot be told from the data, everything from
// the first hidden byte on is hidden.
void finish(Mask& m, std::span<const uint8_t> f, uint8_t mode, bool whole) {
  const size_t end = frame::kHeader + data_size(f, mode, whole);
  for (size_t i = end; i < m.size(); ++i) m[i] = false;
  if (!any(m)) return;
  if (whole) {
    for (size_t i = end; i < m.size(); ++i) m[i] = true;
    return;
  }
  size_t i = 0;
  while (!m[i]) ++i;
  for (; i < m.size(); ++i) m[i] = true;
}

bool any(const Mask& m) {
  for (bool b : m)
    if (b) return true;
  return false;
}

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
  const size_t n = v.size() < 255 ? v.size() : 255;
  s += static_cast<char>(n);
  s.append(v.data(), n);
}

std::string pcap_file_header() {
  std::string h;
  put_le32(h, kPcapMagic);
  put_le16(h, 2);
  put_le16(h, 4);
  put_le32(h, 0);  // time zone
  put_le32(h, 0);  // accuracy
  put_le32(h, 65535);
  put_le32(h, kLinkType);
  return h;
}

// Whether an existing file may be appended to as a pcap of ours.
bool our_pcap(std::FILE* f, bool* empty) {
  unsigned char h[24];
  const size_t n = std::fread(h, 1, sizeof h, f);
  *empty = n == 0;
  if (n != sizeof h) return false;
  auto le32 = [&](int at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24; };
  return le32(0) == kPcapMagic && le32(20) == kLinkType;
}

// The command's name, or null for a code no family sends.
const char* command_words(uint8_t code) {
  const std::string_view n = cmd::command_name(code);
  return n == cmd::detail::kUnknown ? nullptr : n.data();
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const char* event_name(Event e) {
  switch (e) {
    case Event::purge: return "purge";
    case Event::wake: return "wake";
    case Event::awake: return "awake";
    case Event::request: return "request";
    case Event::ack: return "ack";
    case Event::start: return "start";
    case Event::noise: return "noise";
    case Event::go: return "go";
    case Event::reply: return "reply";
    case Event::nak: return "nak";
    case Event::accept: return "accept";
    case Event::retry: return "retry";
    case Event::timeout: return "timeout";
    case Event::result: return "result";
    case Event::fault: return "fault";
    case Event::close: return "close";
    case Event::stray: return "stray";
    case Event::resync: return "resync";
  }
  return "?";
}

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::good: return "good";
    case Verdict::bad_check: return "bad-check";
    case Verdict::malformed: return "malformed";
    case Verdict::incomplete: return "incomplete";
  }
  return "?";
}

Mask request_mask(std::span<const uint8_t> f, uint8_t mode, bool whole) {
  Mask m(f.size(), false);
  if (f.size() <= frame::kHeader) return m;
  const size_t data = data_size(f, mode, whole);
  const uint8_t* d = f.data() + frame::kHeader;
  namespace mf = cmd::mifare;
  switch (f[1]) {
    case mf::kLoadKey:  // key mode, sector, then the table entry and the key
      hide(m, 2, data);
      break;
    case mf::kAuthenticateKey:  // key mode, sector, key
      hide(m, 2, 6);
      break;
    case mf::kWrite:  // block, 16 bytes: a trailer holds key A and key B
      if (data >= 1 && trailer(d[0])) {
        hide(m, 1, 6);
        hide(m, 11, 6);
      }
      break;
    case cmd::at080::kAuthen:  // param16, key number, 8 bytes of operand
      hide(m, 3, 8);
      break;
    case cmd::at080::kWriteKey:  // key number, 4 key bytes
      hide(m, 1, 4);
      break;
    case cmd::iso14443::kFrame:
      // An AT88RF020 check behind the 4-byte header: a 10-byte command whose
      // first byte carries the check code 6, the password in its bytes 2..9.
      if (data >= 5 && d[3] == 10 && (d[4] & 0x0F) == cmd::at88rf020::kCheck) hide(m, 6, 8);
      break;
    default:
      break;
  }
  hide_apdus(m, f[1], d, data);
  finish(m, f, mode, whole);
  return m;
}

Mask reply_mask(const Context& req, std::span<const uint8_t> f, uint8_t mode, bool whole) {
  Mask m(f.size(), false);
  if (!req.valid || req.command != cmd::mifare::kRead || !trailer(req.first)) return m;
  hide(m, 0, 6);
  hide(m, 10, 6);
  finish(m, f, mode, whole);
  return m;
}

Decoded decode(std::span<const uint8_t> line, uint8_t mode, bool request) {
  Decoded d;
  bool after_dle = false;
  for (uint8_t b : line) {
    if (after_dle) {
      after_dle = false;
      if (b != kDle) {
        d.terminated = true;
        d.terminator = b;
        break;
      }
    } else if (b == kDle) {
      after_dle = true;
      continue;
    }
    d.frame.push_back(b);
  }
  if (!d.terminated) {
    d.verdict = Verdict::incomplete;
    return d;
  }
  const size_t cs = frame::check_size(mode);
  const std::span<const uint8_t> f = bytes_of(d.frame);
  if (!frame::verify(f, mode)) d.verdict = Verdict::bad_check;
  else if (d.frame.size() < frame::kHeader + cs) d.verdict = Verdict::malformed;
  else if (request) d.verdict = d.frame[2] == d.frame.size() - frame::kHeader - cs ? Verdict::good : Verdict::malformed;
  else {
    frame::Reply r;
    d.verdict = frame::parse_reply(f, mode, r) == frame::Parse::ok ? Verdict::good : Verdict::malformed;
  }
  return d;
}

std::string hex(std::span<const uint8_t> bytes, const Mask* mask, size_t offset, bool spaced) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i) s += ' ';
    if (mask && offset + i < mask->size() && (*mask)[offset + i]) {
      s += "**";
      continue;
    }
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// ---- Writer -------------------------------------------------------------------

struct Writer::Record {
  uint64_t time_us;
  int32_t handle;
  Dir dir;
  Event event;
  std::span<const uint8_t> line;  // as on the line (frames escaped); masked below
  const Decoded* decoded;         // frames only
  const Mask* mask;               // frames only
  uint8_t mode;
  std::string_view name;          // command, function or awaited event
  std::string_view text;          // words, note
  int code;
};

std::unique_ptr<Writer> Writer::open(const std::string& path, Side side, std::string* error) {
  if (path == "stderr") return std::make_unique<Writer>(stderr, Format::text, side, false);
  const bool pcap = ends_with(path, ".pcap");
  bool header = true;
  std::FILE* f = open_trace_file(path, error);
  if (!f) return nullptr;
  if (pcap) {
    bool empty = false;
    const bool ours = our_pcap(f, &empty);
    if (!empty && !ours) {
      std::fclose(f);
      if (error) *error = "the file exists and is not a pcap file of link type 147; remove it or name another";
      return nullptr;
    }
    header = empty;
  }
  // Reading done; every write goes to the end whatever the position.
  std::fseek(f, 0, SEEK_END);
  return std::make_unique<Writer>(f, pcap ? Format::pcap : Format::text, side, true, header);
}

Writer::Writer(std::FILE* f, Format format, Side side, bool owned, bool header)
    : file_(f), format_(format), side_(side), owned_(owned) {
  // One write per flush, so that two programs appending to one trace never
  // split each other's records.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (!header) return;
  if (format_ == Format::pcap) pending_ = pcap_file_header();
  else
    pending_ = std::string("# vktl trace 1, ") + (side_ == Side::host ? "host" : "reader") +
               " side: time_us handle dir event [bytes] [| decoded] [# words]\n";
  flush_locked();
}

Writer::~Writer() {
  flush();
  if (owned_) std::fclose(file_);
}

Context& Writer::context(int32_t h) {
  for (auto& [handle, c] : contexts_)
    if (handle == h) return c;
  contexts_.emplace_back(h, Context{});
  return contexts_.back().second;
}

void Writer::bytes(int32_t h, Dir d, Event e, std::span<const uint8_t> line, std::string_view text) {
  std::lock_guard l(mutex_);
  append({monotonic_us(), h, d, e, line, nullptr, nullptr, 0, {}, text, 0});
}

void Writer::frame(int32_t h, Dir d, std::span<const uint8_t> line, uint8_t mode, std::string_view text) {
  std::lock_guard l(mutex_);
  const bool request = d == Dir::to_reader;
  const Decoded decoded = decode(line, mode, request);
  Context& ctx = context(h);
  const Mask mask = request ? request_mask(bytes_of(decoded.frame), mode, decoded.terminated)
                            : reply_mask(ctx, bytes_of(decoded.frame), mode, decoded.terminated);
  if (request) {
    const auto& f = decoded.frame;
    ctx = {f.size() > 1 ? f[1] : uint8_t{0}, f.size() > frame::kHeader ? f[frame::kHeader] : uint8_t{0}, f.size() > 1};
  }
  const Event e = request ? Event::request : Event::reply;
  append({monotonic_us(), h, d, e, line, &decoded, &mask, mode, {}, text, 0});
}

void Writer::note(int32_t h, Event e, std::string_view name, int code, std::string_view text) {
  std::lock_guard l(mutex_);
  append({monotonic_us(), h, Dir::local, e, {}, nullptr, nullptr, 0, name, text, code});
  if (e == Event::result || e == Event::timeout || e == Event::close) flush_locked();
}

void Writer::flush() {
  std::lock_guard l(mutex_);
  flush_locked();
}

void Writer::flush_locked() {
  if (pending_.empty()) return;
  std::fwrite(pending_.data(), 1, pending_.size(), file_);
  std::fflush(file_);
  pending_.clear();
}

void Writer::append(const Record& r) {
  if (format_ == Format::pcap) append_pcap(r);
  else append_text(r);
  if (pending_.size() >= kFlushAt || (side_ == Side::reader && r.event == Event::accept)) flush_locked();
}

namespace {

// std::to_string would leave libstdc++'s digit table among the exported
// symbols of the shared library.
std::string decimal(long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", v);
  return buf;
}

// The escaped form of a frame with its secret bytes shown as "**": a hidden
// byte is never doubled, so the line's length does not tell a 0x10 in a key.
std::string masked_line(const Decoded& d, const Mask& m, std::span<const uint8_t> line) {
  if (!any(m)) return hex(line);
  std::string s;
  for (size_t i = 0; i < d.frame.size(); ++i) {
    if (!s.empty()) s += ' ';
    if (m[i]) {
      s += "**";
      continue;
    }
    const uint8_t b = d.frame[i];
    s += hex({&b, 1});
    if (b == kDle) s += " 10";
  }
  if (d.terminated) s += " 10 " + hex({&d.terminator, 1});
  return s;
}

}  // namespace

void Writer::append_text(const Record& r) {
  std::string& s = pending_;
  s += decimal(static_cast<long long>(r.time_us));
  s += ' ';
  s += side_ == Side::reader ? std::string("-") : decimal(r.handle);
  s += r.dir == Dir::to_reader ? " > " : r.dir == Dir::to_host ? " < " : " . ";
  s += event_name(r.event);
  std::string words;
  if (r.decoded) {
    const Decoded& d = *r.decoded;
    const Mask& m = *r.mask;
    const std::vector<uint8_t>& f = d.frame;
    s += ' ';
    s += masked_line(d, m, r.line);
    s += " |";
    const bool request = r.event == Event::request;
    if (f.size() >= 1) s += " seq=" + hex({&f[0], 1});
    if (f.size() >= 2) {
      s += request ? " cmd=" : " status=";
      s += hex({&f[1], 1});
      if (request)
        if (const char* n = command_words(f[1])) s += std::string("(") + n + ")";
      if (!request && f[1] != 0 && words_)
        if (const char* w = words_(f[1])) words = w;
    }
    const size_t cs = frame::check_size(r.mode);
    const bool whole = d.terminated && f.size() >= frame::kHeader + cs;
    if (f.size() >= 3) {
      s += " len=" + decimal(f[2]);
      const size_t end = whole ? f.size() - cs : f.size();
      s += " data=";
      s += end > frame::kHeader ? hex({f.data() + frame::kHeader, end - frame::kHeader}, &m, frame::kHeader, false) : "-";
      if (whole) {
        s += " check=" + hex({f.data() + f.size() - cs, cs}, &m, f.size() - cs, false);
        s += ':';
        s += mode_name(r.mode);
      }
    }
    s += ' ';
    s += verdict_name(d.verdict);
    if (d.terminated && d.terminator != frame::kEtx) s += " end=" + hex({&d.terminator, 1});
  } else if (!r.line.empty()) {
    s += ' ';
    s += hex(r.line);
  }
  if (r.event == Event::result || r.event == Event::timeout || r.event == Event::fault || r.event == Event::resync) {
    if (!r.name.empty()) {
      s += ' ';
      s += r.name;
    }
  }
  if (r.event == Event::result || r.event == Event::retry) {
    s += ' ';
    s += decimal(r.code);
    if (r.event == Event::result && words_)
      if (const char* w = words_(r.code)) words = w;
  }
  if (!r.text.empty()) words = words.empty() ? std::string(r.text) : std::string(r.text) + "; " + words;
  if (!words.empty()) s += " # " + words;
  s += '\n';
}

void Writer::append_pcap(const Record& r) {
  std::string body;
  body += static_cast<char>(kRecordVersion);
  body += static_cast<char>(r.dir);
  body += static_cast<char>(r.event);
  body += static_cast<char>(r.mode);
  put_be32(body, static_cast<uint32_t>(r.handle));
  body += static_cast<char>(side_);
  const bool masked = r.mask && any(*r.mask);
  body += static_cast<char>(masked ? 1 : 0);
  body += static_cast<char>(r.decoded ? static_cast<int>(r.decoded->verdict) + 1 : 0);
  put_be16(body, static_cast<uint16_t>(static_cast<int16_t>(r.code)));
  std::string name(r.name), words(r.text);
  if (r.decoded && r.decoded->frame.size() >= 2) {
    const uint8_t code = r.decoded->frame[1];
    if (r.event == Event::request) {
      if (const char* n = command_words(code)) name = n;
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
    body.append(reinterpret_cast<const char*>(r.line.data()), r.line.size());
  }

  using namespace std::chrono;
  const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string& s = pending_;
  put_le32(s, static_cast<uint32_t>(now / 1000000));
  put_le32(s, static_cast<uint32_t>(now % 1000000));
  put_le32(s, static_cast<uint32_t>(body.size()));
  put_le32(s, static_cast<uint32_t>(body.size()));
  s += body;
}

}  // namespace vktl::trace
