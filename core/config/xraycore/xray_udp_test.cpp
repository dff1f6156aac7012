// UDP through the engine: one packet socket's destinations, its refusals,
// and the static check of whether a configuration can carry UDP at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xray_udp_evidence.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/runtime.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUdpTestUnderASan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUdpTestUnderASan = true;
#else
constexpr bool kUdpTestUnderASan = false;
#endif
#else
constexpr bool kUdpTestUnderASan = false;
#endif

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
int64_t udpTestStatus(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Waits while the socket's send queue holds 30 datagrams or more; false
// when it stayed full and its send task sent nothing for 15 s (the task
// stopped).  A busy machine only makes the wait longer.
bool udpTestPaced(const base::PacketSocketPtr& sock) {
  int64_t sent = xrayUDPSendStatsOf(sock).sent;
  auto moved = base::Now();
  for (;;) {
    const auto st = xrayUDPSendStatsOf(sock);
    if (st.queued < 30) return true;
    if (st.sent != sent) {
      sent = st.sent;
      moved = base::Now();
    } else if (base::Now() - moved > 15s) {
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
}

// Runs `f` however the test leaves (ends its helper thread).
struct udpTestAtExit {
  std::function<void()> f;
  ~udpTestAtExit() { f(); }
};

// One socket that sends to 10,000 destinations (each answers nothing and
// refuses nothing) keeps a bounded number of engine links, tasks and memory.
TEST(XrayUDP, TenThousandDestinationsFromOneSocketStayBounded) {
  auto sink = base::ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  const uint16_t port = base::AddrPort::Parse((*sink)->LocalAddr().address)->port;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<uint8_t> b(2048);
    while (!stop.load()) {
      (*sink)->SetReadDeadline(base::Now() + 100ms);
      (void)(*sink)->ReadFrom(b);
    }
  });
  udpTestAtExit endDrain{[&] {
    stop = true;
    drain.join();
  }};
  auto t = xrayTestTransport(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})", false);
  ASSERT_TRUE(t);
  auto sock = t->listenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  const int64_t threads0 = udpTestStatus("Threads"), rss0 = udpTestStatus("VmRSS");
  const int64_t tasks0 = static_cast<int64_t>(base::TaskPoolStats().tasks);
  int64_t threadsMax = 0, tasksMax = 0;
  const std::vector<uint8_t> one = {1};
  const auto t0 = base::Now();
  for (int i = 0; i < 10000; i++) {
    auto to = base::AddrPort::Parse(fmt::format("127.0.{}.{}:{}", i / 250, i % 250 + 1, port));
    ASSERT_TRUE(to);
    // Paced by the socket's send queue, so every destination is opened.
    ASSERT_TRUE(udpTestPaced(*sock)) << "the send task stopped at destination " << i;
    auto w = (*sock)->WriteTo(one, *to);
    ASSERT_FALSE(w.err) << i << ": " << w.err.Text();
    if (i % 250 == 0) threadsMax = std::max(threadsMax, udpTestStatus("Threads") - threads0);
    if (i % 50 == 0) tasksMax = std::max(tasksMax, static_cast<int64_t>(base::TaskPoolStats().tasks) - tasks0);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return xrayUDPSendStatsOf(*sock).sent == 10000; }, 30s))
      << xrayUDPSendStatsOf(*sock).sent << " sent, " << xrayUDPSendStatsOf(*sock).dropped << " dropped";
  const auto took = base::Now() - t0;
  EXPECT_LE(xrayUDPLinksOf(*sock), 64u);
  EXPECT_LT(threadsMax, 8 * 64) << "more threads at the peak";  // a few per link
  // The links closed for new destinations count too, however far their
  // tasks lag behind on a busy machine.
  EXPECT_LT(tasksMax, 8 * 64) << "more tasks at the peak";
  // (The address sanitizer's quarantine keeps freed memory resident.)
  if (!kUdpTestUnderASan) {
    EXPECT_LT(udpTestStatus("VmRSS") - rss0, 64 * 1024) << "kB more resident memory";
  }
  std::cerr << "10000 destinations in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  (*sock)->Close();
}

// A link closed for a new destination ends the engine's flow behind it,
// also through an outbound whose flow would wait on its server: one that
// takes every connection and never answers nor closes (trojan waits for
// replies, SOCKS for the answer to its handshake).  The socket holds at most
// its open links and as many closing ones.
TEST(XrayUDP, ClosedLinksEndTheirFlowsAndBoundTheClosingOnes) {
  auto srv = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  std::mutex heldMu;
  std::vector<base::StreamConnPtr> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*srv)->Accept();
      if (!c.ok()) return;
      std::lock_guard lk(heldMu);
      held.push_back(*c);
    }
  });
  udpTestAtExit endAcceptor{[&] {
    (*srv)->Close();
    acceptor.join();
  }};
  const uint16_t port = (*srv)->Addr().port;
  const std::pair<const char*, std::string> outbounds[] = {
      {"trojan", fmt::format(R"({{"address":"127.0.0.1","port":{},"password":"p"}})", port)},
      {"socks", fmt::format(R"({{"address":"127.0.0.1","port":{}}})", port)},
  };
  const int cap = static_cast<int>(xrayUDPLinkCap.load());
  for (const auto& [protocol, server] : outbounds) {
    SCOPED_TRACE(protocol);
    auto t = xrayTestTransport(
        fmt::format(R"({{"outbounds":[{{"tag":"px","protocol":"{}","settings":{{"servers":[{}]}}}}]}})", protocol, server),
        false);
    ASSERT_TRUE(t);
    auto inst = t->snap().inst->engine();
    auto sock = t->listenPacket(base::Context::Background());
    ASSERT_TRUE(sock.ok()) << sock.error().Text();
    int flowsMax = 0;
    for (int i = 0; i < 5 * cap; i++) {
      ASSERT_TRUE(udpTestPaced(*sock)) << "the send task stopped at destination " << i;
      ASSERT_FALSE(
          (*sock)->WriteTo(std::vector<uint8_t>{1}, *base::AddrPort::Parse(fmt::format("127.0.1.{}:9", i + 1))).err);
      flowsMax = std::max(flowsMax, inst->dispatcher().Running());
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return xrayUDPSendStatsOf(*sock).sent == 5 * cap; }, 30s))
        << xrayUDPSendStatsOf(*sock).sent << " sent";
    EXPECT_LE(flowsMax, 2 * cap + 1) << "engine flows at the peak";
    EXPECT_TRUE(testsupport::Eventually([&] { return inst->dispatcher().Running() <= cap; }, 10s))
        << inst->dispatcher().Running() << " engine flows still running";
    (*sock)->Close();
    EXPECT_TRUE(testsupport::Eventually([&] { return inst->dispatcher().Running() == 0; }, 10s))
        << inst->dispatcher().Running() << " engine flows still running after the close";
  }
}

TEST(XrayUDP, RefusesPortZeroAndPayloadsOverEightKiB) {
  auto t = xrayTestTransport(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})", false);
  ASSERT_TRUE(t);
  auto sock = t->listenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok());
  auto zero = (*sock)->WriteTo(std::vector<uint8_t>(4), *base::AddrPort::Parse("127.0.0.1:0"));
  EXPECT_EQ(zero.err.Text(), "xray: invalid udp destination 127.0.0.1:0");
  auto big = (*sock)->WriteTo(std::vector<uint8_t>(8193), *base::AddrPort::Parse("127.0.0.1:9"));
  EXPECT_EQ(big.err.Text(), "xray: udp payload too large (8193 > 8192)");
  EXPECT_FALSE((*sock)->WriteTo(std::vector<uint8_t>(8192), *base::AddrPort::Parse("127.0.0.1:9")).err);
  (*sock)->Close();
}

TEST(XrayUDP, NeverCarriedNamesTheBlackholeThatTakesAllUDP) {
  const std::string hole = R"({"tag":"hole","protocol":"Blackhole"})";
  const std::string px = R"({"tag":"px","protocol":"vless"})";
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  auto cfg = [](const std::string& outs, const std::string& rules) {
    return R"({"outbounds":[)" + outs + R"(],"routing":{"rules":[)" + rules + "]}}";
  };
  const Case cases[] = {
      {"malformed", "{", ""},
      {"no outbounds", R"({"outbounds":[]})", ""},
      {"a UDP rule into the blackhole", cfg(px + "," + hole, R"({"network":"udp","outboundTag":"hole"})"),
       "routing sends all UDP to the blackhole outbound \"hole\""},
      {"keys in any case", cfg(px + "," + hole, R"({"Network":"tcp,udp","OutboundTag":"hole","ruleTag":"r"})"),
       "routing sends all UDP to the blackhole outbound \"hole\""},
      {"a conditional rule is passed over", cfg(px + "," + hole, R"({"network":"udp","port":53,"outboundTag":"hole"})"),
       ""},
      {"a conditional rule, then an unconditional one",
       cfg(px + "," + hole, R"({"network":"udp","port":53,"outboundTag":"hole"},{"outboundTag":"hole"})"),
       "routing sends all UDP to the blackhole outbound \"hole\""},
      {"a UDP rule to a proxy first", cfg(px + "," + hole, R"({"network":"udp","outboundTag":"px"},{"outboundTag":"hole"})"),
       ""},
      {"a balancer carries UDP", cfg(px + "," + hole, R"({"balancerTag":"b","outboundTag":"hole"})"), ""},
      {"a TCP-only rule is skipped", cfg(hole + "," + px, R"({"network":"tcp","outboundTag":"px"})"),
       "no routing rule carries UDP and the default (first) outbound is a blackhole"},
      {"\" udp\" is not udp", cfg(hole + "," + px, R"({"network":"tcp, udp","outboundTag":"px"})"),
       "no routing rule carries UDP and the default (first) outbound is a blackhole"},
      {"a proxy first, no rules", cfg(px + "," + hole, ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayUDPNeverCarried(c.json), c.want) << c.name;

  // The running transport answers for its own configuration.
  auto t = xrayTestTransport(cfg(R"({"tag":"direct","protocol":"freedom"},{"tag":"hole","protocol":"blackhole"})",
                                 R"({"network":"udp","outboundTag":"hole"})"),
                             false);
  ASSERT_TRUE(t);
  EXPECT_EQ(dynamic_cast<udpRouteReader&>(*t).udpNeverCarried(),
            "routing sends all UDP to the blackhole outbound \"hole\"");
}


// ---- Sessions on the leg selector and their no-reply evidence ----

TEST(XrayUDPEvidence, WhichDestinationsCount) {
  struct Case {
    const char* to;
    bool resolver;
    std::string any;
  } cases[] = {
      {"1.1.1.1:53", true, ""},
      {"[::ffff:8.8.8.8]:53", true, ""},
      {"[2620:fe::fe]:53", true, ""},
      {"1.1.1.1:443", false, "1.1.1.1"},
      {"203.0.113.9:3478", false, "203.0.113.9"},
      {"[2001:db8::1]:443", false, "2001:db8::1"},
      {"10.1.2.3:53", false, ""},
      {"192.168.1.1:443", false, ""},
      {"172.20.0.1:443", false, ""},
      {"169.254.1.1:443", false, ""},
      {"100.64.0.1:443", false, ""},
      {"224.0.0.251:443", false, ""},
      {"127.0.0.1:443", false, ""},
      {"[fe80::1]:443", false, ""},
      {"[fd00::1]:443", false, ""},
      {"[ff02::fb]:443", false, ""},
      {"203.0.113.9:137", false, ""},
      {"203.0.113.9:138", false, ""},
      {"203.0.113.9:1900", false, ""},
      {"203.0.113.9:3702", false, ""},
      {"203.0.113.9:5353", false, ""},
      {"203.0.113.9:5355", false, ""},
  };
  for (const auto& c : cases) {
    auto to = base::AddrPort::Parse(c.to);
    ASSERT_TRUE(to) << c.to;
    EXPECT_EQ(xrayUDPOpenResolver(*to), c.resolver) << c.to;
    EXPECT_EQ(xrayUDPAnyDest(*to), c.any) << c.to;
  }
}

TEST(XrayUDPEvidence, DNSRunsAndAnyDestinationRules) {
  xrayUDPEvidence ev;
  // Three silent DNS sessions in a row; a reply between them starts again.
  EXPECT_EQ(ev.silentSession("a"), std::make_pair(false, 0));
  EXPECT_EQ(ev.silentSession("a"), std::make_pair(false, 0));
  ev.reply("a");
  EXPECT_EQ(ev.silentSession("a"), std::make_pair(false, 0));
  EXPECT_EQ(ev.silentSession("b"), std::make_pair(false, 0)) << "legs count apart";
  EXPECT_EQ(ev.silentSession("a"), std::make_pair(false, 0));
  EXPECT_EQ(ev.silentSession("a"), std::make_pair(true, 3));
  EXPECT_EQ(ev.silentSession("a"), std::make_pair(false, 0)) << "a fired run starts again";

  const base::TimePoint t0 = base::TimePoint{} + std::chrono::hours(1);
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  struct Session {
    std::string dest;
    int firstS, sent, nowS, legRxS;  // legRxS < 0: no UDP heard on the leg
  };
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::string text;  // of the last session; "" = no evidence
    int sinceS;
  } cases[] = {
      {"one destination over 8 s",
       {{"x", 0, 2, 4, -1}, {"x", 4, 3, 8, -1}, {"x", 8, 2, 12, -1}},
       "3 UDP sessions to one destination over 8s sent 7 datagrams and got no reply within 4s",
       0},
      {"one destination within 5 s is not enough", {{"x", 0, 2, 4, -1}, {"x", 2, 2, 6, -1}, {"x", 5, 2, 9, -1}}, "", 0},
      {"three destinations",
       {{"x", 0, 2, 4, -1}, {"y", 1, 2, 5, -1}, {"z", 2, 4, 6, -1}},
       "3 UDP sessions to 3 destinations sent 8 datagrams and got no reply within 4s",
       0},
      {"two destinations never suffice",
       {{"x", 0, 2, 4, -1}, {"y", 1, 2, 5, -1}, {"x", 2, 2, 6, -1}, {"y", 3, 2, 7, -1}},
       "",
       0},
      {"entries older than 60 s are pruned", {{"x", 0, 2, 4, -1}, {"y", 1, 2, 5, -1}, {"z", 70, 2, 74, -1}}, "", 0},
      {"a UDP answer on the leg since the session began clears",
       {{"x", 0, 2, 4, -1}, {"y", 1, 2, 5, -1}, {"z", 2, 2, 6, 3}},
       "",
       0},
      {"an answer before the older sessions drops only those",
       {{"x", 0, 2, 4, -1}, {"y", 10, 2, 14, -1}, {"z", 11, 2, 15, 5}, {"w", 12, 2, 16, 5}},
       "3 UDP sessions to 3 destinations sent 6 datagrams and got no reply within 4s",
       10},
  };
  for (const auto& c : cases) {
    xrayUDPEvidence e;
    xrayUDPEvidence::anyVerdict v;
    for (const auto& s : c.sessions)
      v = e.silentAny("a", s.dest, at(s.firstS), s.sent, at(s.nowS), s.legRxS < 0 ? base::TimePoint{} : at(s.legRxS));
    EXPECT_EQ(v.fire, !c.text.empty()) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
    if (v.fire) {
      EXPECT_EQ(v.since, at(c.sinceS)) << c.name;
    }
  }
}

// A selector whose gate refuses while `refuse` is set, and parks its
// callers while `park` is set (until it is cleared or the caller's context
// ends, which answers the context's error).
class udpTestSelector : public xrayRecordingSelector {
 public:
  base::Error gate(const base::Context& ctx, bool, bool) override {
    gates.fetch_add(1);
    while (park.load()) {
      if (ctx.WaitFor(5ms)) return ctx.Err();
    }
    return refuse.load() ? base::NewError("xray: no leg of the pool is available") : base::Error{};
  }
  std::atomic<bool> refuse{false}, park{false};
  std::atomic<int> gates{0};
};

// Two legs of a pool through the engine: px-a redirects every datagram to a
// socket that never answers, px-b to one that echoes.
struct udpSessionBed {
  base::PacketSocketPtr mute, echo;
  std::thread echoer;
  std::atomic<bool> stop{false};
  std::mutex echoedMu;
  std::vector<uint8_t> echoed;  // the first byte of each datagram the echoing leg got, in order
  xrayTransportPtr t;
  std::shared_ptr<udpTestSelector> sel = std::make_shared<udpTestSelector>();
  int64_t window0 = xrayUDPNoReplyMs.load();

  udpSessionBed() {
    mute = *base::ListenUDP("127.0.0.1:0");
    echo = *base::ListenUDP("127.0.0.1:0");
    echoer = std::thread([this] {
      std::vector<uint8_t> b(2048);
      while (!stop.load()) {
        echo->SetReadDeadline(base::Now() + 50ms);
        auto r = echo->ReadFrom(b);
        if (r.err) continue;
        if (r.n > 0) {
          std::lock_guard lk(echoedMu);
          echoed.push_back(b[0]);
        }
        echo->WriteTo(std::span<const uint8_t>(b.data(), r.n), r.from);
      }
    });
    t = xraySelTestTransport(fmt::format(
        R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","settings":{{"redirect":"{}"}}}},)"
        R"({{"tag":"px-b","protocol":"freedom","settings":{{"redirect":"{}"}}}}],)"
        R"("routing":{{"rules":[{{"network":"tcp,udp","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}}})",
        mute->LocalAddr().address, echo->LocalAddr().address));
    xrayUDPNoReplyMs.store(150);
  }
  ~udpSessionBed() {
    xrayUDPNoReplyMs.store(window0);
    stop = true;
    echoer.join();
    if (t && t->inst) t->inst->Close();
  }
  void pin(const std::string& leg) { xrayLegRouterOf(t->snap().inst)->SetOverrideTarget("pool", leg); }
  void useSelector() {
    std::unique_lock lk(t->mu);
    t->sel = sel;
  }
  base::PacketSocketPtr open() {
    auto s = t->listenPacket(base::Context::Background());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
  // Writes n datagrams and waits until the socket's send task is through
  // with them (sent or dropped).
  static void send(const base::PacketSocketPtr& s, const char* to, int n = 1) {
    const auto before = xrayUDPSendStatsOf(s);
    for (int i = 0; i < n; i++) EXPECT_FALSE(s->WriteTo(std::vector<uint8_t>(12, 7), *base::AddrPort::Parse(to)).err);
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          const auto st = xrayUDPSendStatsOf(s);
          return st.sent + st.refused + st.dropped - before.sent - before.refused - before.dropped >= n;
        },
        5s));
  }
  std::vector<xrayRecordingSelector::Report> reports(const std::string& kind) {
    std::vector<xrayRecordingSelector::Report> out;
    for (const auto& r : sel->got())
      if (r.kind == kind) out.push_back(r);
    return out;
  }
};

TEST(XrayUDPSession, BindsToThePickedLegEntersTheFlowTableAndFollowsItsCloses) {
  udpSessionBed b;
  ASSERT_TRUE(b.t);
  auto ft = b.t->flowTable();
  // Opened before a selector runs the pool: no session, ever.
  auto plain = b.open();
  b.useSelector();
  b.pin("px-b");
  udpSessionBed::send(plain, "198.51.100.7:9000");
  EXPECT_EQ(xrayUDPSessionLeg(plain), "");
  EXPECT_EQ(ft->count(), 0);

  // The gate refuses: the datagram is dropped, the session stays unbound.
  auto s = b.open();
  b.sel->refuse = true;
  auto w = s->WriteTo(std::vector<uint8_t>(5, 1), *base::AddrPort::Parse("198.51.100.7:9000"));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 5u);
  ASSERT_TRUE(testsupport::Eventually([&] { return xrayUDPSendStatsOf(s).refused == 1; }, 5s));
  EXPECT_EQ(xrayUDPSendStatsOf(s).sent, 0);
  EXPECT_EQ(xrayUDPSessionLeg(s), "");
  EXPECT_EQ(ft->count(), 0);
  // The next datagram asks again and binds to the leg the router picks; the
  // session keeps it when the pin moves.
  b.sel->refuse = false;
  udpSessionBed::send(s, "198.51.100.7:9000");
  EXPECT_EQ(xrayUDPSessionLeg(s), "px-b");
  EXPECT_EQ(ft->count(), 1);
  std::vector<uint8_t> buf(64);
  s->SetReadDeadline(base::Now() + 3s);
  auto r = s->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 12u);
  EXPECT_NE(ft->udpRxAt("px-b"), base::TimePoint{}) << "the reply reached the flow table";
  b.pin("px-a");
  udpSessionBed::send(s, "198.51.100.8:9000");
  s->SetReadDeadline(base::Now() + 3s);
  EXPECT_FALSE(s->ReadFrom(buf).err) << "a new destination still leaves through px-b, which echoes";

  // Moving UDP off the leg closes its sessions.
  EXPECT_EQ(ft->closeUDP("px-a"), 0);
  EXPECT_EQ(ft->closeUDP("px-b"), 1);
  s->SetReadDeadline(base::Now() + 3s);
  EXPECT_EQ(s->ReadFrom(buf).err, base::ErrClosed());
  EXPECT_EQ(ft->count(), 0);
  plain->Close();
}

// Writers never wait for the gate: while the session's first datagram is
// parked at the gate, the socket's queue takes 32 more and drops the rest
// (each write still reports its length), and once the gate lets the first
// one pass the queued ones follow it in order through the bound leg.  A
// close while the send task waits at the gate ends that wait and sends
// nothing.
TEST(XrayUDPSession, WritesQueueWhileTheGateDecidesAndAFullQueueDrops) {
  udpSessionBed b;
  ASSERT_TRUE(b.t);
  b.useSelector();
  b.pin("px-b");
  b.sel->park = true;
  auto s = b.open();
  const auto to = *base::AddrPort::Parse("198.51.100.7:9000");
  ASSERT_FALSE(s->WriteTo(std::vector<uint8_t>{0}, to).err);
  ASSERT_TRUE(testsupport::Eventually([&] { return b.sel->gates.load() == 1; }, 5s)) << "the first one is at the gate";
  for (uint8_t i = 1; i < 40; i++) {
    auto w = s->WriteTo(std::vector<uint8_t>{i}, to);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 1u);
  }
  auto st = xrayUDPSendStatsOf(s);
  EXPECT_EQ(st.queued, 32);
  EXPECT_EQ(st.dropped, 7);
  EXPECT_EQ(st.sent, 0);
  EXPECT_EQ(b.t->flowTable()->count(), 0) << "not bound while the gate decides";
  b.sel->park = false;
  EXPECT_TRUE(testsupport::Eventually([&] { return xrayUDPSendStatsOf(s).sent == 33; }, 5s));
  EXPECT_EQ(xrayUDPSessionLeg(s), "px-b");
  EXPECT_EQ(b.sel->gates.load(), 1) << "only the first datagram asks the gate";
  // The leg's server got them in the order written: the first, then the 32
  // queued.
  std::vector<uint8_t> want(33);
  for (uint8_t i = 0; i < 33; i++) want[i] = i;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        std::lock_guard lk(b.echoedMu);
        return b.echoed.size() >= want.size();
      },
      5s));
  {
    std::lock_guard lk(b.echoedMu);
    EXPECT_EQ(b.echoed, want);
  }
  s->Close();

  // Closed while its first datagram waits at the gate.
  b.sel->park = true;
  auto c = b.open();
  ASSERT_FALSE(c->WriteTo(std::vector<uint8_t>{1}, to).err);
  ASSERT_TRUE(testsupport::Eventually([&] { return b.sel->gates.load() == 2; }, 5s));
  ASSERT_FALSE(c->WriteTo(std::vector<uint8_t>{2}, to).err);
  c->Close();
  EXPECT_EQ(c->WriteTo(std::vector<uint8_t>{3}, to).err, base::ErrClosed());
  ASSERT_TRUE(testsupport::Eventually([&] { return xrayUDPSendStatsOf(c).refused == 1; }, 5s))
      << "the close ended the gate's wait";
  b.sel->park = false;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(xrayUDPSendStatsOf(c).sent, 0);
  EXPECT_EQ(b.sel->gates.load(), 2) << "the datagram queued before the close never asks the gate";
  EXPECT_EQ(b.t->flowTable()->count(), 0);
}

TEST(XrayUDPSession, SilentSessionsBecomeTheSelectorsUDPEvidence) {
  udpSessionBed b;
  ASSERT_TRUE(b.t);
  b.useSelector();
  b.pin("px-a");
  // DNS to an open resolver (redirected to the mute socket): the third
  // silent session of the leg in a row is evidence.
  std::vector<base::PacketSocketPtr> socks;
  for (int i = 0; i < 2; i++) {
    socks.push_back(b.open());
    udpSessionBed::send(socks.back(), "1.1.1.1:53");
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(b.reports("udp").empty());
  socks.push_back(b.open());
  udpSessionBed::send(socks.back(), "8.8.8.8:53");
  ASSERT_TRUE(testsupport::Eventually([&] { return b.reports("udp").size() == 1; }, 5s));
  EXPECT_EQ(b.reports("udp")[0].tag, "px-a");
  EXPECT_EQ(b.reports("udp")[0].why, "3 DNS sessions in a row got no reply within 150ms");

  // Public destinations: a session that sent one datagram never counts;
  // three destinations with two datagrams each do.
  socks.push_back(b.open());
  udpSessionBed::send(socks.back(), "203.0.113.1:3478", 1);
  for (const char* to : {"203.0.113.2:3478", "203.0.113.3:3478", "203.0.113.4:3478"}) {
    socks.push_back(b.open());
    udpSessionBed::send(socks.back(), to, 2);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return b.reports("udpany").size() == 1; }, 5s));
  auto any = b.reports("udpany")[0];
  EXPECT_EQ(any.tag, "px-a");
  EXPECT_EQ(any.why, "3 UDP sessions to 3 destinations sent 6 datagrams and got no reply within 150ms");
  EXPECT_NE(any.at, base::TimePoint{});

  // Sessions on the echoing leg make no evidence.
  b.pin("px-b");
  for (int i = 0; i < 3; i++) {
    socks.push_back(b.open());
    udpSessionBed::send(socks.back(), "9.9.9.9:53");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(b.reports("udp").size(), 1u);
  for (auto& s : socks) s->Close();
  EXPECT_EQ(b.t->flowTable()->count(), 0);
}

}  // namespace
}  // namespace config
