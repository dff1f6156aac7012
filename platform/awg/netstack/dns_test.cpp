/*
 * Checks the DNS code by turning a built query into a reply: the header is patched and records are
 * appended, then the result is parsed whole, cut short and with a failure code. A second test
 * covers the limits on names.
 */
#include "platform/awg/netstack/dns.h"

#include <gtest/gtest.h>

namespace awg::dns {
namespace {

TEST(DNS, QueryAndAnswer) {
  auto q = BuildQuery(0x1234, "www.example.test.", kTypeA);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)[0], 0x12);
  // The 16 characters left after the final dot is stripped gain a leading length and a closing
  // zero, hence 18; type and class take 4.
  EXPECT_EQ(q->size(), 12u + 18 + 4);
  // The answer: the question, then an A and an AAAA record with a
  // compression pointer to the question's name.
  std::vector<uint8_t> m = *q;
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = 2;
  auto rr = [&](uint16_t type, std::vector<uint8_t> data) {
    // Offset 12 is where the question's name starts, right after the header.
    std::vector<uint8_t> r = {0xC0, 12, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, 0, uint8_t(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    m.insert(m.end(), r.begin(), r.end());
  };
  rr(kTypeA, {10, 9, 0, 77});
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  v6[15] = 1;
  rr(kTypeAAAA, v6);
  auto a = ParseAnswer(m, 0x1234);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].String(), "10.9.0.77");
  EXPECT_EQ((*a)[1].String(), "fd00::1");
  EXPECT_FALSE(ParseAnswer(m, 0x1235).ok());
  // Every truncation is refused, never read past.
  for (size_t n = 0; n < m.size(); n++) {
    auto r = ParseAnswer({m.data(), n}, 0x1234);
    EXPECT_TRUE(!r.ok() || r->size() < 2) << n;
  }
  // The low four bits hold the response code, here 3.
  m[3] = 0x83;
  EXPECT_EQ(ParseAnswer(m, 0x1234).error().Text(), "no such host");
}

TEST(DNS, BadNames) {
  EXPECT_FALSE(BuildQuery(1, "", kTypeA).ok());
  EXPECT_FALSE(BuildQuery(1, "a..b", kTypeA).ok());
  EXPECT_FALSE(BuildQuery(1, std::string(64, 'a') + ".test", kTypeA).ok());
  EXPECT_FALSE(BuildQuery(1, std::string(254, 'a'), kTypeA).ok());
  EXPECT_TRUE(BuildQuery(1, std::string(63, 'a') + ".test", kTypeA).ok());
}

}  // namespace
}  // namespace awg::dns
