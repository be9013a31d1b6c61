// The rules of vktl serve and vktl wedge that need no socket or display:
// where the bridge may listen, which origins and Host names it lets in, and
// what a card is typed as.
#include <gtest/gtest.h>

#include "tools/vktl/serve_policy.h"
#include "tools/vktl/wedge.h"

namespace vktl::cli {
namespace {

struct ListenCase {
  const char* text;
  const char* address;  // nullptr: refused
  unsigned port;
};

TEST(BridgeRules, ListensOnlyOnTheLoopback) {
  const ListenCase cases[] = {
      {"127.0.0.1:47811", "127.0.0.1", 47811}, {"localhost:80", "127.0.0.1", 80}, {"[::1]:9000", "::1", 9000},
      {"127.1.2.3:0", "127.1.2.3", 0},         {"5000", "127.0.0.1", 5000},      {"0.0.0.0:47811", nullptr, 0},
      {"192.168.1.5:47811", nullptr, 0},       {"[::]:47811", nullptr, 0},       {"example.com:47811", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},         {"127.0.0.1:", nullptr, 0},       {"127.0.0.256:1", nullptr, 0},
      {"[::1:1", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto e = serve::parse_listen(c.text, why);
    // Stops the whole test on a mismatch, so inside the branch below c.address is known not to be
    // null.
    ASSERT_EQ(e.has_value(), c.address != nullptr) << why;
    if (e) {
      EXPECT_EQ(e->address, c.address);
      EXPECT_EQ(e->port, c.port);
    } else {
      // A refusal must also give its reason in `why`.
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(BridgeRules, OriginsAreComparedAsBrowsersSendThem) {
  // The accepted rows show the normal form: host in lower case, no trailing slash, and no port
  // when it is the scheme's default (443 for https, 80 for http). Wildcards, paths, user names,
  // port 0 and other schemes are refused, as is "null", which browsers send for an opaque origin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://POS.example", "https://pos.example"}, {"https://pos.example:443", "https://pos.example"},
      {"http://localhost:3000/", "http://localhost:3000"}, {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"*", nullptr}, {"null", nullptr}, {"https://*.example", nullptr}, {"https://pos.example/app", nullptr},
      {"file:///home/a.html", nullptr}, {"ftp://pos.example", nullptr}, {"https://user@pos.example", nullptr},
      {"https://pos.example:0", nullptr}, {"https://", nullptr},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto o = serve::normal_origin(text);
    ASSERT_EQ(o.has_value(), want != nullptr);
    if (o) {
      EXPECT_EQ(*o, want);
    }
  }
}

TEST(BridgeRules, HostMustNameThisPortOnTheLoopback) {
  // The arguments are the origins let in, the origins that may write, and the port a Host header
  // must name.
  serve::Policy p({"https://pos.example", "http://localhost:3000"}, {"https://pos.example"}, 47811);
  for (const char* ok : {"127.0.0.1:47811", "localhost:47811", "LOCALHOST:47811", "[::1]:47811"}) EXPECT_TRUE(p.host_ok(ok)) << ok;
  // The whole header has to match: a loopback name without its port fails, and so does a longer
  // name that merely starts with localhost.
  for (const char* bad : {"evil.example:47811", "127.0.0.1:47812", "127.0.0.1", "localhost.evil.example:47811",
                          "[::1]", "", "127.0.0.1:47811:1"})
    EXPECT_FALSE(p.host_ok(bad)) << bad;
  EXPECT_TRUE(p.origin_ok("http://localhost:3000"));
  // The port is part of an origin, so 3001 does not match the listed 3000.
  EXPECT_FALSE(p.origin_ok("http://localhost:3001"));
  EXPECT_FALSE(p.origin_ok(""));
  EXPECT_TRUE(p.may_write("https://pos.example"));
  // Being let in does not grant writing; this origin is only in the first list.
  EXPECT_FALSE(p.may_write("http://localhost:3000"));
  // A writer that is not also let in may do nothing.
  serve::Policy only_writer({}, {"https://pos.example"}, 1);
  EXPECT_FALSE(only_writer.may_write("https://pos.example"));
}

TEST(WedgeFormat, CardsBecomeTheTextAskedFor) {
  using wedge::Format;
  const std::vector<uint8_t> uid = {0x5A, 0x3C, 0x9E, 0x21};
  // The rows set f in the order base, byte reversal, prefix, suffix. An empty f means upper-case
  // hex in the given order with a newline after it. Reversal works on whole bytes before
  // conversion: 5A 3C 9E 21 becomes 21 9E 3C 5A, which is 564018266 in decimal. Two zero bytes
  // give a single "0", and ten FF bytes give 2^80 - 1, which a 64-bit integer cannot hold.
  struct Case {
    Format f;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {{}, uid, "5A3C9E21\n"},
      {{Format::hex_lower, false, "", ""}, uid, "5a3c9e21"},
      {{Format::decimal, false, "", ""}, uid, "1513922081"},
      {{Format::decimal, true, "", ""}, uid, "564018266"},
      {{Format::hex_upper, true, "<", ">\t"}, uid, "<219E3C5A>\t"},
      {{Format::decimal, false, "", ""}, {0, 0}, "0"},
      // Longer than any machine word: an ISO 15693 UID as one number.
      {{Format::decimal, false, "", ""}, {0xE0, 0x04, 0x01, 0x08, 0x11, 0x7C, 0x5A, 0x31}, "16142028098567428657"},
      {{Format::decimal, false, "", ""}, std::vector<uint8_t>(10, 0xFF), "1208925819614629174706175"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(wedge::render(c.bytes, c.f), c.want);
  }
  // After C++ has read the literal, the input is eight characters with real backslashes; three
  // escape pairs shrink it to five.
  EXPECT_EQ(wedge::unescape("a\\tb\\n\\\\"), "a\tb\n\\");
  EXPECT_FALSE(wedge::unescape("\\x41"));
  // A backslash with nothing after it is refused, not passed through.
  EXPECT_FALSE(wedge::unescape("end\\"));
}

TEST(WedgeFormat, EveryPrintableCharacterHasAKeyOnAUsLayout) {
  // Covers space (0x20) to tilde (0x7E). Stopping below 0x7F leaves out DEL and keeps c from
  // overflowing where char is signed.
  for (char c = 0x20; c < 0x7F; ++c) EXPECT_TRUE(wedge::us_stroke(c)) << c;
  EXPECT_TRUE(wedge::us_stroke('\n'));
  EXPECT_FALSE(wedge::us_stroke('\x01'));
  // This value is negative where char is signed, and it still has to come back as having no key.
  EXPECT_FALSE(wedge::us_stroke('\xE9'));
  const auto a = wedge::us_stroke('a'), upper = wedge::us_stroke('A'), colon = wedge::us_stroke(':');
  // Both cases of a letter share one key and differ only in shift, just as ':' is the shifted ';'
  // on a US keyboard.
  EXPECT_EQ(a->key, upper->key);
  EXPECT_FALSE(a->shift);
  EXPECT_TRUE(upper->shift);
  EXPECT_TRUE(colon->shift);
  EXPECT_EQ(colon->key, wedge::us_stroke(';')->key);
}

}  // namespace
}  // namespace vktl::cli
