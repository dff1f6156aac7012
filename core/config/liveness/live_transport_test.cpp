/*
 * Exercises the process-wide registries (retained instance, reuse entry, published transport, leg
 * selectors, supervisor kick), the liveness probe and the writing of verdicts. Scripted instances,
 * transports and selectors go in through the public functions, and the tests read back what was
 * closed, offered, sent or written. Because the registries outlive a test, `RegistryTest` empties
 * three of them after each case, and the other tests undo their own changes. Closes run on other
 * tasks, so tests wait for a signal before they count them.
 */
#include "core/config/liveness/live_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/liveness_testing.h"
#include "core/config/liveness/quiet_selector_testing.h"
#include "core/config/platformmode/platformmode.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_state.h"

namespace config {
namespace {

using testing::checkServer;
using testing::Eventually;
using testing::fakeInstance;
using testing::fakeTransport;

class RegistryTest : public ::testing::Test {
 protected:
  // Entries are stored and offered only while `appleNativeDesktop` is set, so the flag is raised
  // before each case.
  void SetUp() override {
    appleNativeDesktop.store(true);
    sbReuseTTLms.store(30'000);
  }
  void TearDown() override {
    appleNativeDesktop.store(false);
    sbReuseTTLms.store(30'000);
    // A take consumes the entry whatever key it asks for, so a key that does not match is enough
    // here.
    sbReuseTake("");  // empties the cache
    // An instance left retained would be closed by the next case's first retain and could disturb
    // its counts.
    closeAbandonedBox();
    setLiveTransport(nullptr);
  }
  // Gives a non-null maker of empty pairs. An entry without a maker is never offered, so cases
  // that expect an offer need one even though they never use the pair.
  std::function<TransportPairPtr()> makePair() {
    return [] { return std::make_shared<TransportPair>(); };
  }
};

// The entry's instance is retained first, since an entry is refused when its instance is not the
// retained one.
TEST_F(RegistryTest, ReuseEntryIsOfferedOnceForItsKey) {
  auto inst = std::make_shared<fakeInstance>();
  retainAndCloseStale(inst);
  sbReusePut("k1", inst, "1.2.3.4:443", makePair(), nullptr);
  EXPECT_EQ(sbReuseTake("other"), nullptr);  // a wrong key consumes the entry too
  // The failed take above left the cache empty, so the entry has to be put again before its own
  // key can succeed.
  sbReusePut("k1", inst, "1.2.3.4:443", makePair(), nullptr);
  auto e = sbReuseTake("k1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->instance, inst);
  EXPECT_EQ(e->firstHop, "1.2.3.4:443");
  EXPECT_EQ(sbReuseTake("k1"), nullptr);
}

// Walks through the reasons for a refusal one at a time. Each step puts a fresh entry under the
// same key "k" and changes a single condition, so a null answer can be pinned on that condition.
TEST_F(RegistryTest, ReuseRefusedWhenInstanceReplacedExpiredOrOutsideExtension) {
  auto inst = std::make_shared<fakeInstance>();
  retainAndCloseStale(inst);
  sbReusePut("k", inst, "", makePair(), nullptr);
  retainAndCloseStale(std::make_shared<fakeInstance>());
  EXPECT_EQ(sbReuseTake("k"), nullptr) << "the instance was replaced by another build";

  // From here on the entries name the instance that is really retained, which rules out a mismatch
  // as the cause of the later refusals.
  auto cur = retainedInstance();
  // The lifetime is read when the entry is put, so it must be shortened first: 30 ms of life
  // against a sleep of 60 ms.
  sbReuseTTLms.store(30);
  sbReusePut("k", cur, "", makePair(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sbReuseTake("k"), nullptr) << "expired";

  // Back to 30 s, so that the missing maker and not the clock explains the next refusal.
  sbReuseTTLms.store(30'000);
  sbReusePut("k", cur, "", nullptr, nullptr);
  EXPECT_EQ(sbReuseTake("k"), nullptr) << "no pair maker";

  // The flag is off for the put and on again for the take, which shows that the put itself stored
  // nothing.
  appleNativeDesktop.store(false);
  sbReusePut("k", cur, "", makePair(), nullptr);
  appleNativeDesktop.store(true);
  EXPECT_EQ(sbReuseTake("k"), nullptr) << "nothing is stored in the app's copy";
  // The reverse order: the entry is stored with the flag on, and the take is refused with it off.
  sbReusePut("k", cur, "", makePair(), nullptr);
  appleNativeDesktop.store(false);
  EXPECT_EQ(sbReuseTake("k"), nullptr) << "nothing is taken in the app's copy";
}

TEST_F(RegistryTest, ClearSingboxReuseDropsTheEntryAndTellsTheEngine) {
  int told = 0;
  coreRuntimeHooks h;
  h.xrayDownloadLegNetworkChanged = [&] { ++told; };
  setCoreRuntimeHooks(h);
  auto inst = std::make_shared<fakeInstance>();
  retainAndCloseStale(inst);
  sbReusePut("k", inst, "", makePair(), nullptr);
  ClearSingboxReuse();
  EXPECT_EQ(sbReuseTake("k"), nullptr);
  EXPECT_EQ(told, 1);
  // The installed hook refers to the local `told`, so it has to be removed before the test
  // returns.
  setCoreRuntimeHooks({});
}

// Follows two instances through retain, replace and session end. Retaining `a` twice must leave it
// open; only the arrival of `b` ends its drains and closes it.
TEST_F(RegistryTest, RetainingClosesTheOldInstanceOnceAndEndsItsDrains) {
  std::vector<coreInstance*> drained;
  coreRuntimeHooks h;
  h.stopSessionDrains = [&](const coreInstancePtr& i) { drained.push_back(i.get()); };
  setCoreRuntimeHooks(h);
  auto a = std::make_shared<fakeInstance>();
  auto b = std::make_shared<fakeInstance>();
  retainAndCloseStale(a);
  retainAndCloseStale(a);
  retainAndCloseStale(b);
  ASSERT_TRUE(a->closed.WaitFor(std::chrono::seconds(5)));
  // Leaves time for a mistaken second close to arrive, since the signal only proves that the first
  // one happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 0);
  // One entry means the drains were ended once, for the replaced instance and not for the repeated
  // retain of the same one.
  EXPECT_EQ(drained, std::vector<coreInstance*>{a.get()});
  closeAbandonedBox();
  ASSERT_TRUE(b->closed.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(retainedInstance(), nullptr);
  // The hook writes to the local `drained` and must not outlive it.
  setCoreRuntimeHooks({});
}

// An instance whose close takes a while and says so on standard error
// once it is done.
class slowClosingInstance : public coreInstance {
 public:
  void Close() override {
    // Long enough that a process which did not wait would be gone before the line below is
    // written.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written straight to descriptor 2, without a stream buffer that would need flushing while the
    // process exits. The size less one leaves out the terminating zero.
    static const char kDone[] = "the retired instance closed\n";
    (void)!::write(2, kDone, sizeof(kDone) - 1);
  }
};

// The instances the process lets go of close on tasks of the registry's,
// and the process's end waits for them: a process that exits right after
// replacing, abandoning or switching away from its instance still sees that
// close to its end.
TEST(RegistryAtExit, TheProcessEndWaitsForTheInstancesItLetGo) {
  // The "threadsafe" style runs the test binary again for each child instead of continuing in a
  // fork of a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*letGo)(const coreInstancePtr& inst);
  };
  const Case cases[] = {
      {"replaced by a newer build",
       [](const coreInstancePtr& inst) {
         retainAndCloseStale(inst);
         retainAndCloseStale(std::make_shared<fakeInstance>());
       }},
      {"abandoned at the session end",
       [](const coreInstancePtr& inst) {
         retainAndCloseStale(inst);
         closeAbandonedBox();
       }},
      {"retired by a switch to another core",
       [](const coreInstancePtr& inst) { closeCrossCoreInstance(inst, std::make_shared<fakeTransport>()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child exits as soon as the instance is let go, so the message can reach standard error
    // only if the exit waits for the closing task. Exit code 0 also shows that the wait ended
    // normally.
    EXPECT_EXIT(
        {
          c.letGo(std::make_shared<slowClosingInstance>());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "the retired instance closed");
  }
}

// Each refused call breaks exactly one condition: first the epoch (`e - 1`) with the right old
// transport, then the old transport with the right epoch. The published transport must stay `a`
// until both hold.
TEST_F(RegistryTest, ReplacingTheLiveTransportNeedsTheCurrentEpochAndTheExpectedOld) {
  auto a = std::make_shared<fakeTransport>();
  auto b = std::make_shared<fakeTransport>();
  int64_t e = nextConnEpoch();
  setLiveTransport(a);
  EXPECT_FALSE(setLiveTransportForEpoch(a, b, e - 1));
  EXPECT_FALSE(setLiveTransportForEpoch(b, b, e));
  EXPECT_EQ(liveTransportNow(), a);
  EXPECT_TRUE(setLiveTransportForEpoch(a, b, e));
  EXPECT_EQ(liveTransportNow(), b);
}

TEST_F(RegistryTest, ProbeLiveTunnelWithoutTransportAnswersAtOnce) {
  setLiveTransport(nullptr);
  EXPECT_FALSE(HasLiveTunnel());
  EXPECT_FALSE(ProbeLiveTunnel());
  // Points the check host and port at a loopback server, so the probe never leaves the machine.
  checkServer srv;
  auto t = std::make_shared<fakeTransport>();
  bool sawKey = false;
  t->sawProbeKey = &sawKey;
  setLiveTransport(t);
  EXPECT_TRUE(HasLiveTunnel());
  EXPECT_TRUE(ProbeLiveTunnel());
  EXPECT_TRUE(sawKey) << "a probe dial carries the probe mark";
  // The server still answers; only the transport's dial fails now, and that alone makes the probe
  // false.
  t->up = false;
  EXPECT_FALSE(ProbeLiveTunnel());
}

// ---- The probe ----

struct probeCase {
  // Also becomes the last part of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* name;
  std::string reply;  // raw bytes the server writes
  int holdMs;         // the server stays silent this long afterwards
  bool alive;
};

class ProbeTest : public ::testing::TestWithParam<probeCase> {};

// The server plays one scripted reply per case, and the probe must send exactly one request, with
// the host alone in its Host header even though the port is not 80.
TEST_P(ProbeTest, StatusLineDecides) {
  const probeCase& c = GetParam();
  // Short enough that the silent peer, which holds the connection for 1500 ms, is judged by the
  // limit and not by the connection's end.
  livenessProbeTimeoutMs.store(400);
  http::TestServer srv([&](const http::TestServer::Req&, base::StreamConn& conn) {
    if (!c.reply.empty()) http::TestServer::Reply(conn, c.reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
  });
  auto ap = base::AddrPort::Parse(srv.Addr());
  setLivenessCheckHost("127.0.0.1");
  livenessCheckPort.store(ap->port);
  bool alive = probeLiveness([](const base::Context& ctx, std::string_view a) { return base::DialTCP(ctx, a); });
  EXPECT_EQ(alive, c.alive);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head,
            "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n");
  // Limit and port are process-wide settings, so later tests need their usual values back.
  livenessProbeTimeoutMs.store(5000);
  livenessCheckPort.store(80);
}

// A status line counts whatever its code, so 204 and 302 both mean alive. It has to be complete,
// though: "HTTP/1.1" with no status after it, a 204 line without its line end, and another
// protocol's greeting all mean dead.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeTest,
    ::testing::Values(probeCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 0, true},
                      probeCase{"AnyStatus", "HTTP/1.0 302 Found\r\nLocation: /\r\n\r\n", 0, true},
                      probeCase{"ShortLine", "HTTP/1.1\n", 0, false},
                      probeCase{"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", 0, false},
                      probeCase{"NoLineEnd", "HTTP/1.1 204 No Content", 0, false},
                      probeCase{"SilentPeer", "", 1500, false}),
    [](const ::testing::TestParamInfo<probeCase>& i) { return std::string(i.param.name); });

// A refused dial is final: the count of 1 shows there is no second attempt. An empty dial function
// is answered with false instead of being called.
TEST(Probe, FailedDialIsDeadWithoutWaiting) {
  int dials = 0;
  EXPECT_FALSE(probeLiveness([&](const base::Context&, std::string_view) -> base::Result<base::StreamConnPtr> {
    ++dials;
    return base::NewError("refused");
  }));
  EXPECT_EQ(dials, 1);
  EXPECT_FALSE(probeLiveness(nullptr));
}

// ---- Kicks and selectors ----

class fakeSelector : public testing::quietLegSelector {
 public:
  std::string activeTCP() override { return "a"; }
  bool blocked() override { return isBlocked; }
  // Only records the reason; it does not unregister itself, so leaving the registry is up to the
  // caller.
  void close(std::string_view r) override { closedWith = std::string(r); }
  bool isBlocked = false;
  std::string closedWith;
};

TEST(LegSelectors, CloseWakesOnlyASupervisorOfAnOlderEpoch) {
  auto sel = std::make_shared<fakeSelector>();
  registerLegSelector(sel);
  EXPECT_EQ(legSelRegistered(), 1);
  auto k = std::make_shared<supKick>();
  // The kick carries the epoch current at this moment, so the first close finds a supervisor of
  // the same epoch and leaves it alone.
  k->epoch = currentConnEpoch();
  publishSupKick(k);
  closeLegSelectors("vpn closed");
  EXPECT_EQ(sel->closedWith, "vpn closed");
  EXPECT_EQ(k->ch->Size(), 0u) << "the current epoch's supervisor is not woken";
  // Moving the epoch on makes the published kick the older one. Two closes follow, yet its channel
  // has room for one value, so its size stays 1.
  nextConnEpoch();
  closeLegSelectors("vpn closed");
  closeLegSelectors("vpn closed");
  EXPECT_EQ(k->ch->Size(), 1u) << "woken once; kicks never pile up";
  unregisterLegSelector(sel.get());
  EXPECT_EQ(legSelRegistered(), 0);
  publishSupKick(nullptr);
}

class VerdictTest : public testing::StateDirTest {};

// Makes the same call twice with the selector blocked and then not, so the difference in the file
// comes from `blocked()` alone.
TEST_F(VerdictTest, BlockedSelectorOnlyRestampsTheStandingVerdict) {
  auto sel = std::make_shared<fakeSelector>();
  writeReconnectStateEsc(true, false, false);
  // Moves the fake clock 5 s on, so a fresh stamp can be told from the one written with the
  // standing verdict.
  testing::fakeUnixMilli() += 5000;
  sel->isBlocked = true;
  supervisorVerdict(sel, false, true, true);
  std::string text = readReconnectStateFile().value_or("");
  // The call passed alive=false, so finding true proves that the flags were left as they stood.
  EXPECT_NE(text.find("\"alive\":true"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(testing::fakeUnixMilli())), std::string::npos) << text;
  sel->isBlocked = false;
  supervisorVerdict(sel, false, true, true);
  text = readReconnectStateFile().value_or("");
  EXPECT_NE(text.find("\"alive\":false,\"reconnecting\":true,\"escalate\":true"), std::string::npos) << text;
  clearReconnectState();
}

}  // namespace
}  // namespace config
