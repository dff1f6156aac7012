// The reapers and guard statistics: idle half-closed flows, stalled
// receives, the once-only guard lines and the counters' text.
#include <gtest/gtest.h>

#include <regex>

#include "platform/base/log.h"
#include "packetstack/teststack.h"

namespace core {
namespace {

using namespace teststack;

// Both reapers take the current time as an argument, so the tests pass a flow's own stamp plus an
// offset instead of waiting these periods out.
constexpr std::chrono::nanoseconds k300s = std::chrono::seconds(300);
constexpr std::chrono::nanoseconds k30s = std::chrono::seconds(30);

// A write-closed flow whose FIN the app acknowledged.
TCPConnPtr halfClosed(StackTest* t, AppFlow& f) {
  TCPConnPtr c = t->accept(f);
  if (!c) return c;
  EXPECT_TRUE(c->CloseWrite().ok());
  // Until the FIN is acknowledged it sits in the pcb's unsent or unacked queue, and
  // abortIfIdleHalfClosed would restart the clock instead of aborting.
  f.recv();
  f.sendAck();
  return c;
}

using ReaperTest = StackTest;

TEST_F(ReaperTest, IdleHalfClosedFlowIsAbortedAfter300s) {
  AppFlow f = flow("10.0.0.2:7001", "192.0.2.1:80");
  TCPConnPtr c = halfClosed(this, f);
  ASSERT_NE(c, nullptr);
  const int64_t at = impl(c)->halfClosedAt.load();
  ASSERT_NE(at, 0);
  const uint64_t before = guards.idleHalfClose.load();
  // The cutoff is at + 299 s - 300 s, one second before the stamp, so the flow is skipped.
  reapIdleHalfClosed(at + (k300s - std::chrono::seconds(1)).count(), k300s);
  EXPECT_EQ(impl(c)->currentState(), tcpConnState::WriteClosed);
  // Now the cutoff equals the stamp. Only stamps later than the cutoff are skipped, so exactly 300
  // s is already due.
  reapIdleHalfClosed(at + k300s.count(), k300s);
  EXPECT_EQ(impl(c)->currentState(), tcpConnState::Closed);
  EXPECT_EQ(guards.idleHalfClose.load(), before + 1);
  f.recv();
  EXPECT_TRUE(f.gotRst);
  ReadOut r = readFor(c, 8);
  EXPECT_TRUE(r.r.err);
}

TEST_F(ReaperTest, UnacknowledgedDataPostponesTheIdleAbort) {
  AppFlow f = flow("10.0.0.2:7002", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Write(text("unacked")).err.ok());
  ASSERT_TRUE(c->CloseWrite().ok());
  const int64_t at = impl(c)->halfClosedAt.load();
  // The app never acknowledged the data, so the flow is due by its stamp but the check under the
  // stack lock refuses to abort it.
  reapIdleHalfClosed(at + k300s.count() + 1, k300s);
  EXPECT_EQ(impl(c)->currentState(), tcpConnState::WriteClosed);
  // The new stamp comes from the real clock, not from the time passed to the reaper.
  EXPECT_GT(impl(c)->halfClosedAt.load(), at);
}

TEST_F(ReaperTest, AppDataMovesTheHalfClosedClock) {
  AppFlow f = flow("10.0.0.2:7003", "192.0.2.1:80");
  TCPConnPtr c = halfClosed(this, f);
  ASSERT_NE(c, nullptr);
  const int64_t at = impl(c)->halfClosedAt.load();
  // Lets the wall clock advance, so that the stamp Receive stores is strictly later than the first
  // one.
  std::this_thread::sleep_for(2ms);
  f.sendData(text("still here"));
  EXPECT_GT(impl(c)->halfClosedAt.load(), at);
  reapIdleHalfClosed(at + k300s.count(), k300s);
  EXPECT_EQ(impl(c)->currentState(), tcpConnState::WriteClosed);
}

TEST_F(ReaperTest, OnePassAbortsAtMost256Flows) {
  std::vector<TCPConnPtr> conns;
  std::vector<AppFlow> flows;
  flows.reserve(300);
  for (int i = 0; i < 300; ++i) {
    flows.push_back(flow(fmt::format("10.0.{}.{}:7100", 1 + i / 200, 1 + i % 200).c_str(), "192.0.2.1:80"));
    TCPConnPtr c = halfClosed(this, flows.back());
    ASSERT_NE(c, nullptr);
    conns.push_back(c);
  }
  // With the newest stamp as cutoff all 300 flows are due at once, so only the cap per pass can
  // hold any back.
  int64_t latest = 0;
  for (auto& c : conns) latest = std::max(latest, impl(c)->halfClosedAt.load());
  auto openCount = [&] {
    int n = 0;
    for (auto& c : conns) n += impl(c)->currentState() == tcpConnState::WriteClosed ? 1 : 0;
    return n;
  };
  reapIdleHalfClosed(latest + k300s.count(), k300s);
  EXPECT_EQ(openCount(), 44);
  // The 256 aborted flows have left the map, so this pass finds the remaining 44.
  reapIdleHalfClosed(latest + k300s.count(), k300s);
  EXPECT_EQ(openCount(), 0);
}

TEST_F(ReaperTest, StalledReceiveIsResetAfter30sAndTheGuardLineIsWrittenOnce) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  slog::SetSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  std::vector<TCPConnPtr> conns;
  std::vector<AppFlow> flows;
  flows.reserve(2);
  std::vector<base::SignalPtr> ran;
  std::vector<base::Error> seen(2);
  for (int i = 0; i < 2; ++i) {
    flows.push_back(flow(fmt::format("10.0.0.2:{}", 7200 + i).c_str(), "192.0.2.1:80"));
    TCPConnPtr c = accept(flows.back());
    ASSERT_NE(c, nullptr);
    ran.push_back(base::Signal::Make());
    // The hook runs in another task: it stores the error before firing, so seen[i] may be read
    // once the wait succeeds.
    c->OnReset([&, i](const base::Error& e) {
      seen[i] = e;
      ran[i]->Fire();
    });
    flows.back().sendData(text("nobody reads this"));
    conns.push_back(c);
  }
  const uint64_t stalls = guards.recvStall.load(), resets = guards.flowReset.load();
  int64_t latest = 0;
  for (auto& c : conns) latest = std::max(latest, impl(c)->recvBlockedAt.load());
  ASSERT_NE(latest, 0);
  // The cutoff is one second before the newer stamp, so neither flow is due if both received their
  // data within that second.
  reapStalledReceive(latest + (k30s - std::chrono::seconds(1)).count(), k30s);
  EXPECT_FALSE(ran[0]->WaitFor(20ms));
  reapStalledReceive(latest + k30s.count(), k30s);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ran[i]->WaitFor(5s));
    EXPECT_EQ(seen[i].Text().rfind("tcp receive stalled: the upstream stopped accepting data", 0), 0u);
    // One error answers to both: the app reset is its cause, and the stall sentinel is matched by
    // the error itself.
    EXPECT_TRUE(base::errors::Is(seen[i], ErrAppReset()));
    EXPECT_TRUE(base::errors::Is(seen[i], errRecvStalled()));
    // resetStalled aborts the flow before it calls the hook, so the RST is already out when the
    // signal fires.
    flows[i].recv();
    EXPECT_TRUE(flows[i].gotRst);
  }
  EXPECT_EQ(guards.recvStall.load(), stalls + 2);
  EXPECT_EQ(guards.flowReset.load(), resets + 2);
  // A later pass collects nothing again.
  reapStalledReceive(latest + 2 * k30s.count(), k30s);
  // The first pass swapped each stamp to 0, which marks a flow as not blocked.
  EXPECT_EQ(guards.recvStall.load(), stalls + 2);
  // The sink refers to locals of this test, so it must be gone before they are.
  slog::SetSink(nullptr);
  int guardLines = 0;
  for (auto& l : lines) guardLines += l.find("T2SGUARD r2 recv-stall") != std::string::npos ? 1 : 0;
  EXPECT_LE(guardLines, 1);  // at most once per process (an earlier test may have written it)
}

TEST_F(ReaperTest, ReadingKeepsAFlowFromStalling) {
  AppFlow f = flow("10.0.0.2:7300", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  f.sendData(text("read me"));
  EXPECT_NE(impl(c)->recvBlockedAt.load(), 0);
  EXPECT_EQ(readAll(c, 7), text("read me"));
  // Read clears the stamp only when the queue is empty; a partial read would set a fresh one.
  EXPECT_EQ(impl(c)->recvBlockedAt.load(), 0);
  const uint64_t stalls = guards.recvStall.load();
  reapStalledReceive(stallNow() + k30s.count() * 10, k30s);
  EXPECT_EQ(guards.recvStall.load(), stalls);
}

TEST(GuardStatsTest, PrintsTheFifteenCountersInOrder) {
  std::regex want(
      "tcpconn guards: writeMid=\\d+ writeNil=\\d+ closeWrite=\\d+ refusedSkip=\\d+ abortFreed=\\d+ "
      "closeFreed=\\d+ rxClosedFree=\\d+ udpStaleGen=\\d+ idleHalfClose=\\d+ recvStall=\\d+ timeWaitFree=\\d+ "
      "ownedFree=\\d+ stalePcb=\\d+ orphanPcb=\\d+ flowReset=\\d+");
  // The whole text must match, so an added, missing or reordered counter fails, while the values
  // may be anything earlier tests left.
  EXPECT_TRUE(std::regex_match(GuardStats(), want)) << GuardStats();
}

TEST(GuardStatsTest, WarnOnceWritesTheFirstTimeOnly) {
  std::vector<std::string> lines;
  slog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // A flag of its own keeps the result independent of guard lines other tests have already
  // triggered.
  std::atomic<bool> once{false};
  warnOnce(once, "T2SGUARD test line");
  warnOnce(once, "T2SGUARD test line");
  slog::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("T2SGUARD test line"), std::string::npos);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
}

}  // namespace
}  // namespace core
