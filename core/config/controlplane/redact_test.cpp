/*
 * Compares the output of the redaction functions with exact strings for hosts, URLs, refetch URLs
 * and transport errors. The table-driven cases print their input on failure, so the row at fault
 * can be found. The tests share no state and can run in any order.
 */
#include "core/config/controlplane/redact.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"

namespace config {
namespace {

// The rows cover the edges of both address families and the four-byte limit for names: "abcd"
// stays whole, while "abcde" is just long enough to be cut. Brackets and the zone after "%" are
// dropped before parsing.
TEST(RedactTest, Hosts) {
  struct {
    std::string in, want;
  } cases[] = {
      {"mirror.example.test", "mirr…"},
      {"10.1.2.4", "10…4"},
      {"2001:db8::7", "2001…7"},
      {"[2001:db8::7]", "2001…7"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1%eth0", "fe80…1"},
      {"::ffff:192.0.2.7", "192…7"},
      {"2001:db8::", "2001…"},
      {"::2", "…2"},
      {"abcd", "abcd"},
      {"abcde", "abcd…"},
  };
  for (const auto& c : cases) EXPECT_EQ(sbRedactHost(c.in), c.want) << c.in;
  EXPECT_FALSE(sbRedactIP("mirror.test").has_value());
}

TEST(RedactTest, URLs) {
  EXPECT_EQ(sbRedactURL("https://203.0.113.9:8443/app/v1/x"), "203…9/app/v1/x");
  EXPECT_EQ(sbRedactURL("https://mirror.example.test/quolt/0123abcd-0000-4000-8000-00000000cdef"),
            "mirr/quolt/0123…cdef");
  // The port goes when the host is an address: hostOfAuthority takes "2001:db8::1" out of the
  // brackets before it is shortened.
  EXPECT_EQ(sbRedactURL("http://[2001:db8::1]:80/a"), "2001…1/a");
  EXPECT_EQ(sbRedactURL("mirror.test"), "mirr");
}

TEST(RedactTest, FetchURLQueries) {
  // The proof must appear as its decoded size of 1500 bytes, and the 100-byte location exceeds the
  // 64-byte cut.
  std::string proof(1500, 'p');
  std::string loc(100, 'L');
  std::string url = "https://mirror.example.test/app/v1/user/location/change/and/get?token=0123abcd-0000-4000-8000-"
                    "00000000cdef&location=" +
                    loc + "&ver=1.2&cid=7&uuid=dev&core=xray&sel=a&dead=b&req=1&format=singbox&proof=" + proof +
                    "&sessionId=11111111-2222-4333-8444-555555555555&type=recovery";
  EXPECT_EQ(sbRedactFetchURL(url, true),
            "mirr/app/v1/user/location/change/and/get?token=0123…cdef&location=" + loc.substr(0, 64) +
                "…&ver=1.2&cid&uuid&core&sel&dead&req&format&proof=<1500B>&sessionId=11111111…&type=recovery "
                "[sealed]");
  EXPECT_EQ(sbRedactFetchURL("https://h.test/x?token=secret-token&sessionId=nope", false),
            "h.te/x?token=<12B>&sessionId=<4B>");
  // Empty parts between ampersands yield nothing, and with no parts left the "?" is dropped too.
  EXPECT_EQ(sbRedactFetchURL("https://h.test/x?&&", false), "h.te/x");
  EXPECT_EQ(sbRedactFetchURL("https://h.test/x?proof_error=a%20b", false), "h.te/x?proof_error=a%20b");
}

// The refetch by token carries the token in the path: a UUID is shortened, any
// other token is shown only by its length, never whole.
TEST(RedactTest, FetchURLTokenInThePath) {
  struct {
    std::string in, want;
  } cases[] = {
      {"https://mirror.example.test/quolt/0123abcd-0000-4000-8000-00000000cdef?format=singbox",
       "mirr/quolt/0123…cdef?format"},
      {"https://mirror.example.test/quolt/s3cr3t-access-token", "mirr/quolt/<19B>"},
      {"https://10.1.2.4:443/quolt/s3cr3t?format=singbox", "10…4/quolt/<6B>?format"},
      {"https://mirror.example.test/app/v1/user/location/change/and/get?token=x", "mirr/app/v1/user/location/change/and/get?token=<1B>"},
      {"https://mirror.example.test/quolt", "mirr/quolt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sbRedactFetchURL(c.in, false), c.want) << c.in;
}

TEST(RedactTest, FetchErrorDropsTheClientPrefixAndShortensTheHost) {
  base::Error inner = base::NewError("dial tcp: lookup mirror.example.test: no such host");
  base::Error err(std::make_shared<http::URLError>("Get", "https://mirror.example.test/quolt/x", inner));
  EXPECT_EQ(sbFetchErr(err), "dial tcp: lookup mirr…: no such host");
  // The URLError is found inside a wrapper as well, and the wrapper's own text "outer" is left
  // out.
  EXPECT_EQ(sbFetchErr(base::Wrap("outer", err)), "dial tcp: lookup mirr…: no such host");
  EXPECT_EQ(sbFetchErr(base::NewError("plain")), "plain");
  EXPECT_EQ(sbFetchErr(base::Error()), "");
}

}  // namespace
}  // namespace config
