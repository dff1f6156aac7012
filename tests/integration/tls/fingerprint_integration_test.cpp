// The fingerprinted client against real servers: nginx and trojan (both on
// OpenSSL 3) with certificates made by the test, with the Chrome and
// Firefox fingerprints and a captured browser hello; the hello itself as
// a listener on loopback receives it, read back by our capture parser; and
// the control plane's transport, whose hello is one of them, over HTTP/2
// and HTTP/1.1 as nginx chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/config/controlplane/control_tls.h"
#include "core/fetch/controlplane.h"
#include "platform/base/sysnet.h"
#include "platform/tls/client.h"
#include "platform/tls/custom_hello.h"
#include "platform/tls/record.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

using testsupport::FindBinary;

// The committed capture of a real browser's first hello (chromium, headless,
// against a local listener).
std::string browserCapture() {
  // A missing file is not reported here: the stream then yields an empty string, and the caller
  // sees whatever its parse makes of it.
  std::ifstream f(std::string(ZEPHLIN_TLS_TESTDATA) + "/chromium_hello.hex");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Hello {
  std::string name;
  tls::CustomClientHello custom;
};

// A hello that cannot be built fails the calling test through EXPECT and is left out, so the loops
// over the result still run the others.
std::vector<Hello> hellos() {
  std::vector<Hello> out;
  for (const char* name : {"Chrome", "Firefox"}) {
    auto c = tls::CustomFromFingerprintID({name, "auto"});
    EXPECT_TRUE(c) << name;
    if (c) out.push_back({name, *c});
  }
  auto cap = tls::ParseClientHelloRaw(browserCapture());
  EXPECT_TRUE(cap) << cap.error().Text();
  if (cap) out.push_back({"captured chromium", *cap});
  return out;
}

// Dials loopback whatever `host` is: the name goes only into the TLS config, to be checked against
// the certificate. No test needs a resolver for server.test, and passing another name exercises
// the check alone.
base::Result<base::StreamConnPtr> dialTLS(uint16_t port, const Hello& h, const std::string& host,
                                          const std::string& caPEM) {
  auto raw = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  if (!raw) return raw.error();
  tls::ClientConfig cfg;
  cfg.serverName = host;
  cfg.alpn = {"http/1.1"};
  cfg.verifier = tls::SystemTrustVerifier(caPEM);
  auto c = tls::NewUTLSConn(*raw, &cfg, {tls::kCustomClient, ""}, &h.custom);
  if (!c) return c.error();
  auto conn = (*c)->Handshake(base::Context::Background());
  if (!conn) return conn.error();
  // The caller gets the plain stream interface, but the object behind it is still the tls::Conn,
  // which HelloRetryForAnotherGroup casts back to.
  return base::StreamConnPtr(*conn);
}

// An nginx with one server block whose own files all live in `dir`, so two of them need two
// directories. The constructor waits for the port and leaves the outcome in `ok`. `extra` is
// pasted into the server block and must hold whole directives, each with its semicolon.
struct Nginx {
  // `listen` is what follows the address in the listen line.
  Nginx(const testsupport::TempDir& dir, const TestCert& cert, const std::string& body, const std::string& extra = "",
        const std::string& listen = "ssl") {
    port = testsupport::FreePort();
    std::string d = dir.path();
    dir.Write("index.html", body);
    // "daemon off" and "master_process off" keep nginx in the one process started here. The temp
    // paths are moved because the built-in ones may not be writable for the user running the test.
    // With TLS 1.3 alone enabled, no hello can pass by falling back to 1.2.
    dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                                ";\n proxy_temp_path " + d + ";\n fastcgi_temp_path " + d + ";\n uwsgi_temp_path " +
                                d + ";\n scgi_temp_path " + d + ";\n server {\n  listen 127.0.0.1:" +
                                std::to_string(port) + " " + listen + ";\n  server_name server.test;\n  ssl_protocols TLSv1.3;\n" + extra +
                                "  ssl_certificate " + cert.certFile + ";\n  ssl_certificate_key " + cert.keyFile +
                                ";\n  root " + d + ";\n }\n}\n");
    proc = std::make_unique<testsupport::Process>(std::vector<std::string>{
        FindBinary("nginx"), "-c", dir.File("nginx.conf"), "-p", d, "-e", d + "/error.log"});
    ok = testsupport::WaitTCP("127.0.0.1:" + std::to_string(port));
  }
  uint16_t port = 0;
  bool ok = false;
  std::unique_ptr<testsupport::Process> proc;
};

TEST(FingerprintedTLS, NginxServesEveryHello) {
  if (FindBinary("nginx").empty()) GTEST_SKIP() << "nginx is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  const std::string body = PatternBody(300 * 1024 + 3);
  Nginx nginx(dir, cert, body);
  ASSERT_TRUE(nginx.ok) << nginx.proc->Log();
  for (const auto& h : hellos()) {
    SCOPED_TRACE(h.name);
    auto conn = dialTLS(nginx.port, h, "server.test", cert.caPEM);
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string got = FetchPage(*conn);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and the first 200 bytes, not
    // two bodies of 300 KB.
    EXPECT_TRUE(got == body) << got.size() << ": " << got.substr(0, 200);
    (*conn)->Close();
  }
}

// A server that takes only P-256 asks the browser hellos (shares of the
// hybrid group and X25519) for another share, and the second hello works.
TEST(FingerprintedTLS, HelloRetryForAnotherGroup) {
  if (FindBinary("nginx").empty()) GTEST_SKIP() << "nginx is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  const std::string body = PatternBody(20 * 1024);
  Nginx nginx(dir, cert, body, "  ssl_ecdh_curve prime256v1;\n");
  ASSERT_TRUE(nginx.ok) << nginx.proc->Log();
  for (const auto& h : hellos()) {
    SCOPED_TRACE(h.name);
    auto conn = dialTLS(nginx.port, h, "server.test", cert.caPEM);
    ASSERT_TRUE(conn) << conn.error().Text();
    // The page would arrive just the same over another group, so the negotiated one is read from
    // the connection itself.
    EXPECT_EQ(std::dynamic_pointer_cast<tls::Conn>(*conn)->Info().group, tls::kGroupSecp256r1);
    EXPECT_TRUE(FetchPage(*conn) == body);
    (*conn)->Close();
  }
}

TEST(FingerprintedTLS, WrongHostNameFails) {
  if (FindBinary("nginx").empty()) GTEST_SKIP() << "nginx is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  Nginx nginx(dir, cert, "page");
  ASSERT_TRUE(nginx.ok) << nginx.proc->Log();
  for (const auto& h : hellos()) {
    SCOPED_TRACE(h.name);
    // The server and the CA are set up as in NginxServesEveryHello; only the expected name
    // differs, so the failure comes from the name.
    auto conn = dialTLS(nginx.port, h, "other.test", cert.caPEM);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find("certificate verify failed"), std::string::npos) << conn.error().Text();
  }
}

// A dialled connection that notes its closing.
struct closeWatch : base::StreamConn {
  explicit closeWatch(base::StreamConnPtr c) : inner(std::move(c)) {}
  base::IoResult Read(std::span<uint8_t> b) override { return inner->Read(b); }
  base::IoResult Write(std::span<const uint8_t> d) override { return inner->Write(d); }
  base::Error Close() override {
    // Set before the inner close, so the closing is noted even when that returns an error.
    closed = true;
    return inner->Close();
  }
  base::Error CloseRead() override { return inner->CloseRead(); }
  base::Error CloseWrite() override { return inner->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return inner->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner->SetWriteDeadline(d); }
  base::StreamConnPtr inner;
  std::atomic<bool> closed{false};
};

// The control plane's transport as the product installs it: nginx with h2
// gets each request as the one stream of a connection of its own, which
// closing the reply's body closes; nginx without it gets HTTP/1.1.
TEST(ControlPlaneTransport, SpeaksHTTP2WhereTheServerChoosesIt) {
  if (FindBinary("nginx").empty()) GTEST_SKIP() << "nginx is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  const std::string body = PatternBody(1024 * 1024 + 5);  // past the stream's first window
  // $connection is nginx's serial number for the connection, so replies from /proto tell whether
  // two requests shared one. /post echoes the method and the Content-Length nginx received.
  const std::string locations =
      "  location = /proto { return 200 \"$server_protocol $connection\"; }\n"
      "  location = /post { return 200 \"$request_method $http_content_length\"; }\n";
  Nginx h2(dir, cert, body, locations, "ssl http2");
  ASSERT_TRUE(h2.ok) << h2.proc->Log();
  testsupport::TempDir dir1;
  // Its own directory, since both servers write nginx.conf, index.html and nginx.pid there; the
  // certificate is shared. The default listen line leaves HTTP/2 out.
  Nginx h1(dir1, cert, body, locations);
  ASSERT_TRUE(h1.ok) << h1.proc->Log();

  // The hook and the roots are set through free functions, not on the transport, so they are in
  // place before it is made and stay set when it is gone.
  vestrel::resetControlPlaneHooks();
  config::installControlPlaneTransportHook();
  config::setControlPlaneRootsPEM(cert.caPEM);
  std::mutex mu;
  std::vector<std::shared_ptr<closeWatch>> dialled;
  auto rt = vestrel::controlPlaneTransport(
      [&](const base::Context& ctx, std::string_view addr) -> base::Result<base::StreamConnPtr> {
        EXPECT_TRUE(addr.starts_with("server.test:")) << addr;  // the test's name for loopback
        auto c = base::DialTCP(ctx, "127.0.0.1" + std::string(addr.substr(addr.find(':'))));
        if (!c) return c;
        auto w = std::make_shared<closeWatch>(*c);
        std::lock_guard lk(mu);
        dialled.push_back(w);
        return base::StreamConnPtr(w);
      },
      nullptr);
  auto fetch = [&](uint16_t port, const std::string& path, std::optional<std::string> post = std::nullopt) {
    // `post` is tested and moved in one argument list, whose evaluation order is unspecified. That
    // does not matter, because a moved-from optional still holds a value: the method is POST
    // either way.
    auto req = http::NewRequest(base::Context::Background(), post ? "POST" : "GET",
                                "https://server.test:" + std::to_string(port) + path, std::move(post));
    EXPECT_TRUE(req);
    return rt->RoundTrip(*req);
  };
  auto lastDialled = [&] {
    std::lock_guard lk(mu);
    return dialled.back();
  };
  // Empty in the first round, so the comparison below only bites in the second, for instance
  // "HTTP/2.0 2" against "HTTP/2.0 1".
  std::string firstConn;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto resp = fetch(h2.port, "/proto");
    ASSERT_TRUE(resp) << resp.error().Text() << "\n" << h2.proc->Log();
    EXPECT_EQ((*resp)->statusCode, 200);
    EXPECT_EQ((*resp)->proto, "HTTP/2.0");
    auto got = (*resp)->ReadBody(1024);
    EXPECT_FALSE(got.err) << got.err.Text();
    ASSERT_TRUE(got.data.starts_with("HTTP/2.0 ")) << got.data;
    // Each request had a connection of its own, closed with its body.
    EXPECT_NE(got.data, firstConn);
    firstConn = got.data;
    // Reading the body must leave the connection open, and the close that follows must have
    // happened by the time body->Close() returns.
    EXPECT_FALSE(lastDialled()->closed);
    (*resp)->body->Close();
    EXPECT_TRUE(lastDialled()->closed);
  }
  {
    auto resp = fetch(h2.port, "/");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ((*resp)->contentLength, static_cast<int64_t>(body.size()));
    auto got = (*resp)->ReadBody(2 * body.size());
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_TRUE(got.data == body) << got.data.size();
  }
  {
    auto resp = fetch(h2.port, "/post", std::string("{\"a\":1}"));
    ASSERT_TRUE(resp) << resp.error().Text();
    // The body {"a":1} is seven bytes long, hence the 7.
    EXPECT_EQ((*resp)->ReadBody(1024).data, "POST 7");
    auto missing = fetch(h2.port, "/nothing-here");
    ASSERT_TRUE(missing) << missing.error().Text();
    // An HTTP error status is a response, not an error of RoundTrip. HTTP/2 sends only the number,
    // so the words "Not Found" come from the client side.
    EXPECT_EQ((*missing)->status, "404 Not Found");
  }
  // Without h2 on the server: HTTP/1.1 over the same hello.
  {
    auto resp = fetch(h1.port, "/proto");
    ASSERT_TRUE(resp) << resp.error().Text() << "\n" << h1.proc->Log();
    EXPECT_EQ((*resp)->proto, "HTTP/1.1");
    EXPECT_TRUE((*resp)->ReadBody(1024).data.starts_with("HTTP/1.1 "));
  }
  // The roots are not tied to rt: without this the test's CA would stay set for whatever runs
  // later in the process.
  config::setControlPlaneRootsPEM("");
}

TEST(FingerprintedTLS, TrojanServesEveryHello) {
  if (FindBinary("trojan").empty()) GTEST_SKIP() << "trojan is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  // A request that is not trojan's goes to the fallback page server.
  PageServer page(PatternBody(200 * 1024 + 9));
  uint16_t port = testsupport::FreePort();
  // The page server has to be running by now, as its port goes into the file. This test never
  // sends the password, which is what makes its requests not trojan's.
  dir.Write("trojan.json", R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
                               R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(page.port()) +
                               R"(,"password":["fingerprint-pw"],"log_level":2,"ssl":{"cert":")" + cert.certFile +
                               R"(","key":")" + cert.keyFile + R"(","alpn":["http/1.1"]}})");
  testsupport::Process p({FindBinary("trojan"), "-c", dir.File("trojan.json")});
  ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) << p.Log();
  for (const auto& h : hellos()) {
    SCOPED_TRACE(h.name);
    auto conn = dialTLS(port, h, "server.test", cert.caPEM);
    ASSERT_TRUE(conn) << conn.error().Text() << "\n" << p.Log();
    EXPECT_TRUE(FetchPage(*conn) == page.body());
    (*conn)->Close();
  }
}

// The ClientHello record(s) a listener receives from one dial.
std::vector<uint8_t> receivedHello(const Hello& h) {
  // A thread accepts one connection, gathers the handshake bytes without their record headers and
  // closes, while this thread runs a handshake that must fail. The kernel picks the port, and its
  // listen queue lets the dial succeed before the thread reaches Accept.
  auto ln = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::vector<uint8_t> got;
  std::thread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    tls::RecordReader rr;
    size_t want = 0;
    // Records until the handshake message is whole.
    while (got.size() < 4 || got.size() < want) {
      auto rec = rr.Next(**c);
      if (!rec) break;
      got.insert(got.end(), rec->body.begin(), rec->body.end());
      // The handshake header is one type byte and a 24-bit big-endian length. With 01 00 06 fc the
      // length is 0x6fc = 1788, so `want` is 1792 and reading goes on until that many bytes are
      // there, over as many records as it takes.
      if (got.size() >= 4) want = 4 + (size_t(got[1]) << 16 | size_t(got[2]) << 8 | got[3]);
    }
    (*c)->Close();
  });
  auto raw = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
  EXPECT_TRUE(raw);
  tls::ClientConfig cfg;
  cfg.serverName = "capture.test";
  cfg.verifier = tls::SystemTrustVerifier();
  cfg.handshakeTimeout = base::seconds(5);
  auto c = tls::NewUTLSConn(*raw, &cfg, {tls::kCustomClient, ""}, &h.custom);
  EXPECT_TRUE(c);
  if (c) {
    EXPECT_FALSE((*c)->Handshake(base::Context::Background()));  // the listener never answers
  }
  // The thread writes `got` by reference, so it has to be finished before the vector is returned.
  server.join();
  return got;
}

std::vector<uint16_t> types(const tls::ClientHelloSpec& s) {
  std::vector<uint16_t> t;
  for (const auto& e : s.extensions) t.push_back(e.type);
  return t;
}

TEST(FingerprintedTLS, HelloOnTheWireMatchesItsSpec) {
  for (const auto& h : hellos()) {
    SCOPED_TRACE(h.name);
    auto rec = tls::NormalizeClientHelloRecord(receivedHello(h));
    ASSERT_TRUE(rec) << rec.error().Text();
    auto sent = tls::FingerprintClientHello(*rec);
    ASSERT_TRUE(sent) << sent.error().Text();
    const tls::ClientHelloSpec& want = *h.custom.spec;
    // GREASE values vary on the wire, but the parsed spec holds kGreasePlaceholder in their place,
    // so plain equality works.
    EXPECT_EQ(sent->cipherSuites, want.cipherSuites);
    auto groups = [](const tls::ClientHelloSpec& s) { return tls::FindExtension(s, tls::ExtKind::SupportedGroups)->values; };
    // Only the groups are compared, as each connection makes new keys. Both lambdas dereference
    // what FindExtension returns, so each spec must have the extension.
    auto shares = [](const tls::ClientHelloSpec& s) {
      std::vector<uint16_t> g;
      for (const auto& sh : tls::FindExtension(s, tls::ExtKind::KeyShare)->shares) g.push_back(sh.group);
      return g;
    };
    EXPECT_EQ(groups(*sent), groups(want));
    EXPECT_EQ(shares(*sent), shares(want));
    std::vector<uint16_t> got = types(*sent), expect = types(want);
    // The padding extension appears only when the hello needs it.
    std::erase(expect, tls::ext::kPadding);
    // Done before the front and back checks: a trailing padding extension would otherwise stand
    // where the last GREASE is expected.
    std::erase(got, tls::ext::kPadding);
    if (h.custom.chromeLike) {
      // Chrome shuffles its extensions per connection; GREASE stays first
      // and last.
      EXPECT_EQ(got.front(), tls::kGreasePlaceholder);
      EXPECT_EQ(got.back(), tls::kGreasePlaceholder);
      // Sorting both lists removes the order but keeps the counts, so a missing, extra or doubled
      // type still fails. For the other hellos the lists stay unsorted and the order must match
      // too.
      std::sort(got.begin(), got.end());
      std::sort(expect.begin(), expect.end());
    }
    EXPECT_EQ(got, expect);
  }
}

// The real browser's hello, replayed: every extension the capture had comes
// out with the body length it had (keys made fresh, GREASE values and ECH
// contents random, as the browser makes them per connection).
TEST(FingerprintedTLS, BrowserCaptureReplaysWithItsShape) {
  auto raw = tls::DecodeClientHelloRaw(browserCapture());
  ASSERT_TRUE(raw) << raw.error().Text();
  auto captured = tls::NormalizeClientHelloRecord(*raw);
  ASSERT_TRUE(captured);
  auto custom = tls::ParseClientHelloRaw(browserCapture());
  ASSERT_TRUE(custom) << custom.error().Text();
  EXPECT_TRUE(custom->warnings.empty());
  EXPECT_TRUE(custom->chromeLike);
  auto replayed = tls::NormalizeClientHelloRecord(receivedHello({"captured chromium", *custom}));
  ASSERT_TRUE(replayed);
  // Maps from extension type to body length, so the shuffled order plays no part.
  auto want = tls::ScanCaptureExtensions(*captured);
  auto got = tls::ScanCaptureExtensions(*replayed);
  // The ECH payload length is picked per connection among Chrome's sizes.
  want.erase(tls::ext::kEncryptedClientHello);
  // Checked before the erase, since afterwards nothing below would notice a replay without ECH.
  ASSERT_TRUE(got.count(tls::ext::kEncryptedClientHello));
  got.erase(tls::ext::kEncryptedClientHello);
  // The scans keep GREASE types as they were sent, and these may differ between the two hellos, so
  // they cannot be matched as keys.
  auto dropGrease = [](std::map<uint16_t, size_t>& m) { std::erase_if(m, [](auto& kv) { return tls::IsGrease(kv.first); }); };
  dropGrease(want);
  dropGrease(got);
  EXPECT_EQ(got, want);
  auto a = tls::FingerprintClientHello(*captured), b = tls::FingerprintClientHello(*replayed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->cipherSuites, a->cipherSuites);
  EXPECT_EQ(b->sessionIdLength, a->sessionIdLength);
  // Equal body lengths do not prove equal contents: two lists of the same length could name other
  // groups. These three are therefore compared value by value.
  for (auto kind : {tls::ExtKind::SupportedGroups, tls::ExtKind::SignatureAlgorithms, tls::ExtKind::SupportedVersions}) {
    EXPECT_EQ(tls::FindExtension(*b, kind)->values, tls::FindExtension(*a, kind)->values);
  }
}

}  // namespace
}  // namespace enginetest
