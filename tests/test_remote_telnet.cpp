// The Telnet / COM port codec on byte strings, and the network URLs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/port_net.h"
#include "link/telnet.h"
#include "tests/bytes.h"

namespace vktl::test {
namespace {

using vktl::test::Bytes;
using vktl::test::cat;
using telnet::Session;

constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// What ser2net sends first on a telnet(rfc2217) connection.
const Bytes kServerHello = {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1,
                            IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44};

Bytes feed(Session& s, const Bytes& wire) {
  Bytes data(wire.size());
  data.resize(s.receive(wire, data.data()));
  return data;
}

Bytes take_output(Session& s) {
  Bytes out = s.output();
  s.output().clear();
  return out;
}

// A session as after the opening with ser2net: binary both ways, COM port on.
Session agreed() {
  Session s;
  s.start();
  feed(s, kServerHello);
  s.output().clear();
  return s;
}


TEST(Telnet, OpeningOffersBinaryGoAheadAndComPort) {
  Session s;
  s.start();
  EXPECT_EQ(take_output(s), (Bytes{IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, 44, IAC, DO, 0, IAC, DO, 3}));
  EXPECT_FALSE(s.com_port_agreed());
  // ser2net's greeting answers what we asked; only its echo offer gets an
  // answer, a refusal.
  EXPECT_TRUE(feed(s, kServerHello).empty());
  EXPECT_EQ(take_output(s), (Bytes{IAC, DONT, 1}));
  EXPECT_TRUE(s.com_port_agreed());
  EXPECT_TRUE(s.server_binary());
  EXPECT_TRUE(s.client_binary());
}

struct Negotiation {
  const char* name;
  Bytes server;    // after the opening and kServerHello
  Bytes answer;    // what we send back
  bool com_port;   // COM port option still on afterwards
};

class TelnetNegotiation : public ::testing::TestWithParam<Negotiation> {};

TEST_P(TelnetNegotiation, AnswersOnlyChanges) {
  const Negotiation& c = GetParam();
  Session s = agreed();
  EXPECT_TRUE(feed(s, c.server).empty());
  EXPECT_EQ(take_output(s), c.answer);
  EXPECT_EQ(s.com_port_agreed(), c.com_port);
  EXPECT_EQ(s.com_port_refused(), !c.com_port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetNegotiation,
    ::testing::Values(
        // Repeats of what is already agreed must not start a loop.
        Negotiation{"RepeatedAgreement", {IAC, DO, 44, IAC, WILL, 0, IAC, DO, 3}, {}, true},
        Negotiation{"UnknownOptionRefused", {IAC, DO, 24, IAC, WILL, 31}, {IAC, WONT, 24, IAC, DONT, 31}, true},
        Negotiation{"EchoOfferedAgainStaysOff", {IAC, WILL, 1}, {IAC, DONT, 1}, true},
        Negotiation{"BinaryWithdrawn", {IAC, WONT, 0}, {IAC, DONT, 0}, true},
        Negotiation{"ComPortWithdrawn", {IAC, DONT, 44}, {IAC, WONT, 44}, false},
        Negotiation{"NopAndGoAheadIgnored", {IAC, 241, IAC, 249}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Telnet, ComPortRefusedBeforeAgreement) {
  Session s;
  s.start();
  s.output().clear();
  feed(s, {IAC, DONT, 44});
  EXPECT_TRUE(s.com_port_refused());
  EXPECT_FALSE(s.com_port_agreed());
  EXPECT_TRUE(take_output(s).empty());  // it answered our WILL; nothing is owed
}

TEST(Telnet, DataBytesIacDoubledBothWays) {
  Session s = agreed();
  const Bytes data = {0x10, 0xFF, 0x02, 0xFF, 0xFF, 0x0D, 0x00, 0x03};
  const Bytes wire = {0x10, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x00, 0x03};
  Bytes out(2 * data.size());
  out.resize(s.encode(data, out.data()));
  EXPECT_EQ(out, wire);
  EXPECT_EQ(feed(s, wire), data);
}

TEST(Telnet, CarriageReturnOutsideBinary) {
  // A server that refuses binary speaks the network virtual terminal: a bare
  // CR travels as CR NUL.
  Session s;
  s.start();
  feed(s, {IAC, WONT, 0, IAC, DONT, 0, IAC, DO, 44});
  EXPECT_FALSE(s.server_binary());
  EXPECT_FALSE(s.client_binary());
  const Bytes data = {0x0D, 0x0D, 0x0A, 0x0D, 0x00, 0xFF};
  Bytes out(2 * data.size());
  out.resize(s.encode(data, out.data()));
  EXPECT_EQ(out, (Bytes{0x0D, 0x00, 0x0D, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(feed(s, out), data);
  // Split right after the CR: the NUL is still taken for the pair.
  EXPECT_EQ(feed(s, {0x41, 0x0D}), (Bytes{0x41, 0x0D}));
  EXPECT_EQ(feed(s, {0x00, 0x42}), (Bytes{0x42}));
}

TEST(Telnet, CommandValueIacDoubled) {
  Session s = agreed();
  s.set_baudrate(0x0001FFFF);
  EXPECT_EQ(take_output(s), (Bytes{IAC, SB, 44, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}));
  const uint8_t purge = telnet::kPurgeReceive;
  s.command(telnet::ComPort::purge_data, {&purge, 1});
  EXPECT_EQ(take_output(s), (Bytes{IAC, SB, 44, 12, 1, IAC, SE}));
}

// A reply stream as ser2net sends it: answers to the settings and a modem
// state notification among reader bytes that include 0x10 and 0xFF.
const Bytes kReaderBytes = {0x10, 0x02, 0x00, 0xFF, 0x10, 0x10, 0x03};
const Bytes kMixedStream = cat({
    {0x10, 0x02},
    {IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE},  // rate 115200
    {0x00, IAC, IAC},
    {IAC, SB, 44, 107, 0x30, IAC, SE},                     // modem state
    {IAC, SB, 44, 102, 8, IAC, SE, IAC, SB, 44, 112, 1, IAC, SE},
    {0x10},
    {IAC, SB, 44, 101, 0x00, 0x00, 0xFF, 0xFF, 0x00, IAC, SE},  // 65280, doubled IAC inside
    {0x10, 0x03},
});

void expect_report(const Session& s) {
  const auto& r = s.report();
  EXPECT_EQ(r.baud, 65280u);
  EXPECT_EQ(r.datasize, 8);
  EXPECT_EQ(r.modemstate, 0x30);
  EXPECT_EQ(r.notifications, 1);
  EXPECT_EQ(r.purges, 1);
  EXPECT_TRUE(r.answered[static_cast<size_t>(telnet::ComPort::set_baudrate)]);
  EXPECT_FALSE(r.answered[static_cast<size_t>(telnet::ComPort::set_parity)]);
}

TEST(Telnet, SubnegotiationsAndNotificationsConsumed) {
  Session s = agreed();
  EXPECT_EQ(feed(s, kMixedStream), kReaderBytes);
  expect_report(s);
  EXPECT_TRUE(take_output(s).empty());
}

TEST(Telnet, SplitAnywhereGivesTheSameBytes) {
  // Every cut into two reads, and one byte per read.
  for (size_t cut = 0; cut <= kMixedStream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Session s = agreed();
    Bytes got = feed(s, Bytes(kMixedStream.begin(), kMixedStream.begin() + static_cast<long>(cut)));
    const Bytes rest = feed(s, Bytes(kMixedStream.begin() + static_cast<long>(cut), kMixedStream.end()));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, kReaderBytes);
    expect_report(s);
  }
  Session s = agreed();
  Bytes got;
  for (uint8_t b : kMixedStream) {
    const Bytes one = feed(s, {b});
    got.insert(got.end(), one.begin(), one.end());
  }
  EXPECT_EQ(got, kReaderBytes);
  expect_report(s);
}

TEST(Telnet, BrokenOrOverlongSubnegotiationDropped) {
  Session s = agreed();
  // A subnegotiation cut off by a command: the command counts, the
  // subnegotiation does not.
  EXPECT_EQ(feed(s, {IAC, SB, 44, 107, 0x30, IAC, WILL, 1, 0x55}), (Bytes{0x55}));
  EXPECT_EQ(s.report().notifications, 0);
  EXPECT_EQ(take_output(s), (Bytes{IAC, DONT, 1}));
  // Longer than any COM port answer: ignored whole, data after it intact.
  Bytes longer = {IAC, SB, 44, 101};
  longer.insert(longer.end(), 100, 0x01);
  longer.insert(longer.end(), {IAC, SE, 0x10, 0x03});
  EXPECT_EQ(feed(s, longer), (Bytes{0x10, 0x03}));
  EXPECT_EQ(s.report().baud, 0u);
  // Other options' subnegotiations carry nothing for us.
  EXPECT_EQ(feed(s, {IAC, SB, 24, 1, IAC, SE, 0x42}), (Bytes{0x42}));
}

TEST(Telnet, SignatureRequestAnswered) {
  Session s = agreed();
  feed(s, {IAC, SB, 44, 100, IAC, SE});
  EXPECT_EQ(take_output(s), (Bytes{IAC, SB, 44, 0, 'v', 'k', 't', 'l', '3', '2', IAC, SE}));
  // The server's own signature is no request.
  feed(s, {IAC, SB, 44, 100, 'x', IAC, SE});
  EXPECT_TRUE(take_output(s).empty());
}

struct UrlCase {
  const char* url;
  port::net::Url result;
  bool telnet = true;
  const char* host = "";
  const char* port = "";
  int rtt_ms = -1;
};

class NetUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NetUrl, Parses) {
  const UrlCase& c = GetParam();
  port::net::Address a;
  ASSERT_EQ(port::net::parse_url(c.url, a), c.result) << c.url;
  if (c.result != port::net::Url::ok) return;
  EXPECT_EQ(a.telnet, c.telnet);
  EXPECT_EQ(a.host, c.host);
  EXPECT_EQ(a.port, c.port);
  EXPECT_EQ(a.rtt_ms, c.rtt_ms);
}

using port::net::Url;
INSTANTIATE_TEST_SUITE_P(
    Cases, NetUrl,
    ::testing::Values(
        UrlCase{"rfc2217://127.0.0.1:2000", Url::ok, true, "127.0.0.1", "2000"},
        UrlCase{"tcp://reader-7.example.org:4001", Url::ok, false, "reader-7.example.org", "4001"},
        UrlCase{"rfc2217://[::1]:2000?rtt_ms=25", Url::ok, true, "::1", "2000", 25},
        UrlCase{"tcp://[fe80::1%eth0]:7", Url::ok, false, "fe80::1%eth0", "7"},
        UrlCase{"tcp://h:065535?rtt_ms=0", Url::ok, false, "h", "65535", 0},
        UrlCase{"rfc2217://h:1?rtt_ms=2000", Url::ok, true, "h", "1", 2000},
        UrlCase{"/dev/ttyUSB0", Url::not_url},
        UrlCase{"telnet://h:23", Url::not_url},
        UrlCase{"RFC2217://h:23", Url::ok, true, "h", "23"},
        UrlCase{"rfc2217://h", Url::malformed},
        UrlCase{"rfc2217://:2000", Url::malformed},
        UrlCase{"rfc2217://h:0", Url::malformed},
        UrlCase{"rfc2217://h:65536", Url::malformed},
        UrlCase{"rfc2217://h:20x0", Url::malformed},
        UrlCase{"rfc2217://h:-1", Url::malformed},
        UrlCase{"rfc2217://h:2000/", Url::malformed},
        UrlCase{"rfc2217://::1:2000", Url::malformed},
        UrlCase{"rfc2217://[::1]2000", Url::malformed},
        UrlCase{"rfc2217://[::1]:", Url::malformed},
        UrlCase{"rfc2217://h o:2000", Url::malformed},
        UrlCase{"rfc2217://h:2000?", Url::malformed},
        UrlCase{"rfc2217://h:2000?rtt_ms=", Url::malformed},
        UrlCase{"rfc2217://h:2000?rtt_ms=2001", Url::malformed},
        UrlCase{"rfc2217://h:2000?rtt_ms=-5", Url::malformed},
        UrlCase{"rfc2217://h:2000?baud=9600", Url::malformed},
        UrlCase{"rfc2217://h:2000?rtt_ms=5&x=1", Url::malformed}));

TEST(NetAllowance, TwiceTheRoundTripPlusThirtyCapped) {
  struct { int64_t us; int ms; } cases[] = {
      {0, 30}, {-3, 30}, {1, 31}, {500, 31}, {501, 32}, {20'000, 70}, {985'000, 2000}, {984'000, 1998}, {10'000'000, 2000}};
  for (auto c : cases) EXPECT_EQ(port::net::allowance_ms(c.us), c.ms) << c.us << " us";
}

}  // namespace
}  // namespace vktl::test
