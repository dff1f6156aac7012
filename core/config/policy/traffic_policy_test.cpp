#include "core/config/policy/traffic_policy.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/liveness_testing.h"
#include "core/config/supervision/epoch.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace config {
namespace {

using configyaml::ConfigNode;

TEST(TrafficPolicy, ReadsOnlyTrueAndTheTexts_true_and_1) {
  struct c {
    ConfigNode v;
    bool on;
  };
  // The texts must match exactly, so "TRUE" is off, and the number 1 is off although the text "1"
  // is on.
  std::vector<c> cases = {{ConfigNode(true), true},     {ConfigNode("true"), true},  {ConfigNode("1"), true},
                          {ConfigNode(false), false},   {ConfigNode(int64_t(1)), false},
                          {ConfigNode("TRUE"), false},  {ConfigNode("yes"), false}, {ConfigNode(), false}};
  for (auto& k : {"blockUDP", "blockQUIC", "bittorrentDirect"}) {
    for (auto& x : cases) {
      // The map holds a single switch, so active() has to agree with that switch alone.
      auto p = readTrafficPolicy(ConfigNode::Map({{k, x.v}}));
      bool got = std::string(k) == "blockUDP" ? p.blockUDP : std::string(k) == "blockQUIC" ? p.blockQUIC : p.bittorrentDirect;
      EXPECT_EQ(got, x.on) << k << " " << x.v.TypeName();
      EXPECT_EQ(p.active(), x.on);
    }
  }
  EXPECT_FALSE(readTrafficPolicy(ConfigNode::Map({})).active());
}

TEST(TrafficPolicy, Line) {
  EXPECT_EQ(trafficPolicyLine({true, true, false}), "traffic policy: block-all-UDP");
  EXPECT_EQ(trafficPolicyLine({false, true, true}), "traffic policy: block-QUIC(udp:443) bittorrent-direct");
  EXPECT_EQ(trafficPolicyLine({false, false, true}), "traffic policy: bittorrent-direct");
}

// A packet socket that records where it was asked to send.
class recordingSocket : public base::PacketSocket {
 public:
  // Ends at once, so a read that reached this socket by mistake could not hang the test.
  base::ReadFromResult ReadFrom(std::span<uint8_t>) override { return {0, {}, base::ErrClosed()}; }
  base::IoResult WriteTo(std::span<const uint8_t> d, const base::AddrPort& to) override {
    sent.push_back(to.String());
    return {d.size(), {}};
  }
  base::Error Close() override { return {}; }
  base::NetAddr LocalAddr() const override { return {"udp", "127.0.0.1:9"}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
  std::vector<std::string> sent;
};

// Each ListenPacket call returns the same socket, so its sent list collects whatever passes the
// wrappers.
TransportPairPtr pairWith(std::shared_ptr<recordingSocket> sock) {
  auto p = std::make_shared<TransportPair>();
  p->PacketListener = std::make_shared<PacketListener>(
      ConnectionProviderInfo{ConnType::kTunneled, "s:1"},
      std::make_shared<FuncPacketSocketListener>(
          [sock](const base::Context&) -> base::Result<base::PacketSocketPtr> { return base::PacketSocketPtr(sock); }));
  return p;
}

TEST(TrafficPolicy, BlockQUICDropsPort443Only) {
  auto rec = std::make_shared<recordingSocket>();
  auto p = applyTrafficPolicy(pairWith(rec), {false, true, false}, nullptr);
  // The first hop must survive the wrapping.
  EXPECT_EQ(p->PacketListener->FirstHop, "s:1");
  auto s = p->PacketListener->ListenPacket({});
  ASSERT_TRUE(s.ok());
  uint8_t d[10] = {};
  auto w = (*s)->WriteTo(d, *base::AddrPort::Parse("192.0.2.1:443"));
  EXPECT_EQ(w.n, 10u);
  EXPECT_FALSE(w.err);
  (*s)->WriteTo(d, *base::AddrPort::Parse("192.0.2.1:4433"));
  // Port 4433 passes and 443 does not, although both begin with the same digits, so the port is
  // compared as a number.
  EXPECT_EQ(rec->sent, std::vector<std::string>{"192.0.2.1:4433"});
  // Losing port 443 does not make UDP unsupported: the walk passes through this wrapper and finds
  // no reason.
  EXPECT_EQ(KnownUDPUnsupported(p->PacketListener), "");
}

TEST(TrafficPolicy, BlockUDPIsABlackholeEvenWithBlockQUIC) {
  auto rec = std::make_shared<recordingSocket>();
  auto p = applyTrafficPolicy(pairWith(rec), {true, true, false}, nullptr);
  auto s = p->PacketListener->ListenPacket({});
  ASSERT_TRUE(s.ok());
  uint8_t d[4] = {};
  auto w = (*s)->WriteTo(d, *base::AddrPort::Parse("192.0.2.1:53"));
  EXPECT_EQ(w.err.Text(), "udp blocked by traffic policy");
  EXPECT_TRUE(rec->sent.empty());
  (*s)->SetReadDeadline(base::Now() - std::chrono::seconds(1));
  // The deadline is already past here, so the read returns without waiting. The next one waits out
  // 30 ms and ends the same way.
  EXPECT_TRUE(base::errors::Is((*s)->ReadFrom(d).err, base::ErrTimeout()));
  (*s)->SetReadDeadline(base::Now() + std::chrono::milliseconds(30));
  EXPECT_TRUE(base::errors::Is((*s)->ReadFrom(d).err, base::ErrTimeout()));
  (*s)->SetReadDeadline(std::nullopt);
  // With no deadline just Close can end the read, so it has to come from another thread. The
  // lambda keeps its own reference to the socket.
  std::thread closer([s = *s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s->Close();
  });
  EXPECT_TRUE(base::errors::Is((*s)->ReadFrom(d).err, base::ErrClosed()));
  closer.join();
  // After Close the write error changes from blocked to closed.
  EXPECT_TRUE(base::errors::Is((*s)->WriteTo(d, *base::AddrPort::Parse("192.0.2.1:53")).err, base::ErrClosed()));
  EXPECT_EQ(KnownUDPUnsupported(p->PacketListener), "the blockUDP traffic policy drops all UDP");
  // Puts the policy pair behind a core switch, so the walk must also go through the switch's inner
  // pair to find the blackhole.
  auto sw = std::make_shared<coreSwitch>(1, std::make_shared<testing::fakeTransport>(), nullptr, p);
  auto client = coreSwitchPair(sw, p);
  EXPECT_EQ(KnownUDPUnsupported(client->PacketListener), "the blockUDP traffic policy drops all UDP")
      << "found through the core switch";
  // No selector hook claims this listener, so both calls report that there is no verdict.
  EXPECT_EQ(ConnectVerdict(client->PacketListener, std::chrono::seconds(1)).second, false);
  EXPECT_EQ(LegUDPVerdict(client->PacketListener).second, false);
}

// ---- BitTorrent sniffing ----

class BtSniffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wait is shared by the whole process, so it is set here and restored in TearDown to keep
    // a shorter value from leaking into another test.
    btSilentWaitMs.store(500);
    auto proxy = std::make_shared<StreamDialer>();
    proxy->Dial = [this](const base::Context& ctx, std::string_view a) -> base::Result<base::StreamConnPtr> {
      // Reads and writes may come from different threads and either can trigger the dial, so the
      // lists are kept under mu.
      std::lock_guard lk(mu);
      routes.push_back("proxy");
      silent.push_back(ctx.ValueAs<bool>(&btClientSilentKey) != nullptr);
      (void)a;
      // Ignores the requested address, so the names used in the tests are not looked up for the
      // dial.
      return base::DialTCP(ctx, echo.address());
    };
    auto p = std::make_shared<TransportPair>();
    p->StreamDialer = proxy;
    // A provider that returns a dialer: the wrapper calls it once when it is applied and again
    // when it sees a handshake.
    directFn = [this]() -> streamDialFn {
      return [this](const base::Context& ctx, std::string_view) -> base::Result<base::StreamConnPtr> {
        std::lock_guard lk(mu);
        routes.push_back("direct");
        return base::DialTCP(ctx, echo.address());
      };
    };
    // The gate reads gateErr at each call, so a test can set the refusal after SetUp has built the
    // pair.
    pair = applyTrafficPolicyGated(p, {false, false, true}, directFn,
                                   [this](const base::Context&) { return gateErr; });
  }
  void TearDown() override { btSilentWaitMs.store(500); }
  std::vector<std::string> routesNow() {
    std::lock_guard lk(mu);
    return routes;
  }
  // Reads exactly n bytes. A failure comes back as text, so the comparison in the test prints it.
  std::string echoed(base::StreamConn& c, size_t n) {
    std::string out(n, '\0');
    auto r = base::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
    if (r.err) return "error: " + r.err.Text();
    return out;
  }
  // A view without a copy, so the string must live until the write returns. A temporary in the
  // same expression does.
  static std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  testsupport::TCPEchoServer echo;
  std::mutex mu;
  std::vector<std::string> routes;
  std::vector<bool> silent;
  directProviderFn directFn;
  base::Error gateErr;
  TransportPairPtr pair;
};

TEST_F(BtSniffTest, FirstWriteDecidesTheRoute) {
  // 1 length byte and 19 letters make the 20 bytes that are compared, and 48 more fill it up to
  // 68. The second row cuts it to 19 bytes, one too few to match.
  std::string handshake = std::string("\x13" "BitTorrent protocol", 20) + std::string(48, 'x');
  struct c {
    std::string first;
    const char* route;
  };
  for (auto& k : {c{handshake, "direct"}, c{handshake.substr(0, 19), "proxy"},
                  c{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "proxy"}}) {
    routes.clear();
    auto conn = pair->DialStream({}, "peer.test:6881");
    ASSERT_TRUE(conn.ok());
    EXPECT_TRUE(routesNow().empty()) << "nothing is dialled before the first write";
    ASSERT_FALSE((*conn)->Write(bytes(k.first)).err);
    // Getting the whole text back shows that the bytes used for the decision were also sent.
    EXPECT_EQ(echoed(**conn, k.first.size()), k.first);
    EXPECT_EQ(routesNow(), std::vector<std::string>{k.route});
    (*conn)->Close();
  }
}

TEST_F(BtSniffTest, ServerFirstProtocolDialsThroughTheProxyWithTheSilentMark) {
  // The read stops waiting after 50 ms and dials, while the first write comes at about 200 ms. The
  // write finds a dialled stream and its echo ends the read with 2 bytes.
  btSilentWaitMs.store(50);
  auto conn = pair->DialStream({}, "peer.test:25");
  ASSERT_TRUE(conn.ok());
  std::thread writer([c = *conn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2));
  });
  uint8_t buf[8];
  auto r = (*conn)->Read(buf);
  writer.join();
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(routesNow(), std::vector<std::string>{"proxy"});
  // The mark is present because the dial came from the read and not from a write.
  EXPECT_EQ(silent, std::vector<bool>{true});
  (*conn)->Close();
}

TEST_F(BtSniffTest, ReadDeadlineShortensTheWaitAndThenTimesOut) {
  auto conn = pair->DialStream({}, "peer.test:25");
  ASSERT_TRUE(conn.ok());
  (*conn)->SetReadDeadline(base::Now() + std::chrono::milliseconds(60));
  uint8_t buf[8];
  // The wait shrinks from 500 ms to about 60 ms. Then the proxy is dialled and the deadline moves
  // to the new connection, whose read times out. The recorded route shows that the dial did
  // happen.
  auto r = (*conn)->Read(buf);
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrTimeout())) << r.err.Text();
  EXPECT_EQ(routesNow(), std::vector<std::string>{"proxy"});
}

TEST_F(BtSniffTest, CloseBeforeAnyIODialsNothing) {
  auto conn = pair->DialStream({}, "peer.test:25");
  ASSERT_TRUE(conn.ok());
  // Closing settles the stream as closed, so the read below returns without the 500 ms wait, and
  // neither call dials.
  EXPECT_FALSE((*conn)->Close());
  uint8_t buf[4];
  EXPECT_TRUE(base::errors::Is((*conn)->Read(buf).err, base::ErrClosed()));
  EXPECT_TRUE(base::errors::Is((*conn)->Write(bytes("x")).err, base::ErrClosed()));
  EXPECT_TRUE(routesNow().empty());
}

TEST_F(BtSniffTest, ReadShutdownAskedEarlyIsAppliedAfterTheDial) {
  auto conn = pair->DialStream({}, "peer.test:25");
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE((*conn)->CloseRead());
  EXPECT_TRUE(routesNow().empty());
  // The write triggers the dial, and the noted read shutdown is applied to the connection before
  // these bytes leave.
  ASSERT_FALSE((*conn)->Write(bytes("abc")).err);
  uint8_t buf[8];
  auto r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0u) << "the read side was shut before the echo could be read";
  EXPECT_TRUE(r.err);
}

TEST_F(BtSniffTest, GateRefusalDialsNothing) {
  // The refusal comes from opening the stream itself, before there is anything to read or write.
  gateErr = base::NewError("no leg");
  auto conn = pair->DialStream({}, "peer.test:25");
  EXPECT_EQ(conn.error().Text(), "no leg");
  EXPECT_TRUE(routesNow().empty());
}

TEST(TrafficPolicy, BittorrentNeedsADirectPathAtWrapTime) {
  auto p = std::make_shared<TransportPair>();
  p->StreamDialer = std::make_shared<StreamDialer>();
  // Getting the same pointer back shows that the dialer was not wrapped when the provider had
  // nothing to offer.
  EXPECT_EQ(applyTrafficPolicy(p, {false, false, true}, [] { return streamDialFn(); })->StreamDialer,
            p->StreamDialer);
  EXPECT_EQ(singboxBTOffWhy({false, false, true}, false, "{}"),
            "the config has no outbound tagged \"direct\", so BitTorrent stays on the proxy");
  EXPECT_EQ(singboxBTOffWhy({false, false, true}, true, "{}"), "");
}

// ---- UDP route verdicts ----

TEST(UDPRoute, VerdictsReachTheSinkOfTheirEpochOnly) {
  int64_t e = nextConnEpoch();
  auto t = std::make_shared<testing::fakeTransport>();
  auto rec = std::make_shared<recordingSocket>();
  armCoreSwitch(e, t, nullptr, applyTrafficPolicy(pairWith(rec), {true, false, false}, nullptr));
  std::vector<std::string> got;
  // Clears a sink that an earlier test may have left, so the next note is stored without being
  // delivered.
  SetUDPRouteSink(nullptr);
  noteUDPRouteChanged(e, t);  // before the tunnel registers
  SetUDPRouteSink([&](std::string_view why) { got.emplace_back(why); });
  EXPECT_EQ(got, std::vector<std::string>{"the blockUDP traffic policy drops all UDP"}) << "replayed at registration";
  // Two stale notes: the first names a transport the switch does not hold, the second an epoch
  // that has passed.
  noteUDPRouteChanged(e, std::make_shared<testing::fakeTransport>());
  noteUDPRouteChanged(e - 1, t);
  EXPECT_EQ(got.size(), 1u) << "stale notes are dropped";
  // Arms the same epoch again with an unblocked pair, so the next note carries an empty reason and
  // raises the count to 2.
  armCoreSwitch(e, t, nullptr, pairWith(rec));
  noteUDPRouteChanged(e, t);
  EXPECT_EQ(got.back(), "") << "the route may carry UDP again";
  // The stored verdict still bears the old epoch, so the sink registered next hears nothing and
  // the count stays at 2.
  nextConnEpoch();
  SetUDPRouteSink([&](std::string_view why) { got.emplace_back(why); });
  EXPECT_EQ(got.size(), 2u) << "a verdict of an older epoch is not replayed";
  // The sink refers to the local list, so it has to be removed before the test returns.
  SetUDPRouteSink(nullptr);
}

}  // namespace
}  // namespace config
