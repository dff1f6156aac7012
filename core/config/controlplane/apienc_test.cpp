/*
 * Checks how requests to the backend are sealed and how its replies are opened, with a key pair
 * made in the test standing for the backend. The fixture installs the public half as the sealing
 * key before a test and clears it afterwards, since that setting outlives a single test. Tests
 * seal a GET or POST, open the envelope with the private half and compare the header and body
 * inside; reply tests seal an answer to the client's public key and open it with the key that
 * sealing returned. The last two tests run without the fixture and set the key themselves.
 */
#include "core/config/controlplane/apienc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/controlplane/apienc_testing.h"
#include "platform/http/url.h"

namespace config {
namespace {

class APIEncTest : public ::testing::Test {
 protected:
  void SetUp() override { apiEncSetupKey(keys.pubText()); }
  // An empty text means no key is configured, so this test's key does not reach the next one.
  void TearDown() override { apiEncSetupKey(""); }

  // The payload's header and body of a sealed request URL's "q".
  std::pair<nlohmann::json, std::string> payloadOfGET(const std::string& url) {
    auto u = http::ParseURL(url);
    EXPECT_TRUE(static_cast<bool>(u));
    // Takes the rest of the query after "q=", which works because q is the last parameter of a
    // sealed URL.
    std::string q = u->rawQuery.substr(u->rawQuery.find("q=") + 2);
    auto env = testing::openEnvelope(keys, q);
    EXPECT_TRUE(env.has_value());
    // The payload is one line of JSON, a newline, then the body, so the first newline is the
    // split.
    auto nl = env->payload.find('\n');
    return {nlohmann::json::parse(env->payload.substr(0, nl)), env->payload.substr(nl + 1)};
  }

  testing::backendKeys keys;
};

TEST_F(APIEncTest, WhichPathsAreOurs) {
  // The pairs probe the edges: the roska segment matches in either case and with more path after
  // it, trelk needs 16 hex digits and refuses 15, and a text that is no URL is simply not ours.
  struct {
    const char* url;
    bool ours;
  } cases[] = {
      {"https://b.test/ping", false},
      {"https://b.test/app/v1/server/16kb?x=1", false},
      {"https://b.test/app/v1/qr/abc", false},
      {"https://b.test/app/v1/stats", true},
      {"https://b.test/Roska/0123abcd-0000-4000-8000-00000000cdef", true},
      {"https://b.test/roska/0123abcd-0000-4000-8000-00000000cdef/more", true},
      {"https://b.test/trelk/0123456789abcdef", true},
      {"https://b.test/trelk/0123456789abcde", false},
      {"https://b.test/trelk/a/b", false},
      {"https://b.test/other/0123456789abcdef", false},
      {"https://b.test/app/v1/health", true},
      {"::not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(APIEncIsOurAPI(c.url), c.ours) << c.url;
}

TEST_F(APIEncTest, GETOfAnAccessKeyPathGoesToTheLocationPath) {
  auto s = apiEncSealGETMode("https://b.test/Roska/0123ABCD-0000-4000-8000-00000000cdef?ver=1&ver=2&a=x#frag", 0);
  ASSERT_TRUE(s.sealed);
  // The access key must not stay readable in the URL that goes out.
  EXPECT_EQ(s.url.find("0123ABCD"), std::string::npos);
  EXPECT_EQ(s.url.rfind("https://b.test/app/v1/user/location?e=1&q=", 0), 0u) << s.url;
  EXPECT_EQ(s.url.find('#'), std::string::npos);
  auto [head, body] = payloadOfGET(s.url);
  EXPECT_EQ(head["m"], "GET");
  EXPECT_EQ(head["p"], "/app/v1/user/location");
  EXPECT_TRUE(head["t"].is_number_integer());
  EXPECT_EQ(head.dump().substr(0, 6), R"({"m":")");
  // ver came twice and the first value wins; the key from the path becomes token with its letter
  // case kept.
  EXPECT_EQ(body, R"({"a":"x","token":"0123ABCD-0000-4000-8000-00000000cdef","ver":"1"})");

  auto s2 = apiEncSealGETMode("https://b.test/roska/0123abcd-0000-4000-8000-00000000cdef/more?token=old", 0);
  ASSERT_TRUE(s2.sealed);
  // With a further segment after the key no token is taken from the path, and the caller's own
  // token is dropped too.
  EXPECT_EQ(payloadOfGET(s2.url).second, "{}");
}

TEST_F(APIEncTest, ExemptAndForeignPathsAreNotSealed) {
  for (const char* url : {"https://b.test/ping", "https://b.test/app/v1/health", "https://b.test/app/v1/qr/x",
                          "https://b.test/app/v1/user/notification?x=1"}) {
    auto g = apiEncSealGETMode(url, 0);
    EXPECT_FALSE(g.sealed) << url;
    EXPECT_EQ(g.url, url);
    EXPECT_FALSE(APIEncSealPOST(url, "b").sealed) << url;
  }
  // The health path is exempt in mode 0 only; mode 1 seals it.
  EXPECT_TRUE(apiEncSealGETMode("https://b.test/app/v1/health", 1).sealed);
}

TEST_F(APIEncTest, POSTSealsBodyAndQuery) {
  auto s = APIEncSealPOST("https://b.test/app/v1/stats?token=t%20k&z=1", R"({"a":1})");
  ASSERT_TRUE(s.sealed);
  EXPECT_EQ(s.url, "https://b.test/app/v1/stats?e=1");
  auto env = testing::openEnvelope(keys, s.body);
  ASSERT_TRUE(env.has_value());
  auto nl = env->payload.find('\n');
  auto head = nlohmann::json::parse(env->payload.substr(0, nl));
  EXPECT_EQ(head["m"], "POST");
  EXPECT_EQ(head["p"], "/app/v1/stats");
  // The query is decoded, so %20 arrives as a space, while the body travels as a JSON string with
  // its quotes escaped.
  EXPECT_EQ(env->payload.substr(nl + 1), R"({"__b":"{\"a\":1}","__q":{"token":"t k","z":"1"}})");
}

TEST_F(APIEncTest, RepliesOpen) {
  auto s = APIEncSealPOST("https://b.test/app/v1/stats", "x");
  ASSERT_TRUE(s.sealed);
  auto env = testing::openEnvelope(keys, s.body);
  ASSERT_TRUE(env.has_value());

  auto empty = testing::sealReply(keys, env->clientPub, "");
  // An empty reply is 2 leading bytes, a 24-byte nonce and a 16-byte MAC, 42 in all; one byte less
  // cuts the MAC and must be refused.
  EXPECT_EQ(apiEncB64Dec(empty)->size(), 42u);
  auto o = APIEncOpenResponse(s.key, empty);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.plain, "");
  EXPECT_FALSE(APIEncOpenResponse(s.key, apiEncB64Enc(apiEncB64Dec(empty)->substr(0, 41))).ok);

  auto reply = testing::sealReply(keys, env->clientPub, "hello");
  EXPECT_EQ(APIEncOpenResponse(s.key, reply + "\n").plain, "hello");
  auto padded = reply;
  while (padded.size() % 4) padded += "=";
  EXPECT_EQ(APIEncOpenResponse(s.key, padded).plain, "hello");
  // Opening twice with the same key works: the request's nonce stays known.
  EXPECT_TRUE(APIEncOpenResponse(s.key, reply).ok);

  testing::backendKeys other;
  EXPECT_FALSE(APIEncOpenResponse(s.key, testing::sealReply(other, env->clientPub, "x")).ok);
}

TEST_F(APIEncTest, AReflectedRequestNeverOpensAsItsReply) {
  auto s = APIEncSealPOST("https://b.test/app/v1/stats", "x");
  ASSERT_TRUE(s.sealed);
  auto raw = *apiEncB64Dec(s.body);
  // The request's own box re-framed as a reply (same nonce, same shared key).
  std::string reframed = std::string("\x01\x00", 2) + raw.substr(34);
  // Dropping 34 bytes removes the two leading bytes and the client's public key, leaving nonce and
  // box in a reply's layout. A box's shared key is the same in both directions, so the MAC alone
  // would accept it; the request's nonce has to give it away.
  EXPECT_FALSE(APIEncOpenResponse(s.key, apiEncB64Enc(reframed)).ok);
  // Even after many later requests (no memory of nonces to run out).
  for (int i = 0; i < 300; ++i) (void)APIEncSealPOST("https://b.test/app/v1/stats", "y");
  EXPECT_FALSE(APIEncOpenResponse(s.key, apiEncB64Enc(reframed)).ok);
}

TEST_F(APIEncTest, ReadReplyStatuses) {
  auto s = APIEncSealPOST("https://b.test/app/v1/stats", "x");
  EXPECT_FALSE(APIEncReadReply(s.key, 204, "", {}).ok);
  auto r = APIEncReadReply(s.key, 404, "", {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.plain, "");
  // The same empty 404 is refused once reading the body has failed.
  EXPECT_FALSE(APIEncReadReply(s.key, 404, "", base::NewError("reset")).ok);
  EXPECT_FALSE(APIEncReadReply(s.key, 500, "not an envelope", {}).ok);
}

TEST(APIEncKeyTest, WithoutAKeyNothingIsSealed) {
  apiEncSetupKey("");
  EXPECT_FALSE(apiEncKeyConfigured());
  auto g = apiEncSealGETMode("https://b.test/app/v1/stats?x=1", 0);
  EXPECT_FALSE(g.sealed);
  EXPECT_EQ(g.url, "https://b.test/app/v1/stats?x=1");
  EXPECT_TRUE(APIEncIsOurAPI("https://b.test/app/v1/stats"));
  // A request key that sealing never filled in opens nothing.
  EXPECT_FALSE(APIEncOpenResponse(std::make_shared<apiEncRequestKey>(), "AQAA").ok);
}

TEST(APIEncKeyTest, ABadKeyFailsClosed) {
  apiEncSetupKey("not-a-key");
  // An unreadable key still counts as configured, which keeps it apart from having no key, yet
  // nothing can be sealed with it.
  EXPECT_TRUE(apiEncKeyConfigured());
  EXPECT_FALSE(apiEncServerKey().has_value());
  EXPECT_FALSE(APIEncSealPOST("https://b.test/app/v1/stats", "x").sealed);
  apiEncSetupKey("");
}

}  // namespace
}  // namespace config
