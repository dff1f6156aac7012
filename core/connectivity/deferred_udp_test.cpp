/*
 * Exercises the deferred verdict from reset to delivery, using loopback listeners and replaceable
 * hooks for the verdict source, the path identity and the resolver. The usual course is to arm a
 * generation, attach recorders, settle and read what the recorders got. A read with zero wait
 * shows that delivery happened on the calling thread, while a longer one leaves time for a
 * background re-probe. The record and the hooks are global, so the fixture puts them back after
 * each test.
 */
#include "core/connectivity/deferred_udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/connectivity/test_servers.h"
#include "core/platerrors/platform_error.h"
#include "platform/base/sysnet.h"

namespace connectivity {
namespace {

using namespace std::chrono_literals;

// An error of another kind yields a marked text instead of a failure here, so the comparison in
// the test fails and prints what really arrived.
std::string messageOf(const base::Error& err) {
  auto* box = base::errors::As<platerrors::PlatformErrorBox>(err);
  return box && box->record() ? box->record()->Message : "<not a platform error: " + err.Text() + ">";
}

// Collects what a sink is given.
struct Recorder {
  // The sink holds its own reference to the channel, so a re-probe that ends after the Recorder is
  // gone still has a valid place to send to.
  std::shared_ptr<base::Channel<base::Error>> got = std::make_shared<base::Channel<base::Error>>(8);
  DeferredUDPApply apply() {
    auto ch = got;
    return [ch](const base::Error& e) { ch->TrySend(e); };
  }
  std::optional<base::Error> next(base::Duration d = 5s) { return got->RecvFor(d); }
};

class DeferredUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = checkTimings();
    savedResolver_ = udpCheckResolver();
  }
  void TearDown() override {
    // A background probe still uses the timings and hooks, so the wait comes before they are put
    // back. Idle is judged by the sockets the listeners have handed out.
    for (const auto& l : testing::ListenersOfTest()) EXPECT_TRUE(l->WaitIdle()) << "a re-probe never ended";
    testing::ListenersOfTest().clear();
    SetCheckTimings(saved_);
    SetUDPCheckResolver(savedResolver_);
    SetUDPVerdictSource(nullptr);
    SetUDPPathIdentity(nullptr);
    // Besides clearing the record, this raises the generation, so a re-probe left over from the
    // test can no longer store its result or call its sink.
    deferredUDPReset();
  }
  // Changes the await time alone and keeps the other timings; TearDown restores the saved set.
  void awaitFor(base::Duration d) {
    auto t = checkTimings();
    t.deferredAwait = d;
    SetCheckTimings(t);
  }

 private:
  CheckTimings saved_;
  std::string savedResolver_;
};

// The counter lives as long as the process and runs on across tests, so the expected texts are
// built from the returned number. If the reset returns 7, the texts are "7:pending" and
// "7:supported", and the next reset gives 8.
TEST_F(DeferredUDPTest, StateTextFollowsTheGeneration) {
  uint64_t gen = deferredUDPReset();
  EXPECT_EQ(DeferredUDPVerdictState(), "");
  deferredUDPArm(gen, testing::NewCountingListener());
  EXPECT_EQ(DeferredUDPVerdictState(), std::to_string(gen) + ":pending");
  deferredUDPSettle(gen, base::Error());
  EXPECT_EQ(DeferredUDPVerdictState(), std::to_string(gen) + ":supported");

  gen = deferredUDPReset();
  deferredUDPArm(gen, testing::NewCountingListener());
  deferredUDPSettle(gen, udpUnsupportedError("x"));
  EXPECT_EQ(DeferredUDPVerdictState(), std::to_string(gen) + ":unsupported");

  uint64_t next = CancelDeferredUDPVerdict();
  EXPECT_EQ(next, gen + 1);
  EXPECT_EQ(DeferredUDPVerdictState(), "") << "the tunnel measuring UDP itself returns to idle";
}

TEST_F(DeferredUDPTest, AttachWhileIdlePendingAndSettled) {
  Recorder idle;
  deferredUDPReset();
  EXPECT_FALSE(AttachDeferredUDPVerdict(testing::NewCountingListener(), idle.apply())) << "nothing pending, nothing settled";
  // An empty apply function is refused before the record is looked at, so this holds in whatever
  // state the record is.
  EXPECT_FALSE(AttachDeferredUDPVerdict(testing::NewCountingListener(), nullptr));

  uint64_t gen = deferredUDPReset();
  auto measured = testing::NewCountingListener();
  deferredUDPArm(gen, measured);
  // Arming a superseded generation changes nothing.
  deferredUDPArm(gen - 1, measured);
  Recorder first, second;
  std::vector<int> order;
  std::mutex mu;
  ASSERT_TRUE(AttachDeferredUDPVerdict(measured, [&](const base::Error&) {
    std::lock_guard lk(mu);
    order.push_back(1);
  }));
  ASSERT_TRUE(AttachDeferredUDPVerdict(measured, [&](const base::Error&) {
    std::lock_guard lk(mu);
    order.push_back(2);
  }));
  // Attached last and on another listener. Sinks run in the order they were attached, so once this
  // one has its value, both entries of `order` have been written.
  ASSERT_TRUE(AttachDeferredUDPVerdict(testing::NewCountingListener(), first.apply()));
  EXPECT_FALSE(first.next(50ms)) << "nothing is delivered before the verdict";
  deferredUDPSettle(gen, base::Error());
  auto v = first.next();
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v) << "a supported verdict goes to every sink, whatever its path";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }

  // Settled: a new sink gets the stored verdict at once.
  ASSERT_TRUE(AttachDeferredUDPVerdict(testing::NewCountingListener(), second.apply()));
  // Zero wait is enough because a supported verdict is applied inside the attach call, without a
  // path comparison or a task.
  v = second.next(0ms);
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST_F(DeferredUDPTest, ASupersededVerdictIsDropped) {
  uint64_t old = deferredUDPReset();
  deferredUDPArm(old, testing::NewCountingListener());
  Recorder sink;
  ASSERT_TRUE(AttachDeferredUDPVerdict(testing::NewCountingListener(), sink.apply()));
  uint64_t gen = deferredUDPReset();
  deferredUDPArm(gen, testing::NewCountingListener());
  // The old number is compared before a field is written, so the new generation stays pending and
  // its measured listener is kept.
  deferredUDPSettle(old, udpUnsupportedError("late"));
  EXPECT_EQ(DeferredUDPVerdictState(), std::to_string(gen) + ":pending");
  EXPECT_FALSE(sink.next(50ms)) << "the old check's sinks were dropped with it";
}

TEST_F(DeferredUDPTest, UnsupportedOnTheSamePathIsAppliedAtOnce) {
  uint64_t gen = deferredUDPReset();
  auto measured = testing::NewCountingListener();
  deferredUDPArm(gen, measured);
  // Two different listener objects on one path (a rebuilt client on the
  // same core switch).
  static int pathKey;
  auto rebuilt = testing::NewCountingListener();
  // Both listeners get the same type and the same key, so they compare equal although their
  // pointers differ. Other listeners have no identity and would be probed again.
  SetUDPPathIdentity([&](const PacketListenerPtr& l) -> std::optional<UDPPathIdentity> {
    if (l == measured || l == rebuilt) return UDPPathIdentity{typeid(int), &pathKey};
    return std::nullopt;
  });
  Recorder same, sameObject;
  ASSERT_TRUE(AttachDeferredUDPVerdict(rebuilt, same.apply()));
  ASSERT_TRUE(AttachDeferredUDPVerdict(measured, sameObject.apply()));
  deferredUDPSettle(gen, udpUnsupportedError("no UDP"));
  for (Recorder* r : {&same, &sameObject}) {
    auto v = r->next(0ms);
    ASSERT_TRUE(v) << "applied on the settling task";
    EXPECT_EQ(messageOf(*v), "no UDP");
  }
}

TEST_F(DeferredUDPTest, UnsupportedOnAnotherPathReprobesThatListener) {
  uint64_t gen = deferredUDPReset();
  auto measured = testing::NewCountingListener();
  auto other = testing::NewCountingListener();
  deferredUDPArm(gen, measured);
  std::atomic<int> asked{0};
  // The channel already holds its value when it is returned, so the re-probe reads "supported"
  // without waiting and does not go on to the DNS probe.
  SetUDPVerdictSource([&](const PacketListenerPtr& l) {
    EXPECT_EQ(l, other) << "the re-check measures the tunnel's own listener";
    ++asked;
    auto ch = std::make_shared<base::Channel<base::Error>>(1);
    ch->TrySend(base::Error());
    return std::pair<UDPVerdictChan, bool>(ch, true);
  });
  Recorder sink;
  ASSERT_TRUE(AttachDeferredUDPVerdict(other, sink.apply()));
  deferredUDPSettle(gen, udpUnsupportedError("no UDP on the measured path"));
  auto v = sink.next();
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v) << "the re-check's own result is applied: " << v->Text();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(DeferredUDPVerdictState(), std::to_string(gen) + ":supported") << "and stored";
  // The re-check's listener is now the measured one.
  Recorder later;
  // The stored verdict is the re-check's by now, so this sink is served within the attach call,
  // hence the zero wait below.
  ASSERT_TRUE(AttachDeferredUDPVerdict(other, later.apply()));
  ASSERT_TRUE(later.next(0ms));
}

TEST_F(DeferredUDPTest, ReprobeWithoutASourceRunsTheDNSProbe) {
  testing::UDPResponder resolver;
  ASSERT_TRUE(resolver.ok());
  SetUDPCheckResolver(resolver.address());
  uint64_t gen = deferredUDPReset();
  // No identity hook is set, so two separate listener objects count as different paths, and the
  // unsupported verdict below starts a re-probe.
  deferredUDPArm(gen, testing::NewCountingListener());
  Recorder sink;
  ASSERT_TRUE(AttachDeferredUDPVerdict(testing::NewCountingListener(), sink.apply()));
  deferredUDPSettle(gen, udpUnsupportedError("no UDP"));
  auto v = sink.next();
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v) << v->Text();
  // One datagram shows that the probe really went to the configured resolver and was content with
  // its first answer.
  EXPECT_EQ(resolver.received().size(), 1u);
}

TEST_F(DeferredUDPTest, ReprobeTimesOut) {
  awaitFor(100ms);
  uint64_t gen = deferredUDPReset();
  deferredUDPArm(gen, testing::NewCountingListener());
  // The channel stays open and empty, so the re-probe waits the full 100 ms. A timeout is final:
  // no DNS probe follows it, and the message is the one with "re-check".
  SetUDPVerdictSource([](const PacketListenerPtr&) {
    return std::pair<UDPVerdictChan, bool>(std::make_shared<base::Channel<base::Error>>(1), true);
  });
  Recorder sink;
  ASSERT_TRUE(AttachDeferredUDPVerdict(testing::NewCountingListener(), sink.apply()));
  deferredUDPSettle(gen, udpUnsupportedError("no UDP"));
  auto v = sink.next();
  ASSERT_TRUE(v);
  EXPECT_EQ(messageOf(*v), "UDP connectivity re-check timed out");
}

// Runs each way a wait can end through the same steps. The channel is fed before the await starts,
// so only the case "nothing" uses up the 100 ms.
TEST_F(DeferredUDPTest, AwaitSettlesOnValueCloseOrTimeout) {
  awaitFor(100ms);
  struct Case {
    std::string name;
    std::function<void(base::Channel<base::Error>&)> feed;
    std::string message;  // empty: supported
  };
  const std::vector<Case> cases = {
      {"value", [](base::Channel<base::Error>& c) { c.TrySend(base::Error()); }, ""},
      {"error value", [](base::Channel<base::Error>& c) { c.TrySend(udpUnsupportedError("from the source")); },
       "from the source"},
      {"closed", [](base::Channel<base::Error>& c) { c.Close(); },
       "the UDP verdict source went away before its verdict"},
      {"nothing", [](base::Channel<base::Error>&) {}, "UDP connectivity check timed out"},
  };
  for (const auto& c : cases) {
    uint64_t gen = deferredUDPReset();
    auto listener = testing::NewCountingListener();
    deferredUDPArm(gen, listener);
    Recorder sink;
    // Attaching the measured listener itself keeps the unsupported cases from starting a re-probe,
    // which would replace the message under test.
    ASSERT_TRUE(AttachDeferredUDPVerdict(listener, sink.apply()));
    auto ch = std::make_shared<base::Channel<base::Error>>(1);
    c.feed(*ch);
    deferredUDPAwait(gen, ch);
    auto v = sink.next(0ms);
    ASSERT_TRUE(v) << c.name;
    if (c.message.empty()) {
      EXPECT_FALSE(*v) << c.name;
    } else {
      EXPECT_EQ(messageOf(*v), c.message) << c.name;
      auto* box = base::errors::As<platerrors::PlatformErrorBox>(*v);
      ASSERT_TRUE(box) << c.name;
      EXPECT_EQ(box->record()->Code, platerrors::ProxyServerUDPUnsupported) << c.name;
    }
  }
}

TEST_F(DeferredUDPTest, APanickingSinkDoesNotStopTheOthers) {
  uint64_t gen = deferredUDPReset();
  auto listener = testing::NewCountingListener();
  deferredUDPArm(gen, listener);
  // The throwing sink is attached first, so the recorder gets its value only if the exception is
  // caught for each sink and not around the whole loop.
  ASSERT_TRUE(AttachDeferredUDPVerdict(listener, [](const base::Error&) { throw std::runtime_error("sink broke"); }));
  Recorder after;
  ASSERT_TRUE(AttachDeferredUDPVerdict(listener, after.apply()));
  deferredUDPSettle(gen, base::Error());
  EXPECT_TRUE(after.next(0ms));
  EXPECT_EQ(DeferredUDPVerdictState(), std::to_string(gen) + ":supported");
}

TEST_F(DeferredUDPTest, SamePacketListener) {
  auto a = testing::NewCountingListener();
  auto b = testing::NewCountingListener();
  EXPECT_FALSE(samePacketListener(nullptr, a));
  EXPECT_FALSE(samePacketListener(a, nullptr));
  // Pointers are compared before the identity hook is asked, so an object equals itself even
  // without a hook, and at the end of this test even with a throwing one.
  EXPECT_TRUE(samePacketListener(a, a));
  EXPECT_FALSE(samePacketListener(a, b)) << "no identity hook";
  // The addresses of these two variables serve as keys; their values are not used. Identities
  // match only if type and key both agree, so (int, k1) differs from (long, k1) and from (int,
  // k2).
  static int k1, k2;
  SetUDPPathIdentity([&](const PacketListenerPtr& l) -> std::optional<UDPPathIdentity> {
    if (l == a) return UDPPathIdentity{typeid(int), &k1};
    if (l == b) return UDPPathIdentity{typeid(long), &k1};  // same key, another kind
    return UDPPathIdentity{typeid(int), &k2};
  });
  EXPECT_FALSE(samePacketListener(a, b));
  EXPECT_FALSE(samePacketListener(a, testing::NewCountingListener()));
  SetUDPPathIdentity([](const PacketListenerPtr&) -> std::optional<UDPPathIdentity> {
    throw std::runtime_error("identity broke");
  });
  EXPECT_FALSE(samePacketListener(a, b));
  EXPECT_TRUE(samePacketListener(a, a));
}

}  // namespace
}  // namespace connectivity
