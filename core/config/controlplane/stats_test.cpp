/*
 * Checks the reconnect report end to end against a loopback backend. StatsTest points the policy,
 * the sealing key and the root certificates at that backend and hands a tunnelStub to
 * reconnectSendStatsCore. The tests then look at what the backend received, what is left in the
 * telemetry queue and what the route log says. Key, roots, policy and queue live outside the
 * fixture, so SetUp prepares them and TearDown clears them again.
 */
#include "core/config/controlplane/stats.h"

#include <gtest/gtest.h>

#include "core/config/controlplane/backend_testing.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/supervision_testing.h"
#include "core/config/supervision/telemetry.h"
#include "platform/base/sysnet.h"

namespace config {
namespace {

// A tunnel whose dials all reach one loopback port.
class tunnelStub : public liveTransport {
 public:
  explicit tunnelStub(int port) : port_(port) {}
  std::string avoided() override { return ""; }
  std::string coreKind() override { return "xray"; }
  // Hands over to the other dial, so a call through either entry raises dials by exactly one.
  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view a) override {
    return dialStreamNoSpread(ctx, a);
  }
  // Ignores the requested address: the host backend.test needs no name lookup and still lands on
  // the loopback port. The count goes up before the attempt, so failed dials are included.
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx, std::string_view) override {
    ++dials;
    return base::DialTCP(ctx, "127.0.0.1:" + std::to_string(port_));
  }
  bool livenessVeto() override { return false; }
  bool maybeSwitchRoute(int64_t) override { return false; }
  bool rebuild(std::string_view, int64_t) override { return false; }
  std::atomic<int> dials{0};

 private:
  int port_;
};

class StatsTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    apiEncSetupKey(keys.pubText());
    setControlPlaneRootsPEM(be.pki().RootPEM());
    // The queue outlives a single test, so events left by an earlier one would upset the size
    // checks.
    telemDropEvents();
    policy(R"({"deviceUuid":"dev-1","osVersion":"14.1","sessionId":"11111111-2222-4333-8444-555555555555"})");
  }
  void TearDown() override {
    telemDropEvents();
    setControlPlaneRootsPEM("");
    apiEncSetupKey("");
    (void)SetReconnectPolicy("{}");
    StateDirTest::TearDown();
  }
  // Writes notifyHost and uuid after parsing, so they win over the same names in extra. A later
  // call replaces the policy from SetUp: after "{}" the device id is gone.
  void policy(const std::string& extra) {
    auto p = nlohmann::json::parse(extra);
    p["notifyHost"] = "backend.test";
    p["uuid"] = "0123abcd-0000-4000-8000-00000000cdef";
    ASSERT_TRUE(SetReconnectPolicy(p.dump()).ok());
  }
  void queueEvents() {
    telemNoteLeg("leg-a", "tcp", "dead", "timeout");
    telemNoteLeg("leg-b", "tcp", "alive", "");
  }
  // The order of these members matters: be takes the address of keys, and tunnel asks be for its
  // port, so each has to exist before the next.
  testing::backendKeys keys;
  testing::testBackend be{"backend.test", &keys};
  std::shared_ptr<tunnelStub> tunnel = std::make_shared<tunnelStub>(be.port());
};

TEST_F(StatsTest, AReportGoesSealedThroughTheTunnelAndConsumesTheEvents) {
  queueEvents();
  ASSERT_EQ(telemEventsSnapshot().size(), 2u);
  reconnectSendStatsCore(tunnel, "xray>singbox", true);
  // This has to stop the test on failure, because front() on an empty list is undefined.
  ASSERT_EQ(be.count(), 1);
  auto seen = be.requests().front();
  EXPECT_TRUE(seen.sealed);
  EXPECT_EQ(seen.method, "POST");
  // The raw target shows only e=1; the token appears in the query that the backend reports
  // separately.
  EXPECT_EQ(seen.target, "/app/v1/stats?e=1");
  EXPECT_EQ(seen.path, "/app/v1/stats");
  EXPECT_EQ(nlohmann::json::parse(seen.query)["token"], "0123abcd-0000-4000-8000-00000000cdef");
  EXPECT_EQ(seen.header("Content-Type"), "application/json;charset=UTF-8");
  auto body = nlohmann::json::parse(seen.body);
  // The body's uuid is the policy's deviceUuid, while the policy's own uuid travels as the token.
  EXPECT_EQ(body["uuid"], "dev-1");
  EXPECT_EQ(body["osVersion"], "14.1");
  EXPECT_EQ(body["from"], "core");
  EXPECT_EQ(body["reconnect"], true);
  EXPECT_EQ(body["coreSwitch"], "xray>singbox");
  EXPECT_EQ(body["coreFallback"], true);
  EXPECT_EQ(body["events"].size(), 2u);
  EXPECT_FALSE(body.contains("route"));
  // Keys in byte order.
  std::string keysInOrder;
  // Joining the names pins the whole set of keys: an extra or a missing one changes the text.
  for (auto it = body.begin(); it != body.end(); ++it) keysInOrder += it.key() + ",";
  EXPECT_EQ(keysInOrder,
            "appVersion,connectedAt,coreFallback,coreSwitch,events,from,osVersion,platform,reconnect,sessionId,uuid,");
  EXPECT_GE(tunnel->dials.load(), 1);
  EXPECT_TRUE(telemEventsSnapshot().empty());
  EXPECT_EQ(routeLog().find("/app/v1/stats"), std::string::npos) << "a 2xx logs nothing";
}

TEST_F(StatsTest, AFailedReportKeepsItsEvents) {
  queueEvents();
  be.setStatsStatus(500);
  reconnectSendStatsCore(tunnel, "", false);
  EXPECT_EQ(telemEventsSnapshot().size(), 2u);
  auto body = nlohmann::json::parse(be.requests().front().body);
  // An empty switch and a false fallback leave their keys out of the body altogether.
  EXPECT_FALSE(body.contains("coreSwitch"));
  EXPECT_FALSE(body.contains("coreFallback"));
  // The log shows only the first eight characters of the session id.
  EXPECT_NE(routeLog().find("reconnect /app/v1/stats POSTed (HTTP 500, session 11111111…)"), std::string::npos);

  // The second failure is in the transport, with no HTTP status to log. The same two events must
  // survive both attempts.
  be.setDrop(true);
  reconnectSendStatsCore(tunnel, "", false);
  EXPECT_EQ(telemEventsSnapshot().size(), 2u);
  EXPECT_NE(routeLog().find("reconnect /app/v1/stats POST failed ("), std::string::npos);
}

TEST_F(StatsTest, DoNotSendStatsDropsTheEvents) {
  queueEvents();
  policy(R"({"doNotSendStats":true})");
  reconnectSendStatsCore(tunnel, "", false);
  EXPECT_EQ(be.count(), 0);
  EXPECT_TRUE(telemEventsSnapshot().empty());
}

TEST_F(StatsTest, WithoutADeviceIdTheTokenStandsIn) {
  policy("{}");
  reconnectSendStatsCore(tunnel, "", false);
  ASSERT_EQ(be.count(), 1);
  EXPECT_EQ(nlohmann::json::parse(be.requests().front().body)["uuid"], "0123abcd-0000-4000-8000-00000000cdef");
}

TEST_F(StatsTest, ABadKeyKeepsTheReportHome) {
  queueEvents();
  // Replaces the valid key from SetUp, so the report stops before anything reaches the backend and
  // its events stay queued.
  apiEncSetupKey("bad");
  reconnectSendStatsCore(tunnel, "", false);
  EXPECT_EQ(be.count(), 0);
  EXPECT_EQ(telemEventsSnapshot().size(), 2u);
  EXPECT_NE(routeLog().find("reconnect /app/v1/stats: sealing failed - not sent in the clear"), std::string::npos);
}

}  // namespace
}  // namespace config
