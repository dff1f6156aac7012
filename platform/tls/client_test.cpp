// The client against OpenSSL's server (a TLS front with a root, an
// intermediate and a leaf) and against scripted servers that answer with
// what a client must refuse.
#include "platform/tls/client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/base/sysnet.h"
#include "platform/http/tls_test_server.h"
#include "platform/tls/bytes.h"
#include "platform/tls/custom_hello.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/randomized.h"
#include "platform/tls/record.h"
#include "tests/support/support.h"

namespace tls {
namespace {

// The members depend on each other in declaration order: front takes both pki and the echo's
// address, so it is built last and destroyed first. The two certificate names let one front serve
// the tests by host name and the one by IP address.
struct EchoFront {
  testsupport::TCPEchoServer echo;
  http::TestPKI pki{{"echo.test", "127.0.0.1"}};
  http::TLSTestFront front{pki, echo.address()};
  std::string Addr() const { return "127.0.0.1:" + std::to_string(front.Port()); }
};

// A dial error and a handshake error come back through the same result, so a test that expects a
// particular refusal has to compare the error text; a failed dial would look like a refusal too.
base::Result<std::shared_ptr<Conn>> dialWith(const std::string& addr, const ClientHelloSpec& spec, ClientConfig cfg) {
  auto raw = base::DialTCP(base::Context::Background(), addr);
  if (!raw) return raw.error();
  return Handshake(base::Context::Background(), *raw, spec, cfg);
}

// The host becomes serverName, which is both the name sent and the name checked, so passing
// another host fails only the name check while the chain still leads to the front's root.
ClientConfig verified(const EchoFront& f, std::string host = "echo.test") {
  ClientConfig cfg;
  cfg.serverName = std::move(host);
  cfg.verifier = SystemTrustVerifier(f.pki.RootPEM());
  return cfg;
}

// Writes `n` patterned bytes and reads them back through the echo.
void roundTrip(Conn& c, size_t n) {
  std::vector<uint8_t> out(n), in(n);
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so shifted or repeated
  // blocks show up. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is 1 when cut to eight
  // bits.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Writing needs its own thread: the echo sends data back while more is still going out, and with
  // nobody reading, full socket buffers could block both directions for good.
  std::thread w([&] { EXPECT_FALSE(c.Write(out).err); });
  auto r = base::ReadFull(c, in);
  // The join comes before the assertion because a failed ASSERT returns from the function, and
  // destroying a thread that is still joinable ends the process.
  w.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(in == out);
}

TEST(ClientAgainstOpenSSL, EveryNamedFingerprintHandshakesAndCarriesData) {
  EchoFront f;
  for (const auto& name : NamedClients()) {
    SCOPED_TRACE(name);
    // This takes the custom path, so the Firefox adjustments and the trial build run as well; a
    // name for which it returns nothing fails here, before any connection.
    auto custom = CustomFromFingerprintID({name, "auto"});
    ASSERT_TRUE(custom);
    auto c = dialWith(f.Addr(), *custom->spec, verified(f));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Info().version, kVersionTLS13);
    EXPECT_NE(FindSuite((*c)->Info().cipherSuite), nullptr);
    EXPECT_EQ((*c)->Info().peerChainDER.size(), 2u);  // leaf and intermediate
    // These 307217 bytes need at least 19 records, since TLS 1.3 allows 16384 bytes of plaintext
    // in each, and they pass the 64 KiB flush limit of ConnImpl::Write four times.
    roundTrip(**c, 300 * 1024 + 17);
    (*c)->Close();
  }
}

// The seeds are fixed and differ only in their first byte, so the index in the trace is enough to
// find the seed of a failing hello.
TEST(ClientAgainstOpenSSL, RandomizedHellosHandshakeAndCarryData) {
  EchoFront f;
  for (uint8_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    RandomizedSeed seed{};
    seed[0] = i;
    seed[1] = 0xC3;
    // The last argument is false for i = 0, 3, up to 21, which is eight of the 24 hellos, and true
    // for the other sixteen, so both settings are exercised.
    auto c = dialWith(f.Addr(), RandomizedSpec(seed, i % 3 != 0), verified(f));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Info().version, kVersionTLS13);
    roundTrip(**c, 20000);
    (*c)->Close();
  }
  // The randomized client is also reached by name, through NamedSpec directly, because
  // CustomFromFingerprintID returns nothing for it.
  auto c = dialWith(f.Addr(), *NamedSpec({kRandomizedClient, kRandomizedNoALPN}), verified(f));
  ASSERT_TRUE(c) << c.error().Text();
  roundTrip(**c, 1000);
}

TEST(ClientAgainstOpenSSL, EverySuiteAndGroupWorks) {
  EchoFront f;
  for (uint16_t suite : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    for (uint16_t group : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) {
      SCOPED_TRACE(fmt::format("{:#06x} {:#06x}", suite, group));
      // Each of the nine combinations starts from a fresh template and is cut down to one suite
      // and one group, so the server has no choice and the two values in Info() must be the ones
      // set here.
      ClientHelloSpec s = *NamedSpec({"Android", "auto"});
      s.cipherSuites = {suite};
      FindExtension(s, ExtKind::SupportedGroups)->values = {group};
      // The share has to name the same group as the list above; a listed group without a share
      // would make the server ask for a retry instead of answering at once.
      FindExtension(s, ExtKind::KeyShare)->shares = {{group, {}}};
      auto c = dialWith(f.Addr(), s, verified(f));
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_EQ((*c)->Info().cipherSuite, suite);
      EXPECT_EQ((*c)->Info().group, group);
      roundTrip(**c, 40000);
    }
  }
}

TEST(ClientAgainstOpenSSL, CertificateChecksAreNeverSkipped) {
  EchoFront f;
  ClientHelloSpec spec = *NamedSpec({"Chrome", "auto"});
  // Another name than the certificate's.
  auto wrongHost = dialWith(f.Addr(), spec, verified(f, "other.test"));
  ASSERT_FALSE(wrongHost);
  EXPECT_NE(wrongHost.error().Text().find("certificate verify failed"), std::string::npos) << wrongHost.error().Text();
  // The system store does not know the test root.
  ClientConfig system = verified(f);
  // Only the verifier changes. The host name stays the right one, so the failure can come only
  // from the unknown root.
  system.verifier = SystemTrustVerifier();
  auto untrusted = dialWith(f.Addr(), spec, system);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("certificate verify failed"), std::string::npos);
  // No verifier at all: refused before the hello is sent.
  ClientConfig none = verified(f);
  none.verifier = nullptr;
  auto noVerifier = dialWith(f.Addr(), spec, none);
  ASSERT_FALSE(noVerifier);
  // The full text is compared to show that the missing verifier itself caused the refusal, not a
  // network or certificate error.
  EXPECT_EQ(noVerifier.error().Text(), "tls: no certificate verifier: the server's certificate must be checked");
  // An IP address is checked against the certificate's addresses.
  auto ip = dialWith(f.Addr(), spec, verified(f, "127.0.0.1"));
  EXPECT_TRUE(ip) << ip.error().Text();
}

TEST(ClientAgainstOpenSSL, PinsMatchACertificateOfTheChain) {
  EchoFront f;
  ClientHelloSpec spec = *NamedSpec({"Firefox", "auto"});
  auto first = dialWith(f.Addr(), spec, verified(f));
  ASSERT_TRUE(first) << first.error().Text();
  // The chain is stored leaf first, so index 1 is the intermediate. Pinning it shows that a pin
  // may match a certificate other than the leaf.
  const auto& inter = (*first)->Info().peerChainDER[1];
  // A pin is the raw 32-byte digest, not hex text; the string gets its full size first because
  // SHA256 writes straight into it.
  std::string pin(32, '\0');
  SHA256(inter.data(), inter.size(), reinterpret_cast<unsigned char*>(pin.data()));

  ClientConfig cfg = verified(f);
  cfg.verifier = PinnedOnlyVerifier({pin});
  EXPECT_TRUE(dialWith(f.Addr(), spec, cfg));
  cfg.verifier = PinnedOnlyVerifier({std::string(32, 'x')});
  auto wrong = dialWith(f.Addr(), spec, cfg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "tls: no certificate of the server's chain matches a pinned digest");
  // Here the chain and the host name are good and only the pin is wrong, so the refusal shows that
  // pins are required on top of the trust check and do not replace it.
  cfg.verifier = SystemTrustVerifier(f.pki.RootPEM(), {std::string(32, 'x')});
  EXPECT_FALSE(dialWith(f.Addr(), spec, cfg));
}

TEST(ClientAgainstOpenSSL, StalledServerTimesOut) {
  EchoFront f;
  f.front.SetStall(true);
  ClientConfig cfg = verified(f);
  // The dial runs under a background context, so this limit is the one that has to end the
  // handshake; 200 ms replaces the ten-second default to keep the test short.
  cfg.handshakeTimeout = base::milliseconds(200);
  auto c = dialWith(f.Addr(), *NamedSpec({"Chrome", "auto"}), cfg);
  ASSERT_FALSE(c);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(c.error().Text().rfind("tls: handshake timeout", 0), 0u) << c.error().Text();
}

// A server that reads one ClientHello and answers with `answer(hello)`.
class ScriptedServer {
 public:
  // The thread uses answer_ and ln_, so both are set before it starts. It serves a single
  // connection, and each test case makes its own server.
  explicit ScriptedServer(std::function<std::vector<uint8_t>(std::span<const uint8_t>)> answer)
      : answer_(std::move(answer)) {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    th_ = std::thread([this] {
      auto c = ln_->Accept();
      // Accept fails when the destructor closes the listener before a client has come, and the
      // thread then simply ends.
      if (!c) return;
      RecordReader rr;
      auto rec = rr.Next(**c);
      if (rec) (*c)->Write(answer_(rec->body));
      std::vector<uint8_t> sink(4096);
      // The loop reads until the client closes. Closing a socket with unread data makes the kernel
      // send a reset, which could destroy the answer before the client has read it.
      while (!(*c)->Read(sink).err) {
      }
      (*c)->Close();
    });
  }
  // Closing the listener first wakes a pending Accept. After a connection was served, the join
  // waits for the client to close its side, as a failed handshake does.
  ~ScriptedServer() {
    ln_->Close();
    th_.join();
  }
  std::string Addr() const { return ln_->Addr().String(); }

 private:
  std::function<std::vector<uint8_t>(std::span<const uint8_t>)> answer_;
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

// The defaults describe an answer that fits the offer, so a case changes only what it tests.
// Without a version, serverHello leaves out supported_versions and key_share together, as a TLS
// 1.2 answer does.
struct HelloAnswer {
  uint16_t legacyVersion = kVersionTLS12;
  std::vector<uint8_t> randomTail;  // replaces the end of the random
  bool echoSessionId = true;
  uint16_t suite = kTLSAES128GCMSHA256;
  std::optional<uint16_t> version = kVersionTLS13;
  uint16_t group = kGroupX25519;
  std::optional<uint16_t> extraExtension;
  bool helloRetry = false;
};

std::vector<uint8_t> serverHello(const HelloAnswer& a, std::span<const uint8_t> clientHello) {
  Reader r(clientHello), body, sid;
  uint8_t type;
  std::span<const uint8_t> skip;
  // The 34 skipped bytes are the two-byte legacy version and the 32-byte random; the session id
  // follows with a one-byte length.
  EXPECT_TRUE(r.U8(type) && r.Block(3, body) && body.Bytes(34, skip) && body.Block(1, sid));
  std::vector<uint8_t> m;
  Writer w(m);
  w.U8(2);
  w.Begin(3);
  w.U16(a.legacyVersion);
  std::vector<uint8_t> random(32, 0x55);
  if (a.helloRetry) {
    // A retry request has the same message type as a ServerHello and is told apart by this fixed
    // random, so it replaces the filler whole.
    random = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
              0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  }
  // The tail overwrites the last bytes, so an eight-byte tail lands in bytes 24 to 31. It must not
  // be longer than the 32-byte random.
  std::copy(a.randomTail.begin(), a.randomTail.end(), random.end() - static_cast<std::ptrdiff_t>(a.randomTail.size()));
  w.Bytes(random);
  w.Begin(1);
  if (a.echoSessionId) {
    w.Bytes(sid.Rest());
  } else {
    // The zeros keep the client's length so that only the content differs. With an empty session
    // id the two branches would write the same bytes.
    w.Bytes(std::vector<uint8_t>(sid.Left(), 0));
  }
  w.End();
  w.U16(a.suite);
  w.U8(0);
  w.Begin(2);
  if (a.version) {
    w.U16(ext::kSupportedVersions);
    w.Begin(2);
    w.U16(*a.version);
    w.End();
    w.U16(ext::kKeyShare);
    w.Begin(2);
    w.U16(a.group);
    if (!a.helloRetry) {  // a retry names only the group
      w.Begin(2);
      // The private half is dropped at once: the scripted answers are meant to be refused, so no
      // shared secret is ever needed on this side.
      auto k = X25519KeyPair::Generate();
      w.Bytes(k->pub);
      w.End();
    }
    w.End();
  }
  if (a.extraExtension) {
    w.U16(*a.extraExtension);
    w.U16(0);
  }
  w.End();
  w.End();
  std::vector<uint8_t> rec;
  AppendRecordHeader(rec, kContentHandshake, m.size());
  rec.insert(rec.end(), m.begin(), m.end());
  return rec;
}

TEST(ClientAgainstScriptedServer, RefusesWhatWasNotOffered) {
  const std::vector<uint8_t> downgrade{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  struct Case {
    const char* name;
    std::function<void(HelloAnswer&)> change;
    std::string error;
  };
  std::vector<Case> cases{
      {"downgrade sentinel", [&](HelloAnswer& a) { a.randomTail = downgrade, a.version = std::nullopt; },
       "tls: downgrade attempt detected: the server answered an older version with the TLS 1.3 sentinel in its random"},
      {"plain TLS 1.2", [](HelloAnswer& a) { a.version = std::nullopt; },
       "tls: the server chose TLS version 0x0303; this client speaks TLS 1.3 only"},
      {"suite not offered", [](HelloAnswer& a) { a.suite = 0x1304; },
       "tls: the server chose cipher suite 0x1304, which was not offered"},
      {"session id not echoed", [](HelloAnswer& a) { a.echoSessionId = false; },
       "tls: the server did not echo the session id"},
      {"group without share", [](HelloAnswer& a) { a.group = kGroupSecp256r1; },
       "tls: the server answered group 0x0017, for which no share was sent"},
      {"extension not offered", [](HelloAnswer& a) { a.extraExtension = ext::kALPN; },
       "tls: the server sent extension 16 in ServerHello, which was not offered"},
      {"retry for a group that had a share", [](HelloAnswer& a) { a.helloRetry = true; },
       "tls: the server asked to retry with group 0x001d, which already had a share"},
      {"retry for a group not offered",
       [](HelloAnswer& a) {
         a.helloRetry = true;
         a.group = kGroupSecp521r1;
       },
       "tls: the server asked to retry with group 0x0019, which was not offered"},
  };
  // The expected texts rest on this template: it sends an X25519 share but none for secp256r1, and
  // it offers neither suite 0x1304 nor secp521r1.
  ClientHelloSpec spec = *NamedSpec({"Android", "auto"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelloAnswer answer;
    c.change(answer);
    // The server thread reads answer by reference, so answer is declared first and outlives it.
    ScriptedServer srv([&](std::span<const uint8_t> hello) { return serverHello(answer, hello); });
    ClientConfig cfg;
    cfg.serverName = "echo.test";
    // The scripted server never sends a certificate, but a verifier must still be set, or the
    // handshake would stop before sending the hello.
    cfg.verifier = SystemTrustVerifier();
    auto got = dialWith(srv.Addr(), spec, cfg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ClientAgainstScriptedServer, AlertIsReportedByName) {
  // The bytes are a whole record: type 21 (alert), version 3.3, length 2, then level 2 (fatal) and
  // description 40, which is handshake_failure.
  ScriptedServer srv([](std::span<const uint8_t>) { return std::vector<uint8_t>{21, 3, 3, 0, 2, 2, 40}; });
  ClientConfig cfg;
  cfg.serverName = "echo.test";
  cfg.verifier = SystemTrustVerifier();
  auto got = dialWith(srv.Addr(), *NamedSpec({"Chrome", "auto"}), cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "tls: server alert: handshake_failure");
}

}  // namespace
}  // namespace tls

namespace tls {
namespace {

// An OpenSSL server that updates its keys mid-stream and asks the client
// to update its own, then ends with close_notify.
TEST(ClientAgainstOpenSSL, KeyUpdatesBothWaysAndCloseNotify) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = http::NewTestCert(key, "update.test", nullptr, nullptr, "DNS:update.test", false);
  const std::string pem = http::CertPEM(cert);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  // KeyUpdate exists only from TLS 1.3 on, so older versions are ruled out.
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate(sctx, cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx, key), 1);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The bind used port 0, so the kernel chose a port; this writes it back into sa, where the dial
  // below finds it.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  std::string serverSaw;
  std::thread server([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    char buf[64];
    if (SSL_accept(ssl) == 1) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) serverSaw.append(buf, static_cast<size_t>(n));
      // This only schedules the KeyUpdate, which goes out ahead of "one" in the next SSL_write.
      // The client must therefore switch its read keys before it can open "one".
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      SSL_write(ssl, "one", 3);
      // The client answers the request with its own KeyUpdate and must
      // move to its next keys at once, or this read fails.
      n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) serverSaw.append(buf, static_cast<size_t>(n));
      SSL_write(ssl, "two", 3);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });

  ClientConfig cfg;
  cfg.serverName = "update.test";
  cfg.verifier = SystemTrustVerifier(pem);
  auto c = dialWith("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), *NamedSpec({"Chrome", "auto"}), cfg);
  ASSERT_TRUE(c) << c.error().Text();
  auto say = [&](std::string_view t) {
    EXPECT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(t.data()), t.size()}).err);
  };
  // A read error is returned as text, so a failed comparison shows the cause instead of a short
  // string.
  auto hear = [&] {
    uint8_t b[16];
    auto r = base::ReadFull(**c, std::span<uint8_t>(b, 3));
    return r.err ? r.err.Text() : std::string(reinterpret_cast<char*>(b), 3);
  };
  // The exchange runs in step with the server: "pong" is the first Write after the request was
  // read, so it carries the client's own KeyUpdate in front of it.
  say("ping");
  EXPECT_EQ(hear(), "one");
  say("pong");
  EXPECT_EQ(hear(), "two");
  uint8_t b[4];
  // The server's close_notify has to arrive as an ordinary end of stream, not as an alert error.
  EXPECT_TRUE(base::errors::Is((*c)->Read(b).err, base::ErrEOF()));
  // serverSaw is written by the server thread without a lock, so it may be read only after the
  // join.
  server.join();
  EXPECT_EQ(serverSaw, "pingpong");
  ::close(lfd);
  SSL_CTX_free(sctx);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace tls
