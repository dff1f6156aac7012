// The runtime's XHTTP hooks in the engine: the HTTP/2 stream window written
// before each build, and the first-response watchdog's report of a silent
// leg.  The servers are our own XHTTP test server, behind a TLS front or
// behind our REALITY test server.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <mutex>

#include "core/config/liveness/memguard.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/log_testing.h"
#include "platform/engine/xhttp/dialer_client.h"
#include "platform/engine/xhttp/h2_transport.h"
#include "platform/engine/xhttp/xhttp_testing.h"
#include "platform/http/tls_test_server.h"
#include "platform/mlkem/hybrid.h"
#include "platform/reality/test_server.h"
#include "tests/support/support.h"

namespace config {
namespace {

using engine::xhttp::testing::XHTTPTestServer;

constexpr const char* kHookUUID = "0d3c2a5e-6f1b-4e7d-8a90-3b4c5d6e7f81";

// Discards what the client sends until the stream ends or fails, which keeps the server side of
// the connection open meanwhile.
void drainApp(base::StreamConn& s) {
  uint8_t b[4096];
  while (!s.Read(b).err) {
  }
}

// Restores the settings a test changes.
struct hookSettingsGuard {
  // The values are captured when the guard is constructed, so it has to be declared before the
  // test's first store. Declared first, it is also destroyed last, after the transports and
  // servers of the test.
  int32_t window = xrayH2WindowSetting.load();
  std::function<int64_t()> ceiling = memCeilingHook;
  base::Duration firstResponse = engine::xhttp::xhttpFirstResponseTimeout.load();
  ~hookSettingsGuard() {
    xrayH2WindowSetting.store(window);
    memCeilingHook = ceiling;
    engine::xhttp::xhttpFirstResponseTimeout.store(firstResponse);
  }
};

// Writes a few bytes so the outbound opens its requests.
void poke(base::StreamConn& c) {
  const uint8_t b[] = {'h', 'i'};
  (void)c.Write(b);
}

// A non-zero setting wins over the memory ceiling, and a negative one is clamped to 0, so -7 gives
// 0 even under a 32 MiB ceiling. With no setting, a ceiling of 1 byte up to exactly 40 MiB gives
// 262144; one byte more, or no ceiling at all, gives 0.
TEST(XrayH2Window, SettingAndMemoryCeiling) {
  hookSettingsGuard guard;
  struct Case {
    int32_t setting;
    int64_t ceiling;
    int32_t window;
  } cases[] = {
      {0, 0, 0},
      {0, int64_t{512} << 20, 0},
      {0, int64_t{40} << 20, 262144},
      {0, int64_t{40} << 20 | 1, 0},
      {1 << 20, 0, 1 << 20},
      {1 << 20, int64_t{32} << 20, 1 << 20},
      {-7, int64_t{32} << 20, 0},
  };
  const std::string json = R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("setting {} ceiling {}", c.setting, c.ceiling));
    xrayH2WindowSetting.store(c.setting);
    const int64_t ceiling = c.ceiling;
    memCeilingHook = [ceiling] { return ceiling; };
    EXPECT_EQ(xrayH2StreamWindow(), c.window);
    // A value no row expects, so that a match, even with 0, proves the build stored its own.
    engine::xhttp::xhttpH2StreamWindow.store(12345);
    auto b = buildXrayInstanceOpts(json, "", {}, {}, false);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(engine::xhttp::xhttpH2StreamWindow.load(), c.window) << "written by the build";
    b->inst->Close();
  }
}

// A setting must travel from the build into what the client announces on the wire; a window of 0
// stands for the engine's default rather than an empty window.
TEST(XrayH2Window, TheServerSeesTheWindowOfTheBuild) {
  hookSettingsGuard guard;
  // Without a ceiling the low-memory rule stays out of the way; otherwise setting 0 could turn
  // into 262144.
  memCeilingHook = [] { return int64_t{0}; };
  for (const auto& [setting, seen] : std::vector<std::pair<int32_t, int64_t>>{
           {300000, 300000}, {0, engine::xhttp::kDefaultH2StreamWindow}}) {
    SCOPED_TRACE(setting);
    XHTTPTestServer server(drainApp);
    http::TestPKI pki{{"xhttp.test"}};
    http::TLSTestFront front(pki, "127.0.0.1:" + std::to_string(server.Port()));
    nlohmann::json ob = {
        {"tag", "px-a"},
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           {{{"address", "127.0.0.1"}, {"port", front.Port()}, {"users", {{{"id", kHookUUID}, {"encryption", "none"}}}}}}}}},
        {"streamSettings",
         {{"network", "xhttp"},
          {"security", "tls"},
          {"tlsSettings", {{"serverName", "xhttp.test"}, {"certificates", engine::xhttp::testing::VerifyCerts(pki.RootPEM())}}},
          {"xhttpSettings", {{"path", "/xh"}, {"mode", "stream-one"}}}}}};
    nlohmann::json cfg = {{"outbounds", {ob}}};
    // The build copies the setting into the engine, so it has to be stored before the transport is
    // made.
    xrayH2WindowSetting.store(setting);
    auto t = xrayTestTransport(cfg.dump(), false);
    ASSERT_TRUE(t);
    auto c = t->dialStream(base::Context::Background(), "127.0.0.1:9");
    ASSERT_TRUE(c) << c.error().Text();
    poke(**c);
    // The server reports a negative window until it has seen the client's, hence the wait before
    // comparing.
    EXPECT_TRUE(testsupport::Eventually([&] { return server.ClientStreamWindow() >= 0; }, base::seconds(5)));
    EXPECT_EQ(server.ClientStreamWindow(), seen);
    (*c)->Close();
    t->inst->Close();
  }
}

// The duration is rounded to the nearest whole second, not cut: 9600 ms and 10400 ms both read
// 10s, and 400 ms reads 0s. Ninety seconds stay 90s instead of becoming minutes.
TEST(XrayXHTTPWatchdog, EvidenceText) {
  struct Case {
    base::Duration since;
    const char* dur;
  } cases[] = {
      {base::seconds(10), "10s"},
      {base::milliseconds(9600), "10s"},
      {base::milliseconds(10400), "10s"},
      {base::milliseconds(400), "0s"},
      {base::seconds(90), "90s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xrayXHTTPWatchdogEvidence(c.since),
              std::string("a request on an established XHTTP connection heard nothing from the node for ") + c.dur +
                  " — its watchdog closed the pooled connection");
  }
  // legDur by itself keeps fractions, so the whole seconds above come from the evidence text's own
  // rounding.
  EXPECT_EQ(legDur(base::milliseconds(1500)), "1.5s");
  EXPECT_EQ(legDur(base::milliseconds(250)), "250ms");
}

using evidenceSelector = xrayRecordingSelector;

// The hook gives up without a tracker, without a leg, when the instance is no longer the live one,
// or without a selector. Each of the first four rows removes just one of these conditions, and the
// last keeps them all.
TEST(XrayXHTTPWatchdog, HookReportsOnlyALiveInstancesLegToItsSelector) {
  auto t = xrayTestTransport(R"({"outbounds":[{"tag":"px-a","protocol":"freedom"}]})", false);
  ASSERT_TRUE(t);
  // Its outbound has the same tag as the first transport's, so the row with a replaced instance
  // differs by instance alone and not by leg name.
  auto other = xrayTestTransport(R"({"outbounds":[{"tag":"px-a","protocol":"freedom"}]})", false);
  ASSERT_TRUE(other);
  auto sel = std::make_shared<evidenceSelector>();
  struct Case {
    const char* what;
    bool withTracker, withLeg, live, withSelector;
    size_t reports;
  } cases[] = {
      {"no tracker in the context", false, true, true, true, 0},
      {"a tracker without a leg", true, false, true, true, 0},
      {"an instance a rebuild replaced", true, true, false, true, 0},
      {"no selector runs the pool", true, true, true, false, 0},
      {"a live leg with a selector", true, true, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The selector is shared by all rows and its records pile up, so each row counts only what it
    // added.
    auto before = sel->got().size();
    {
      // The hook reads sel under a shared lock of the same mutex, so a change takes it
      // exclusively.
      std::unique_lock lk(t->mu);
      t->sel = c.withSelector ? sel : nullptr;
    }
    // A new tracker per row keeps a leg set in one row from leaking into the next.
    auto tracker = std::make_shared<xrayErrTracker>(t, base::Now());
    if (c.withLeg) tracker->setLeg("px-a", "example.com:443", false, c.live ? t->inst : other->inst);
    base::Context ctx = base::Context::Background();
    if (c.withTracker) ctx = base::WithValue(ctx, &xrayLegTrackerKey, tracker);
    // The hook measures from this moment to its own clock reading: a little over 10.2 s, which
    // rounds to 10s as long as the call comes within about 300 ms.
    const base::TimePoint start = base::Now() - base::milliseconds(10200);
    xrayXHTTPWatchdogHook(ctx, start);
    auto got = sel->got();
    // Fatal on mismatch, since the checks below read the last record and need one to exist.
    ASSERT_EQ(got.size() - before, c.reports);
    if (c.reports == 1) {
      EXPECT_EQ(got.back().tag, "px-a");
      EXPECT_EQ(got.back().kind, "watchdog");
      EXPECT_EQ(got.back().why, xrayXHTTPWatchdogEvidence(base::seconds(10)));
      // The evidence is dated by the start of the request, not by the moment the watchdog fired.
      EXPECT_EQ(got.back().at, start);
    }
  }
  {
    std::unique_lock lk(t->mu);
    t->sel = nullptr;
  }
  t->inst->Close();
  other->inst->Close();
}

TEST(XrayXHTTPWatchdog, SilentNodeOnAPooledREALITYCarrierBecomesLegEvidence) {
  // A pool whose one leg is VLESS over XHTTP over REALITY (HTTP/2): a first
  // connection is answered; then the node stops answering, and the next
  // request on the same pooled carrier hears nothing.
  hookSettingsGuard guard;
  // The hook is process-wide: it is installed before any request and removed at the end of the
  // test.
  installXrayXHTTPWatchdog();
  // Short enough to fire soon after the node falls silent, yet the first request must be answered
  // within it.
  engine::xhttp::xhttpFirstResponseTimeout.store(base::milliseconds(300));
  XHTTPTestServer server(drainApp);
  // A fresh key for each run; the client's publicKey below is derived from it, so both ends match.
  std::array<uint8_t, 32> priv{};
  RAND_bytes(priv.data(), 32);
  reality::testing::TestServerConfig rc;
  // The same three bytes as the client's shortId text, 5ec2e7.
  rc.privateKey = priv;
  rc.shortIds = {{0x5E, 0xC2, 0xE7}};
  rc.backendPort = server.Port();
  reality::testing::TestServer node(rc);
  // maxConnections 1 makes the second dial reuse the first one's carrier; on a new connection the
  // watchdog's case of an established one would not arise.
  nlohmann::json ob = {
      {"tag", "px-a"},
      {"protocol", "vless"},
      {"settings",
       {{"vnext", {{{"address", "127.0.0.1"}, {"port", node.Port()}, {"users", {{{"id", kHookUUID}, {"encryption", "none"}}}}}}}}},
      {"streamSettings",
       {{"network", "xhttp"},
        {"security", "reality"},
        {"realitySettings",
         {{"serverName", "www.dest.test"},
          {"publicKey", reality::testing::PublicKeyText(mlkem::X25519Public(priv))},
          {"shortId", "5ec2e7"},
          {"fingerprint", "chrome"}}},
        {"xhttpSettings", {{"path", "/xh"}, {"xmux", {{"maxConnections", 1}}}}}}}};
  // The balancer selects by tag prefix: px- matches px-a and leaves direct out, so the pool has a
  // single leg.
  nlohmann::json cfg = {
      {"outbounds", {ob, {{"tag", "direct"}, {"protocol", "freedom"}}}},
      {"routing",
       {{"rules", {{{"network", "tcp"}, {"balancerTag", "pool"}}}}, {"balancers", {{{"tag", "pool"}, {"selector", {"px-"}}}}}}}};
  auto t = xrayTestTransport(cfg.dump(), true);
  ASSERT_TRUE(t);
  auto sel = std::make_shared<evidenceSelector>();
  {
    std::unique_lock lk(t->mu);
    t->sel = sel;
  }
  slog::LogCapture log;
  // The carrier has to be established and answered once before silence on it can count as
  // evidence.
  auto warm = t->dialStream(base::Context::Background(), "127.0.0.1:9");
  ASSERT_TRUE(warm) << warm.error().Text();
  poke(**warm);
  ASSERT_TRUE(testsupport::Eventually([&] { return server.Requests().size() == 1; }, base::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its answer arrives
  EXPECT_EQ(node.Authenticated(), 1);
  // The hold is set after the first answer and before the second dial, so only the second request
  // goes unanswered.
  server.SetHoldAll(true);
  // A lower bound for the reported request time, which ties the evidence to the second request
  // rather than the first.
  const base::TimePoint before = base::Now();
  auto silent = t->dialStream(base::Context::Background(), "127.0.0.1:9");
  ASSERT_TRUE(silent) << silent.error().Text();
  poke(**silent);
  ASSERT_TRUE(testsupport::Eventually([&] { return !sel->got().empty(); }, base::seconds(5)));
  // Longer than another 300 ms limit, so a repeated report would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto got = sel->got();
  ASSERT_EQ(got.size(), 1u) << "one report per fired watchdog";
  EXPECT_EQ(got[0].tag, "px-a");
  EXPECT_EQ(got[0].kind, "watchdog");
  // About 300 ms rounds to 0s, hence the zero duration; this holds while the measured wait stays
  // under half a second.
  EXPECT_EQ(got[0].why, xrayXHTTPWatchdogEvidence(base::Duration::zero()));
  EXPECT_GE(got[0].at, before);
  EXPECT_EQ(node.Authenticated(), 1) << "both connections rode one pooled carrier";
  // Each matching line adds one. Unlike the evidence text, the engine's warning quotes the limit
  // unrounded, as 300ms.
  int warnings = 0;
  for (const auto& l : log.Lines()) {
    warnings += l.find("XHTTP: no response headers and not one byte from the node within 300ms of a request on an "
                       "established connection — the pooled connection is dead, closing it") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
  (*warm)->Close();
  (*silent)->Close();
  {
    std::unique_lock lk(t->mu);
    t->sel = nullptr;
  }
  // Selector and hook are both detached before the instance closes, so the shutdown cannot produce
  // another report.
  engine::xhttp::SetFirstResponseWatchdogHook(nullptr);
  t->inst->Close();
}

}  // namespace
}  // namespace config
