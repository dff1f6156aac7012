/*
 * Tests the address codec from text to wire bytes and back, and the input it must refuse. Good
 * addresses are compared with exact hex and then decoded again with a payload byte behind them;
 * bad text and bad wire bytes go through separate lists.
 */
#include "platform/transport/shadowsocks/address.h"

#include <gtest/gtest.h>

#include "platform/transport/shadowsocks/test_util.h"

namespace shadowsocks {
namespace {

using testing::ToHex;

TEST(Address, EncodesAndDecodes) {
  struct Case {
    const char* in;
    const char* hex;
    const char* back;
  };
  // In the name case 03 is the type, 0c the length of the 12-byte name and 20c4 the port 8388.
  // Port 0 is accepted.
  const Case cases[] = {
      {"127.0.0.1:80", "017f0000010050", "127.0.0.1:80"},
      {"[::1]:443", "0400000000000000000000000000000001" "01bb", "[::1]:443"},
      {"[2001:db8::1]:65535", "0420010db8000000000000000000000001ffff", "[2001:db8::1]:65535"},
      {"example.test:8388", "030c6578616d706c652e7465737420c4", "example.test:8388"},
      {"x:0", "03017800" "00", "x:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = SocksAddress::FromHostPort(c.in);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(ToHex(a->Bytes().data(), a->Size()), c.hex);
    EXPECT_EQ(a->HostPort(), c.back);
    std::vector<uint8_t> wire(a->Bytes().begin(), a->Bytes().end());
    wire.push_back(0xAA);  // payload after the address
    auto d = SocksAddress::Decode(wire);
    ASSERT_TRUE(d) << d.error().Text();
    // The size must leave out the extra 0xAA, as a caller finds the payload by it.
    EXPECT_EQ(d->Size(), a->Size());
    EXPECT_EQ(d->HostPort(), c.back);
  }
}

TEST(Address, RejectsBadHostPort) {
  // One byte more than the length byte can express; the last check shows that 255 still passes.
  std::string longName(256, 'a');
  for (std::string in : {std::string("noport"), std::string(":80"), std::string("h:"),
                         std::string("h:65536"), std::string("h:-1"), std::string("h:8x"),
                         std::string("::1:80"), std::string("[::1:80"), std::string("[zz::]:80"),
                         longName + ":80"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(SocksAddress::FromHostPort(in));
  }
  EXPECT_TRUE(SocksAddress::FromHostPort(std::string(255, 'a') + ":80"));
}

TEST(Address, DecodeRejectsTruncatedAndUnknown) {
  // The first cut case has 6 of the 7 bytes an IPv4 address needs; the cut name has 6 of 9.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {1, 127, 0, 0, 1, 0},           // port cut
      {4, 0, 0},                      // IPv6 cut
      {3},                            // no length
      {3, 0, 0, 80},                  // empty name
      {3, 5, 'a', 'b', 0, 80},        // name cut
      {2, 1, 2, 3, 4, 0, 80},         // unknown type
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(SocksAddress::Decode(b)) << ToHex(b.data(), b.size());
  }
}

}  // namespace
}  // namespace shadowsocks
