// The engine against the other real servers Debian ships: microsocks,
// shadowsocks-libev's ss-server and trojan (trojan-gfw), each fetching a
// page byte for byte through Dispatch with a forced tag.
#include <gtest/gtest.h>

#include "platform/engine/instance.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

using testsupport::FindBinary;

// Fetches a page through one outbound, which must carry the tag "proxy" because the dial is forced
// to it. An ASSERT in here leaves only this function, so the calling test goes on to its next
// round.
void fetchThrough(const std::string& outbound, const std::string& serverLog) {
  auto inst = engine::Instance::New(R"({"outbounds":[)" + outbound + "]}");
  ASSERT_TRUE(inst) << inst.error().Text();
  // The body is 262155 bytes, eleven more than a whole number of KiB, so it cannot end on an even
  // buffer boundary.
  PageServer page(PatternBody(256 * 1024 + 11));
  base::Error why;
  engine::DispatchOptions o = engine::ForcedTag("proxy");
  // A refusal by the peer may surface only after the dial has succeeded, so the sink keeps the
  // outbound's error for the failure message below.
  o.errorSink = [&](const base::Error& e) { why = e; };
  auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", page.port()}, o);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string got = FetchPage(*conn);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary bodies; the length and
  // the logs are shown instead.
  EXPECT_TRUE(got == page.body()) << got.size() << " bytes; outbound: " << why.Text() << "\n" << serverLog;
  (*conn)->Close();
}

TEST(EngineAgainstPeers, Microsocks) {
  if (FindBinary("microsocks").empty()) GTEST_SKIP() << "microsocks is not installed; run scripts/install-deps.sh";
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with a password" : "open");
    uint16_t port = testsupport::FreePort();
    std::vector<std::string> argv{FindBinary("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(port)};
    // The server demands a login only in the second round, and the outbound built below offers the
    // same user and password in that round alone.
    if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "secret"});
    testsupport::Process p(argv);
    ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port)));
    // The fragment starts with its own comma, so that the JSON stays valid when it is empty.
    std::string users = auth ? R"(,"users":[{"user":"user","pass":"secret"}])" : "";
    fetchThrough(R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                     std::to_string(port) + users + "}]}}",
                 p.Log());
  }
}

// The cipher name and password are given to both the server and the outbound, since Shadowsocks
// does not negotiate either of them.
TEST(EngineAgainstPeers, SsServer) {
  if (FindBinary("ss-server").empty()) GTEST_SKIP() << "ss-server is not installed; run scripts/install-deps.sh";
  for (const char* cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    testsupport::SsServer ss(cipher, "peer-password");
    ASSERT_TRUE(ss.ok()) << ss.Log();
    fetchThrough(R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                     std::to_string(ss.port()) + R"(,"method":")" + cipher + R"(","password":"peer-password"}]}})",
                 ss.Log());
  }
}

TEST(EngineAgainstPeers, TrojanGfw) {
  if (FindBinary("trojan").empty()) GTEST_SKIP() << "trojan is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  uint16_t port = testsupport::FreePort();
  // Trojan passes connections that it does not recognise to this server. A rejected password would
  // thus bring back "not trojan" instead of the page, and the body comparison in fetchThrough
  // would fail.
  PageServer fallback("not trojan");
  dir.Write("trojan.json", R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
                               R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallback.port()) +
                               R"(,"password":["trojan-peer-pw"],"log_level":2,"ssl":{"cert":")" + cert.certFile +
                               R"(","key":")" + cert.keyFile + R"(","alpn":["http/1.1"]}})");
  testsupport::Process p({FindBinary("trojan"), "-c", dir.File("trojan.json")});
  ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) << p.Log();
  // The standard stack, then the fingerprinted client with browser hellos.
  for (const char* fingerprint : {"", "chrome", "firefox"}) {
    SCOPED_TRACE(fingerprint);
    // The test CA is passed in as a "verify" certificate and the server name is one that the
    // certificate lists, so ordinary verification is in force here, unlike in the pinning test.
    fetchThrough(R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                     std::to_string(port) +
                     R"(,"password":"trojan-peer-pw"}]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"server.test","fingerprint":")" +
                     fingerprint + R"(","certificates":[{"usage":"verify","certificate":)" + PemLinesJSON(cert.caPEM) +
                     "}]}}}",
                 p.Log());
  }
}

// A pinned self-signed server is accepted with allowInsecure; a wrong pin
// is refused at the handshake.
TEST(EngineAgainstPeers, PinnedCertificateInsteadOfTrust) {
  if (FindBinary("trojan").empty()) GTEST_SKIP() << "trojan is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  // The pin is the base64 of the SHA-256 over the certificate's DER form. The -A option keeps it
  // on one line without a newline, as it is pasted into a JSON string. server.pem holds a single
  // certificate, so its hash alone stands for the whole chain.
  auto pin = testsupport::Run("openssl x509 -in " + cert.certFile +
                              " -outform der | openssl dgst -sha256 -binary | openssl base64 -A");
  ASSERT_TRUE(pin.ok());
  uint16_t port = testsupport::FreePort();
  PageServer fallback("x");
  dir.Write("trojan.json", R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
                               R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallback.port()) +
                               R"(,"password":["pin-pw"],"log_level":2,"ssl":{"cert":")" + cert.certFile +
                               R"(","key":")" + cert.keyFile + R"("}})");
  testsupport::Process p({FindBinary("trojan"), "-c", dir.File("trojan.json")});
  ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) << p.Log();
  // Builds the same outbound for a given pin. The test CA is not listed, so the two runs differ in
  // nothing but the pin.
  auto outbound = [&](const std::string& pinB64) {
    return R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
           std::to_string(port) +
           R"(,"password":"pin-pw"}]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"server.test","allowInsecure":true,"pinnedPeerCertificateChainSha256":[")" +
           pinB64 + R"("]}}})";
  };
  // The matching pin must carry a full page, which shows that the refusal below comes from the pin
  // and not from the rest of the configuration.
  fetchThrough(outbound(pin.output), p.Log());

  auto inst = engine::Instance::New(R"({"outbounds":[)" + outbound("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=") + "]}");
  ASSERT_TRUE(inst);
  base::Error why;
  // The sink may run on another thread. It stores the error before firing, and the test reads why
  // only after WaitFor has returned, so the signal orders the two.
  base::Signal got;
  engine::DispatchOptions o = engine::ForcedTag("proxy");
  o.errorSink = [&](const base::Error& e) {
    why = e;
    got.Fire();
  };
  auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", 80}, o);
  // The dial succeeds even with the wrong pin, because the handshake with the server fails only
  // afterwards. The refusal is therefore looked for in the fetch and in the sink.
  ASSERT_TRUE(conn);
  // The first 11 characters are exactly "<no header:", FetchPage's note for a stream that ended
  // without a complete header. The target on port 80 is never reached.
  EXPECT_EQ(FetchPage(*conn).substr(0, 11), "<no header:");
  ASSERT_TRUE(got.WaitFor(base::seconds(10)));
  EXPECT_NE(why.Text().find("pinned"), std::string::npos) << why.Text();
}

}  // namespace
}  // namespace enginetest
