// Test doubles of the supervision tests: a scripted core (transport and
// instance) and a loopback connectivity-check server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/supervision/supervision_testing.h"
#include "platform/base/sysnet.h"
#include "platform/http/test_server.h"
#include "tests/support/support.h"

namespace config::testing {

// Counts its closes and fires a signal, so a test can wait for a close that runs on another task
// and then check how often it happened.
class fakeInstance : public coreInstance {
 public:
  void Close() override {
    // Counted before the signal fires, so whoever was waiting on `closed` reads at least 1.
    closes.fetch_add(1);
    closed.Fire();
  }
  std::atomic<int> closes{0};
  base::Signal closed;
};

// A transport whose probe dials go to a loopback address (the check server)
// while `up` is set, and fail otherwise.
class fakeTransport : public liveTransport, public coreInstanceHolder, public redialSeeder {
 public:
  // The default argument is evaluated at each call, so transports built without an instance do not
  // share one.
  explicit fakeTransport(std::string kind = "xray", coreInstancePtr inst = std::make_shared<fakeInstance>())
      : kind_(std::move(kind)), inst_(std::move(inst)) {}

  std::string avoided() override { return ""; }
  std::string coreKind() override { return kind_; }
  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view a) override {
    // Ordinary dials take the probe path, so they raise `probes` and run `onProbe` as well.
    return dialStreamNoSpread(ctx, a);
  }
  // The count and the hook come before the look at `up`, so failed dials are counted too and
  // `onProbe` may change the outcome of the very dial that called it.
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx, std::string_view a) override {
    probes.fetch_add(1);
    if (onProbe) onProbe();
    if (sawProbeKey) *sawProbeKey = isLivenessProbe(ctx);
    if (!up.load()) return base::NewError("exit is down");
    return base::DialTCP(ctx, a);
  }
  bool livenessVeto() override { return veto.load(); }
  bool maybeSwitchRoute(int64_t) override {
    int zero = 0;
    // Swaps only while the field is still 0, so it keeps the probe count of the first request:
    // asked after 3 probes and again after 5, it stays 3.
    firstSwitchAtProbe.compare_exchange_strong(zero, probes.load());
    switchAsks.fetch_add(1);
    return false;
  }
  bool rebuild(std::string_view cfg, int64_t epoch) override {
    // The lock is held while `onRebuild` runs, so that callback must not call `rebuildsSnapshot`
    // or `redialSeedConfig`, which take the same mutex.
    std::lock_guard lk(mu);
    rebuilds.emplace_back(std::string(cfg), epoch);
    // When set, the callback's answer replaces `rebuildOK`; the call is recorded either way.
    if (onRebuild) return onRebuild(cfg, epoch);
    return rebuildOK;
  }
  coreInstancePtr liveInstance() override { return inst_; }
  std::string redialSeedConfig() override {
    std::lock_guard lk(mu);
    return seed;
  }

  // Returns a copy, so a test can inspect it while other tasks go on asking for rebuilds.
  std::vector<std::pair<std::string, int64_t>> rebuildsSnapshot() {
    std::lock_guard lk(mu);
    return rebuilds;
  }

  std::atomic<bool> up{true};
  std::atomic<bool> veto{false};
  std::atomic<int> probes{0};
  std::atomic<int> switchAsks{0};
  std::atomic<int> firstSwitchAtProbe{0};
  // Overwritten at each dial with whether the context carried the probe mark; the pointed-to flag
  // must outlive the dials.
  bool* sawProbeKey = nullptr;
  std::function<void()> onProbe;
  // Guards `seed` and `rebuilds`.
  std::mutex mu;
  std::string seed;
  bool rebuildOK = true;
  std::function<bool(std::string_view, int64_t)> onRebuild;
  std::vector<std::pair<std::string, int64_t>> rebuilds;

 private:
  std::string kind_;
  coreInstancePtr inst_;
};

// A loopback server that answers every request with 204 and the liveness
// check settings pointed at it.
class checkServer {
 public:
  checkServer()
      : srv([](const http::TestServer::Req&, base::StreamConn& c) {
          http::TestServer::Reply(c, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        }) {
    // The server is already listening here, so its address gives the port to publish.
    auto ap = base::AddrPort::Parse(srv.Addr());
    setLivenessCheckHost("127.0.0.1");
    livenessCheckPort.store(ap->port);
  }
  // The settings are process-wide; without this, later probes would dial a port whose server is
  // gone.
  ~checkServer() {
    setLivenessCheckHost("connectivitycheck.gstatic.com");
    livenessCheckPort.store(80);
  }
  http::TestServer srv;
};

using testsupport::Eventually;

// Builds a tunneled pair whose streams come from `d`. Its packet side, if wanted, opens a new
// loopback UDP socket per call; otherwise `PacketListener` stays unset.
inline TransportPairPtr echoPair(std::function<base::Result<base::StreamConnPtr>(const base::Context&, std::string_view)> d,
                                 bool withPackets = true) {
  auto p = std::make_shared<TransportPair>();
  auto sd = std::make_shared<StreamDialer>();
  sd->ConnType = ConnType::kTunneled;
  sd->FirstHop = "127.0.0.1:1";
  sd->Dial = std::move(d);
  p->StreamDialer = sd;
  if (withPackets) {
    ConnectionProviderInfo info{ConnType::kTunneled, "127.0.0.1:1"};
    p->PacketListener = std::make_shared<PacketListener>(
        info, std::make_shared<FuncPacketSocketListener>([](const base::Context&) -> base::Result<base::PacketSocketPtr> {
          // Port 0 lets the system pick a free port, so several sockets can be open at once.
          return base::ListenUDP("127.0.0.1:0");
        }));
  }
  return p;
}

}  // namespace config::testing
