// Telnet (RFC 854/855) with the COM port option of RFC 2217, as a client,
// over bytes only: no sockets, no clocks. The network port feeds it what the
// server sent and sends what it asks to.
//
// On the wire every data byte 0xFF (IAC) is doubled; IAC followed by a verb
// (WILL/WONT/DO/DONT) and an option number negotiates that option, and
// IAC SB <option> ... IAC SE carries a subnegotiation, here
// IAC SB 44 <command> <value> IAC SE. The client sends commands 0..12, the
// server answers with the same command + 100 and may send notifications
// (line state 106, modem state 107) at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vktl::telnet {

inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kNop = 241;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kIac = 255;

inline constexpr uint8_t kCr = 0x0D;

// Option numbers.
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kEcho = 1;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPortOption = 44;

// COM port commands, client to server; the server's answer is the same + 100.
enum class ComPort : uint8_t {
  signature = 0,
  set_baudrate = 1,
  set_datasize = 2,
  set_parity = 3,
  set_stopsize = 4,
  set_control = 5,
  notify_linestate = 6,
  notify_modemstate = 7,
  flowcontrol_suspend = 8,
  flowcontrol_resume = 9,
  set_linestate_mask = 10,
  set_modemstate_mask = 11,
  purge_data = 12,
};
inline constexpr uint8_t kServerOffset = 100;
inline constexpr size_t kComPortCommands = 13;

// Values of the commands this client sends.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopBits1 = 1;
inline constexpr uint8_t kControlNoFlow = 1;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kPurgeReceive = 1;  // the server's buffer of bytes from the device

// What the server has said about the line, last answer of each kind.
struct LineReport {
  std::array<bool, kComPortCommands> answered{};  // by command number
  uint32_t baud = 0;
  uint8_t datasize = 0, parity = 0, stopsize = 0, control = 0;
  uint8_t linestate = 0, modemstate = 0;
  int notifications = 0;  // line and modem state notifications consumed
  int purges = 0;         // purge answers
};

class Session {
 public:
  // The opening negotiation: we offer binary, go-ahead suppression and the
  // COM port option, and ask the server for binary and go-ahead suppression.
  void start();

  // Wire bytes from the server in; the data bytes they carry land in `data`
  // (room for wire.size() bytes), their count is returned. Negotiation and
  // subnegotiations are consumed; answers the server is owed are queued on
  // output(). State carries over between calls, so a command may be split
  // anywhere.
  size_t receive(std::span<const uint8_t> wire, uint8_t* data);

  // Data bytes as they go on the wire (IAC doubled, and CR followed by NUL
  // while the server has not agreed to binary). `out` holds 2 * data.size().
  size_t encode(std::span<const uint8_t> data, uint8_t* out);

  // Queues IAC SB 44 <command> <value, IAC doubled> IAC SE.
  void command(ComPort c, std::span<const uint8_t> value);
  void set_baudrate(uint32_t baud);

  // Bytes owed to the server, sent before any further data.
  std::vector<uint8_t>& output() { return out_; }

  bool com_port_agreed() const { return us_[kComPortOption] == Q::yes; }
  bool com_port_refused() const { return com_port_refused_; }
  bool server_binary() const { return him_[kBinary] == Q::yes; }
  bool client_binary() const { return us_[kBinary] == Q::yes; }
  const LineReport& report() const { return report_; }

 private:
  // Option states as RFC 1143 keeps them, one for each side.
  enum class Q : uint8_t { no, yes, want_no, want_yes };
  enum class In : uint8_t { data, cr, iac, verb, sb_option, sb, sb_iac };

  void put(std::initializer_list<uint8_t> bytes);
  void on_verb(uint8_t verb, uint8_t option);
  void on_subnegotiation();
  void send_verb(uint8_t verb, uint8_t option);
  void ask_us(uint8_t option);
  void ask_him(uint8_t option);

  std::array<Q, 256> us_{};   // options we perform
  std::array<Q, 256> him_{};  // options the server performs
  bool com_port_refused_ = false;
  In in_ = In::data;
  uint8_t verb_ = 0;
  uint8_t sb_option_ = 0;
  bool sb_overflow_ = false;
  std::array<uint8_t, 64> sb_{};
  size_t sb_len_ = 0;
  LineReport report_;
  std::vector<uint8_t> out_;
};

}  // namespace vktl::telnet
