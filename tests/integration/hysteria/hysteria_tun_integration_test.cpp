// An "xray" tunnel with a Hysteria 2 leg through the whole packet path:
// curl and dig in the app namespace go into the TUN, through the tunnel
// object and the engine core's Hysteria outbound (QUIC) to our Hysteria
// test server in the server namespace, which dials the bed's web server
// and dnsmasq.  Plain, behind the Salamander mask, and hopping across a
// range of ports while downloads run; a wrong password fails the dial.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/tun2socks/testbed.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;

const std::string kPassword = "hy2-integration-secret";

struct Leg {
  std::string password = kPassword;
  std::string salamander;
  uint16_t firstPort = 8443;
  int ports = 1;  // > 1: the server serves the range and the client hops across it
};

class HysteriaTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* bin : {"dnsmasq", "dig", "curl", "openssl"}) {
      if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
    }
    vestrel::StartCore();
    config::SetSingboxLogDir(logs.path());
    cert = enginetest::MakeTestCert(certDir);
    ASSERT_TRUE(cert.ok) << "openssl could not make the test certificates";
  }
  void TearDown() override { config::SetSingboxLogDir(""); }

  std::string transportNode(const t2stest::Testbed& bed, const Leg& leg) {
    std::string range = leg.ports > 1 ? fmt::format("{}-{}", leg.firstPort, leg.firstPort + leg.ports - 1)
                                      : std::to_string(leg.firstPort);
    std::vector<std::string> argv = {HYSTERIA_TEST_SERVER, "--listen", bed.serverIP(), "--ports", range,
                                     "--password", kPassword, "--cert", cert.certFile, "--key", cert.keyFile};
    if (!leg.salamander.empty()) {
      argv.push_back("--salamander");
      argv.push_back(leg.salamander);
    }
    server = bed.StartIn(bed.srvNs(), argv);
    serverUp = testsupport::Eventually([&] { return server->Log().find("listening") != std::string::npos; }, 10s);
    std::string finalmask;
    std::string quic = R"("congestion":"bbr")";
    if (leg.ports > 1) quic += fmt::format(R"(,"udpHop":{{"ports":"{}","interval":"5"}})", range);
    if (!leg.salamander.empty()) {
      finalmask = fmt::format(R"("finalmask":{{"udp":[{{"type":"salamander","settings":{{"password":"{}"}}}}],)"
                              R"("quicParams":{{{}}}}})",
                              leg.salamander, quic);
    } else {
      finalmask = fmt::format(R"("finalmask":{{"quicParams":{{{}}}}})", quic);
    }
    return fmt::format(
        R"({{"$type":"xray","outbounds":[{{"tag":"hy","protocol":"hysteria","settings":{{"version":2,"address":"{}","port":{}}},)"
        R"("streamSettings":{{"network":"hysteria","security":"tls","tlsSettings":{{"serverName":"server.test",)"
        R"("certificates":[{{"usage":"verify","certificate":{}}}]}},"hysteriaSettings":{{"version":2,"auth":"{}"}},{}}}}}]}})",
        bed.serverIP(), leg.firstPort, enginetest::PemLinesJSON(cert.caPEM), leg.password, finalmask);
  }

  std::string routeLog() const {
    return testsupport::ReadFile(logs.File("roska-singbox.log.prev")) +
           testsupport::ReadFile(logs.File("roska-singbox.log"));
  }
  std::unique_ptr<t2stest::Testbed> bed(const Leg& leg) {
    t2stest::BedOptions o;
    o.dns = true;
    o.packetFlow = true;
    o.transport = [this, leg](const t2stest::Testbed& b) { return transportNode(b, leg); };
    return std::make_unique<t2stest::Testbed>(o);
  }
  // The checks every leg must pass: a page, 50 MB byte for byte, a DNS
  // answer over UDP.
  void carriesTraffic(const t2stest::Testbed& b) {
    ASSERT_TRUE(t2stest::PageThrough(b)) << server->Log() << routeLog();
    EXPECT_TRUE(t2stest::CurlFetchesByteForByte(b, 50u << 20, 30));
    EXPECT_EQ(t2stest::DigThrough(b), "10.1.2.3");
  }

  testsupport::TempDir logs, certDir;
  enginetest::TestCert cert;
  std::unique_ptr<testsupport::Process> server;
  bool serverUp = false;
};

TEST_F(HysteriaTunnel, CarriesTheAppsTCPAndUDP) {
  auto b = bed(Leg{});
  ASSERT_TRUE(b->error().empty()) << b->error();
  ASSERT_TRUE(serverUp) << server->Log();
  auto live = config::liveTransportNow();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->coreKind(), "xray");
  carriesTraffic(*b);
  EXPECT_EQ(routeLog().find(kPassword), std::string::npos) << "the password stays out of the log";
  if (::testing::Test::HasFailure() || std::getenv("HYTUN_SHOW_LOG")) std::cout << routeLog();
}

TEST_F(HysteriaTunnel, AServerKilledBeforeTheHandshakeFailsTheDialWithinItsBound) {
  auto b = bed(Leg{});
  ASSERT_TRUE(b->error().empty()) << b->error();
  ASSERT_TRUE(serverUp) << server->Log();
  ASSERT_TRUE(t2stest::PageThrough(*b)) << server->Log() << routeLog();
  server->Stop();
  // The shared connection dies with the server; the next flow's handshake
  // has nobody to answer it.
  auto t0 = base::Now();
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        t2stest::PageThrough(*b);
        return routeLog().find("RoundTrip err") != std::string::npos;
      },
      20s))
      << routeLog();
  EXPECT_LT(base::Now() - t0, 20s);
  // A flow now fails within the handshake's 10 s bound, not at curl's limit.
  auto t1 = base::Now();
  auto r = b->App("curl -sS -o /dev/null --max-time 25 http://" + b->serverIP() + ":8080/small.txt", 30);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(base::Now() - t1, 12s);
  if (::testing::Test::HasFailure()) std::cout << routeLog();
}

TEST_F(HysteriaTunnel, CarriesTrafficBehindTheSalamanderMask) {
  Leg leg;
  leg.salamander = "mask-of-the-leg";
  auto b = bed(leg);
  ASSERT_TRUE(b->error().empty()) << b->error();
  ASSERT_TRUE(serverUp) << server->Log();
  carriesTraffic(*b);
  if (::testing::Test::HasFailure()) std::cout << routeLog();
}

TEST_F(HysteriaTunnel, HopsAcrossThePortRangeWhileDownloadsRun) {
  Leg leg;
  leg.firstPort = 20000;
  leg.ports = 10;
  auto b = bed(leg);
  ASSERT_TRUE(b->error().empty()) << b->error();
  ASSERT_TRUE(serverUp) << server->Log();
  ASSERT_TRUE(t2stest::PageThrough(*b)) << server->Log() << routeLog();
  // Downloads, each checked byte for byte, until the connection has moved
  // to two more ports (the hop interval is 5 s).
  auto start = base::Now();
  int downloads = 0;
  while (testsupport::CountOf(server->Log(), "packets on ") < 3 && base::Now() - start < 60s) {
    ASSERT_TRUE(t2stest::CurlFetchesByteForByte(*b, 50u << 20, 60)) << server->Log() << routeLog();
    downloads++;
  }
  EXPECT_GE(testsupport::CountOf(server->Log(), "packets on "), 3u) << server->Log();
  EXPECT_GE(downloads, 1);
  EXPECT_EQ(t2stest::DigThrough(*b), "10.1.2.3");
  if (::testing::Test::HasFailure()) std::cout << routeLog();
}

TEST_F(HysteriaTunnel, AWrongPasswordCarriesNothing) {
  Leg leg;
  leg.password = "not-the-password";
  auto b = bed(leg);
  // A bed that failed before it started the server has no server log.
  ASSERT_TRUE(serverUp) << (server ? server->Log() : "no server: " + b->error());
  if (b->error().empty()) {
    EXPECT_FALSE(t2stest::PageThrough(*b));
  }
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return routeLog().find("auth failed") != std::string::npos; }, 15s))
      << routeLog();
}

}  // namespace
