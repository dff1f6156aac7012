#include "extension/redaction.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

namespace extlog {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

TEST(RedactLogText, Examples) {
  const Case cases[] = {
      {"no match", "tunnel connected after 3 tries", "tunnel connected after 3 tries"},
      {"empty", "", ""},
      {"ipv4 with port", "dial 192.168.1.20:443 ok", "dial 192\u202620:443 ok"},
      {"ipv6", "peer 2001:db8:85a3::8a2e:370:7334 up", "peer 2001\u20267334 up"},
      {"ipv6 ending in ::", "prefix 2001:db8:: end", "prefix 2001\u2026 end"},
      {"nat64 masked once", "nat 64:ff9b::c000:201", "nat 64:ff9b::\u2026"},
      {"url keeps scheme and four", "GET https://api.example.com/v1?token=x", "GET https://api.\u2026"},
      {"url value too short", "at ws://abc now", "at ws://\u2026 now"},
      {"url of scheme file", "open file:///etc/hosts", "open file:///etc/hosts"},
      {"url with an ipv4 host", "via http://10.1.2.3:80/x", "via http://10.1\u2026"},
      {"ipv4 after //", "host //10.1.2.3 x", "host //10\u20263 x"},
      {"ipv4 after a letter", "a10.1.2.3", "a10.1.2.3"},
      {"ipv4 after one slash", "/10.1.2.3", "/10.1.2.3"},
      {"ipv4 after a dot", "v.10.1.2.3", "v.10.1.2.3"},
      {"ipv4 before a dot and letter", "10.1.2.3.example", "10.1.2.3.example"},
      {"quoted password", "{\"password\": \"hunter2\", \"a\": 1}", "{\"password\": \"\u2026\", \"a\": 1}"},
      {"escaped quotes", "{\\\"psk\\\":\\\"abc123\\\"}", "{\\\"psk\\\":\\\"\u2026\\\"}"},
      {"key=value", "uuid=1234&x=2", "uuid=\u2026&x=2"},
      {"bearer", "Authorization: Bearer abcdefgh12345", "Authorization: Bearer \u2026"},
      {"jwt", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2ln end", "t eyJ\u2026 end"},
      {"email", "mail bob.smith@example.com now", "mail bo\u2026 now"},
      {"uuid", "id 123e4567-e89b-12d3-a456-426614174000.", "id 123e\u20264000."},
      {"hex run", "key 0123456789abcdef0123456789ABCDEF", "key 0123\u2026CDEF"},
      {"short hex run", "key 0123456789abcdef", "key 0123456789abcdef"},
      {"pem key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\u2026-----END RSA PRIVATE KEY-----"},
      {"several addresses", "a 8.8.4.4 b 1.1.1.1", "a 8\u20264 b 1\u20261"},
      {"non-ascii before", "\u00e9t\u00e9 10.0.0.1", "\u00e9t\u00e9 10\u20261"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogText(c.in), c.out) << c.name;
}

TEST(RoskaLogRedactingFormatter, WrapsTheSinksFormatter) {
  RoskaLogRedactingFormatter f(std::make_unique<spdlog::pattern_formatter>("[%l] %v", spdlog::pattern_time_type::local, ""));
  spdlog::details::log_msg msg("wendrow", spdlog::level::info, "dial 192.168.1.20:443 ok");
  spdlog::memory_buf_t out;
  f.format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "[info] dial 192\u202620:443 ok");
  auto copy = f.clone();
  spdlog::memory_buf_t out2;
  copy->format(msg, out2);
  EXPECT_EQ(std::string(out2.data(), out2.size()), "[info] dial 192\u202620:443 ok");

  RoskaLogRedactingFormatter bare(nullptr);
  EXPECT_EQ(bare.formatLogMessage(msg), "dial 192\u202620:443 ok");
}

}  // namespace
}  // namespace extlog
