#include "extension/provider.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>

#include <future>
#include <thread>

#include "extension/bridge.h"
#include "extension/errors/last_error.h"
#include "extension/test_fakes.h"
#include "platform/locations/locations.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace extension {
namespace {

using testing::FakeFlow;
using testing::FakeHost;
using testing::Recorder;

netext::Bytes bytes(const std::string& s) { return netext::Bytes(s.begin(), s.end()); }

class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    netext::SetStateRoot(dir.path());
    provider = PacketTunnelProvider::Create();
    attach(netext::TunnelProviderProtocol{});
  }
  // Detaching waits for the queued settings applies: no completion runs
  // after the test.
  void TearDown() override { provider->detach(); }
  void attach(netext::TunnelProviderProtocol proto) {
    provider->attach(&host, flow, std::make_shared<netext::TunnelProviderProtocol>(std::move(proto)));
  }
  // Sends a message; answers the reply once it came (a failure answers
  // none and is kept in `failure`).
  std::optional<netext::Bytes> send(const std::string& msg, std::optional<std::string>* failure = nullptr) {
    struct Answer {
      std::mutex mu;
      base::CondVar cv;
      int replies = 0;
      std::optional<netext::Bytes> got;
      std::optional<std::string> failed;
    };
    auto a = std::make_shared<Answer>();
    provider->handleAppMessage(bytes(msg), netext::ReplyHandler(
                                               [a](std::optional<netext::Bytes> r) {
                                                 std::lock_guard lk(a->mu);
                                                 a->replies++;
                                                 a->got = std::move(r);
                                                 a->cv.notify_all();
                                               },
                                               [a](const std::string& text) {
                                                 std::lock_guard lk(a->mu);
                                                 a->replies++;
                                                 a->failed = text;
                                                 a->cv.notify_all();
                                               }));
    std::unique_lock lk(a->mu);
    a->cv.wait_for(lk, std::chrono::seconds(10), [&] { return a->replies > 0; });
    EXPECT_EQ(a->replies, 1) << msg;
    if (failure) *failure = a->failed;
    return a->got;
  }
  // Every queued settings apply has finished once this returns.
  void settle() {
    const size_t before = host.AppliedCount();
    send("reapplyTunnelSettings");
    ASSERT_TRUE(host.WaitApplied(before + 1));
    // The apply's completion logs after the host counted it; let it finish
    // while the test's log recorder is still alive.
    provider->drainSettingsQueue();
  }
  netext::NSErrorPtr start(const std::optional<nlohmann::json>& options) {
    std::promise<netext::NSErrorPtr> p;
    provider->startTunnel(options, [&](netext::NSErrorPtr e) { p.set_value(e); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  std::optional<vestrelerrors::LastErrorIPCData> lastError() {
    auto b = ExtensionBridge::loadLastErrorToIPCResponse();
    if (!b) return std::nullopt;
    auto d = vestrelerrors::LastErrorIPCData::Decode(*b);
    EXPECT_TRUE(d);
    return d ? std::optional(*d) : std::nullopt;
  }
  std::optional<std::string> stored(const char* key) {
    auto v = ExtensionBridge::appGroupDefaults()->Get(key);
    return v ? std::optional(v->dump()) : std::nullopt;
  }

  testsupport::TempDir dir;
  FakeHost host;
  std::shared_ptr<FakeFlow> flow = std::make_shared<FakeFlow>();
  std::shared_ptr<PacketTunnelProvider> provider;
};

TEST_F(Provider, SameSplitConfigTwiceReappliesOnce) {
  Recorder rec({});
  const std::string msg =
      R"({"splitTunnel":{"mode":"manual","serverIps":["192.0.2.10","198.51.100.0/24"],"userIps":["203.0.113.5"],"combineServer":true,"lastFetch":17}})";
  EXPECT_FALSE(send(msg));
  ASSERT_TRUE(host.WaitApplied(1));
  EXPECT_EQ(stored("splitTunnel.appliedSig"), R"("manual|192.0.2.10,198.51.100.0/24|203.0.113.5|+server")");
  EXPECT_EQ(stored("splitTunnel.lastFetch"), "17");
  EXPECT_EQ(rec.Count("IPC: setSplitTunnel (changed) -> reapply routes"), 1);
  // The applied settings carry the entries: user list, then server list.
  auto& ex = host.applied[0]->ipv4Settings->excludedRoutes;
  ASSERT_EQ(ex.size(), 18u);
  EXPECT_EQ(ex[15].destinationAddress, "203.0.113.5");
  EXPECT_EQ(ex[16].destinationAddress, "192.0.2.10");

  EXPECT_FALSE(send(msg));
  settle();
  EXPECT_EQ(host.AppliedCount(), 2u) << "only the reapply of settle()";
  EXPECT_EQ(rec.Count("IPC: setSplitTunnel (changed) -> reapply routes"), 1);
}

TEST_F(Provider, SplitSignatureRules) {
  send(R"({"splitTunnel":{"mode":"server","serverIps":["1.1.1.1"],"combineServer":true}})");
  EXPECT_EQ(stored("splitTunnel.appliedSig"), R"("server|1.1.1.1||")");
  // Omitting serverIps keeps the stored list; the signature holds none.
  send(R"({"splitTunnel":{"mode":"manual","userIps":["2.2.2.2"]}})");
  EXPECT_EQ(stored("splitTunnel.serverIps"), R"(["1.1.1.1"])");
  EXPECT_EQ(stored("splitTunnel.appliedSig"), R"("manual||2.2.2.2|+server")") << "combine comes from the store";
  send(R"({"splitTunnel":{}})");
  EXPECT_EQ(stored("splitTunnel.appliedSig"), R"("off|||")");
}

TEST_F(Provider, SplitValuesThatAreNotDictionaries) {
  Recorder rec({});
  EXPECT_FALSE(send(R"({"splitTunnel":null})"));
  EXPECT_FALSE(send(R"({"splitTunnel":[1,2]})"));
  EXPECT_FALSE(stored("splitTunnel.appliedSig"));
  EXPECT_EQ(rec.CountPrefix("IPC: setSplitTunnel"), 0);
  // A list entry that is not a text is a fault: the message becomes an
  // invalid text command and nothing is stored.
  const std::string bad = R"({"splitTunnel":{"mode":"server","serverIps":[5]}})";
  EXPECT_FALSE(send(bad));
  EXPECT_FALSE(stored("splitTunnel.mode"));
  EXPECT_EQ(rec.Count("Invalid Extension IPC call: " + bad), 1);
  settle();
  EXPECT_EQ(host.AppliedCount(), 1u);
}

TEST_F(Provider, ReconnectPolicyWrittenOncePerChange) {
  Recorder rec({});
  const std::string line = "IPC: reconnectPolicy changed -> reconnectPolicy.json (NE supervisor re-reads live)";
  send(R"({"reconnectPolicy":{"accessToken":"abc","interval":30}})");
  send(R"({"reconnectPolicy":{"accessToken":"abc","interval":30}})");
  EXPECT_EQ(rec.Count(line), 1);
  const std::string path = *netext::ContainerFolder(kAppGroup) + "/reconnectPolicy.json";
  EXPECT_EQ(netext::ReadFile(path), R"({"accessToken":"abc","interval":30})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the policy carries a token";
  send(R"({"reconnectPolicy":"plain text"})");
  EXPECT_EQ(netext::ReadFile(path), "plain text");
  send(R"({"reconnectPolicy":42})");
  EXPECT_EQ(netext::ReadFile(path), "plain text");
  EXPECT_EQ(rec.Count(line), 2);
  // Both keys: only the split settings are handled.
  send(R"({"splitTunnel":{"mode":"off"},"reconnectPolicy":"other"})");
  EXPECT_EQ(netext::ReadFile(path), "plain text");
}

TEST_F(Provider, TextCommands) {
  Recorder rec({});
  EXPECT_FALSE(send(R"({"other":1})"));
  EXPECT_EQ(rec.Count(R"(Invalid Extension IPC call: {"other":1})"), 1);
  EXPECT_FALSE(send("reapplyTunnelSettings\n"));
  EXPECT_EQ(rec.Count("Invalid Extension IPC call: reapplyTunnelSettings\n"), 1);
  EXPECT_FALSE(send(std::string("\xff\xfe", 2)));
  EXPECT_EQ(rec.Count("Invalid Extension IPC call: (null)"), 1);
  EXPECT_FALSE(send("reapplyTunnelSettings"));
  ASSERT_TRUE(host.WaitApplied(1));
  EXPECT_EQ(rec.Count("IPC: reapplyTunnelSettings"), 1);

  EXPECT_FALSE(send("fetchLastDisconnectDetailedJsonError")) << "nothing stored";
  ExtensionBridge::saveLastErrorWithNsError(ExtensionBridge::newInternalVestrelErrorWithMessage("boom"));
  auto reply = send("fetchLastDisconnectDetailedJsonError");
  ASSERT_TRUE(reply);
  auto rec2 = vestrelerrors::LastErrorIPCData::Decode(*reply);
  ASSERT_TRUE(rec2);
  EXPECT_EQ(rec2->errorJson, R"({"code":"ERR_INTERNAL_ERROR","message":"boom"})");
}

TEST_F(Provider, RoutingStartedOncePerStartAndReassertingForNone) {
  Recorder rec({});
  // As a start does: the line is due again.
  routingStartedLogged = false;
  std::promise<void> done;
  provider->startRouting(ExtensionBridge::getTunnelNetworkSettings(), [&](netext::NSErrorPtr) {});
  provider->startRouting(ExtensionBridge::getTunnelNetworkSettings(), [&](netext::NSErrorPtr) {});
  provider->startRouting(nullptr, [&](netext::NSErrorPtr e) {
    EXPECT_EQ(e, nullptr);
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_TRUE(provider->reasserting.load());
  EXPECT_EQ(rec.Count("Routing started"), 1) << "two applies with settings, one line";
  host.failWith = "refused";
  std::promise<netext::NSErrorPtr> failed;
  provider->startRouting(ExtensionBridge::getTunnelNetworkSettings(), [&](netext::NSErrorPtr e) { failed.set_value(e); });
  auto err = failed.get_future().get();
  ASSERT_TRUE(err);
  EXPECT_EQ(rec.Count("Failed to start routing: refused"), 1);
}

TEST_F(Provider, StartFailuresAreStoredAndAbandoned) {
  struct Case {
    std::optional<nlohmann::json> conf;
    const char* line;
    const char* code;
    const char* json;
    bool buildsClient;  // reaches the client's construction
  } cases[] = {
      {nlohmann::json{{"transport", "x"}}, "Failed to retrieve the tunnel id.", "ERR_INTERNAL_ERROR",
       R"({"code":"ERR_INTERNAL_ERROR","message":"no tunnal ID specified"})", false},
      {nlohmann::json{{"id", 3}}, "Failed to retrieve the tunnel id.", "ERR_INTERNAL_ERROR", nullptr, false},
      {nlohmann::json{{"id", "t"}}, "Failed to retrieve the transport configuration.", "ERR_INVALID_CONFIG",
       R"({"code":"ERR_INVALID_CONFIG","message":"config is not a String"})", false},
      {nlohmann::json{{"id", "t"}, {"transport", "transport: [unclosed"}}, nullptr, "ERR_INVALID_CONFIG", nullptr,
       true},
  };
  // The policy the app sent earlier, which the client's set-up hands to the core.
  ASSERT_FALSE(ExtensionBridge::appGroupDefaults()->Set("reconnectPolicy", R"({"maxRetries":2})"));
  for (const auto& c : cases) {
    Recorder rec({"OnClientAbandoned", "SetSingboxLogDir", "SetReconnectPolicyPath", "SetReconnectPolicy"});
    netext::TunnelProviderProtocol proto;
    proto.providerConfiguration = c.conf;
    attach(proto);
    auto err = start(std::nullopt);
    ASSERT_TRUE(err) << c.conf->dump();
    EXPECT_EQ(err->domain, "com.zephlin.client.DetailedJsonError");
    auto stored = lastError();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->errorCode, c.code) << c.conf->dump();
    if (c.json) {
      EXPECT_EQ(stored->errorJson, c.json);
    }
    if (c.line) {
      EXPECT_EQ(rec.Count(c.line), 1) << c.line;
    }
    EXPECT_EQ(rec.Count("[split-incore] start without a split config: the core's set waits for the app's message"), 1);
    // The client's set-up points the core at the shared folder, the
    // container's policy file and the stored policy, before the build fails.
    std::vector<std::string> want;
    if (c.buildsClient) {
      want = {"SetSingboxLogDir(" + locations::CoreFolder() + ")",
              "SetReconnectPolicyPath(" + locations::GroupContainer(kAppGroup) + "/reconnectPolicy.json)",
              R"(SetReconnectPolicy({"maxRetries":2}))"};
    }
    want.push_back("OnClientAbandoned()");
    EXPECT_EQ(rec.calls(), want) << c.conf->dump();
    if (c.buildsClient) {
      struct stat st{};
      EXPECT_EQ(::stat(locations::CoreFolder().c_str(), &st), 0) << "the core's folder is made";
    }
    EXPECT_EQ(host.AppliedCount(), 0u) << "no settings after a failed start";
  }
}

TEST_F(Provider, SplitOptionAtStart) {
  Recorder rec({"OnClientAbandoned"});
  netext::TunnelProviderProtocol proto;  // no configuration: the start fails after the option
  attach(proto);
  (void)start(nlohmann::json{{"roskaSplitTunnel", R"({"mode":"server","serverIps":["9.9.9.9"]})"}});
  EXPECT_EQ(rec.Count("[split-incore] this session's split config came with the start (changed)"), 1);
  EXPECT_EQ(stored("splitTunnel.serverIps"), R"(["9.9.9.9"])");
  (void)start(nlohmann::json{{"roskaSplitTunnel", "not json"}});
  EXPECT_EQ(rec.CountPrefix("[split-incore] this session's"), 1);
  EXPECT_EQ(rec.CountPrefix("[split-incore] start without"), 0);
}

TEST_F(Provider, OnDemandStartSkipsTheCheckAndKeepsUdpOff) {
  Recorder rec({"OnClientAbandoned"});
  netext::TunnelProviderProtocol proto;
  // Nothing listens there: a connectivity check would fail the start.
  proto.providerConfiguration = nlohmann::json{
      {"id", "t"}, {"transport", "transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:9\n"}};
  attach(proto);
  ExtensionBridge::saveLastErrorWithNsError(ExtensionBridge::newInternalVestrelErrorWithMessage("old"));
  auto err = start(nlohmann::json{{"is-on-demand", 1}});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(host.AppliedCount(), 1u);
  EXPECT_FALSE(provider->isUdpSupported());
  ASSERT_TRUE(provider->tunnel());
  EXPECT_TRUE(provider->tunnel()->IsConnected());
  EXPECT_EQ(rec.CountPrefix("[connect]"), 0);
  EXPECT_EQ(rec.Count("Routing started"), 1);
  EXPECT_FALSE(ExtensionBridge::loadLastErrorToIPCResponse()) << "a successful start clears the last error";
  EXPECT_TRUE(rec.calls().empty());
  // The read loop starts on the packet queue, after the start completed.
  for (int i = 0; i < 500 && flow->reads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(flow->reads.load(), 1) << "one read loop after the connect";
  provider->stopTunnel(1, [] {});
  EXPECT_FALSE(provider->tunnel()->IsConnected());
}

// The system may stop the tunnel while its start still waits for the
// settings: the tunnel the start builds after that must not stay connected.
TEST_F(Provider, AStopWhileTheStartAppliesItsSettingsLeavesNoConnectedTunnel) {
  Recorder rec({});
  netext::TunnelProviderProtocol proto;
  proto.providerConfiguration = nlohmann::json{
      {"id", "t"}, {"transport", "transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:9\n"}};
  attach(proto);
  std::weak_ptr<PacketTunnelProvider> weak = provider;
  host.onApply = [weak] {
    if (auto p = weak.lock()) std::thread([p] { p->stopTunnel(1, [] {}); }).join();
  };
  EXPECT_EQ(start(nlohmann::json{{"is-on-demand", 1}}), nullptr);
  host.onApply = nullptr;
  ASSERT_TRUE(provider->tunnel());
  EXPECT_FALSE(provider->tunnel()->IsConnected());
  EXPECT_EQ(rec.Count("[redial] the tunnel was stopped while it was starting - no network-change redial for it"), 1);
}

TEST_F(Provider, StopNotesTheReasonAndClearsTheLastError) {
  Recorder rec({"NoteTunnelStop"});
  ExtensionBridge::saveLastErrorWithNsError(ExtensionBridge::newInternalVestrelErrorWithMessage("old"));
  bool completed = false;
  provider->stopTunnel(1, [&] { completed = true; });
  EXPECT_TRUE(completed);
  EXPECT_EQ(rec.calls(), std::vector<std::string>{"NoteTunnelStop(ne:1)"});
  EXPECT_EQ(rec.Count("Stopping tunnel, reason: 1"), 1);
  EXPECT_FALSE(ExtensionBridge::loadLastErrorToIPCResponse());
  EXPECT_TRUE(provider->fkRedialStopped());
  EXPECT_EQ(host.cancels, 1);
  EXPECT_EQ(host.lastCancel, nullptr);
  provider->stopTunnel(0, [] {});
  EXPECT_EQ(rec.calls().back(), "NoteTunnelStop(ne:0)");
}

// A failed apply reaches the sender; a plain reply function hears none.
TEST_F(Provider, FailedReappliesAnswerTheSenderWithTheError) {
  Recorder rec({});
  host.failWith = "route refused";
  struct Case {
    std::string msg;
    std::string failure;
  } cases[] = {
      {"reapplyTunnelSettings", "reapplyTunnelSettings failed: route refused"},
      {R"({"splitTunnel":{"mode":"server","serverIps":["7.7.7.7"]}})", "split-tunnel reapply failed: route refused"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> failure;
    EXPECT_FALSE(send(c.msg, &failure));
    EXPECT_EQ(failure, c.failure) << c.msg;
  }
  host.failWith.reset();
  std::optional<std::string> failure;
  EXPECT_FALSE(send("reapplyTunnelSettings", &failure));
  EXPECT_FALSE(failure) << "a successful apply answers none";

  int replies = 0;
  host.failWith = "route refused";
  std::promise<void> done;
  provider->handleAppMessage(bytes("reapplyTunnelSettings"), [&](std::optional<netext::Bytes> r) {
    EXPECT_FALSE(r);
    replies++;
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(replies, 1);
  provider->drainSettingsQueue();
}

TEST_F(Provider, InvalidMessagesAreRefusedAndLoggedCutShort) {
  Recorder rec({});
  std::optional<std::string> failure;
  const std::string big(200000, 'x');
  EXPECT_FALSE(send(big, &failure));
  EXPECT_EQ(failure, "invalid message");
  EXPECT_EQ(rec.Count("Invalid Extension IPC call: " + std::string(120, 'x') + "... (200000 bytes)"), 1);
  // A cut never splits a character.
  const std::string wide = std::string(119, 'x') + "\xc3\xa9" + std::string(50, 'y');
  EXPECT_FALSE(send(wide, &failure));
  EXPECT_EQ(rec.Count("Invalid Extension IPC call: " + std::string(119, 'x') + "... (171 bytes)"), 1);
}

// A message nested deeper than the app's own is no JSON message to the
// provider: it is refused as any unknown text, and nothing of it is kept.
TEST_F(Provider, DeeplyNestedMessagesAreRefusedAsText) {
  Recorder rec({});
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  for (const std::string& msg : {R"({"splitTunnel":{"mode":)" + deep + "}}", R"({"reconnectPolicy":)" + deep + "}"}) {
    std::optional<std::string> failure;
    EXPECT_FALSE(send(msg, &failure));
    EXPECT_EQ(failure, "invalid message");
  }
  EXPECT_EQ(rec.Count("Invalid Extension IPC call: " + std::string(R"({"splitTunnel":{"mode":)") +
                      std::string(120 - 23, '[') + "... (800025 bytes)"),
            1);
  EXPECT_FALSE(stored("splitTunnel.mode"));
}

TEST_F(Provider, TunWriterProtocolsAndClose) {
  const uint8_t v6[] = {0x60, 0, 0, 0};
  const uint8_t v4[] = {0x45, 0, 0, 20};
  EXPECT_EQ(provider->Write(v6).n, 4u);
  EXPECT_EQ(provider->Write(v4).n, 4u);
  EXPECT_EQ(provider->Write({}).n, 0u);
  EXPECT_EQ(flow->protos, (std::vector<int>{30, 2, 2}));
  EXPECT_FALSE(provider->Close());
  EXPECT_EQ(provider->Write(v4).n, 4u) << "the flow stays open after the core's close";
  EXPECT_EQ(flow->written.size(), 4u);
  provider->fkProcessPackets(1);
  EXPECT_EQ(flow->reads.load(), 0) << "a non-zero turn reads nothing";
}

}  // namespace
}  // namespace extension
