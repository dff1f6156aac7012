// An "xray" pool of three legs run by the leg selector, through the whole
// packet path: VLESS over TLS and VMess over WebSocket to v2ray, Shadowsocks
// to ss-server, all in the bed's server namespace.  The connect race pins its
// winner in the engine's router; with the first leg's server silent and the
// second's refusing, the third still wins within the race deadline; with
// every server gone the pool blocks and re-checks, and the first server back
// is revived and pinned on the same tunnel; a rebuild re-races the same
// configuration and hands a fresh one to the selector.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "core/config/legsvc/prober.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/routelog/routelog.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/selector.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/session_end.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/tun2socks/testbed.h"
#include "tests/integration/xraytun/core_bed.h"
#include "tests/support/netbed.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;

// Goes into both the first server's client list and the px-a user entry in poolNode; the server
// accepts the leg only if the two agree. kUserB pairs the second server with px-b in the same way.
const std::string kUserA = "0c8e1f52-3b7a-4d9e-a1c6-5f2b8d4e7a90";
const std::string kUserB = "7d2a9c41-6e8b-4f3a-b5d7-1c9e2a8f6b34";
// Doubles as the needle of the credential check in the first test, so it has to stay a distinctive
// string that no ordinary log line could contain.
const std::string kSsPassword = "selector-pool-ss-secret";

// Fixture for a pool of three legs. The servers are not started in SetUp but in poolNode, because
// they need the namespace and address of a bed. Each bed is a local of its test body, so it is
// gone before TearDown stops the core, while the servers, being members, outlive it.
class SelectorPool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* bin : {"v2ray", "ss-server", "curl", "openssl", "python3"}) {
      if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
    }
    // Probes run every second, a failed one is confirmed after 200 ms, and the re-dial back-off
    // stops growing at 2 s. False here means the core refused the reconnect policy.
    ASSERT_TRUE(core.StartSupervised({1s, 200ms, 2s}));
    // Made before a bed exists: poolNode puts the certificate and key paths into the first
    // server's settings and the CA into px-a.
    cert = enginetest::MakeTestCert(certDir);
    ASSERT_TRUE(cert.ok) << "openssl could not make the test certificates";
    ladder = config::legRecheckLadder;
  }
  void TearDown() override {
    // Comes first because it closes the session and waits up to 10 s for the supervisor's tasks,
    // so the process-wide settings below are put back after that work has ended.
    core.Stop();
    config::setLegLightTargets(lightTargets);
    config::legRecheckLadder = ladder;
  }

  // The three legs' servers in the server namespace, and the pool's node.
  // `silentA`: the first leg points at a listener that accepts and never
  // answers; `refusingB`: the second at a port nobody listens on.
  std::string poolNode(const t2stest::Testbed& bed, bool silentA, bool refusingB) {
    // The tests pass this function to the bed as its transport callback. Besides returning the
    // node it fills a, b and c, which the test bodies read once the bed is built.
    const std::string ip = bed.serverIP();
    // Doubled braces are fmt's escape for literal ones. PORT is not a fmt field and stays in the
    // text handed to V2ray; the port the leg must dial is read back through port().
    a = std::make_unique<enginetest::V2ray>(
        fmt::format(
            R"({{"port":PORT,"listen":"{}","protocol":"vless","settings":{{"decryption":"none","clients":[{{"id":"{}"}}]}},)"
            R"("streamSettings":{{"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}})",
            ip, kUserA, cert.certFile, cert.keyFile),
        certDir, bed.srvNs(), ip);
    // The WebSocket path here must equal the one in px-b's wsSettings, or the upgrade request
    // finds no handler.
    b = std::make_unique<enginetest::V2ray>(
        fmt::format(
            R"({{"port":PORT,"listen":"{}","protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},)"
            R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/vm"}}}}}})",
            ip, kUserB),
        certDir, bed.srvNs(), ip);
    // Cipher and password must match the method and password of px-c below.
    c = std::make_unique<testsupport::SsServer>("chacha20-ietf-poly1305", kSsPassword, ip, bed.srvNs());
    uint16_t portA = a->port(), portB = b->port();
    // The real first server still runs, so a is valid in either case; just the port written into
    // px-a changes. The leg can then connect but hears nothing, and fails by waiting rather than
    // by an error.
    if (silentA) {
      portA = 18443;
      silent = testsupport::StartSilentListener(bed.srvNs(), ip, portA, certDir);
    }
    // Nothing is started on this port, so the kernel refuses the connection at once: the quick
    // failure, next to the slow one of the silent leg.
    if (refusingB) portB = 18444;
    // The liveness check and the legs' light targets aim at the same address and port that
    // pageThrough fetches from, so probes and page depend on one server.
    config::setLivenessCheckHost(ip);
    config::livenessCheckPort.store(8080);
    config::setLegLightTargets({ip + ":8080"});
    // The tags share the prefix px- because the balancer's selector matches by prefix. The order
    // a, b, c is also the order in which the tests index the selector's snapshot. The CA is given
    // to px-a with usage verify, so that the test certificate for server.test is accepted.
    return fmt::format(
        R"({{"$type":"xray","outbounds":[)"
        R"({{"tag":"px-a","protocol":"vless","settings":{{"vnext":[{{"address":"{ip}","port":{pa},"users":[{{"id":"{ua}","encryption":"none"}}]}}]}},)"
        R"("streamSettings":{{"security":"tls","tlsSettings":{{"serverName":"server.test","certificates":[{{"usage":"verify","certificate":{ca}}}]}}}}}},)"
        R"({{"tag":"px-b","protocol":"vmess","settings":{{"vnext":[{{"address":"{ip}","port":{pb},"users":[{{"id":"{ub}"}}]}}]}},)"
        R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/vm"}}}}}},)"
        R"({{"tag":"px-c","protocol":"shadowsocks","settings":{{"servers":[{{"address":"{ip}","port":{pc},"method":"chacha20-ietf-poly1305","password":"{pw}"}}]}}}}],)"
        R"("routing":{{"rules":[{{"network":"tcp,udp","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}}})",
        fmt::arg("ip", ip), fmt::arg("pa", portA), fmt::arg("ua", kUserA), fmt::arg("ca", enginetest::PemLinesJSON(cert.caPEM)),
        fmt::arg("pb", portB), fmt::arg("ub", kUserB), fmt::arg("pc", c->port()), fmt::arg("pw", kSsPassword));
  }

  std::string routeLog() const { return core.RouteLog(); }
  // Searches the whole log again on each poll, so a line written before the call counts too. A
  // needle must therefore belong to the awaited event alone, not to an earlier one in the same
  // test.
  bool logShows(const std::string& needle, base::Duration limit = 15s) const {
    return testsupport::Eventually([&] { return routeLog().find(needle) != std::string::npos; }, limit);
  }
  // The body is compared exactly, newline included, so a partial page or a curl error message
  // counts as failure.
  static bool pageThrough(const t2stest::Testbed& bed) {
    auto r = bed.App("curl -sS --max-time 5 http://" + bed.serverIP() + ":8080/small.txt", 10);
    return r.ok() && r.output == "hello through the tunnel\n";
  }
  // The pool balancer's override target in the running engine instance.
  static std::string pinnedInEngine() {
    // Asks the engine's router itself, so a pin the selector merely logged does not pass. An empty
    // result can mean another transport kind, no router or a failed query; compare with a tag, not
    // with "".
    auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
    if (!xt) return "";
    auto r = config::xrayLegRouterOf(xt->snap().inst);
    if (!r) return "";
    auto got = r->GetOverrideTarget("pool");
    return got.ok() ? *got : "";
  }
  // The returned pointer owns nothing and must not outlive the selector. The cast yields null when
  // there is no selector or it is of another type.
  static config::xrayLegSel* selector() {
    return dynamic_cast<config::xrayLegSel*>(config::legSelOf(config::liveTransportNow()).get());
  }

  coretest::CoreBed core;
  // Declared before the servers and so destroyed after them: the certificate files stay in place
  // for as long as a server object exists.
  testsupport::TempDir certDir;
  enginetest::TestCert cert;
  std::unique_ptr<enginetest::V2ray> a, b;
  std::unique_ptr<testsupport::SsServer> c;
  std::unique_ptr<testsupport::Process> silent;
  // Copied when the fixture is constructed, before poolNode replaces the targets, so TearDown can
  // restore them.
  std::vector<std::string> lightTargets = config::legLightTargets();
  std::vector<base::Duration> ladder;
};

TEST_F(SelectorPool, TheRaceWinnerIsPinnedInTheEngineAndTheRouteDecision) {
  t2stest::BedOptions o;
  o.packetFlow = true;
  o.transport = [this](const t2stest::Testbed& bed) { return poolNode(bed, false, false); };
  t2stest::Testbed bed(o);
  ASSERT_TRUE(bed.error().empty()) << bed.error();
  // Must follow the check of bed.error(): the three pointers are null until poolNode has run,
  // which a bed that failed early may not have reached.
  ASSERT_TRUE(a->ok() && b->ok() && c->ok()) << a->Log() << b->Log() << c->Log();
  // The space after px-a ends the tag, so a longer tag with the same beginning would not match.
  ASSERT_TRUE(logShows("[sel] race: winner px-a ")) << routeLog();
  // Kinds are listed in node order; the VMess leg appears as "other".
  EXPECT_TRUE(logShows("[sel] pool: 3 legs (vless other ss)")) << routeLog();
  EXPECT_EQ(pinnedInEngine(), "px-a");
  ASSERT_TRUE(testsupport::Eventually(
      [] { return config::ReadLastRouteDecision().find("px-a") != std::string::npos; }, 10s))
      << config::ReadLastRouteDecision();
  EXPECT_TRUE(pageThrough(bed)) << routeLog();
  EXPECT_EQ(routeLog().find(kSsPassword), std::string::npos) << "no credential in the route log";
  if (::testing::Test::HasFailure() || std::getenv("SELPOOL_SHOW_LOG")) std::cout << routeLog();
}

TEST_F(SelectorPool, ASilentAndARefusingLegLoseTheRaceToTheThird) {
  t2stest::BedOptions o;
  o.packetFlow = true;
  o.transport = [this](const t2stest::Testbed& bed) { return poolNode(bed, true, true); };
  // Taken before the bed is built, so the limit checked below covers the bed's set-up as well as
  // the race and is stricter than the wait for the log line.
  auto t0 = std::chrono::steady_clock::now();
  t2stest::Testbed bed(o);
  ASSERT_TRUE(bed.error().empty()) << bed.error();
  ASSERT_TRUE(logShows("winner px-c ", config::legRaceDeadline)) << routeLog();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, config::legRaceDeadline);
  EXPECT_TRUE(logShows("(3 touched)")) << routeLog();
  EXPECT_EQ(pinnedInEngine(), "px-c");
  EXPECT_TRUE(pageThrough(bed)) << routeLog();
  auto* s = selector();
  ASSERT_TRUE(s);
  auto snap = s->snapshot();
  ASSERT_EQ(snap.Legs.size(), 3u);
  EXPECT_EQ(snap.Legs[2].Race, "won");
  EXPECT_EQ(snap.Legs[0].St, "dead") << "the silent leg";
  EXPECT_EQ(snap.Legs[1].St, "dead") << "the refusing leg";
  if (::testing::Test::HasFailure() || std::getenv("SELPOOL_SHOW_LOG")) std::cout << routeLog();
}

TEST_F(SelectorPool, EveryLegGoneBlocksAndTheFirstBackIsRevivedOnTheSameTunnel) {
  // The re-check ladder on short steps (the real one is tested on the
  // selector's clock).
  config::legRecheckLadder = {1s, 2s, 2s};
  t2stest::BedOptions o;
  o.packetFlow = true;
  o.transport = [this](const t2stest::Testbed& bed) { return poolNode(bed, false, false); };
  t2stest::Testbed bed(o);
  ASSERT_TRUE(bed.error().empty()) << bed.error();
  ASSERT_TRUE(logShows("[sel] race: winner px-a ")) << routeLog();
  // Holding this pointer keeps the transport alive, so a replacement could not reuse its address
  // and pass the comparison at the end.
  auto live = config::liveTransportNow();
  a->Stop();
  b->Stop();
  c->Stop();
  EXPECT_FALSE(pageThrough(bed));
  ASSERT_TRUE(logShows("[sel] NO LEG — refusing new connections", 40s)) << routeLog();
  // Waiting for a whole re-check without an answer proves the pool was really blocked before a
  // server returns.
  ASSERT_TRUE(logShows("[sel] re-check: none of 3 legs answered", 20s)) << routeLog();
  EXPECT_TRUE(testsupport::Eventually([] { return selector() && selector()->blocked(); }, 5s));
  // px-b still carries the port from the first start, so revival depends on the server listening
  // there again. Since px-a was pinned before, a stale pin cannot be mistaken for the revived leg.
  ASSERT_TRUE(b->Start()) << b->Log();
  ASSERT_TRUE(testsupport::Eventually([] { return pinnedInEngine() == "px-b"; }, 30s)) << routeLog();
  EXPECT_TRUE(testsupport::Eventually([&] { return pageThrough(bed); }, 10s)) << routeLog();
  EXPECT_EQ(config::liveTransportNow(), live) << "the same tunnel, no new core";
  if (::testing::Test::HasFailure() || std::getenv("SELPOOL_SHOW_LOG")) std::cout << routeLog();
}

TEST_F(SelectorPool, ARebuildReRacesTheSameConfigAndAdoptsAFreshOneByLegId) {
  t2stest::BedOptions o;
  o.packetFlow = true;
  o.transport = [this](const t2stest::Testbed& bed) { return poolNode(bed, false, false); };
  t2stest::Testbed bed(o);
  ASSERT_TRUE(bed.error().empty()) << bed.error();
  ASSERT_TRUE(logShows("[sel] race: winner px-a ")) << routeLog();
  auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(xt);
  auto* s = selector();
  ASSERT_TRUE(s);
  const int64_t epoch = config::currentConnEpoch();

  // The same configuration: the pool races again on the same instance.
  auto inst0 = xt->snap().inst;
  // An empty configuration asks for a re-dial with the current one. px-a is pinned before and
  // after, so the log line is what shows that a second race took place.
  EXPECT_TRUE(xt->rebuild("", epoch)) << routeLog();
  EXPECT_TRUE(logShows("[sel] same-config re-dial: carriers released, re-race → px-a")) << routeLog();
  EXPECT_EQ(xt->snap().inst, inst0) << "a re-race builds nothing";
  EXPECT_EQ(pinnedInEngine(), "px-a");

  // A fresh configuration of the same pool: a new instance whose legs keep
  // their ids, so the selector carries its pins over without a race.
  const std::string fresh = xt->redialSeedConfig();
  // An empty string would send the next rebuild down the same-configuration path just tested.
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(xt->rebuild(fresh, epoch)) << routeLog();
  EXPECT_TRUE(logShows("[sel] fresh config adopted: 3 legs, pins carried (px-a)")) << routeLog();
  EXPECT_NE(xt->snap().inst, inst0);
  EXPECT_EQ(pinnedInEngine(), "px-a") << "the carried pin is set on the new instance";
  EXPECT_EQ(selector(), s) << "the same selector goes on";
  // The old instance may close after rebuild has returned, hence the polling. The page fetched
  // afterwards must then travel through the new instance.
  EXPECT_TRUE(testsupport::Eventually([&] { return inst0->ctx().IsDone(); }, 10s)) << "the old instance closes";
  EXPECT_TRUE(pageThrough(bed)) << routeLog();
  if (::testing::Test::HasFailure() || std::getenv("SELPOOL_SHOW_LOG")) std::cout << routeLog();
}

}  // namespace
