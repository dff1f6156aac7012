/*
 * Checks the DNS message builder and parser on handmade bytes, and the client on parsed
 * configurations. The first test builds one query, turns it into responses with respond() and
 * feeds both good and damaged ones to the parser. The second looks up names that the hosts table
 * or the name itself can answer, so it needs no DNS server.
 */
#include "platform/engine/dns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace engine {
namespace {

// The span borrows the string's bytes, so a temporary passed here lasts only until the end of the
// full expression.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A response to `query` with the given answer records appended.
std::string respond(std::string query, const std::string& answers, int count, uint8_t rcode = 0) {
  query[2] = static_cast<char>(0x81);
  // The response code sits in the low four bits: rcode 3 (NXDOMAIN) gives 0x83.
  query[3] = static_cast<char>(0x80 | rcode);
  // Only the low byte of the answer count is set; the high byte stays 0 from the query.
  query[7] = static_cast<char>(count);
  return query + answers;
}

TEST(DNSTest, QueryAndAnswers) {
  auto q = BuildDNSQuery(0x1234, "probe.test", 1);
  ASSERT_TRUE(q);
  // The length is explicit because the literal holds NULs: 12 header bytes, 12 for the name, 4 for
  // type and class.
  EXPECT_EQ(*q, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x04test\x00\x00\x01\x00\x01", 28));
  // A CNAME (skipped), then an A record, both with names compressed to
  // the question.
  std::string cname("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x0c", 14);
  std::string a("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x01\x02\x03", 16);
  auto ips = ParseDNSAnswer(bytes(respond(*q, cname + a, 2)), 0x1234, 1);
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "10.1.2.3");

  struct Bad {
    std::string msg;
    const char* why;
  };
  // Cutting the 44-byte response to 40 keeps the record's fixed fields but none of its four
  // address bytes.
  const Bad bad[] = {
      {respond(*q, a, 1).substr(0, 40), "truncated answer"},
      {respond(*q, std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x01\x00\x0a", 13), 1), "rdlength past the end"},
      {respond(*q, "", 0, 3), "NXDOMAIN"},
      {std::string("\x12\x35") + respond(*q, a, 1).substr(2), "another id"},
      {respond(*q, std::string(200, '\x01'), 1), "labels running off the message"},
      {"\x12\x34", "short"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(ParseDNSAnswer(bytes(b.msg), 0x1234, 1)) << b.why;
  }
  EXPECT_FALSE(BuildDNSQuery(1, "a..b", 1));
  // A label may hold at most 63 bytes, so 64 is the first length refused.
  EXPECT_FALSE(BuildDNSQuery(1, std::string(64, 'a') + ".test", 1));
}

TEST(DNSTest, HostsTableAndServerForms) {
  const auto cfg = nlohmann::json::parse(
      R"({"hosts":{"Page.Test":"127.0.0.1","two.test":["10.0.0.1","::1"]},"servers":["127.0.0.1:5353",{"address":"127.0.0.2","port":53},"localhost"]})");
  auto c = DNSClient::Build(&cfg);
  ASSERT_TRUE(c) << c.error().Text();
  // The table spells this name "Page.Test", so the match must ignore case.
  auto ips = (*c)->Lookup(base::Context::Background(), "page.test");
  ASSERT_TRUE(ips);
  EXPECT_EQ((*ips)[0].String(), "127.0.0.1");
  EXPECT_EQ((*(*c)->Lookup(base::Context::Background(), "two.test")).size(), 2u);
  // Kinds this client does not speak are skipped, never fatal: the system
  // resolver remains.
  const auto doh = nlohmann::json::parse(
      R"({"servers":["https://dns.example/dns-query","fakedns"],"hosts":{"alias.test":"other.test","x.test":"127.0.0.9"}})");
  auto lenient = DNSClient::Build(&doh);
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ((*(*lenient)->Lookup(base::Context::Background(), "x.test"))[0].String(), "127.0.0.9");
  EXPECT_EQ((*(*lenient)->Lookup(base::Context::Background(), "127.0.0.1"))[0].String(), "127.0.0.1");
}

}  // namespace
}  // namespace engine
