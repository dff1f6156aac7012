// A pool of two VLESS legs behind the engine's balancer, one of them behind
// a relay that holds every chunk for 200 ms (the other 10 ms).  The observatory measures both; a degraded-route
// report pins new connections to the fast leg (the seamless route switch),
// connections then run there, and the pin is handed back after its time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xray/policy.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/engine/router.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/xrayrt/vless_leg.h"

namespace {

using namespace std::chrono_literals;

const std::string kSwitchID = "2b7e151c-6a1f-4d3e-9c8b-5a4f3e2d1c0b";

// Answers every HTTP request with 204 on one address (the observatory's
// probe target, reached through both legs).
class probeTarget {
 public:
  explicit probeTarget(const std::string& ip) {
    auto ln = base::ListenTCP(ip + ":0");
    if (!ln.ok()) return;
    ln_ = std::move(*ln);
    task_ = base::spawn("probe-204", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::vector<uint8_t> buf(2048);
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto r = (*c)->Read(buf);
          if (r.n == 0) break;
          got.append(reinterpret_cast<char*>(buf.data()), r.n);
        }
        std::string_view resp = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (*c)->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
        (*c)->Close();
      }
    });
  }
  ~probeTarget() {
    if (ln_) ln_->Close();
    if (task_.Joinable()) task_.Join();
  }
  bool ok() const { return ln_ != nullptr; }
  std::string addr() const { return ln_->Addr().String(); }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  base::Task task_;
};

// A TCP relay on loopback that holds every chunk for a while in each
// direction: a leg whose server answers slowly.  (netem is not available
// everywhere; this needs no privilege.)
class delayRelay {
 public:
  delayRelay(std::string upstream, std::chrono::milliseconds delay) : up_(std::move(upstream)), delay_(delay) {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    task_ = base::spawn("delay-relay", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        auto up = base::DialTCP(base::Context::Background(), up_);
        if (!up) {
          (*c)->Close();
          continue;
        }
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        conns_.push_back(*up);
        pumps_.push_back(base::spawn("delay-up", [this, a = *c, b = *up] { pump(a, b); }));
        pumps_.push_back(base::spawn("delay-down", [this, a = *up, b = *c] { pump(a, b); }));
      }
    });
  }
  ~delayRelay() {
    ln_->Close();
    task_.Join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& p : pumps_) p.Join();
  }
  uint16_t port() const { return ln_->Addr().port; }

 private:
  void pump(const base::StreamConnPtr& from, const base::StreamConnPtr& to) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto r = from->Read(buf);
      if (r.n == 0) break;
      std::this_thread::sleep_for(delay_);
      if (to->Write({buf.data(), r.n}).err) break;
    }
    to->CloseWrite();
  }

  std::string up_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<base::TCPListener> ln_;
  base::Task task_;
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;  // guarded by mu_
  std::vector<base::Task> pumps_;           // guarded by mu_
};

TEST(XrayPool, ASlowLegIsSwitchedAwayFromForNewConnections) {
  if (testsupport::FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  vestrel::StartCore();
  testsupport::TempDir dir, state;
  enginetest::V2ray server(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                               kSwitchID + R"("}]}})",
                           dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  const std::string upstream = "127.0.0.1:" + std::to_string(server.port());
  delayRelay fast(upstream, 10ms), slow(upstream, 200ms);
  probeTarget probe("127.0.0.1");
  ASSERT_TRUE(probe.ok());

  config::SetSingboxLogDir(state.path());
  const std::string checkURL = config::xrayCheckURL();
  config::setXrayCheckURL("http://" + probe.addr() + "/");
  auto node = configyaml::ParseJSON(xrayRandomPool(xrayVlessLeg("px-slow", slow.port(), kSwitchID), xrayVlessLeg("px-fast", fast.port(), kSwitchID)));
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(xt);

  std::vector<config::xrayMember> m;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        m = xt->xrayAliveMembers();
        return m.size() == 2 && m[0].alive && m[1].alive;
      },
      15s));
  EXPECT_EQ(m[0].tag, "px-fast");
  EXPECT_GE(m[1].delayMs, 300) << "the slow leg's delay as the observatory measured it";
  EXPECT_EQ(xt->avoided(), "");

  // The supervisor reports the route slow: new connections are pinned to
  // the leg that is clearly faster.
  const int64_t rtt = 2 * m[1].delayMs;
  ASSERT_TRUE(xt->maybeSwitchRoute(rtt));
  EXPECT_EQ(xt->avoided(), "px-fast");
  auto& router = xt->inst->engine()->router();
  EXPECT_EQ(router.GetOverrideTarget("pool").value_or(""), "px-fast");

  // Connections now take the fast leg: each opens within well under the
  // slow leg's round trip.
  for (int i = 0; i < 4; ++i) {
    auto start = base::Now();
    auto c = (*pair)->DialStream(base::Context::Background(), probe.addr());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err);
    std::vector<uint8_t> buf(256);
    (*c)->SetReadDeadline(base::Now() + 10s);
    auto r = (*c)->Read(buf);
    ASSERT_GT(r.n, 0u) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 12), "HTTP/1.1 204");
    EXPECT_LT(base::Now() - start, 300ms) << "connection " << i << " did not run on the fast leg";
    (*c)->Close();
  }

  std::ifstream f(config::singboxLogPath());
  std::string log((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(log.find(fmt::format("route severely degraded ({}ms) → SEAMLESS switch: new connections pinned pool -> "
                                 "px-fast (",
                                 rtt)),
            std::string::npos)
      << log;

  config::OnVPNClose();
  config::setXrayCheckURL(checkURL);
  config::SetSingboxLogDir("");
}

}  // namespace
