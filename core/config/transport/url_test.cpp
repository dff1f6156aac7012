/*
 * Pins the parser's splitting and decoding rules through ParseURL, the query lookups and
 * URLUserinfo::String. Most inputs combine several separators, so that a change in the order of
 * splitting shows up as a wrong field. The error table compares complete messages, which means
 * that rewording an error requires changing its row too.
 */
#include "core/config/transport/url.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(URLTest, SplitsAllParts) {
  // The upper-case scheme checks lower-casing. In the query "%2B" becomes a plus and the raw '+' a
  // space, hence "a+b c", while rawQuery keeps the text as written.
  auto u = ParseURL("SS://user:p%40ss@host.test:8388/?prefix=a%2Bb+c&x=1#tag%20x");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, "ss");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_TRUE(u->user->hasPassword);
  EXPECT_EQ(u->host, "host.test:8388");
  EXPECT_EQ(u->path, "/");
  EXPECT_EQ(u->rawQuery, "prefix=a%2Bb+c&x=1");
  EXPECT_EQ(u->QueryValue("prefix"), "a+b c");
  EXPECT_EQ(u->QueryValue("x"), "1");
  EXPECT_EQ(u->QueryValue("missing"), "");
  EXPECT_EQ(u->fragment, "tag x");
}

TEST(URLTest, UserinfoSplitsAtLastAtAndFirstColon) {
  // The last '@' leaves "a@b:c:d" as user-info, and its first colon parts "a@b" from "c:d". The
  // colons in the brackets belong to the host and play no part.
  auto u = ParseURL("ss://a@b:c:d@[::1]:8388");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->user->username, "a@b");
  EXPECT_EQ(u->user->password, "c:d");
  EXPECT_EQ(u->host, "[::1]:8388");

  auto noPass = ParseURL("ss://YWVz+LTE=@host:1");
  ASSERT_TRUE(noPass.ok());
  EXPECT_EQ(noPass->user->username, "YWVz+LTE=");  // '+' is not a space here
  EXPECT_FALSE(noPass->user->hasPassword);

  auto none = ParseURL("ss://host:1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->user.has_value());
}

TEST(URLTest, UserinfoStringEscapesSeparators) {
  URLUserinfo ui{"a@b:c/d?e+f=g", "p:w!%", true};
  // '+' and '=' may stay raw in user-info, whereas '!' is escaped although the parser would accept
  // it raw.
  EXPECT_EQ(ui.String(), "a%40b%3Ac%2Fd%3Fe+f=g:p%3Aw%21%25");
  URLUserinfo nameOnly{"YWVzLTEyOC1nY206dGVzdA==", "", false};
  EXPECT_EQ(nameOnly.String(), "YWVzLTEyOC1nY206dGVzdA==");
}

TEST(URLTest, QuerySkipsBadPairsAndKeepsOrder) {
  // The first pair drops out for its bad escape and the second for its ';'. The last has an empty
  // key, which is kept and can be looked up.
  auto u = ParseURL("ss://h:1/?a=%zz&b;c=1&prefix=first&prefix=second&=v");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->QueryValue("prefix"), "first");
  EXPECT_EQ(u->Query().count("a"), 0u);
  EXPECT_EQ(u->Query().count("b;c"), 0u);
  EXPECT_EQ(u->QueryValue(""), "v");
}

TEST(URLTest, OpaqueAndSchemelessForms) {
  // Without "//" there is no authority, so "user@host:1" is not split into user and host.
  auto opaque = ParseURL("ss:user@host:1");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->opaque, "user@host:1");

  auto relative = ParseURL("just-text");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative->scheme, "");
  EXPECT_EQ(relative->host, "");
  EXPECT_EQ(relative->path, "just-text");
}

TEST(URLTest, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"ss://host:abc", "invalid port \":abc\" after host"},
      {"ss://[::1]x", "invalid port \"x\" after host"},
      {"ss://[::1", "missing ']' in host"},
      {"ss://u p@host:1", "invalid userinfo"},
      {"ss://u:%zz@host:1", "invalid URL escape \"%zz\""},
      {"ss://ho st:1", "invalid character \" \" in host name"},
      {"ss://h%41:1", "invalid URL escape \"%41\""},
      {"ss://h:1/a%2", "invalid URL escape \"%2\""},
      {"ss://h:1#%x", "invalid URL escape \"%x\""},
      {"ss://h:1/\x01", "invalid control character in URL"},
      {"://h", "missing protocol scheme"},
      {"a:b/c", nullptr},  // a scheme "a" with opaque "b/c" is fine
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // A null err marks a row that must parse.
    if (!c.err) {
      EXPECT_TRUE(u.ok()) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT, because the error is read next and a successful result has none
    // to read.
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Text(), c.err) << c.in;
    // The text of a link never shows up in the error.
    EXPECT_EQ(u.error().Text().find(c.in), std::string::npos);
  }
}

}  // namespace
}  // namespace config
