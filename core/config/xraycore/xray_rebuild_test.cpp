// The supervisor's in-place re-dial of an "xray" transport: a new instance
// swapped in and proved by a liveness probe through the transport; fresh
// configurations parked, adopted or reverted; every abort leaves the running
// instance in place.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/xray_carrier.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// Reads an HTTP request up to the end of its head; false when the client
// went away first.
bool readRequestHead(base::StreamConn& c) {
  std::string req;
  uint8_t buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = c.Read(buf);
    if (r.n == 0) return false;
    req.append(reinterpret_cast<char*>(buf), r.n);
  }
  return true;
}

// The liveness check service on a fixed loopback port, so that it can go
// away and come back: answers 204 to every request.
class rebuildCheckService {
 public:
  explicit rebuildCheckService(uint16_t port) : port_(port) {}
  ~rebuildCheckService() { Stop(); }
  bool Start() {
    auto ln = base::ListenTCP("127.0.0.1:" + std::to_string(port_));
    if (!ln) return false;
    srv_ = std::make_unique<xrayTestServer>(std::move(*ln), [](base::StreamConn& c) {
      if (!readRequestHead(c)) return;
      static const std::string resp = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      c.Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
    });
    return true;
  }
  void Stop() { srv_.reset(); }

 private:
  uint16_t port_;
  std::unique_ptr<xrayTestServer> srv_;
};

// A running session around one transport: retained instance, epoch, live
// transport and short probe limits; all undone at the end.
class XrayRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    checkPort = testsupport::FreePort(false);
    check = std::make_unique<rebuildCheckService>(checkPort);
    ASSERT_TRUE(check->Start());
    setLivenessCheckHost("127.0.0.1");
    livenessCheckPort.store(checkPort);
    livenessProbeTimeoutMs.store(1500);
    (void)drainRouteLog();
  }
  void TearDown() override {
    setLiveTransport(nullptr);
    closeAbandonedBox();
    if (t && t->inst) t->inst->Close();
    setLivenessCheckHost("connectivitycheck.gstatic.com");
    livenessCheckPort.store(80);
    livenessProbeTimeoutMs.store(5000);
  }

  // A session serving `json` as the sub-parser publishes it.
  void startSession(const std::string& json, bool retain = true) {
    t = xrayTestTransport(json, false);
    ASSERT_TRUE(t);
    if (retain) retainAndCloseStale(t->inst);
    epoch = nextConnEpoch();
    t->inst->drains()->bind(epoch);
    setLiveTransport(t);
  }

  // Freedom to wherever the dial goes, or redirected to `to`.
  static std::string freedom(const std::string& tag, const std::string& to = "") {
    std::string settings = to.empty() ? "" : fmt::format(R"(,"settings":{{"redirect":"{}"}})", to);
    return fmt::format(R"({{"outbounds":[{{"tag":"{}","protocol":"freedom"{}}}]}})", tag, settings);
  }
  // A configuration whose exit never answers: everything goes to a closed
  // port.
  static std::string deadExit() { return freedom("nowhere", "127.0.0.1:" + std::to_string(testsupport::FreePort())); }


 public:
  uint16_t checkPort = 0;
  std::unique_ptr<rebuildCheckService> check;
  xrayTransportPtr t;
  int64_t epoch = 0;
};

TEST_F(XrayRebuild, SameConfigBuildsANewInstanceThatThePairsDialsReach) {
  const std::string good = freedom("direct");
  startSession(good);
  xrayTestServer echo([](base::StreamConn& c) {
    uint8_t buf[256];
    for (auto r = c.Read(buf); r.n > 0; r = c.Read(buf)) c.Write({buf, r.n});
  });
  auto pair = t->pair("127.0.0.1:1");
  auto old = t->inst;
  t->lastErrLog.store(12345);
  // A connection made through the instance the re-dial retires.
  auto oldConn = std::make_shared<xrayErrTracker>(t, base::Now(), old);

  ASSERT_TRUE(t->rebuild("", epoch));
  EXPECT_NE(t->inst, old);
  EXPECT_EQ(retainedInstance(), t->inst) << "the new instance is the retained one";
  EXPECT_TRUE(testsupport::Eventually([&] { return old->ctx().IsDone(); }, 5s)) << "the old instance is closed";
  EXPECT_FALSE(t->inst->ctx().IsDone());
  EXPECT_EQ(t->inst->drains()->session.load(), epoch);
  // The stamp that held back error lines is gone, and a late error of the
  // retired instance (its connections fail as it closes) neither logs nor
  // takes the slot: the new instance's first outbound error is logged.  That
  // is the one submitted here, unless a connection of the new instance (the
  // re-dial's own probe) failed first and took the slot.
  EXPECT_NE(t->lastErrLog.load(), 12345) << "the old stamp still holds back the new instance's errors";
  oldConn->SubmitError(base::NewError("late error of the retired instance"));
  const int64_t beforeFirst = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::make_shared<xrayErrTracker>(t, base::Now(), t->inst)->SubmitError(base::NewError("first error after the re-dial"));
  EXPECT_NE(t->lastErrLog.load(), 0);
  EXPECT_EQ(t->rebuildJSON, good);
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("Connected via xray: freedom"), std::string::npos) << log;
  EXPECT_EQ(log.find("late error of the retired instance"), std::string::npos) << log;
  if (log.find("[xray] outbound error: first error after the re-dial") == std::string::npos) {
    EXPECT_LE(t->lastErrLog.load(), beforeFirst) << "the first error after the re-dial was held back by no error of "
                                                    "the new instance: "
                                                 << log;
  }

  // The pair made before the re-dial dials through the new instance.
  auto c = pair->DialStream(base::Context::Background(), echo.addr());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->SetDeadline(base::Now() + 5s);
  const std::string msg = "after the re-dial";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  std::string got(msg.size(), '\0');
  EXPECT_FALSE(base::ReadFull(**c, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).err);
  EXPECT_EQ(got, msg);
  (*c)->Close();
}

TEST_F(XrayRebuild, FreshConfigAnsweringIsKeptAsTheLastKnownGood) {
  startSession(freedom("direct"));
  const std::string fresh = freedom("fresh");
  ASSERT_TRUE(t->rebuild(fresh, epoch));
  EXPECT_EQ(t->rebuildJSON, fresh);
  EXPECT_FALSE(t->pendingInst);
}

// A fresh configuration whose exit does not answer is parked while it runs.
// The next same-configuration re-dial adopts it when it answers by then;
// otherwise it rebuilds the previous configuration and forgets the parked
// one.
TEST_F(XrayRebuild, ParkedFreshConfigIsAdoptedOrReverted) {
  struct tc {
    const char* name;
    bool freshExitDead;  // the fresh configuration's own exit never answers
  };
  for (const tc& c : {tc{"adopted once the exit answers", false}, tc{"reverted while it stays dead", true}}) {
    SCOPED_TRACE(c.name);
    const std::string good = freedom("direct");
    startSession(good);
    const std::string fresh = c.freshExitDead ? deadExit() : freedom("fresh");
    if (!c.freshExitDead) check->Stop();  // the exit is down while the fresh config is tried

    EXPECT_FALSE(t->rebuild(fresh, epoch));
    auto parked = t->inst;
    EXPECT_EQ(t->pendingInst, parked) << "the fresh instance keeps running, parked";
    EXPECT_EQ(t->pendingJSON, fresh);
    EXPECT_EQ(t->rebuildJSON, good) << "the last-known-good stays";
    std::string log = drainRouteLog();
    EXPECT_NE(log.find("[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness probe — "
                       "reporting the re-dial as failed"),
              std::string::npos)
        << log;

    if (!c.freshExitDead) {
      ASSERT_TRUE(check->Start());
    }
    EXPECT_TRUE(t->rebuild("", epoch));
    EXPECT_FALSE(t->pendingInst);
    EXPECT_TRUE(t->pendingJSON.empty());
    log = drainRouteLog();
    if (c.freshExitDead) {
      EXPECT_NE(t->inst, parked) << "rebuilt from the previous configuration";
      EXPECT_EQ(t->rebuildJSON, good);
      EXPECT_EQ(log.find("adopting it"), std::string::npos) << log;
    } else {
      EXPECT_EQ(t->inst, parked) << "adopted without a build";
      EXPECT_EQ(t->rebuildJSON, fresh);
      EXPECT_NE(log.find("[reconnect] xray: the parked fresh config IS the running instance AND that instance answers "
                         "a liveness probe — adopting it as the last-known-good"),
                std::string::npos)
          << log;
    }
    setLiveTransport(nullptr);
    t->inst->Close();
  }
}

// Each abort answers false; before the swap it leaves the running instance
// in place and closes the one it built.
TEST_F(XrayRebuild, AbortsLeaveTheRunningInstance) {
  struct tc {
    const char* name;
    std::string fresh;
    std::function<void(XrayRebuild&)> before;
    bool retain;
    const char* line;
    bool swapped;
  };
  const std::vector<tc> cases = {
      {"the build fails", "{", nullptr, true,
       "[reconnect] in-core re-dial FAILED (xray): ", false},
      {"the connection changed", "", [](XrayRebuild& f) { f.epoch = f.epoch - 1; }, true,
       "[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)", false},
      {"the instance serves another session", "",
       [](XrayRebuild& f) {
         f.t->inst->drains()->session.store(f.epoch - 1);
       },
       true, "[reconnect] xray re-dial ABORTED: the session this tunnel served is over (no re-dial after disconnect)",
       false},
      {"nothing retained", "", nullptr, false,
       "[reconnect] xray re-dial ABORTED: the session was closed while the instance was building — the fresh "
       "instance was closed instead of being left running untracked",
       true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    startSession(freedom("direct"), c.retain);
    if (c.before) c.before(*this);
    auto old = t->inst;
    const std::string oldJSON = t->rebuildJSON;
    (void)drainRouteLog();
    EXPECT_FALSE(t->rebuild(c.fresh, epoch));
    std::string log = drainRouteLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(t->rebuildJSON, oldJSON);
    EXPECT_FALSE(t->pendingInst);
    if (c.swapped) {
      auto fresh = t->inst;
      EXPECT_TRUE(testsupport::Eventually([&] { return fresh->ctx().IsDone(); }, 5s)) << "the new instance is closed";
    } else {
      EXPECT_EQ(t->inst, old);
      EXPECT_FALSE(old->ctx().IsDone());
    }
    setLiveTransport(nullptr);
    closeAbandonedBox();
    t->inst->Close();
    old->Close();
  }
}

// The instance a re-dial retires closes on a task of the transport's; the
// transport's end waits for it.  Each instance's observatory probes an exit
// that holds its answer for a while, and an instance's close waits for the
// probe round in flight: the retired instance is still closing when the
// re-dial returns.
TEST_F(XrayRebuild, TheTransportsEndWaitsForTheInstanceItRetired) {
  xrayTestServer slowExit([](base::StreamConn& c) {
    if (!readRequestHead(c)) return;
    std::this_thread::sleep_for(2s);
    static const std::string resp = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    c.Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
  });
  startSession(fmt::format(R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom"}}],)"
                           R"("observatory":{{"subjectSelector":["px-"],"probeURL":"http://{}/gen_204",)"
                           R"("probeInterval":"1h"}}}})",
                           slowExit.addr()));
  std::weak_ptr<xrayInstance> retired = t->inst;
  ASSERT_TRUE(t->rebuild("", epoch));
  auto live = t->inst;
  EXPECT_NE(retired.lock(), live);
  EXPECT_EQ(t->retiring.Started("xray-retire"), 1u);

  // The re-dial's probe connection lets go of the transport on a task of
  // its own as it closes: the transport ends where the test drops it.
  setLiveTransport(nullptr);
  ASSERT_TRUE(testsupport::Eventually([&] { return t.use_count() == 1; }, 5s)) << t.use_count();
  t.reset();
  EXPECT_TRUE(retired.expired()) << "the retired instance is still closing after the transport is gone";
  live->Close();
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// A selector whose required leg is down, or not.
class requiredDownSelector : public testing::quietLegSelector {
 public:
  explicit requiredDownSelector(bool down) : down_(down) {}
  bool requiredDown() override { return down_; }
  bool blocked() override { return down_; }

 private:
  bool down_;
};

// A re-dial while the pool's required leg cannot be used rebuilds, keeps
// the fresh configuration and answers at once: the selector blocks and
// re-checks, so no liveness probe judges the exit.  Otherwise the exit that
// does not answer parks the fresh configuration and the re-dial fails.
TEST_F(XrayRebuild, ARequiredLegDownKeepsTheFreshConfigWithoutProbingTheExit) {
  for (bool down : {true, false}) {
    SCOPED_TRACE(down ? "required leg down" : "no required leg down");
    const std::string first = xrayTestVlessPool(testsupport::FreePort());
    startSession(first);
    t->sel = std::make_shared<requiredDownSelector>(down);
    check->Stop();  // the exit would not answer
    const std::string fresh = xrayTestVlessPool(testsupport::FreePort());
    EXPECT_EQ(t->rebuild(fresh, epoch), down);
    const std::string log = drainRouteLog();
    const std::string line =
        "[reconnect] in-core re-dial: xray instance rebuilt; its required leg cannot be used now — the tunnel stays "
        "up and blocks, the leg selector re-checks it";
    EXPECT_EQ(log.find(line) != std::string::npos, down) << log;
    EXPECT_EQ(log.find("did NOT answer a liveness probe") != std::string::npos, !down) << log;
    EXPECT_EQ(t->runningConfigJSON(), down ? fresh : first);
    ASSERT_TRUE(check->Start());
    setLiveTransport(nullptr);
    t->sel = nullptr;
    t->inst->Close();
  }
}

// The same re-dial on the product's own selector: a pool whose required leg
// refuses blocks as the selector's race ends, and the rebuild then keeps
// the fresh configuration on the selector's answer, not on a probe.
TEST_F(XrayRebuild, TheProductsSelectorWithItsRequiredLegDownKeepsTheFreshConfig) {
  const std::string first = xrayTestVlessPool(testsupport::FreePort(), "px-a");
  t = xraySelTestTransport(first);
  ASSERT_TRUE(t);
  retainAndCloseStale(t->inst);
  epoch = nextConnEpoch();
  t->inst->drains()->bind(epoch);
  setLiveTransport(t);
  auto sel = t->startSelector(t->plan, epoch);
  ASSERT_TRUE(testsupport::Eventually([&] { return t->requiredDown(); }, 30s)) << drainRouteLog();
  EXPECT_EQ(t->requiredTags(), std::vector<std::string>{"px-a"});
  check->Stop();  // the exit would not answer

  const std::string fresh = xrayTestVlessPool(testsupport::FreePort(), "px-a");
  EXPECT_TRUE(t->rebuild(fresh, epoch));
  const std::string log = drainRouteLog();
  EXPECT_NE(log.find("[reconnect] in-core re-dial: xray instance rebuilt; its required leg cannot be used now — the "
                     "tunnel stays up and blocks, the leg selector re-checks it"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("did NOT answer a liveness probe"), std::string::npos) << log;
  EXPECT_EQ(t->runningConfigJSON(), fresh);
  ASSERT_TRUE(check->Start());
  sel->close("test over");
  setLiveTransport(nullptr);
}

}  // namespace
}  // namespace config
