/*
 * Runs the hunt against three loopback backends (usual, alternative and reserve) whose names a
 * local DNS-over-HTTPS responder resolves. Each test sets a policy, makes a backend drop requests
 * or return a verdict, and hunts with the fixture's current epoch. It then checks the result, the
 * request counts, the failure counter and the route log. The mirror state is global to the
 * process, so the fixture clears it both before and after a test.
 */
#include "core/config/controlplane/mirror_hunt.h"

#include <gtest/gtest.h>

#include "core/config/controlplane/backend_testing.h"
#include "core/config/controlplane/doh_testing.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/supervision_testing.h"
#include "platform/base/sysnet.h"

namespace config {
namespace {

using testing::aRData;

TEST(MirrorUsableTest, Hosts) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"m.test", true},        {"m.test:8443", true}, {"m.test:123456", false}, {"mtest", false},
      {"m_x.test", false},     {"m.test:", false},    {"m.test:8a", false},     {"", false},
      {"M.test", false},  // candidates are lower-cased before this test
  };
  for (const auto& c : cases) EXPECT_EQ(reconnectMirrorUsable(c.host), c.ok) << c.host;
  // 251 letters plus the five of ".test" make 256, the first length that is refused.
  EXPECT_FALSE(reconnectMirrorUsable(std::string(251, 'a') + ".test"));
  setRetiredMirrorHost("old.test");
  EXPECT_FALSE(reconnectMirrorUsable("old.test"));
  EXPECT_FALSE(reconnectMirrorUsable("old.test:443"));
  setRetiredMirrorHost("");
}

// The backends and the responder are members, so each test gets fresh ones; the hooks and settings
// that point at them are global and must be undone in TearDown.
class MirrorHuntTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    reconnectMirrorReset();
    apiEncSetupKey(keys.pubText());
    doh.install();
    for (const char* n : {"main.test.", "alt.test.", "reserve.test."}) {
      // The names end in a dot because the responder looks them up as spelled out from the query,
      // where each label is followed by one.
      doh.set(n, {.answers = {{kDNSTypeA, aRData(127, 0, 0, 1)}}});
    }
    // Must come after doh.install, which sets the trust roots to the responder's own alone; the
    // backends have separate test roots.
    setControlPlaneRootsPEM(doh.pki().RootPEM() + main.pki().RootPEM() + alt.pki().RootPEM() +
                            reserve.pki().RootPEM());
    setReconnectDirectDialer([](const base::Context& c, std::string_view a) { return base::DialTCP(c, a); });
    setLegRefetchQuery([] { return legRefetchValues{}; });
    // In field order: hunt 10 s, first 3 s, other 3 s, epoch watch 20 ms, discovery 3 s, TXT query
    // 1 s, then the two cache ages at their default values.
    setMirrorHuntTimings({base::seconds(10), base::seconds(3), base::seconds(3), std::chrono::milliseconds(20),
                          base::seconds(3), base::seconds(1), base::seconds(600), base::seconds(120)});
    main.setConfig(R"({"$type":"xray","from":"main"})");
    alt.setConfig(R"({"$type":"xray","from":"alt"})");
    reserve.setConfig(R"({"$type":"xray","from":"reserve"})");
    // A hunt asks nothing unless its epoch is the current one, so each test opens a new epoch and
    // keeps its number.
    epoch = nextConnEpoch();
  }
  void TearDown() override {
    setMirrorDiscoveryHook(nullptr);
    setReconnectDirectDialer(nullptr);
    setLegRefetchQuery(nullptr);
    setMirrorHuntTimings({});
    setControlPlaneRootsPEM("");
    apiEncSetupKey("");
    reconnectMirrorReset();
    (void)SetReconnectPolicy("{}");
    StateDirTest::TearDown();
  }
  void policy(bool withAlt, bool locked = false) {
    nlohmann::json p = {{"uuid", "0123abcd-0000-4000-8000-00000000cdef"},
                        {"notifyHost", main.hostPort()},
                        {"deviceUuid", "dev-1"},
                        {"mirrorLocked", locked}};
    if (withAlt) p["notifyHosts"] = {alt.hostPort()};
    ASSERT_TRUE(SetReconnectPolicy(p.dump()).ok());
  }
  freshFetchResult hunt() { return reconnectFetchFreshLog(epoch, "xray", false, sink); }

  testing::backendKeys keys;
  testing::dohResponder doh;
  testing::testBackend main{"main.test", &keys};
  testing::testBackend alt{"alt.test", &keys};
  testing::testBackend reserve{"reserve.test", &keys};
  fetchLogSinkPtr sink = std::make_shared<fetchLogSink>();
  int64_t epoch = 0;
};

TEST_F(MirrorHuntTest, Candidates) {
  nlohmann::json p = {{"notifyHost", "Main.test"},
                      {"notifyHosts", {" main.TEST ", "a.test", "b.test", "bad_host.test", "c.test", "d.test",
                                       "e.test", "f.test"}}};
  ASSERT_TRUE(SetReconnectPolicy(p.dump()).ok());
  auto c = reconnectMirrorCandidates();
  // " main.TEST " normalises to the usual host and is dropped as a repeat, bad_host.test fails on
  // the underscore, and the cap of five leaves out e.test and f.test.
  EXPECT_EQ(c.hosts, (std::vector<std::string>{"main.test", "a.test", "b.test", "c.test", "d.test"}));
  reconnectMirrorAnswered("c.test", "main.test");
  EXPECT_EQ(reconnectMirrorCandidates().hosts.front(), "c.test");
  // c.test is still listed and still remembered, but for main.test, so the new usual host leads.
  ASSERT_TRUE(SetReconnectPolicy(R"({"notifyHost":"other.test","notifyHosts":["c.test"]})").ok());
  EXPECT_EQ(reconnectMirrorCandidates().hosts.front(), "other.test");
  ASSERT_TRUE(SetReconnectPolicy(R"({"notifyHost":"main.test","notifyHosts":["a.test"],"mirrorLocked":true})").ok());
  c = reconnectMirrorCandidates();
  EXPECT_TRUE(c.locked);
  EXPECT_EQ(c.hosts, std::vector<std::string>{"main.test"});
}

TEST_F(MirrorHuntTest, ABlockedMainHostGivesWayToTheNextMirror) {
  policy(true);
  main.setDrop(true);
  auto r = hunt();
  EXPECT_TRUE(r.asked);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.mirror, alt.hostPort());
  EXPECT_NE(r.cfg.find("\"alt\""), std::string::npos);
  // Flushed before reading, so the hunt's lines are in the log.
  sink->flush();
  std::string log = routeLog();
  EXPECT_NE(log.find("mirror main… did not answer the refetch → trying 1 other known mirror(s)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("mirror hunt: alt.… answered (known mirror #2 of 2)"), std::string::npos) << log;
  EXPECT_EQ(log.find("0123abcd-0000"), std::string::npos) << "no full token in the log";
  // The next hunt asks the answering mirror first.
  int mainBefore = main.count();
  r = hunt();
  EXPECT_EQ(r.mirror, alt.hostPort());
  // An unchanged count proves the usual host was not even tried, rather than tried and passed
  // over.
  EXPECT_EQ(main.count(), mainBefore);
  EXPECT_EQ(reconnectMirrorFailures(), 0);
}

TEST_F(MirrorHuntTest, AVerdictEndsTheHunt) {
  policy(true);
  // A 402 with an error body is an answer without a configuration, so the alternative must see no
  // request.
  main.setConfig(R"({"error":{"message":"no subscription"}})", 402);
  auto r = hunt();
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.acct, 402);
  EXPECT_EQ(alt.count(), 0);
}

TEST_F(MirrorHuntTest, TheReserveListComesAfterTwoFailedHunts) {
  policy(false);
  main.setDrop(true);
  int discoveries = 0;
  std::string rh = reserve.hostPort();
  setMirrorDiscoveryHook([&](const base::Context&, std::string_view dev) {
    ++discoveries;
    EXPECT_EQ(dev, "dev-1");
    return std::vector<std::string>{rh};
  });
  // The first hunt brings the count to 1, below the threshold of 2, so no discovery runs.
  auto r = hunt();
  EXPECT_FALSE(r.answered);
  EXPECT_TRUE(r.asked);
  EXPECT_EQ(discoveries, 0);
  EXPECT_EQ(reconnectMirrorFailures(), 1);
  // This one fails on the usual host, raising the count to 2, and goes on to the reserve list in
  // the same hunt; the answer there sets the count back to 0.
  r = hunt();
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.mirror, rh);
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(reconnectMirrorFailures(), 0);
  // A session end forgets it all.
  reconnectMirrorReset();
  EXPECT_EQ(reconnectMirrorFailures(), 0);
}

TEST_F(MirrorHuntTest, ALockedPolicyAsksOnlyTheUsualHost) {
  policy(true, true);
  main.setDrop(true);
  setMirrorDiscoveryHook([](const base::Context&, std::string_view) { return std::vector<std::string>{"x.test"}; });
  // Three failures pass the reserve threshold, so only the lock can be what keeps the other
  // mirrors and the reserve list out.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(hunt().answered);
  EXPECT_EQ(alt.count(), 0);
  sink->flush();
  EXPECT_EQ(routeLog().find("other known mirror"), std::string::npos);
  EXPECT_EQ(routeLog().find("reserve"), std::string::npos);
}

TEST_F(MirrorHuntTest, AStaleEpochAsksNothing) {
  policy(true);
  // One below the current epoch stands for a connection already replaced; the hunt returns before
  // any request.
  auto r = reconnectFetchFreshLog(epoch - 1, "xray", false, sink);
  EXPECT_FALSE(r.asked);
  EXPECT_EQ(main.count(), 0);
}

}  // namespace
}  // namespace config
