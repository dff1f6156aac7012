/*
 * Tests the UDP handlers alone and chained, using fake flows, recording handlers and real loopback
 * sockets. Recording handlers show which route a call took, while an echo server shows that
 * datagrams really travel both ways. Relays and re-probes run in detached tasks, so the tests poll
 * or wait with a limit before checking results. In these checks a base::Error that converts to
 * true is a failure, so ASSERT_FALSE around a call means it succeeded.
 */
#include "core/tun2socks/udp_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/tun2socks/testfakes.h"
#include "platform/base/log.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace tun2socks {
namespace {

using tun2socks::testing::FakeUDPConn;
using tun2socks::testing::RecordingUDPHandler;

// Dereferences the parse result unchecked, so pass only well-formed address text.
base::AddrPort AP(const std::string& s) { return *base::AddrPort::Parse(s); }

config::PacketSocketListenerPtr loopbackListener() {
  // Port 0 lets the system pick a free port, so each flow gets a socket of its own.
  return std::make_shared<config::FuncPacketSocketListener>(
      [](const base::Context&) { return base::ListenUDP("127.0.0.1:0"); });
}

// Collects log lines while it lives. The sink captures this object, so the destructor has to
// remove it; the mutex is needed because background tasks log as well.
class LogLines {
 public:
  LogLines() {
    slog::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  ~LogLines() { slog::SetSink(nullptr); }
  size_t count(std::string_view needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    // Adds 1 for each line that contains the text, however often it occurs in that line.
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ProxyUDPHandler, RelaysBothWaysThroughItsOwnSocket) {
  testsupport::UDPEchoServer echo;
  auto h = NewUDPHandler(loopbackListener(), std::chrono::seconds(30));
  auto flow = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h->Connect(flow, AP(echo.address())));
  EXPECT_TRUE(h->owns(flow));
  std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
  ASSERT_FALSE(h->ReceiveTo(flow, ping, AP(echo.address())));
  ASSERT_TRUE(flow->waitWrites(1));
  auto w = flow->taken()[0];
  EXPECT_EQ(w.data, ping);
  // The source is the echo server's address, because the relay passes on the sender that ReadFrom
  // reported.
  EXPECT_EQ(w.src, AP(echo.address()));
}

TEST(ProxyUDPHandler, UnknownFlowIsAnError) {
  auto h = NewUDPHandler(loopbackListener(), std::chrono::seconds(30));
  auto flow = std::make_shared<FakeUDPConn>(AP("10.0.0.2:1234"));
  std::vector<uint8_t> data = {1};
  // Connect was not called for this flow, so the lookup finds no socket and the error names both
  // ends.
  base::Error e = h->ReceiveTo(flow, data, AP("10.9.9.9:53"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "connection 10.0.0.2:1234->10.9.9.9:53 does not exist");
}

TEST(ProxyUDPHandler, IdleFlowIsClosedWithItsSocket) {
  testsupport::UDPEchoServer echo;
  // With no traffic at all, the relay's first read times out after 100 ms and ends the flow.
  auto h = NewUDPHandler(loopbackListener(), std::chrono::milliseconds(100));
  auto flow = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h->Connect(flow, AP(echo.address())));
  EXPECT_TRUE(flow->waitClosed());
  // The relay closes the flow before it erases the map entry, so owns() may still be true for a
  // moment. Polls for up to 2 s (200 times 10 ms).
  for (int i = 0; i < 200 && h->owns(flow); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(h->owns(flow));
}

TEST(ProxyUDPHandler, ListenerFailureFailsTheConnect) {
  auto failing = std::make_shared<config::FuncPacketSocketListener>(
      [](const base::Context&) -> base::Result<base::PacketSocketPtr> { return base::NewError("no udp here"); });
  auto h = NewUDPHandler(failing, std::chrono::seconds(30));
  auto flow = std::make_shared<FakeUDPConn>();
  base::Error e = h->Connect(flow, AP("10.0.0.1:53"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "no udp here");
  // The listener's error is returned before anything is put in the map.
  EXPECT_FALSE(h->owns(flow));
}

TEST(UDPToggle, RoutesFlowsAndPackets) {
  auto proxy = std::make_shared<RecordingUDPHandler>();
  auto fallback = std::make_shared<RecordingUDPHandler>();
  auto t = std::make_shared<toggleUDPConnHandler>(proxy, fallback);
  auto flow = std::make_shared<FakeUDPConn>();
  std::vector<uint8_t> d = {1};

  ASSERT_FALSE(t->Connect(flow, AP("1.1.1.1:53")));
  ASSERT_FALSE(t->ReceiveTo(flow, d, AP("1.1.1.1:443")));
  // With no hold set, port 53 goes to the proxy like other ports. The later checks list new calls
  // only, so they rely on taken() emptying the record.
  EXPECT_EQ(proxy->taken(), (std::vector<std::string>{"connect 1.1.1.1:53", "recv 1.1.1.1:443"}));

  t->holdDNS(std::chrono::seconds(30));
  EXPECT_TRUE(t->dnsHeld());
  EXPECT_TRUE(t->fallbackActive());
  ASSERT_FALSE(t->Connect(flow, AP("1.1.1.1:53")));
  ASSERT_FALSE(t->Connect(flow, AP("1.1.1.1:443")));
  // Sent to the fallback because of the hold alone: the recording handler is not a udpHandler, so
  // ownership is not consulted.
  ASSERT_FALSE(t->ReceiveTo(flow, d, AP("1.1.1.1:53")));
  EXPECT_EQ(fallback->taken(), (std::vector<std::string>{"connect 1.1.1.1:53", "recv 1.1.1.1:53"}));
  EXPECT_EQ(proxy->taken(), (std::vector<std::string>{"connect 1.1.1.1:443"}));

  t->releaseDNSHold();
  EXPECT_FALSE(t->dnsHeld());
  // Unlike the hold, this flag moves port 443 as well, for new flows and for single datagrams.
  t->UseFallback.store(true);
  ASSERT_FALSE(t->Connect(flow, AP("1.1.1.1:443")));
  ASSERT_FALSE(t->ReceiveTo(flow, d, AP("1.1.1.1:443")));
  EXPECT_EQ(fallback->taken(), (std::vector<std::string>{"connect 1.1.1.1:443", "recv 1.1.1.1:443"}));
  EXPECT_TRUE(proxy->taken().empty());
}

// With a real proxy handler: after the hold, a port-53 flow the proxy does
// not own keeps going to the fallback; one it owns goes to the proxy.
TEST(UDPToggle, DNSFlowsStayWhereTheyWereConnected) {
  testsupport::UDPEchoServer echo;
  auto proxy = NewUDPHandler(loopbackListener(), std::chrono::seconds(30));
  auto fallback = dnsfallback::NewUDPHandlerWithActive(nullptr);
  auto t = std::make_shared<toggleUDPConnHandler>(proxy, fallback);
  const base::AddrPort echoAP = AP(echo.address());
  // Same host as the echo server but port 53, so the port test applies while the address stays on
  // loopback.
  const base::AddrPort dns53{echoAP.ip, 53};

  // The order matters: one flow connects during the hold and lands on the fallback, the other
  // connects after it and is owned by the proxy.
  t->holdDNS(std::chrono::seconds(30));
  auto held = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(t->Connect(held, dns53));
  t->releaseDNSHold();
  auto direct = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(t->Connect(direct, echoAP));

  EXPECT_TRUE(t->dnsViaFallback(held, dns53));
  // Port 53 alone is not enough once the hold is over; the proxy owns this flow, so it keeps it.
  EXPECT_FALSE(t->dnsViaFallback(direct, dns53));
  // The proxy does not own this flow either, but the port is not 53, so the answer is false.
  EXPECT_FALSE(t->dnsViaFallback(held, echoAP));

  // A bare 12-byte DNS header: ID 1, recursion desired, a question count of one and no question
  // after it.
  std::vector<uint8_t> q = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(t->ReceiveTo(held, q, dns53));
  ASSERT_TRUE(held->waitWrites(1));
  // In byte 2 of a DNS header, 0x80 marks a response and 0x02 a truncated one; both bits must be
  // set.
  EXPECT_EQ(held->taken()[0].data[2] & 0x82, 0x82);
}

// A flow connected through the proxy before UDP was switched off: its
// packets now reach the fallback, which answers DNS only.
TEST(UDPToggle, BorrowedFlowAfterTheSwitchGetsNoEchoOfOtherTraffic) {
  testsupport::UDPEchoServer echo;
  auto proxy = NewUDPHandler(loopbackListener(), std::chrono::seconds(30));
  auto fallback = dnsfallback::NewUDPHandlerWithActive(nullptr);
  auto t = std::make_shared<toggleUDPConnHandler>(proxy, fallback);
  const base::AddrPort echoAP = AP(echo.address());
  auto flow = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(t->Connect(flow, echoAP));

  // Switched after Connect, so the flow still has its proxy socket while its datagrams take the
  // other route.
  t->UseFallback.store(true);
  std::vector<uint8_t> data(40, 0x11);
  EXPECT_TRUE(t->ReceiveTo(flow, data, echoAP));  // dropped by the fallback
  std::vector<uint8_t> q = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(t->ReceiveTo(flow, q, base::AddrPort{echoAP.ip, 53}));
  ASSERT_TRUE(flow->waitWrites(1));
  // Gives an unwanted second write time to arrive before the writes are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto writes = flow->taken();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].src.port, 53);
}

// Follows the toggle through a full cycle: forced off by the route, re-probed once, then already
// off for another reason.
TEST(UDPToggle, RouteVerdictsLogOnceAndReprobeOnce) {
  LogLines logs;
  auto t = std::make_shared<toggleUDPConnHandler>(std::make_shared<RecordingUDPHandler>(),
                                                  std::make_shared<RecordingUDPHandler>());
  struct Listener : UDPReprobeListener {
    std::atomic<int> calls{0};
    std::atomic<bool> last{false};
    void OnUDPReprobed(bool working) override {
      last.store(working);
      calls.fetch_add(1);
    }
  };
  auto listener = std::make_shared<Listener>();
  t->reprobeListener.store(listener);
  std::atomic<int> probes{0};
  auto reprobe = [&] {
    probes.fetch_add(1);
    // The toggle does not clear this flag itself, so the probe has to do it, as a successful one
    // would in use.
    t->UseFallback.store(false);
    return true;
  };

  t->routeUDPVerdict("leg has no udp", reprobe);
  // The first call set both flags, so this one changes nothing and logs nothing; hence the counts
  // of 1 and 0 below.
  t->routeUDPVerdict("leg has no udp", reprobe);
  EXPECT_TRUE(t->UseFallback.load());
  EXPECT_TRUE(t->routeForcedOff.load());
  EXPECT_EQ(logs.count("the new route carries no UDP"), 1u);
  EXPECT_EQ(logs.count("UDP was already on the DNS fallback"), 0u);

  t->routeUDPVerdict("", reprobe);
  // Waits for the listener, which is called after the probe, so both counters are settled. The
  // probe captures locals by reference and must finish before the test returns.
  for (int i = 0; i < 500 && listener->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(listener->calls.load(), 1);
  EXPECT_TRUE(listener->last.load());
  EXPECT_FALSE(t->UseFallback.load());
  // routeForcedOff was cleared by the previous empty verdict, so no second probe starts; the pause
  // would let a wrong one show up.
  t->routeUDPVerdict("", reprobe);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(logs.count("may carry UDP again"), 1u);

  // Already on the fallback for another reason: noted once, re-probed later.
  t->UseFallback.store(true);
  // UseFallback is already true, so the first call only sets routeForcedOff and logs the other
  // message; the second finds both set and is silent.
  t->routeUDPVerdict("still none", reprobe);
  t->routeUDPVerdict("still none", reprobe);
  EXPECT_EQ(logs.count("UDP was already on the DNS fallback"), 1u);
  EXPECT_TRUE(t->routeForcedOff.load());
}

TEST(UDPToggle, PanickingReprobeIsContained) {
  LogLines logs;
  auto t = std::make_shared<toggleUDPConnHandler>(std::make_shared<RecordingUDPHandler>(),
                                                  std::make_shared<RecordingUDPHandler>());
  // A null probe is fine here because a verdict with a reason does not use it.
  t->routeUDPVerdict("no udp", nullptr);
  t->routeUDPVerdict("", []() -> bool { throw std::runtime_error("probe blew up"); });
  // The listener is not called when the probe throws, so the log line is the sign to wait for, up
  // to 5 s.
  for (int i = 0; i < 500 && logs.count("recovered panic in the UDP re-probe") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logs.count("recovered panic in the UDP re-probe after an in-core re-dial"), 1u);
}

TEST(PanicLogGate, FirstThreeThenOnePerFiveSeconds) {
  panicLogGate g;
  const int64_t s = int64_t(1000) * 1000 * 1000;
  // The first three are logged and leave the stored time at 1 s. The step at 3 s is only 2 s later
  // and stays silent; 6 s + 1 ns is 5 s + 1 ns later and is logged. From there 7 s is too soon,
  // while 11 s + 2 ns is again 5 s + 1 ns later.
  struct Step {
    int64_t at;
    bool log;
  } steps[] = {{0, true}, {0, true}, {1 * s, true}, {3 * s, false}, {6 * s + 1, true}, {7 * s, false},
               {11 * s + 2, true}};
  int64_t n = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at);
    panicLogDecision d = forkPanicLogWantedAt(g, st.at);
    EXPECT_EQ(d.count, ++n);
    EXPECT_EQ(d.log, st.log);
  }
}

TEST(SplitUDPHandler, NoSessionKeepsTheInnerHandler) {
  auto inner = std::make_shared<RecordingUDPHandler>();
  // Compares pointers: the very same object must come back, not a wrapper around it.
  EXPECT_EQ(newAppleSplitUDPHandler(inner, nullptr, loopbackListener()), inner);
}

TEST(SplitUDPHandler, BypassedDestinationsGoDirect) {
  testsupport::UDPEchoServer echo;
  auto inner = std::make_shared<RecordingUDPHandler>();
  auto direct = NewUDPHandler(loopbackListener(), std::chrono::seconds(30));
  const base::AddrPort echoAP = AP(echo.address());
  // Matches address and port together, so only the echo server's exact endpoint is bypassed.
  appleSplitUDPHandler h(inner, direct, [&](const base::AddrPort& a) { return a == echoAP; });
  auto bypassed = std::make_shared<FakeUDPConn>();
  auto tunnelled = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h.Connect(bypassed, echoAP));
  ASSERT_FALSE(h.Connect(tunnelled, AP("10.1.1.1:53")));
  std::vector<uint8_t> d = {7, 7};
  // Goes direct because the direct handler owns the flow since Connect; the predicate is not asked
  // here.
  ASSERT_FALSE(h.ReceiveTo(bypassed, d, echoAP));
  ASSERT_FALSE(h.ReceiveTo(tunnelled, d, AP("10.1.1.1:53")));
  // The echo proves that the direct socket carried the datagram; the inner handler's record must
  // then show the other flow only.
  ASSERT_TRUE(bypassed->waitWrites(1));
  EXPECT_EQ(inner->taken(), (std::vector<std::string>{"connect 10.1.1.1:53", "recv 10.1.1.1:53"}));
}

TEST(ContainedUDPHandler, AFailingHandlerDropsTheDatagramInsteadOfThrowing) {
  struct Throwing : core::UDPConnHandler {
    base::Error Connect(const core::UDPConnPtr&, const base::AddrPort&) override {
      throw std::runtime_error("connect blew up");
    }
    base::Error ReceiveTo(const core::UDPConnPtr&, std::span<const uint8_t>, const base::AddrPort&) override {
      throw std::runtime_error("receive blew up");
    }
  };
  containedUDPHandler h(std::make_shared<Throwing>());
  auto flow = std::make_shared<FakeUDPConn>();
  // The counter is shared by the whole process and not reset, so the test compares against its
  // starting value.
  const uint64_t before = udpHandlerFaults();
  std::vector<uint8_t> d = {1};
  base::Error e1, e2;
  EXPECT_NO_THROW(e1 = h.Connect(flow, AP("10.0.0.1:53")));
  EXPECT_NO_THROW(e2 = h.ReceiveTo(flow, d, AP("10.0.0.1:53")));
  EXPECT_TRUE(e1);
  EXPECT_TRUE(e2);
  // One fault comes from Connect and one from ReceiveTo; each is counted even though only the
  // first in the process is logged.
  EXPECT_EQ(udpHandlerFaults(), before + 2);
}

}  // namespace
}  // namespace tun2socks
