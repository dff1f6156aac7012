/*
 * Runs tables of URL texts through ParseURL and URL::Parse and reads the results back through the
 * accessors, so a row pins one rule of parsing, refusal or reference resolution. A new rule
 * usually needs just a new row. A failed ASSERT ends its test at that row, while a failed EXPECT
 * lets the remaining rows run.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Escaping works byte by byte: the space becomes %20 and the two UTF-8 bytes of ü become %C3%BC.
// Escapes already present stay as written, so %41%2f is neither decoded nor changed to upper case.
TEST(URLTest, ParsesParts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostname;
    const char* port;
    const char* requestURI;
  } cases[] = {
      {"http://Example.TEST:8080/a/b?x=1#frag", "http", "example.test", "8080", "/a/b?x=1"},
      {"HTTPS://example.test", "https", "example.test", "", "/"},
      {"http://[::1]:9/p", "http", "::1", "9", "/p"},
      {"http://[fe80::1]/p", "http", "fe80::1", "", "/p"},
      {"http://user:pw@h.test/", "http", "h.test", "", "/"},
      {"http://h.test/a b/ü?q=a b", "http", "h.test", "", "/a%20b/%C3%BC?q=a%20b"},
      {"http://h.test/p?", "http", "h.test", "", "/p?"},
      {"http://h.test/%41%2f", "http", "h.test", "", "/%41%2f"},
  };
  for (const auto& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u.ok()) << tc.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, tc.scheme) << tc.in;
    EXPECT_EQ(u->Hostname(), tc.hostname) << tc.in;
    EXPECT_EQ(u->Port(), tc.port) << tc.in;
    EXPECT_EQ(u->RequestURI(), tc.requestURI) << tc.in;
  }
  // RequestURI leaves out userinfo and fragment, so String is what shows that the parser kept
  // both.
  auto u = ParseURL("http://user@h.test:81/a?b#c");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "http://user@h.test:81/a?b#c");
  EXPECT_EQ(u->fragment, "c");
}

TEST(URLTest, RefusesUnsafeOrMalformed) {
  struct Case {
    // A std::string, because one row holds a NUL that would end a C string early; its length of 16
    // is the 15 visible characters plus that NUL.
    std::string in;
    const char* want;
  } cases[] = {
      {"http://h.test/a\r\nX: y", "invalid control character in URL"},
      {std::string("http://h.test/a\0", 16), "invalid control character in URL"},
      {"http://h.test/\x7f", "invalid control character in URL"},
      {":nothing", "missing protocol scheme"},
      {"http://h.test:80x/", "invalid port \":80x\" after host"},
      {"http://h te.st/", "invalid character \" \" in host name"},
      {"http://h.test/%zz", "invalid URL escape \"%zz\""},
      {"http://h.test/%4", "invalid URL escape \"%4\""},
      {"http://[::1/", "missing ']' in host"},
      {"__rid__:abc", "first path segment in URL cannot contain colon"},
      {"mailto:x@y", "opaque URLs are not supported"},
  };
  for (const auto& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_FALSE(u.ok()) << tc.in;
    // Rows give the reason alone, so a substring match skips the quoted URL in front of it.
    EXPECT_NE(u.error().Text().find(tc.want), std::string::npos) << u.error().Text();
  }
  EXPECT_EQ(ParseURL("http://h.test/a\r\n").error().Text(),
            "parse \"http://h.test/a\\r\\n\": invalid control character in URL");
}

// The base path /b/c/d;p first loses its last segment, leaving /b/c/. From there "../.." climbs to
// "/", and the surplus ".." in "../../../g" is dropped at the root. An empty reference keeps the
// base query, while "?y" replaces it.
TEST(URLTest, ResolvesReferences) {
  auto base = ParseURL("http://a.test/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a.test/b/c/g"},
      {"./g/", "http://a.test/b/c/g/"},
      {"/g", "http://a.test/g"},
      {"//other.test/x", "http://other.test/x"},
      {"https://s.test/y", "https://s.test/y"},
      {"?y", "http://a.test/b/c/d;p?y"},
      {"", "http://a.test/b/c/d;p?q"},
      {"../..", "http://a.test/"},
      {"../../../g", "http://a.test/g"},
      {"g?y#s", "http://a.test/b/c/g?y#s"},
  };
  for (const auto& tc : cases) {
    auto u = base->Parse(tc.ref);
    ASSERT_TRUE(u.ok()) << tc.ref;
    EXPECT_EQ(u->String(), tc.want) << tc.ref;
  }
}

}  // namespace
}  // namespace http
