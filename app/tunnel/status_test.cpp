/*
 * Checks how status changes are recorded, filtered and passed on, and how the extension's last
 * error is read. Some tests set the status of a fake connection and let the dispatcher pick it up;
 * others call the registry or the report directly. Tests that run a table build a fresh clock,
 * store and controller per case, because the registry and the pending idle sync live in the
 * controller and would carry over.
 */
#include <gtest/gtest.h>

#include "app/tunnel/controller_fixture.h"
#include "extension/errors/last_error.h"

namespace apptunnel::testing {
namespace {

// The window for a quick drop lies between the two connected cases: 5000 ms after connected is
// inside, 10000 ms is outside. In the last case the invalid status at 100 leaves the record of
// connected from 0 in place, so disconnected at 200 is 200 ms after it.
TEST_F(ControllerTest, QuickDrops) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int>> statuses;  // (ms from start, status)
    bool wantDrop;
  };
  std::vector<Case> cases = {
      {"connected_then_down_in_5s", {{0, 3}, {5000, 1}}, true},
      {"connected_then_down_after_10s", {{0, 3}, {10000, 1}}, false},
      {"down_twice", {{0, 1}, {100, 1}}, false},
      {"first_is_down", {{0, 1}}, false},
      {"invalid_is_not_recorded", {{0, 3}, {100, 0}, {200, 1}}, true},
  };
  for (auto& c : cases) {
    ManualClock clk;
    FakeStore st;
    ControllerDeps d;
    d.store = &st;
    d.clock = &clk;
    d.defaults = defaults;
    d.syncAtLaunch = false;
    d.log = [](slog::Level, const std::string&) {};
    VestrelVpn v(d);
    const int64_t t0 = clk.nowMs();
    int64_t last = t0;
    for (auto [at, s] : c.statuses) {
      clk.advanceTo(t0 + at);
      v._sasNoteStatus("t1", s);
      last = t0 + at;
    }
    EXPECT_EQ(v.sasLastDropMs().has_value(), c.wantDrop) << c.name;
    // The time of the drop is that of the disconnected report, not of the status before it.
    if (c.wantDrop) {
      EXPECT_EQ(*v.sasLastDropMs(), last) << c.name;
    }
  }
}

TEST_F(ControllerTest, DispatcherPassesGoodChangesOnly) {
  std::vector<std::pair<int, std::string>> seen;
  auto good = store.add("t1");
  auto noId = store.add(std::nullopt);
  auto numericId = store.add(std::nullopt);
  // An id that is a number counts as no id, which is why the warning is expected twice below.
  numericId->protocol->providerConfiguration["id"] = 7;
  auto notTunnel = store.add("t2");
  notTunnel->protocol.reset();
  vpn().onVpnStatusChange([&](int s, const std::string& id) { seen.push_back({s, id}); });
  noId->fake()->setStatus(kConnected);
  numericId->fake()->setStatus(kConnected);
  notTunnel->fake()->setStatus(kConnected);
  vpn().vpnStatusChanged(nullptr);
  good->fake()->setStatus(kInvalid);
  good->fake()->setStatus(kConnected);
  // The invalid status does reach the observer, although the registry ignores it.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "t1"}, {3, "t1"}}));
  EXPECT_EQ(loggedCount("Bad VPN Config: the tunnel provider configuration has no tunnel id (contents not logged)"), 2);
  EXPECT_TRUE(logged("Bad session in VestrelVpn.vpnStatusChanged"));
  EXPECT_TRUE(logged("Bad manager in VestrelVpn.vpnStatusChanged"));
  // A profile without a protocol is turned away before anything is recorded.
  EXPECT_FALSE(vpn().sasLastStatus("t2"));
}

// With 3, 1, 2, 1 the second drop comes while the first sync is still pending, so one job is
// enough. A first report of disconnected, or one after an invalid status, is no drop from a live
// session and schedules nothing.
TEST_F(ControllerTest, IdleSyncIsScheduledOncePerDrop) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    size_t wantScheduled;
  };
  std::vector<Case> cases = {
      {"connected_then_down", {3, 1}, 1},
      {"first_report_down", {1}, 0},
      {"flapping_in_the_wait", {3, 1, 2, 1}, 1},
      {"invalid_ignored", {0, 1}, 0},
  };
  for (auto& c : cases) {
    ManualClock clk;
    FakeStore st;
    std::vector<std::function<void()>> jobs;
    ControllerDeps d;
    d.store = &st;
    d.clock = &clk;
    d.defaults = defaults;
    d.syncAtLaunch = false;
    // The jobs are collected instead of run, which keeps the sync pending until the test runs it
    // by hand.
    d.runDetached = [&](std::string, std::function<void()> fn) { jobs.push_back(std::move(fn)); };
    d.log = [](slog::Level, const std::string&) {};
    VestrelVpn v(d);
    auto p = st.add("t1");
    for (int s : c.statuses) p->fake()->setStatus(s);
    EXPECT_EQ(jobs.size(), c.wantScheduled) << c.name;
    if (!jobs.empty()) {
      const int64_t t0 = clk.nowMs();
      // Running the job moves the clock by its delay and ends the pending state, so the next drop
      // adds a second job.
      jobs[0]();
      EXPECT_EQ(clk.nowMs() - t0, 5000) << c.name;
      // After the wait a new drop schedules again.
      p->fake()->setStatus(3);
      p->fake()->setStatus(1);
      EXPECT_EQ(jobs.size(), 2u) << c.name;
    }
  }
}

TEST_F(ControllerTest, ConsentReportLines) {
  std::vector<std::string> got;
  vpn().onVpnConsent([&](const std::string& c, const std::string& id) { got.push_back(c + "/" + id); });
  vpn()._vcReport("granted", "t1", 1800, "");
  vpn()._vcReport("denied", "t1", 5321, "NEVPNErrorDomain 5");
  EXPECT_TRUE(logged("prompt: granted after 1800 ms (fix110)"));
  EXPECT_TRUE(logged("prompt: denied after 5321 ms (NEVPNErrorDomain 5) (fix110)"));
  EXPECT_EQ(got, (std::vector<std::string>{"granted/t1", "denied/t1"}));
}

TEST_F(ControllerTest, IsActive) {
  EXPECT_FALSE(vpn().isActive(std::nullopt));
  // No load at all: a missing id is answered before the store is asked.
  EXPECT_EQ(store.loadAlls, 0);
  auto p = store.add("t1", kDisconnecting);
  EXPECT_FALSE(vpn().isActive("t1"));
  // Reasserting counts as up, disconnecting does not.
  p->fake()->setStatus(kReasserting);
  EXPECT_TRUE(vpn().isActive("t1"));
  EXPECT_FALSE(vpn().isActive("t2"));
}

TEST_F(ControllerTest, LastErrorQuery) {
  auto p = store.add("t1");
  auto conn = p->fake();
  // The fake has no reply set, so this is the case of an extension that keeps no error.
  EXPECT_FALSE(vpn().fetchExtensionLastDisconnectError(*conn));

  conn->reply = *vestrelerrors::LastErrorIPCData{"ERR_PROXY", R"({"code":"ERR_PROXY"})"}.Encode();
  auto stored = vpn().fetchExtensionLastDisconnectError(*conn);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->code(), "ERR_PROXY");
  EXPECT_EQ(stored->vestrelErrorDetails(), R"({"code":"ERR_PROXY"})");

  // Bytes that do not decode give an internal error, not the "no error" answer.
  conn->reply = std::vector<uint8_t>{'n', 'o', 'p', 'e'};
  auto bad = vpn().fetchExtensionLastDisconnectError(*conn);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code(), "ERR_INTERNAL_ERROR");
  EXPECT_EQ(bad->message().rfind("IPC fetchLastDisconnectError failed: ", 0), 0u);

  // The reply is still set, but the send error decides, and its description ends up in the
  // message.
  conn->sendError = netext::NSError::Make("ipc", 1, {{netext::NSLocalizedDescriptionKey, "no provider"}});
  auto failed = vpn().fetchExtensionLastDisconnectError(*conn);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "IPC fetchLastDisconnectError failed: no provider");
}

}  // namespace
}  // namespace apptunnel::testing
