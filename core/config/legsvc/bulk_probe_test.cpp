#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/legsvc/prober.h"
#include "platform/base/sysnet.h"
#include "platform/http/test_server.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/fresh_process.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// The backend: a TLS front for "bulk.test" over a plain test server whose
// handler plays each case; the leg dial reaches it on loopback whatever
// the host.
class LegBulkProbeTest : public ::testing::Test {
 protected:
  // The product's windows, which a case that ends on the server's answer
  // never waits out (a loaded machine may take longer than a short window
  // for the TLS handshake alone).  The cases that wait for a stall shorten
  // them.
  void SetUp() override { setLegBulkRootsPEM(pki.RootPEM()); }
  void TearDown() override {
    legBulkReqStallMs.store(5000);
    legBulkBodyStallMs.store(4000);
    legBulkFinalStallMs.store(3000);
    legBulkLimitMs.store(8000);
    legBulkTickMs.store(100);
    setLegBulkRootsPEM("");
  }
  static void shortWindows() {
    legBulkReqStallMs.store(400);
    legBulkBodyStallMs.store(400);
    legBulkFinalStallMs.store(300);
    legBulkLimitMs.store(2000);
    legBulkTickMs.store(20);
  }
  legProberImpl proberTo(int port, std::string path = "/app/v1/server/16kb?id=1&raw=1&n=32768") {
    legProbeDeps d;
    d.dial = [this, port](const base::Context& ctx, std::string_view addr,
                          std::string_view tag) -> base::Result<base::StreamConnPtr> {
      dialed.emplace_back(std::string(tag) + " " + std::string(addr));
      return base::DialTCP(ctx, fmt::format("127.0.0.1:{}", port));
    };
    d.bulkURL = [port, path] { return fmt::format("https://bulk.test:{}{}", port, path); };
    return legProberImpl(d);
  }
  legProbeResult run(http::TestServer::Handler h, std::string path = "/app/v1/server/16kb?id=1&raw=1&n=32768") {
    http::TestServer plain(std::move(h));
    http::TLSTestFront front(pki, plain.Addr());
    auto p = proberTo(front.Port(), path);
    auto r = p.probe(base::Context::Background(), "leg-b", legProbeBulk, 1);
    if (!plain.Requests().empty()) lastReq = plain.Requests().back();
    return r;
  }
  static void body(base::StreamConn& c, size_t n) {
    http::TestServer::Reply(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", n));
    http::TestServer::Reply(c, std::string(n, 'b'));
  }

  http::TestPKI pki{{"bulk.test"}};
  std::vector<std::string> dialed;
  http::TestServer::Req lastReq;
};

// A probe passes at the first look that finds both thresholds met, which on
// a loaded machine may come before the last of the body was read.
void legBulkExpectPassedBody(const legProbeResult& r, int64_t sent) {
  EXPECT_TRUE(r.ok) << r.err.Text();
  EXPECT_GE(r.body, legBulkBodyThreshold);
  EXPECT_LE(r.body, sent);
  EXPECT_GE(r.rx, r.body);
  EXPECT_GE(r.rx, legBulkWireThreshold);
}

TEST_F(LegBulkProbeTest, AFullDownloadThroughTheLegPasses) {
  legProbeResult r = run([](const auto&, base::StreamConn& c) { body(c, 65536); });
  legBulkExpectPassedBody(r, 65536);
  ASSERT_FALSE(dialed.empty());
  EXPECT_EQ(dialed.front().rfind("leg-b bulk.test:", 0), 0u) << dialed.front();
  EXPECT_EQ(lastReq.Get("Accept-Encoding"), "identity");
  EXPECT_FALSE(lastReq.Get("User-Agent").empty());
}

TEST_F(LegBulkProbeTest, BothThresholdsMustBeReached) {
  legProbeResult r = run([](const auto&, base::StreamConn& c) { body(c, 30000); });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.inconclusive);
  EXPECT_EQ(r.err.Text().rfind("a short complete body (30000 B; ", 0), 0u) << r.err.Text();
}

TEST_F(LegBulkProbeTest, StatusAndRedirects) {
  legProbeResult r = run([](const auto&, base::StreamConn& c) {
    http::TestServer::Reply(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_TRUE(r.inconclusive);
  EXPECT_EQ(r.err.Text(), "HTTP 404");
  // Another host is refused: the redirect itself ends the probe.
  r = run([](const auto&, base::StreamConn& c) {
    http::TestServer::Reply(c, "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/x\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(r.err.Text(), "HTTP 302");
}

TEST_F(LegBulkProbeTest, NoAnswerToTheWrittenRequest) {
  shortWindows();
  legProbeResult r = run([](const auto&, base::StreamConn&) { std::this_thread::sleep_for(1500ms); });
  EXPECT_TRUE(r.inconclusive);
  EXPECT_TRUE(r.noResp);
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(r.err.Text().rfind("no answer to the request in 400ms (", 0), 0u) << r.err.Text();
}

TEST_F(LegBulkProbeTest, ABodyThatStallsIsFrozen) {
  shortWindows();
  legProbeResult r = run([](const auto&, base::StreamConn& c) {
    http::TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n");
    http::TestServer::Reply(c, std::string(8192, 'b'));
    std::this_thread::sleep_for(1500ms);
  });
  EXPECT_TRUE(r.frozen) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("stalled after ", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.body, 8192);
}

TEST_F(LegBulkProbeTest, AnUntrustedServerIsNeverAccepted) {
  setLegBulkRootsPEM("");  // the system store does not know the test CA
  legProbeResult r = run([](const auto&, base::StreamConn& c) { body(c, 65536); });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.inconclusive);
  EXPECT_EQ(r.body, 0);
  // A name the certificate does not carry fails the same way.
  setLegBulkRootsPEM(pki.RootPEM());
  http::TestPKI other({"other.test"});
  http::TestServer plain([](const auto&, base::StreamConn& c) { body(c, 65536); });
  http::TLSTestFront front(other, plain.Addr());
  auto p = proberTo(front.Port());
  setLegBulkRootsPEM(other.RootPEM());
  EXPECT_FALSE(p.probe(base::Context::Background(), "leg", legProbeBulk, 1).ok);
}

// A product run leaves the roots setting empty: the probe trusts the system
// store as OpenSSL finds it, here a store of the test's own (SSL_CERT_FILE).
// The store is read once per process, so the case runs in a fresh one.
TEST_F(LegBulkProbeTest, AProductRunTrustsTheSystemStore) {
  if (!testsupport::InFreshProcess()) return;
  setLegBulkRootsPEM("");
  testsupport::TempDir dir;
  dir.Write("roots.pem", pki.RootPEM());
  testsupport::ScopedEnv store("SSL_CERT_FILE", dir.File("roots.pem").c_str());
  legProbeResult r = run([](const auto&, base::StreamConn& c) { body(c, 65536); });
  legBulkExpectPassedBody(r, 65536);
  // A server whose root the store does not hold is refused.
  http::TestPKI stranger({"bulk.test"});
  http::TestServer plain([](const auto&, base::StreamConn& c) { body(c, 65536); });
  http::TLSTestFront front(stranger, plain.Addr());
  r = proberTo(front.Port()).probe(base::Context::Background(), "leg-b", legProbeBulk, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, 0);
}

TEST_F(LegBulkProbeTest, AnEarlyProbeThroughASilentLegEndsSilent) {
  shortWindows();
  // A leg that accepts and never says anything.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::vector<base::StreamConnPtr> held;
  std::thread acceptor([&] {
    while (auto c = (*ln)->Accept()) held.push_back(*c);
  });
  int port = (*ln)->Addr().port;
  auto p = proberTo(port);
  base::Context ctx = base::WithValue(base::Context::Background(), &legBulkEarlyKey, std::any(true));
  auto start = base::Now();
  legProbeResult r = p.probe(ctx, "leg", legProbeBulk, 1);
  EXPECT_LT(base::Now() - start, 1500ms);
  EXPECT_TRUE(r.silent);
  EXPECT_EQ(r.err.Text(), "nothing came back through the leg in 400ms");
  (*ln)->Close();
  acceptor.join();
  for (auto& c : held) c->Close();
}

}  // namespace
}  // namespace config
