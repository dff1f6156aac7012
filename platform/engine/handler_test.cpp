#include "platform/engine/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/base/sysnet.h"
#include "platform/engine/instance.h"
#include "platform/engine/mux_client.h"
#include "platform/engine/outbound_vless.h"

namespace engine {
namespace {

struct Released {
  std::mutex mu;
  std::vector<std::pair<const StreamSettings*, bool>> calls;
};

Released& released() {
  static Released* r = [] {
    auto* r = new Released();
    RegisterStreamReleaser([r](const StreamSettingsPtr& s, bool final) {
      std::lock_guard lk(r->mu);
      r->calls.push_back({s.get(), final});
    });
    return r;
  }();
  return *r;
}

std::shared_ptr<Instance> build(const std::string& outbound) {
  auto inst = Instance::New(R"({"outbounds":[)" + outbound + "]}");
  EXPECT_TRUE(inst) << inst.error().Text();
  return inst ? *inst : nullptr;
}

TEST(HandlerControlsTest, RetireReleasesForNowAndCloseForGood) {
  Released& r = released();
  auto inst = build(R"({"tag":"a","protocol":"freedom"})");
  auto* h = dynamic_cast<HandlerControls*>(inst->outbounds().GetHandler("a").get());
  ASSERT_NE(h, nullptr);
  StreamSettingsPtr s = h->Stream();
  {
    std::lock_guard lk(r.mu);
    r.calls.clear();
  }
  h->RetireTransportConnections();
  h->ReleaseTransportConnections();
  EXPECT_FALSE(s->OwnerClosed());
  inst->outbounds().GetHandler("a")->Close();
  EXPECT_TRUE(s->OwnerClosed());
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0], std::make_pair(static_cast<const StreamSettings*>(s.get()), false));
  EXPECT_EQ(r.calls[1].second, false);
  EXPECT_EQ(r.calls[2].second, true);
  ReleaseStreamSettings(nullptr, true);
  EXPECT_EQ(r.calls.size(), 3u) << "missing settings call no releaser";
}

TEST(HandlerControlsTest, SingleDialAndFailureReportsReachOnlyWhatOffersThem) {
  auto inst = build(R"({"tag":"v","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,"users":[{"id":"6b7d7c3e-5a46-4e7a-9d51-0e3c7a4f3b21"}]}]},"mux":{"enabled":true}})");
  auto* ph = dynamic_cast<ProxyHandler*>(inst->outbounds().GetHandler("v").get());
  ASSERT_NE(ph, nullptr);
  ph->SetSingleDialAttempt(true);
  EXPECT_TRUE(dynamic_cast<Vless*>(ph->proxy().get())->SingleDialAttempt());
  EXPECT_FALSE(ph->ReportsCarrierFailures());
  ph->SetReportCarrierFailures(true);
  EXPECT_TRUE(ph->ReportsCarrierFailures()) << "a handler with only a TCP manager reports";

  auto plain = build(R"({"tag":"f","protocol":"freedom"})");
  auto* fh = dynamic_cast<ProxyHandler*>(plain->outbounds().GetHandler("f").get());
  fh->SetSingleDialAttempt(true);  // not VLESS: nothing happens
  fh->SetReportCarrierFailures(true);
  EXPECT_FALSE(fh->ReportsCarrierFailures()) << "no Mux.Cool, nothing to report";
}

TEST(SystemDialerTest, HookSeesEverySuccessfulStreamDialOnly) {
  std::atomic<int> calls{0};
  systemDialerConnHook = [&](const base::Context&, const base::StreamConnPtr& c) {
    if (c) calls++;
  };
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  SystemDialer d;
  auto ok = d.DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", (*ln)->Addr().port});
  ASSERT_TRUE(ok);
  EXPECT_EQ(calls.load(), 1);
  (*ln)->Close();
  auto refused = d.DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", (*ln)->Addr().port});
  EXPECT_FALSE(refused);
  auto udp = d.DialUDP(base::Context::Background(), {Network::kUDP, "127.0.0.1", 53});
  EXPECT_TRUE(udp);
  EXPECT_EQ(calls.load(), 1) << "no hook for a failed dial or a UDP socket";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(d.DialTCP(ctx, {Network::kTCP, "127.0.0.1", 9})) << "a cancelled context aborts the dial";
  systemDialerConnHook = nullptr;
}

TEST(SystemDialerTest, ControlsRunOnEachSocketBeforeItConnects) {
  static std::atomic<int> seen{0};
  static std::atomic<bool> refuse{false};
  RegisterDialerControl([](int fd) -> base::Error {
    if (fd >= 0) seen++;
    return refuse ? base::NewError("refused by a control") : base::Error();
  });
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  SystemDialer d;
  EXPECT_TRUE(d.DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", (*ln)->Addr().port}));
  EXPECT_EQ(seen.load(), 1);
  refuse = true;
  auto r = d.DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", (*ln)->Addr().port});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refused by a control"), std::string::npos);
  refuse = false;
}

}  // namespace
}  // namespace engine
