// The ACK-loss watchdog against a real lossy return path: ss-server runs in
// a network namespace joined to this one by a veth pair; a download through
// an "xray" tunnel with one Shadowsocks leg is under way when nftables in the
// server's namespace starts dropping every segment this side sends on the
// carrier (its acknowledgements).  The server re-sends what this side already
// has; the watchdog sees segments come in while nothing new reaches the
// engine, resets the carrier and logs it, and the app's flow ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xraycore/xray_watchdog.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "tests/integration/xrayrt/vless_leg.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;

// Streams bytes to each connection after its first read, 16 KiB every 2 ms
// (slower than the tunnel, so the receiver's window stays open and the
// carrier always has fresh data in flight), until the peer goes away or
// 20000 chunks went out.
class bulkSender {
 public:
  explicit bulkSender(const std::string& ip) {
    auto ln = base::ListenTCP(ip + ":0");
    if (!ln.ok()) return;
    ln_ = std::move(*ln);
    task_ = base::spawn("bulk-accept", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        base::StreamConnPtr conn = *c;
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        tasks_.push_back(base::spawn("bulk-send", [conn] {
          std::vector<uint8_t> buf(16 * 1024, 'z');
          if (conn->Read(buf).n == 0) return;
          for (int i = 0; i < 20000; ++i) {
            if (conn->Write(buf).err) return;
            std::this_thread::sleep_for(2ms);
          }
        }));
      }
    });
  }
  ~bulkSender() {
    if (!ln_) return;
    ln_->Close();
    task_.Join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : tasks_) t.Join();
  }
  bool ok() const { return ln_ != nullptr; }
  std::string addr() const { return ln_->Addr().String(); }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  base::Task task_;
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;  // guarded by mu_
  std::vector<base::Task> tasks_;           // guarded by mu_
};

TEST(XrayAckloss, ACarrierWhoseAcknowledgementsAreLostIsReset) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  if (testsupport::FindBinary("ss-server").empty() || testsupport::FindBinary("nft").empty()) {
    GTEST_SKIP() << "ss-server or nft is not installed; run scripts/install-deps.sh";
  }
  testsupport::NetLease lease("xraywatch");
  ASSERT_NE(lease.index(), 0);
  const std::string net = fmt::format("10.214.{}", lease.index());
  testsupport::Netns ns("zxw");
  ASSERT_TRUE(ns.ok());
  const std::string vethHere = fmt::format("zxw{}a", ::getpid() % 100000);
  ASSERT_TRUE(testsupport::LinkNamespaces("", vethHere, net + ".1/24", ns.name(), "zxwb", net + ".2/24"));
  // The server's retransmission interval stops growing at 1 s, so it keeps
  // re-sending at a steady pace while it hears nothing (and does not give
  // up within the test).
  if (!ns.Exec("sysctl -qw net.ipv4.tcp_rto_max_ms=1000 net.ipv4.tcp_retries2=30").ok()) {
    GTEST_SKIP() << "this kernel cannot cap the retransmission timeout (net.ipv4.tcp_rto_max_ms)";
  }
  testsupport::SsServer ss("aes-256-gcm", "xw-ackloss-pw", net + ".2", ns.name());
  ASSERT_TRUE(ss.ok()) << ss.Log();
  bulkSender bulk(net + ".1");
  ASSERT_TRUE(bulk.ok());

  vestrel::StartCore();
  testsupport::TempDir state;
  config::SetSingboxLogDir(state.path());
  const int64_t tick = config::xrayAcklossTickMs.load(), fire = config::xrayAcklossFireMs.load();
  config::xrayAcklossTickMs.store(2500);
  config::xrayAcklossFireMs.store(5000);
  auto node = configyaml::ParseJSON(fmt::format(
      R"({{"$type":"xray","outbounds":[{{"tag":"px-ss","protocol":"shadowsocks","settings":{{"servers":[{{"address":"{}","port":{},"method":"aes-256-gcm","password":"xw-ackloss-pw"}}]}}}}]}})",
      net + ".2", ss.port()));
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();

  auto c = (*pair)->DialStream(base::Context::Background(), bulk.addr());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::string_view req = "GET\r\n";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err);
  (*c)->SetReadDeadline(base::Now() + 25s);
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  while (got < 1024 * 1024) {
    auto r = (*c)->Read(buf);
    ASSERT_FALSE(r.err) << "the download runs before the loss: " << r.err.Text();
    got += r.n;
  }

  // From now on the server hears nothing this side sends on the carrier:
  // the rule goes in while the download keeps being read, so the server has
  // data in flight that it will re-send.
  testsupport::CmdResult drop;
  base::TimePoint lossAt{};
  std::thread dropper([&] {
    drop = ns.Exec(fmt::format(
        "nft add table inet zxw && nft add chain inet zxw in '{{ type filter hook input priority 0; }}' && "
        "nft add rule inet zxw in ip saddr {}.1 tcp dport {} counter drop",
        net, ss.port()));
    lossAt = base::Now();
  });
  base::Error end;
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) {
      end = r.err;
      break;
    }
    got += r.n;
  }
  const auto endedAt = base::Now();
  dropper.join();
  ASSERT_TRUE(drop.ok()) << drop.output;
  const auto endedAfter = std::chrono::duration_cast<std::chrono::seconds>(endedAt - lossAt);
  auto routeLog = [] { return xrayRouteLogText(); };
  const std::string reset = fmt::format("[xray] uplink of px-ss {}.1:", net);
  EXPECT_TRUE(testsupport::Eventually([&] { return routeLog().find(reset) != std::string::npos; }, 3s))
      << routeLog() << "\n" << ns.Exec("nft list ruleset").output;
  const std::string log = routeLog();
  const size_t at = log.find(reset);
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(fmt::format("->{}.2:{} closed: its server re-sent data this device already had (", net, ss.port())),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("and nothing new came, so it was not hearing this device on this connection; its app flows "
                      "reconnect now (fix78 ACK-loss watchdog, #"),
            std::string::npos)
      << line;
  // The reset ends the app's flow: no time-out of the test's own deadline.
  EXPECT_FALSE(base::errors::Is(end, base::ErrTimeout())) << end.Text();
  EXPECT_LT(endedAfter, 20s);
  // The segments this side sent were dropped on the way.
  EXPECT_EQ(ns.Exec("nft list ruleset").output.find("counter packets 0 "), std::string::npos);

  (*c)->Close();
  config::OnVPNClose();
  config::xrayAcklossTickMs.store(tick);
  config::xrayAcklossFireMs.store(fire);
  config::SetSingboxLogDir("");
}

}  // namespace
