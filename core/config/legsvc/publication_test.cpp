/*
 * Runs the publication hooks and the small selector services against a real state file, telemetry
 * queue and route log in a temporary directory. The fixture installs the real publishers and opens
 * a new connection epoch before its tests run, because work for an older epoch is dropped.
 * Verdicts are checked right after the call, while pins pass through a queue and are checked after
 * legPinsWaitIdle(). A fake transport whose selector returns a settable snapshot takes the place
 * of a live one where a test needs it.
 */
#include "core/config/legsvc/publication.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/liveness/quiet_selector_testing.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/statefile.h"
#include "core/config/supervision/telemetry.h"
#include "tests/support/support.h"

namespace config {
namespace {

// Takes the events out of the queue, so a second call in the same test lists just what was noted
// since the first. Each entry reads "<ev> <tag>", for example "dead A".
std::vector<std::string> legEvents() {
  std::vector<std::string> out;
  for (const auto& e : telemTakeEvents().first) {
    // An event is skipped when both signs are missing; one of another kind that carries "ev" is
    // still listed.
    if (e.value("k", "") != "leg" && !e.contains("ev")) continue;
    out.push_back(e.value("ev", "") + " " + e.value("tag", ""));
  }
  return out;
}

// A live transport whose selector answers a fixed snapshot.
class fakeSel : public testing::quietLegSelector, public legSnapshotSource {
 public:
  std::string activeTCP() override { return snap.ActiveTCP; }
  legSelSnapshot snapshot() override { return snap; }
  legSelSnapshot snap;
};
// Both dials fail, so nothing here reaches a network. legSel() hands out the same fakeSel each
// time, which lets a test set the answers by editing sel->snap before it asks.
class fakeTransport : public liveTransport, public legSelHolder {
 public:
  std::string avoided() override { return ""; }
  std::string coreKind() override { return "xray"; }
  base::Result<base::StreamConnPtr> dialStream(const base::Context&, std::string_view) override {
    return base::NewError("no");
  }
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context&, std::string_view) override {
    return base::NewError("no");
  }
  bool livenessVeto() override { return false; }
  bool maybeSwitchRoute(int64_t) override { return false; }
  bool rebuild(std::string_view, int64_t) override { return false; }
  legSelectorPtr legSel() override { return sel; }
  std::shared_ptr<fakeSel> sel = std::make_shared<fakeSel>();
};

// The order in SetUp matters: the log directory is set before anything can write, and the state
// file and events are cleared after the new epoch is opened, so a test body starts with neither.
class LegPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSingboxLogDir(dir.path());
    SetReconnectPolicy("{}");
    installLegPublication();
    epoch = nextConnEpoch();
    clearReconnectState();
    telemDropEvents();
    // With no delay the report after a recovery is due at once instead of after 3 s.
    legPostFailoverDelayMs.store(0);
    setLegPostFailoverStats([this](const liveTransportPtr&) { ++reports; });
  }
  void TearDown() override {
    // Drained first, while the directory is still set and the hooks are still installed, so no
    // queued job runs into the next test's state.
    legPinsWaitIdle();
    // The callback captures `this`, so it has to be replaced before the fixture is destroyed.
    setLegPostFailoverStats(nullptr);
    legPostFailoverDelayMs.store(3000);
    setLegVerdictPublish(nullptr);
    setLegPinsPublish(nullptr);
    SetSingboxLogDir("");
  }
  // A state file that can't be read gives "", which is how the tests see that nothing was written.
  std::string stateFile() { return readReconnectStateFile().value_or(""); }

  testsupport::TempDir dir;
  int64_t epoch = 0;
  std::atomic<int> reports{0};
};

// Five verdicts give three events: the second dead and the second alive for A change nothing, and
// required=true makes the failure of B a "required_fail" instead of a "dead".
TEST_F(LegPublicationTest, VerdictsWriteTheStateAndOneEventPerChange) {
  auto live = std::make_shared<fakeTransport>();
  setLiveTransport(live);
  legVerdictPublish(epoch, false, false, "A", "rst");
  EXPECT_NE(stateFile().find(R"({"alive":false,"reconnecting":true,)"), std::string::npos) << stateFile();
  EXPECT_EQ(stateFile().find(R"("req":true)"), std::string::npos);
  legVerdictPublish(epoch, false, false, "A", "rst");
  legVerdictPublish(epoch, true, false, "A", "");
  EXPECT_NE(stateFile().find(R"({"alive":true,"reconnecting":false,)"), std::string::npos) << stateFile();
  legVerdictPublish(epoch, true, false, "A", "");
  legVerdictPublish(epoch, false, true, "B", "probe");
  EXPECT_NE(stateFile().find(R"("req":true)"), std::string::npos) << stateFile();
  EXPECT_EQ(legEvents(), (std::vector<std::string>{"dead A", "alive A", "required_fail B"}));
  // The recovery scheduled one statistics report.
  EXPECT_TRUE(testsupport::Eventually([&] { return reports.load() == 1; }, std::chrono::seconds(5)));
  // The transport is global, so it is taken out again before the next test.
  setLiveTransport(nullptr);
}

TEST_F(LegPublicationTest, FirstAliveOfAnEpochWritesButRecordsNoEvent) {
  legVerdictPublish(epoch, true, false, "A", "");
  EXPECT_NE(stateFile().find(R"("alive":true)"), std::string::npos);
  EXPECT_TRUE(legEvents().empty());
  // A stale epoch does nothing at all.
  clearReconnectState();
  // The state file was cleared just before, so a write made for the old epoch would show up as a
  // non-empty file.
  legVerdictPublish(epoch - 1, false, false, "A", "rst");
  EXPECT_EQ(stateFile(), "");
}

TEST_F(LegPublicationTest, PinsWriteTheRouteDecisionAndSwitchEvents) {
  legSelSnapshot s;
  s.Mode = "glue/rank";
  s.ActiveTCP = "B";
  s.Required = {"A"};
  legSnapLeg a, b;
  a.Tag = "A";
  a.Kind = "vless";
  a.St = "dead";
  b.Tag = "B";
  b.Kind = "ss";
  b.St = "good";
  s.Legs = {a, b};
  // The fields are time, from, to and cause. The switch ends at the active leg B, which is why the
  // chosen reason becomes "sel: hello switch from A" and not a race result.
  s.Switches = {{5, "A", "B", "hello"}};
  s.Report = true;
  // No transport is passed, so the route description falls back to "<kind>/xray", here "ss/xray"
  // for B.
  legPinsPublish(epoch, nullptr, true, s);
  legPinsPublish(epoch, nullptr, true, s);  // the same switch again: no second event
  legPinsWaitIdle();
  std::string rd = ReadLastRouteDecision();
  EXPECT_NE(rd.find(R"("chosen":{"protocol":"ss/xray","name":"B","server":"","reason":"sel: hello switch from A")"),
            std::string::npos)
      << rd;
  EXPECT_NE(rd.find(R"("sel":{"v":1,"mode":"glue/rank")"), std::string::npos) << rd;
  EXPECT_EQ(legEvents(), (std::vector<std::string>{"dead A", "pin B"}));
  std::string log = readStateFileNoFollow(dir.File("roska-singbox.log"), 1 << 20).value_or("");
  EXPECT_NE(log.find("✓ Connected via: ss/xray  [B]"), std::string::npos) << log;
  // A dead verdict after a snapshot that listed required legs is a
  // required failure.
  legVerdictPublish(epoch, false, false, "A", "rst");
  EXPECT_EQ(legEvents(), (std::vector<std::string>{"required_fail A"}));
}

TEST_F(LegPublicationTest, BulkURLFollowsThePolicy) {
  // The host is given in mixed case and must come out in lower case in the URL.
  ASSERT_FALSE(SetReconnectPolicy(R"({"notifyHost":"Api.Example.Test","bulkProbe":true})"));
  std::string url = legBulkURL();
  EXPECT_EQ(url.rfind("https://api.example.test/app/v1/server/16kb?id=", 0), 0u) << url;
  EXPECT_NE(url.find("&raw=1&n=32768"), std::string::npos);
  ASSERT_FALSE(SetReconnectPolicy(R"({"notifyHost":"api.example.test","bulkProbe":false})"));
  EXPECT_EQ(legBulkURL(), "");
  ASSERT_FALSE(SetReconnectPolicy(R"({"notifyHost":"no_dots","bulkProbe":true})"));
  EXPECT_EQ(legBulkURL(), "");
  // The sense is inverted on the way: legUdpFull false in the policy becomes udpFullOff true.
  ASSERT_FALSE(SetReconnectPolicy(R"({"legUdpFull":false})"));
  EXPECT_TRUE(legPolicyNow().udpFullOff);
}

TEST(LegServices, QueryTokensAndRequiredLegs) {
  // The space, the slash and the two-byte é are dropped, while ':', '@', '_', '.' and '-' stay.
  // The next check shows the cut at 64 characters.
  EXPECT_EQ(legQueryToken("leg a:rst/é@x_1.2-3"), "lega:rst@x_1.2-3");
  EXPECT_EQ(legQueryToken(std::string(100, 'z')).size(), 64u);
  const std::string cfg = R"({"outbounds":[],"qxLegs":{"required":["b","a"]}})";
  // The config lists b before a, so this passes only if order is ignored. The last check has the
  // same tags but fails on the core kind.
  EXPECT_TRUE(legSameRequired("xray", cfg, {"a", "b"}));
  EXPECT_FALSE(legSameRequired("xray", cfg, {"a"}));
  EXPECT_FALSE(legSameRequired("singbox", cfg, {"a", "b"}));
}

TEST(LegServices, RefetchValuesOfTheLiveSelector) {
  setLiveTransport(nullptr);
  EXPECT_EQ(legRefetchQuery().core, "");
  auto t = std::make_shared<fakeTransport>();
  t->sel->snap.ActiveTCP = "leg one";
  // Six entries give three: the blank one is skipped without using up a place, and "d:freeze" and
  // "e:rst" fall past the limit. Spaces inside a tag go too, so "b b:hello" becomes "bb:hello".
  t->sel->snap.Dead = {"a:rst", "b b:hello", "", "c:probe", "d:freeze", "e:rst"};
  t->sel->snap.Required = {"x"};
  setLiveTransport(t);
  legRefetchValues v = legRefetchQuery();
  setLiveTransport(nullptr);
  EXPECT_EQ(v.core, "xray");
  EXPECT_EQ(v.sel, "legone");
  EXPECT_EQ(v.dead, "a:rst,bb:hello,c:probe");
  EXPECT_EQ(v.req, "1");
}

}  // namespace
}  // namespace config
