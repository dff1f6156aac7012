/*
 * Checks the client's key derivation and sealing against the test server's own parser and opener,
 * and the HKDF step against a version written out with HMAC. sealOne plays the client: it builds a
 * hello, derives the key, seals the fields and stamps the result into the message. The tests then
 * open that message as the server would, alter it, or offer it for sealing again. The last test
 * covers the text forms of short ids and public keys.
 */
#include "platform/reality/session_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/mlkem/hybrid.h"
#include "platform/reality/test_server.h"
#include "platform/reality/test_tls13_server.h"
#include "platform/tls/hello_build.h"

namespace reality {
namespace {

std::array<uint8_t, 32> sidRandomKey() {
  std::array<uint8_t, 32> k;
  RAND_bytes(k.data(), 32);
  return k;
}

// A single X25519 share keeps the hello small and lets the server side take the first key share
// without searching.
tls::ClientHelloSpec sidSpec() {
  tls::ClientHelloSpec s;
  s.cipherSuites = {tls::kTLSAES128GCMSHA256};
  s.extensions = {tls::KindExtension(tls::ExtKind::ServerName),
                  tls::ValuesExtension(tls::ExtKind::SupportedGroups, {tls::kGroupX25519}),
                  tls::KeyShareExtension({{tls::kGroupX25519, {}}}),
                  tls::ValuesExtension(tls::ExtKind::SupportedVersions, {tls::kVersionTLS13})};
  return s;
}

// A hello with a zero session id, its X25519 key and the server's keys.
struct SealedHello {
  // Copied after the sealed id has been stamped in, so these are the bytes a server would receive.
  std::vector<uint8_t> message;
  AuthKey clientKey{};
  std::array<uint8_t, 32> serverPriv{}, serverPub{};
};

// The order is that of a real client: zero the id, derive the key from the hello's own private key
// and random, seal, then stamp. Nothing else in the message may change after sealing.
SealedHello sealOne(const SessionFields& f) {
  SealedHello h;
  h.serverPriv = sidRandomKey();
  h.serverPub = mlkem::X25519Public(h.serverPriv);
  auto st = tls::BuildHello(sidSpec(), "www.example.test", {});
  EXPECT_TRUE(st);
  auto& s = **st;
  // SealSessionId finds the id by this constant and not by the builder's offset, so the two must
  // agree.
  EXPECT_EQ(s.sessionIdOffset, kSessionIdOffset);
  std::array<uint8_t, 32> zero{};
  // SetSessionId returns an error value, so false means it worked.
  EXPECT_FALSE(s.SetSessionId(zero));
  auto key = DeriveAuthKey(s.x25519->priv, h.serverPub, s.random);
  EXPECT_TRUE(key);
  h.clientKey = *key;
  auto sealed = SealSessionId(s.message, *key, f);
  EXPECT_TRUE(sealed);
  EXPECT_FALSE(s.SetSessionId(*sealed));
  h.message = s.message;
  return h;
}

TEST(RealitySessionId, ServerDerivesTheSameKeyAndOpensTheFields) {
  SessionFields f;
  f.version = {1, 2, 3};
  // Four different bytes, so a mistake in byte order would change the value read back.
  f.unixTime = 0x01020304;
  f.shortId = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0};
  SealedHello h = sealOne(f);

  auto info = testing::ParseClientHello(h.message);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->keyShares.size(), 1u);
  // The server combines its static private key with the client's public share, the mirror image of
  // what sealOne did, and must reach the same key.
  auto serverKey = DeriveAuthKey(h.serverPriv, std::span<const uint8_t, 32>(info->keyShares[0].second.data(), 32),
                                 info->random);
  ASSERT_TRUE(serverKey);
  EXPECT_EQ(*serverKey, h.clientKey);

  auto opened = testing::OpenSessionId(h.message, *serverKey);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->version, f.version);
  EXPECT_EQ(opened->unixTime, f.unixTime);
  EXPECT_EQ(opened->shortId, f.shortId);
}

TEST(RealitySessionId, EveryByteOfTheHelloIsBound) {
  SealedHello h = sealOne({});
  // Handshake header, version, the random (its nonce part too), the
  // session id itself, cipher suites and the extensions: any change fails.
  for (size_t at : {size_t{1}, size_t{4}, size_t{6}, size_t{20}, size_t{37}, size_t{39}, size_t{70}, size_t{72},
                    h.message.size() - 1}) {
    std::vector<uint8_t> m = h.message;
    m[at] ^= 0x01;
    EXPECT_FALSE(testing::OpenSessionId(m, h.clientKey)) << "byte " << at;
  }
  AuthKey other = h.clientKey;
  other[0] ^= 1;
  EXPECT_FALSE(testing::OpenSessionId(h.message, other));
  // The unaltered message still opens, so the failures above come from the changes alone.
  EXPECT_TRUE(testing::OpenSessionId(h.message, h.clientKey));
}

TEST(RealitySessionId, AuthKeyIsHKDFOverTheFirstTwentyRandomBytes) {
  auto a = sidRandomKey(), b = sidRandomKey();
  std::array<uint8_t, 32> random{};
  for (size_t i = 0; i < random.size(); i++) random[i] = uint8_t(i);
  auto k = DeriveAuthKey(a, mlkem::X25519Public(b), random);
  ASSERT_TRUE(k);

  // HKDF by hand: PRK = HMAC(salt, ikm), OKM = HMAC(PRK, info || 1).
  auto shared = mlkem::X25519(a, mlkem::X25519Public(b));
  ASSERT_TRUE(shared);
  uint8_t prk[32], okm[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), random.data(), 20, shared->data(), 32, prk, &n);
  // The trailing 1 is HKDF's block counter. One SHA-256 block is 32 bytes, the whole key, so no
  // second block is needed.
  const uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  HMAC(EVP_sha256(), prk, 32, info, sizeof info, okm, &n);
  EXPECT_EQ(0, memcmp(okm, k->data(), 32));

  auto r2 = random;
  r2[20] ^= 1;  // the nonce part only
  EXPECT_EQ(*DeriveAuthKey(a, mlkem::X25519Public(b), r2), *k);
  r2 = random;
  // Index 19 is the last salt byte and must change the key, while index 20 above must not;
  // together they pin the boundary.
  r2[19] ^= 1;
  EXPECT_NE(*DeriveAuthKey(a, mlkem::X25519Public(b), r2), *k);

  std::array<uint8_t, 32> lowOrder{};
  EXPECT_FALSE(DeriveAuthKey(a, lowOrder, random));
}

TEST(RealitySessionId, SealRefusesAHelloItCannotBind) {
  SealedHello h = sealOne({});
  // Already stamped: the id is not zero.
  EXPECT_FALSE(SealSessionId(h.message, h.clientKey, {}));
  std::vector<uint8_t> shortSid = h.message;
  // The length check comes before the zero check, so this message is refused for its length of 16
  // although its id is also not zero.
  shortSid[kSessionIdOffset - 1] = 16;
  EXPECT_FALSE(SealSessionId(shortSid, h.clientKey, {}));
  EXPECT_FALSE(SealSessionId(std::vector<uint8_t>(20, 0), h.clientKey, {}));
}

TEST(RealitySettings, ShortIdsAndPublicKeys) {
  // The refused texts each break one rule: an odd count, 18 digits where 16 is the limit, and
  // characters that are not hex.
  struct {
    const char* text;
    bool ok;
    std::array<uint8_t, 8> want;
  } ids[] = {
      {"", true, {}},
      {"ab", true, {0xAB}},
      {"0123456789ABCDEF", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"abc", false, {}},
      {"0123456789abcdef00", false, {}},
      {"zz", false, {}},
  };
  for (const auto& c : ids) {
    auto r = ParseShortId(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }

  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(0xF0 + i);  // '+' and '/' in standard base64
  // Room for 44 base64 digits and the terminating NUL that EVP_EncodeBlock writes; the resize
  // below drops the NUL.
  std::string std64(45, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(std64.data()), key.data(), 32);
  std64.resize(44);
  std::string url = std64.substr(0, 43);
  for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Makes sure the chosen key really has a digit that differs between the two alphabets; otherwise
  // the URL-safe cases would prove nothing.
  ASSERT_NE(url, std64.substr(0, 43));
  for (const std::string& t : {std64, url, url + "="}) {
    auto r = ParsePublicKey(t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(*r, key) << t;
  }
  // Empty, 42 digits and 45 digits fail on length; the 43 asterisks have the right length and fail
  // in the decoder.
  for (const std::string& t : {std::string(""), url.substr(1), url + "AA", std::string(43, '*')}) {
    EXPECT_FALSE(ParsePublicKey(t)) << t;
  }
}

}  // namespace
}  // namespace reality
