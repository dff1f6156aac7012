/*
 * Runs tables of inputs through the address types and the host:port functions and compares what
 * comes back with the texts or flags in the same row. Addresses and address:port pairs that parse
 * are printed and parsed again, which holds printer and parser to each other. Two small helpers
 * turn literals into values for the tests whose subject is not parsing. The tests share no state
 * and open no socket, so they may run in any order.
 */
#include "platform/base/netaddr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Uses EXPECT because an ASSERT may only stand in a function returning void. On a bad literal the
// failure is recorded and the test goes on with an invalid address, instead of dereferencing an
// empty optional.
IPAddr ip(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(IPAddr());
}

// As with ip, a bad literal is recorded as a failure; the fallback prefix has bits -1 and so is
// not valid.
Prefix pfx(std::string_view s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p.value_or(Prefix());
}

TEST(SplitHostPort, Splits) {
  struct Case {
    std::string in, host, port;
  };
  // Splitting is about text only: a name may stand in brackets, a zone stays in the host, the port
  // may be a word, and either side may be empty.
  const Case cases[] = {
      {"example.com:80", "example.com", "80"},
      {"1.2.3.4:443", "1.2.3.4", "443"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {"[host]:http", "host", "http"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    // ASSERT, since r-> on an error would run into the assert in Result::value().
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

TEST(SplitHostPort, ErrorTexts) {
  struct Case {
    std::string in, text;
  };
  // The rows fix which error wins. Without brackets a second colon is "too many colons", even when
  // the last part looks like a port. After the first ']' anything but a colon reads as a missing
  // port, so "[a]]:80" does not complain of the extra bracket. Empty input gets the bare text,
  // without "address X:".
  const Case cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
      {"[a]]:80", "address [a]]:80: missing port in address"},
      {"", "missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.text) << c.in;
  }
}

TEST(JoinHostPort, BracketsV6AndRoundTrips) {
  struct Case {
    std::string host, port, want;
  };
  // The colon in the host decides on brackets, not whether it parses as an IP: "fe80::1%eth0" gets
  // them although IPAddr::Parse rejects a zone.
  const Case cases[] = {
      {"example.com", "80", "example.com:80"},
      {"1.2.3.4", "0", "1.2.3.4:0"},
      {"::1", "53", "[::1]:53"},
      {"fe80::1%eth0", "53", "[fe80::1%eth0]:53"},
      {"", "80", ":80"},
  };
  for (const Case& c : cases) {
    std::string j = JoinHostPort(c.host, c.port);
    EXPECT_EQ(j, c.want);
    // Splitting must undo joining, with the brackets gone again: "::1" and "53" make "[::1]:53"
    // and come back as they were.
    auto back = SplitHostPort(j);
    ASSERT_TRUE(back) << j;
    EXPECT_EQ(back->first, c.host);
    EXPECT_EQ(back->second, c.port);
  }
}

TEST(IPAddr, ParseAndString) {
  struct Case {
    std::string in;
    bool ok;
    int family;
    std::string text;
  };
  // The text column is the canonical form, so the written-out 2001:db8 row comes back with its
  // zeros compressed. Among the rejected are a leading zero, a trailing space, brackets, a zone
  // and a ninth group; the 80 digits are longer than any address text can be.
  const Case cases[] = {
      {"1.2.3.4", true, 4, "1.2.3.4"},
      {"0.0.0.0", true, 4, "0.0.0.0"},
      {"255.255.255.255", true, 4, "255.255.255.255"},
      {"::1", true, 6, "::1"},
      {"2001:db8:0:0:0:0:0:1", true, 6, "2001:db8::1"},
      {"::ffff:1.2.3.4", true, 6, "::ffff:1.2.3.4"},
      {"1.2.3", false, 0, ""},
      {"256.1.1.1", false, 0, ""},
      {"01.2.3.4", false, 0, ""},
      {"1.2.3.4 ", false, 0, ""},
      {"", false, 0, ""},
      {"[::1]", false, 0, ""},
      {"fe80::1%eth0", false, 0, ""},
      {"1:2:3:4:5:6:7:8:9", false, 0, ""},
      {"example.com", false, 0, ""},
      {std::string(80, '1'), false, 0, ""},
  };
  for (const Case& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(a->Is4(), c.family == 4) << c.in;
    EXPECT_EQ(a->Is6(), c.family == 6) << c.in;
    EXPECT_EQ(a->String(), c.text) << c.in;
    // Compares the optional itself with the address: a text that fails to parse again is unequal,
    // and nothing empty is dereferenced.
    EXPECT_EQ(IPAddr::Parse(a->String()), *a) << c.in;
  }
  EXPECT_FALSE(IPAddr().Valid());
  EXPECT_EQ(IPAddr::V4(10, 0, 0, 1).String(), "10.0.0.1");
  // 10 lands in the top byte and 1 in the lowest, giving 0x0a000001 whatever the machine's byte
  // order.
  EXPECT_EQ(IPAddr::V4(10, 0, 0, 1).V4Value(), 0x0a000001u);
}

TEST(IPAddr, V4MappedAddresses) {
  IPAddr mapped = ip("::ffff:10.1.2.3");
  IPAddr v4 = ip("10.1.2.3");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_FALSE(ip("::1").Is4In6());
  EXPECT_FALSE(ip("::10.1.2.3").Is4In6());  // the old "compatible" form is not mapped
  EXPECT_NE(mapped, v4);                    // families differ
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_TRUE(mapped.Unmap().Is4());
  // Unmap changes mapped addresses only; an IPv4 address and an ordinary IPv6 one come back equal
  // to themselves.
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(ip("::1").Unmap(), ip("::1"));
  // A v4 address's 16-byte form is the mapped one.
  EXPECT_EQ(v4.Bytes16(), mapped.Bytes16());
  // The same 16 bytes under family 6 equal the mapped address, not v4: the family is part of an
  // address's identity.
  EXPECT_EQ(IPAddr::V6(v4.Bytes16().data()), mapped);
}

TEST(IPAddr, Classification) {
  struct Case {
    std::string in;
    bool loopback, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false}, {"127.255.0.9", true, false}, {"::1", true, false},
      {"0.0.0.0", false, true},   {"::", false, true},          {"10.0.0.1", false, false},
      {"::2", false, false},      {"::ffff:127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip(c.in).IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip(c.in).IsUnspecified(), c.unspecified) << c.in;
  }
}

TEST(AddrPort, Parse) {
  struct Case {
    std::string in;
    bool ok;
    std::string text;
    uint16_t port;
  };
  // The port has to be a whole decimal number from 0 to 65535; 65536 would wrap to 0 in a
  // uint16_t, so it must be refused, not cut down. Host names fail here although SplitHostPort
  // accepts them, as the IP must be literal.
  const Case cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4:80", 80},
      {"[::1]:443", true, "[::1]:443", 443},
      {"[::ffff:1.2.3.4]:80", true, "[::ffff:1.2.3.4]:80", 80},
      {"0.0.0.0:0", true, "0.0.0.0:0", 0},
      {"1.2.3.4:65535", true, "1.2.3.4:65535", 65535},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:99999", false, "", 0},
      {"1.2.3.4:-1", false, "", 0},
      {"1.2.3.4:8a", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"1.2.3.4", false, "", 0},
      {"example.com:80", false, "", 0},
      {"::1:80", false, "", 0},
      {"[1.2.3.4]:80x", false, "", 0},
  };
  for (const Case& c : cases) {
    auto a = AddrPort::Parse(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(AddrPort::Parse(a->String()), *a);
  }
}

TEST(AddrPort, SockaddrRoundTrip) {
  // The mapped address has to travel as IPv6 and come back as IPv6, not turn into 9.8.7.6. A port
  // byte swap missed in one direction would show too: on a little-endian machine 1 would return as
  // 256.
  for (const char* s : {"1.2.3.4:80", "[2001:db8::7]:65535", "[::ffff:9.8.7.6]:1"}) {
    auto a = AddrPort::Parse(s);
    ASSERT_TRUE(a);
    sockaddr_storage ss;
    socklen_t len = a->ToSockaddr(&ss);
    EXPECT_EQ(len, a->ip.Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << s;
    EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)), *a) << s;
  }
  sockaddr_storage none{};
  // A family that is neither IPv4 nor IPv6 gives an invalid AddrPort, which callers can test with
  // Valid().
  none.ss_family = AF_UNIX;
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&none)).Valid());
}

TEST(Prefix, Parse) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true},     {"10.1.2.3/8", true},  {"0.0.0.0/0", true},      {"1.2.3.4/32", true},
      {"fd00::/8", true},       {"::/0", true},        {"::1/128", true},        {"::ffff:0.0.0.0/96", true},
      {"10.0.0.0/33", false},   {"::/129", false},     {"10.0.0.0", false},      {"10.0.0.0/", false},
      {"/8", false},            {"10.0.0.0/a", false}, {"10.0.0.0/-1", false},   {"10.0.0.0/1000", false},
      {"host/8", false},
  };
  for (const Case& c : cases) {
    auto p = Prefix::Parse(c.in);
    EXPECT_EQ(p.has_value(), c.ok) << c.in;
    if (p) {
      EXPECT_EQ(p->String(), c.in);
    }
  }
  EXPECT_FALSE(Prefix().Valid());
  // An invalid prefix contains nothing; its bits of -1 must not act like /0.
  EXPECT_FALSE(Prefix().Contains(ip("1.2.3.4")));
}

TEST(Prefix, Contains) {
  struct Case {
    std::string prefix, addr;
    bool want;
  };
  // Lengths that end inside a byte are the delicate ones. For /25, 200 (11001000) shares its top
  // bit with 128 and 100 (01100100) does not. For /33 the deciding bit is the top one of the third
  // group: clear in 7fff, set in 8000.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // host bits of the prefix do not matter
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"192.168.1.6/31", "192.168.1.7", true},
      {"192.168.1.6/31", "192.168.1.8", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.1.2.3", true},
      {"0.0.0.0/0", "::1", false},  // families never mix
      {"::/0", "10.0.0.1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe00::1", false},
      {"fd00::/8", "10.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      // A v4-mapped address counts as its IPv4 address for IPv4 prefixes...
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      // ...and is still an IPv6 address for IPv6 prefixes.
      {"::ffff:0:0/96", "::ffff:10.1.2.3", true},
      {"::/0", "::ffff:10.1.2.3", true},
      {"fd00::/8", "::ffff:10.1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pfx(c.prefix).Contains(ip(c.addr)), c.want) << c.prefix << " ∋ " << c.addr;
}

TEST(Prefix, Masked) {
  struct Case {
    std::string in, want;
  };
  // The byte the prefix ends in is cut, not dropped: for /25, 200 & 0x80 leaves 128; for /127, 3 &
  // 0xfe leaves 2.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.200/25", "192.168.1.128/25"},
      {"192.168.1.255/31", "192.168.1.254/31"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"fd12:3456::1/16", "fd12::/16"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"::3/127", "::2/127"},
      {"::1/128", "::1/128"},
  };
  for (const Case& c : cases) {
    Prefix m = pfx(c.in).Masked();
    EXPECT_EQ(m.String(), c.want) << c.in;
    // Masking a masked prefix changes nothing.
    EXPECT_EQ(m.Masked(), m);
    EXPECT_EQ(m.addr.Is4(), pfx(c.in).addr.Is4());
  }
}

}  // namespace
}  // namespace base
