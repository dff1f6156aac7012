/*
 * Tests outbound handlers and the system dialer on small instances built from JSON and on loopback
 * sockets. The handler cases cast a handler taken from the instance to its control interface, call
 * it, and check the stream settings, the recorded releaser calls or the proxy object. The dialer
 * cases watch dials through process-wide state: a connection hook, registered controls and the
 * socket mark. Hook and mark are put back at the end of the cases that change them, while
 * registered callbacks stay for later cases in the same process.
 */
#include "platform/engine/handler.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <future>
#include <vector>

#include "platform/base/sysnet.h"
#include "platform/engine/instance.h"
#include "platform/engine/mux_client.h"
#include "platform/engine/outbound_vless.h"
#include "tests/support/stalled_listener.h"

namespace engine {
namespace {

struct Released {
  std::mutex mu;
  std::vector<std::pair<const StreamSettings*, bool>> calls;
};

// The releaser is registered once, on the first call, and keeps a plain pointer to the record, so
// the record is never freed and a case must clear it before counting.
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
  // One call each from the retire, the release and the close, in that order; only the close is
  // final.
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
  // The port was just closed, so with nobody listening the kernel refuses the connection.
  auto refused = d.DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", (*ln)->Addr().port});
  EXPECT_FALSE(refused);
  // Connecting a UDP socket exchanges no packets, so this succeeds without a server on port 53.
  auto udp = d.DialUDP(base::Context::Background(), {Network::kUDP, "127.0.0.1", 53});
  EXPECT_TRUE(udp);
  EXPECT_EQ(calls.load(), 1) << "no hook for a failed dial or a UDP socket";
  // The hook captures this case's local counter by reference and must not outlive it.
  systemDialerConnHook = nullptr;
}

TEST(SystemDialerTest, CancellingTheContextAbortsADialInProgress) {
  testsupport::StalledListener sl;
  ASSERT_FALSE(sl.addr().empty());
  SystemDialer d;
  // The first callable makes a cancellable context and the second dials with it; what comes back
  // carries the cancel function and the future of a dial that hung.
  auto p = sl.Hang([] { return base::WithCancel(base::Context::Background()); },
                   [&d, port = sl.port()](const base::Context& ctx, const std::string&) {
                     return d.DialTCP(ctx, {Network::kTCP, "127.0.0.1", port});
                   });
  if (!p) GTEST_SKIP() << "could not make a connect hang on loopback (the kernel completed every handshake)";
  const base::TimePoint cancelled = base::Now();
  p->cancel();
  // Three seconds is far below the dial's own limit, so a dial that ended by timing out cannot
  // pass for a cancelled one.
  ASSERT_EQ(p->f.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "the cancel did not end the connect (the dial's own limit is 16 s)";
  auto r = p->f.get();
  EXPECT_LT(base::Now() - cancelled, base::seconds(3));
  ASSERT_FALSE(r) << "the connect cannot have been answered";
  EXPECT_TRUE(base::errors::Is(r.error(), base::ErrCanceled())) << r.error().Text();
}

// Every socket the system dialer makes carries the core's mark, so the
// engine's traffic to its servers never re-enters the tunnel.
TEST(SystemDialerTest, StreamSocketsCarryTheCoresMark) {
  {
    // Tries a mark on a throwaway socket first, so that a missing privilege skips the case instead
    // of failing it.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint32_t m = 1;
    const bool canMark = ::setsockopt(probe, SOL_SOCKET, SO_MARK, &m, sizeof m) == 0;
    ::close(probe);
    if (!canMark) GTEST_SKIP() << "socket marks need CAP_NET_ADMIN (run as root)";
  }
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::mutex mu;
  std::vector<uint32_t> marks;
  systemDialerConnHook = [&](const base::Context&, const base::StreamConnPtr& c) {
    auto* raw = dynamic_cast<base::RawControl*>(c.get());
    if (!raw) return;
    (void)raw->Control([&](int fd) {
      uint32_t m = 0;
      socklen_t len = sizeof m;
      // A failed read is recorded as a value that matches neither expected mark, so the final
      // comparison catches it.
      if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &m, &len) != 0) m = 0xffffffff;
      std::lock_guard lk(mu);
      marks.push_back(m);
    });
  };
  const uint32_t before = base::SocketMark();
  SystemDialer d;
  // The second pass with 0 shows that the mark is taken at each dial and not kept from the first.
  for (uint32_t mark : {0x5a57u, 0u}) {
    base::SetSocketMark(mark);
    auto c = d.DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", (*ln)->Addr().port});
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->Close();
  }
  base::SetSocketMark(before);
  systemDialerConnHook = nullptr;
  std::lock_guard lk(mu);
  EXPECT_EQ(marks, (std::vector<uint32_t>{0x5a57u, 0u}));
}

TEST(SystemDialerTest, ControlsRunOnEachSocketBeforeItConnects) {
  // Static because the control stays registered after this case: dials made later in the process
  // still run it and touch these two.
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
  // Left true, this would make later dials in the process fail too.
  refuse = false;
}

}  // namespace
}  // namespace engine
