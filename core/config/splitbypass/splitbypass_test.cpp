/*
 * Checks the list parser, address matching and per-packet verdicts with literal addresses, both by
 * direct calls and through the method channel. The installed set, verdict cache and counters are
 * process-wide, so the tests that install a list use the SplitTest fixture, and byte counts are
 * compared as differences. The parser and matching tables work on the returned set and install
 * nothing.
 */
#include "core/config/splitbypass/splitbypass.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/config/splitbypass/install.h"
#include "core/config/splitbypass/split_testing.h"
#include "core/methods/methods.h"

namespace config {
namespace {

using splittest::SplitTest;

// The parse result is dereferenced unchecked, so pass only literals that parse.
base::IPAddr ip(const char* s) { return *base::IPAddr::Parse(s); }

// A 20-byte IPv4 header from `src` to `dst`, padded to `len` bytes.
std::vector<uint8_t> v4packet(const char* src, const char* dst, size_t len = 60) {
  // len must be at least 20, since the address bytes are written up to index 19.
  std::vector<uint8_t> p(len, 0);
  // Version 4 and a header of five 32-bit words. Length, protocol and checksum stay zero because
  // the packet check reads only the version and the addresses.
  p[0] = 0x45;
  const uint32_t s = ip(src).V4Value(), d = ip(dst).V4Value();
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(s >> (24 - 8 * i));
    p[16 + i] = uint8_t(d >> (24 - 8 * i));
  }
  return p;
}

TEST(ParseSplitBypass, MixedSeparatorsGiveThreeEntries) {
  // The semicolon and line feed stand side by side to show that a run of separators adds no empty
  // entry.
  auto set = parseSplitBypass("10.0.0.0/8, 192.168.1.10;\n203.0.113.0/24");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->count, 3);
  EXPECT_EQ(set->exact.size(), 1u);
  EXPECT_EQ(set->exact.count(ip("192.168.1.10")), 1u);
  ASSERT_EQ(set->prefixes.size(), 2u);
  EXPECT_EQ(set->prefixes[0].String(), "10.0.0.0/8");
  EXPECT_EQ(set->prefixes[1].String(), "203.0.113.0/24");
}

TEST(ParseSplitBypass, EntryForms) {
  struct Case {
    const char* text;
    int count;
    std::vector<const char*> exact;     // expected members of `exact`
    std::vector<const char*> prefixes;  // expected `prefixes`, in order
  };
  const Case cases[] = {
      {"10.1.2.3/32", 1, {"10.1.2.3"}, {}},
      {"::ffff:10.1.2.3", 1, {"10.1.2.3"}, {}},
      {"::ffff:10.1.2.3/128", 1, {"10.1.2.3"}, {}},
      {"10.1.2.3/8", 1, {}, {"10.0.0.0/8"}},  // masked to its prefix
      {"not-an-address 10.1.2.3", 1, {"10.1.2.3"}, {}},
      {"10.0.0.0/33 300.1.1.1 10.0.0.0/x 1.2.3.4", 1, {"1.2.3.4"}, {}},
      {"2001:db8::1 2001:db8::/32", 2, {"2001:db8::1"}, {"2001:db8::/32"}},
      {"\t 1.1.1.1 \r\n,,;;2.2.2.0/24 ", 2, {"1.1.1.1"}, {"2.2.2.0/24"}},
      {"0.0.0.0/0", 1, {}, {"0.0.0.0/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto set = parseSplitBypass(c.text);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->count, c.count);
    EXPECT_EQ(set->exact.size(), c.exact.size());
    for (const char* e : c.exact) EXPECT_EQ(set->exact.count(ip(e)), 1u) << e;
    // An assertion rather than an expectation, because the loop below indexes prefixes by the
    // expected size.
    ASSERT_EQ(set->prefixes.size(), c.prefixes.size());
    for (size_t i = 0; i < c.prefixes.size(); ++i) EXPECT_EQ(set->prefixes[i].String(), c.prefixes[i]);
  }
}

TEST(ParseSplitBypass, NothingUsableTurnsTheBypassOff) {
  // Each text leaves the count at 0, which the parser reports as nullptr instead of an empty set.
  for (const char* text : {"", " ,;\t\r\n", "garbage", "10.0.0.0/40, x/8"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseSplitBypass(text), nullptr);
  }
}

TEST(SplitMatch, Table) {
  auto set = parseSplitBypass("10.0.0.0/8 192.168.1.10 2001:db8::/32 2001:db8::7 ::ffff:0.0.0.0/96");
  ASSERT_NE(set, nullptr);
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.200.3.4", true},       {"11.0.0.1", false},      {"192.168.1.10", true},
      {"192.168.1.11", false},    {"::ffff:10.9.9.9", true},  // mapped counts as IPv4
      {"2001:db8::7", false},     // IPv6 never bypassed
      {"2001:db8::1234", false},  {"::ffff:11.0.0.1", false},  // an IPv6 network never covers IPv4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(appleSplitMatch(set, ip(c.addr)), c.want);
  }
  EXPECT_FALSE(appleSplitMatch(nullptr, ip("10.1.1.1")));
}

// 10*31 = 310, 1*17 = 17, 2*7 = 14 and 3 combine by exclusive or to 298, or 0x12A; the low byte is
// 0x2A.
TEST(SplitSlot, KnownAddress) { EXPECT_EQ(appleSplitSlot(10, 1, 2, 3), 0x2Au); }

TEST_F(SplitTest, InstalledSetAndMethodChannel) {
  InstallSplitBypass();
  vestrel::InvokeMethodResult r = vestrel::InvokeMethod("SetSplitTunnelBypass", "10.0.0.0/8, 1.2.3.4");
  EXPECT_EQ(r.Error, nullptr);
  EXPECT_EQ(r.Value, "");
  ASSERT_NE(appleSplitSet(), nullptr);
  EXPECT_EQ(appleSplitSet()->count, 2);
  EXPECT_TRUE(AppleSplitBypassUDP(*base::AddrPort::Parse("10.3.3.3:53")));
  // Only separators, so the bypass goes off; the caller sees no error for a list with nothing
  // usable.
  r = vestrel::InvokeMethod("SetSplitTunnelBypass", " ; ");
  EXPECT_EQ(r.Error, nullptr);
  EXPECT_EQ(appleSplitSet(), nullptr);
  EXPECT_FALSE(AppleSplitBypassUDP(*base::AddrPort::Parse("10.3.3.3:53")));
}

TEST_F(SplitTest, BypassUDPAddresses) {
  SetSplitTunnelBypass("10.0.0.0/8");
  EXPECT_TRUE(AppleSplitBypassUDP(*base::AddrPort::Parse("10.1.1.1:53")));
  EXPECT_TRUE(AppleSplitBypassUDP(*base::AddrPort::Parse("[::ffff:10.1.1.1]:53")));
  EXPECT_FALSE(AppleSplitBypassUDP(*base::AddrPort::Parse("11.1.1.1:53")));
  EXPECT_FALSE(AppleSplitBypassUDP(base::AddrPort{}));
  const uint8_t v4[4] = {10, 1, 1, 1};
  // The IPv4-mapped layout: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 1, 1};
  const uint8_t odd[5] = {10, 1, 1, 1, 0};
  EXPECT_TRUE(AppleSplitBypassUDPBytes(v4));
  EXPECT_TRUE(AppleSplitBypassUDPBytes(mapped));
  mapped[10] = 0;  // a plain IPv6 address
  EXPECT_FALSE(AppleSplitBypassUDPBytes(mapped));
  EXPECT_FALSE(AppleSplitBypassUDPBytes(odd));
  EXPECT_FALSE(AppleSplitBypassUDPBytes({}));
  SetSplitTunnelBypass("");
  EXPECT_FALSE(AppleSplitBypassUDPBytes(v4));
}

TEST_F(SplitTest, DirectPacketsCountBypassBytesByDirection) {
  auto pkt = v4packet("10.78.0.2", "10.1.2.3", 100);
  EXPECT_FALSE(AppleSplitDirectPacket(pkt, true));  // no set installed
  SetSplitTunnelBypass("10.1.2.0/24");
  // Taken as a baseline because the counters run on across tests.
  const AppleSplitCounters before = appleSplitCounters();
  EXPECT_TRUE(AppleSplitDirectPacket(pkt, true));                                   // destination looked at
  EXPECT_FALSE(AppleSplitDirectPacket(pkt, false));                                 // source is not bypassed
  EXPECT_TRUE(AppleSplitDirectPacket(v4packet("10.1.2.3", "10.78.0.2", 40), false));  // reply
  EXPECT_FALSE(AppleSplitDirectPacket(v4packet("10.78.0.2", "10.1.3.3"), true));
  const AppleSplitCounters after = appleSplitCounters();
  // Only the one matching uplink packet of 100 bytes counts; the packets judged false add nothing
  // in either direction.
  EXPECT_EQ(after.bypassBytesUp - before.bypassBytesUp, 100);
  EXPECT_EQ(after.bypassBytesDown - before.bypassBytesDown, 40);
}

TEST_F(SplitTest, ShortAndNonIPv4PacketsAreNeverBypassed) {
  // This network covers every IPv4 address, so a false below can come only from the length or
  // version test.
  SetSplitTunnelBypass("0.0.0.0/0");
  auto pkt = v4packet("10.78.0.2", "10.1.2.3", 20);
  EXPECT_TRUE(AppleSplitDirectPacket(pkt, true));
  std::vector<uint8_t> shortPkt(pkt.begin(), pkt.begin() + 19);
  EXPECT_FALSE(AppleSplitDirectPacket(shortPkt, true));
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  EXPECT_FALSE(AppleSplitDirectPacket(v6, true));
  EXPECT_FALSE(AppleSplitDirectPacket(v6, false));
}

TEST_F(SplitTest, VerdictCacheFollowsTheInstalledSet) {
  SetSplitTunnelBypass("10.1.2.3");
  auto pkt = v4packet("10.78.0.2", "10.1.2.3");
  EXPECT_TRUE(AppleSplitDirectPacket(pkt, true));
  EXPECT_TRUE(AppleSplitDirectPacket(pkt, true));  // cached
  // The address still maps to the same slot, so the old true verdict is found there and must be
  // refused because of its set pointer.
  SetSplitTunnelBypass("10.9.9.9");
  EXPECT_FALSE(AppleSplitDirectPacket(pkt, true));  // the cached verdict was for the old set
  SetSplitTunnelBypass("10.1.2.3");                 // an equal list is a new set all the same
  EXPECT_TRUE(AppleSplitDirectPacket(pkt, true));
}

TEST_F(SplitTest, AddressesSharingASlotKeepTheirOwnVerdicts) {
  // Find an address outside the set that shares 10.1.2.3's slot.
  const unsigned want = appleSplitSlot(10, 1, 2, 3);
  // Holds the third and fourth address bytes as b2 * 256 + b3; -1 means no match yet and also ends
  // the outer loop, which the break does not leave.
  int other = -1;
  for (int b3 = 0; b3 < 256 && other < 0; ++b3) {
    for (int b2 = 0; b2 < 256; ++b2) {
      if ((b2 != 2 || b3 != 3) && appleSplitSlot(10, 1, uint8_t(b2), uint8_t(b3)) == want) {
        other = b2 * 256 + b3;
        break;
      }
    }
  }
  ASSERT_GE(other, 0);
  const std::string otherIP = "10.1." + std::to_string(other / 256) + "." + std::to_string(other % 256);
  SetSplitTunnelBypass("10.1.2.3");
  auto a = v4packet("10.78.0.2", "10.1.2.3");
  auto b = v4packet("10.78.0.2", otherIP.c_str());
  // Alternating the two packets makes each lookup after the first find the other address's record
  // in the shared slot.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(AppleSplitDirectPacket(a, true));
    EXPECT_FALSE(AppleSplitDirectPacket(b, true));
  }
}

TEST_F(SplitTest, FirstUseIsReportedOncePerSet) {
  SetSplitTunnelBypass("10.0.0.0/8 1.1.1.1");
  auto set = appleSplitSet();
  appleSplitNote(set, "TCP");
  // The same set under another kind must stay silent, since only the set pointer decides.
  appleSplitNote(set, "UDP");
  auto lines = logLines("[split] in-core bypass carries traffic");
  ASSERT_EQ(lines.size(), 1u);
  // The text stops before the direct TCP number, which is process-wide and depends on what ran
  // earlier.
  EXPECT_NE(lines[0].find("(first: TCP; set of 2 entries; direct TCP "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("so far; kill switch unaffected)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].front(), '[');
  EXPECT_EQ(lines[0][9], ']');  // one stamp: "[hh:mm:ss] [split] ..."
  EXPECT_EQ(lines[0].substr(10, 9), " [split] ");

  SetSplitTunnelBypass("1.1.1.1");
  appleSplitNote(appleSplitSet(), "UDP");
  lines = logLines("[split] in-core bypass carries traffic");
  // The lines found include the earlier one, so a second announcement makes two.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(first: UDP; set of 1 entries;"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace config
