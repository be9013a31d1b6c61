#include "link/telnet.h"

namespace vktl::telnet {
namespace {

constexpr uint8_t kNul = 0x00;
constexpr uint8_t kSignatureText[] = {'v', 'k', 't', 'l', '3', '2'};

bool we_perform(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}
// Echo above all stays off: an echoing server would hand the reader's own
// request back to us as reply bytes.
bool server_may_perform(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

}  // namespace

void Session::start() {
  ask_us(kBinary);
  ask_us(kSuppressGoAhead);
  ask_us(kComPortOption);
  ask_him(kBinary);
  ask_him(kSuppressGoAhead);
}

// Bytes go on one at a time: a range insert would bring libstdc++'s move
// iterators into the library, and with them a symbol the shared library must
// not export.
void Session::put(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out_.push_back(b);
}

void Session::send_verb(uint8_t verb, uint8_t option) { put({kIac, verb, option}); }

void Session::ask_us(uint8_t option) {
  if (us_[option] != Q::no) return;
  us_[option] = Q::want_yes;
  send_verb(kWill, option);
}

void Session::ask_him(uint8_t option) {
  if (him_[option] != Q::no) return;
  him_[option] = Q::want_yes;
  send_verb(kDo, option);
}

// RFC 1143 without the queue bit: an answer is sent only when the state
// changes, so two sides that disagree cannot loop.
void Session::on_verb(uint8_t verb, uint8_t option) {
  Q& him = him_[option];
  Q& us = us_[option];
  switch (verb) {
    case kWill:
      if (him == Q::no) {
        if (server_may_perform(option)) {
          him = Q::yes;
          send_verb(kDo, option);
        } else {
          send_verb(kDont, option);
        }
      } else if (him == Q::want_yes) {
        him = Q::yes;
      } else if (him == Q::want_no) {
        him = Q::no;
      }
      break;
    case kWont:
      if (him == Q::yes) send_verb(kDont, option);
      him = Q::no;
      break;
    case kDo:
      if (us == Q::no) {
        if (we_perform(option)) {
          us = Q::yes;
          send_verb(kWill, option);
        } else {
          send_verb(kWont, option);
        }
      } else if (us == Q::want_yes) {
        us = Q::yes;
      } else if (us == Q::want_no) {
        us = Q::no;
      }
      break;
    case kDont:
      if (us == Q::yes) send_verb(kWont, option);
      if (option == kComPortOption && us != Q::no) com_port_refused_ = true;
      us = Q::no;
      break;
  }
}

void Session::on_subnegotiation() {
  if (sb_option_ != kComPortOption || sb_len_ == 0 || sb_overflow_) return;
  const uint8_t code = sb_[0];
  if (code < kServerOffset || code >= kServerOffset + kComPortCommands) return;
  const auto c = static_cast<ComPort>(code - kServerOffset);
  const std::span<const uint8_t> value(sb_.data() + 1, sb_len_ - 1);
  report_.answered[static_cast<size_t>(c)] = true;
  const uint8_t first = value.empty() ? 0 : value[0];
  switch (c) {
    case ComPort::signature:
      // An empty signature from the server asks for ours.
      if (value.empty()) command(ComPort::signature, kSignatureText);
      break;
    case ComPort::set_baudrate:
      if (value.size() >= 4)
        report_.baud = static_cast<uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
      break;
    case ComPort::set_datasize: report_.datasize = first; break;
    case ComPort::set_parity: report_.parity = first; break;
    case ComPort::set_stopsize: report_.stopsize = first; break;
    case ComPort::set_control: report_.control = first; break;
    case ComPort::notify_linestate:
      report_.linestate = first;
      ++report_.notifications;
      break;
    case ComPort::notify_modemstate:
      report_.modemstate = first;
      ++report_.notifications;
      break;
    case ComPort::purge_data: ++report_.purges; break;
    default: break;  // flow control suspend/resume, mask answers: nothing to do
  }
}

size_t Session::receive(std::span<const uint8_t> wire, uint8_t* data) {
  size_t n = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    const uint8_t b = wire[i];
    switch (in_) {
      case In::cr:
        in_ = In::data;
        if (b == kNul) break;  // CR NUL is a bare CR outside binary
        [[fallthrough]];
      case In::data:
        if (b == kIac) {
          in_ = In::iac;
        } else {
          data[n++] = b;
          if (b == kCr && !server_binary()) in_ = In::cr;
        }
        break;
      case In::iac:
        if (b == kIac) {
          data[n++] = kIac;
          in_ = In::data;
        } else if (b >= kWill) {
          verb_ = b;
          in_ = In::verb;
        } else if (b == kSb) {
          in_ = In::sb_option;
        } else {
          in_ = In::data;  // NOP, data mark, go ahead and the rest carry nothing for us
        }
        break;
      case In::verb:
        on_verb(verb_, b);
        in_ = In::data;
        break;
      case In::sb_option:
        sb_option_ = b;
        sb_len_ = 0;
        sb_overflow_ = false;
        in_ = In::sb;
        break;
      case In::sb:
      case In::sb_iac:
        if (in_ == In::sb && b == kIac) {
          in_ = In::sb_iac;
          break;
        }
        if (in_ == In::sb_iac && b == kSe) {
          on_subnegotiation();
          in_ = In::data;
          break;
        }
        if (in_ == In::sb_iac && b != kIac) {
          // IAC and a command inside a subnegotiation: the subnegotiation was
          // cut off; drop it and take the command.
          in_ = In::iac;
          --i;
          break;
        }
        if (sb_len_ < sb_.size()) sb_[sb_len_++] = b;
        else sb_overflow_ = true;
        in_ = In::sb;
        break;
    }
  }
  return n;
}

size_t Session::encode(std::span<const uint8_t> data, uint8_t* out) {
  size_t n = 0;
  const bool binary = client_binary();
  for (uint8_t b : data) {
    out[n++] = b;
    if (b == kIac) out[n++] = kIac;
    else if (b == kCr && !binary) out[n++] = kNul;
  }
  return n;
}

void Session::command(ComPort c, std::span<const uint8_t> value) {
  put({kIac, kSb, kComPortOption, static_cast<uint8_t>(c)});
  for (uint8_t b : value) {
    out_.push_back(b);
    if (b == kIac) out_.push_back(kIac);
  }
  put({kIac, kSe});
}

void Session::set_baudrate(uint32_t baud) {
  const uint8_t v[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                        static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  command(ComPort::set_baudrate, v);
}

}  // namespace vktl::telnet
