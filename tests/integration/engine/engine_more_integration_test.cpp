// The engine's UDP dispatcher, node-EOF watch and observatory against real
// peers on loopback.
#include <gtest/gtest.h>

#include "platform/engine/instance.h"
#include "platform/engine/node_eof.h"
#include "platform/engine/observatory.h"
#include "platform/engine/router.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

using testsupport::FindBinary;

// These tests build an engine instance from inline JSON and observe it from outside: DNS answers
// over UDP flows, writes after a server has finished, a name lookup, probe results and router
// picks. Local dnsmasq, v2ray and page servers act as the peers, and a test is skipped when a
// program it needs is not installed. The node-EOF watch period is set for the whole process, so
// the test that changes it also resets it. Observatory and balancer tests call Probe themselves
// before reading any status, so they need not wait for a probe interval.
constexpr const char* kMoreUUID = "6b7d7c3e-5a46-4e7a-9d51-0e3c7a4f3b21";
constexpr const char* kMorePassword = "engine-udp-password";

// A DNS query for probe.test, type A, id 0x1234.
std::string dnsQuery() {
  // The explicit length is needed because the header contains zero bytes, at which a plain C
  // string would end. The 12 bytes are the id, the flags with recursion desired, one question and
  // three zero counts.
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // Each label is preceded by its length, 5 and 4. A hex escape takes in all hex digits that
  // follow, so a label starting with a to f or a digit would need its literal split after the
  // length byte.
  q += "\x05probe\x04test";
  // The closing zero label, type 1 (A) and class 1 (IN). With 12 + 11 + 5 bytes the query is 28
  // bytes long.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// dnsmasq on 127.0.0.1 answering `address` ("/name/ip"); ready once it
// takes TCP on its port (it binds UDP and TCP together).
class Dnsmasq {
 public:
  // The pid file lies in `dir`, so that directory must exist for as long as the process runs.
  // Running in the foreground keeps dnsmasq a child of Process, and /dev/null as its config keeps
  // the machine's own settings out.
  explicit Dnsmasq(const testsupport::TempDir& dir, const std::string& address = "/probe.test/10.1.2.3") {
    port_ = testsupport::FreePort();
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        FindBinary("dnsmasq"), "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
        "--port=" + std::to_string(port_), "--address=" + address, "--pid-file=" + dir.File("dnsmasq.pid"), "-C",
        "/dev/null"});
    // EXPECT is used because gtest's fatal assertions return from the function, which a
    // constructor does not allow. The test therefore carries on after this failure.
    EXPECT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port_))) << "dnsmasq never listened\n" << proc_->Log();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

// One way of carrying UDP. The name ends up in the gtest name, so it must be unique and limited to
// letters, digits and underscores.
struct UDPCase {
  const char* name;
  std::string inbound;   // v2ray inbound, empty = no server (freedom)
  std::string outbound;  // tagged "proxy"
};

class EngineUDP : public ::testing::TestWithParam<UDPCase> {};

// Sends a DNS query through the outbound under test to dnsmasq and checks the address that comes
// back. The answer can only arrive if datagrams pass in both directions.
TEST_P(EngineUDP, ResolvesThroughTheEngine) {
  if (FindBinary("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed; run scripts/install-deps.sh";
  if (FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  const UDPCase& c = GetParam();
  testsupport::TempDir dir;
  Dnsmasq dns(dir);
  // Stays null for the freedom case, which is why the failure message below checks it before
  // asking for a log.
  std::unique_ptr<V2ray> server;
  // A copy, because the test parameter is const and the port has to be written into the text.
  std::string out = c.outbound;
  if (!c.inbound.empty()) {
    server = std::make_unique<V2ray>(c.inbound, dir);
    ASSERT_TRUE(server->ok()) << server->Log();
    // Only the first PORT is replaced, 4 being its length. An outbound that comes with an inbound
    // has to contain it, since replace throws when find returns npos.
    out.replace(out.find("PORT"), 4, std::to_string(server->port()));
  }
  auto inst = engine::Instance::New(R"({"outbounds":[)" + out + "]}");
  ASSERT_TRUE(inst) << inst.error().Text();
  auto pc = (*inst)->DialUDP(base::Context::Background(), {engine::Network::kUDP, "127.0.0.1", dns.port()},
                             engine::ForcedTag("proxy"));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::string q = dnsQuery();
  std::vector<uint8_t> buf(1500);
  base::IoResult r;
  // UDP may lose the first datagram while a server warms up: ask up to 3 times.
  for (int i = 0; i < 3; ++i) {
    // Each retry sends the same bytes with the same id, so a late reply to an earlier try is as
    // good as a new one. Three tries of 2 s limit the wait to about 6 s.
    ASSERT_FALSE((*pc)->Write({reinterpret_cast<const uint8_t*>(q.data()), q.size()}).err);
    (*pc)->SetReadDeadline(base::Now() + base::seconds(2));
    r = (*pc)->Read(buf);
    if (!r.err) break;
  }
  ASSERT_FALSE(r.err) << r.err.Text() << (server ? "\n" + server->Log() : "");
  // 16 is the 12-byte header plus a 4-byte address; this minimum also keeps r.n - 4 below from
  // running in front of the buffer.
  ASSERT_GE(r.n, 16u);
  // The reply has to repeat the id 0x1234 of the query, high byte first.
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  // The answer's last four bytes are the address.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + r.n - 4, buf.begin() + r.n), (std::vector<uint8_t>{10, 1, 2, 3}));
  (*pc)->Close();
}

// The vmess and vmess_mux entries share the same inbound text and differ only in the engine's mux
// setting, so a failure of the second alone points at multiplexing.
std::vector<UDPCase> udpCases() {
  std::string id = kMoreUUID, pw = kMorePassword;
  return {
      {"freedom", "", R"({"tag":"proxy","protocol":"freedom"})"},
      {"socks",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}})",
       R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":PORT}]}})"},
      {"shadowsocks",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":")" + pw +
           R"(","network":"tcp,udp"}})",
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"method":"aes-128-gcm","password":")" +
           pw + R"("}]}})"},
      {"trojan",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"trojan","settings":{"clients":[{"password":")" + pw + R"("}]}})",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"password":")" + pw +
           R"("}]}})"},
      {"vmess",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id + R"(","alterId":0}]}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"("}]}]}})"},
      {"vmess_mux",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id + R"(","alterId":0}]}})",
       R"({"tag":"proxy","protocol":"vmess","mux":{"enabled":true},"settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"("}]}]}})"},
      {"vless",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" + id +
           R"("}]}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"("}]}]}})"},
  };
}

INSTANTIATE_TEST_SUITE_P(Protocols, EngineUDP, ::testing::ValuesIn(udpCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// After the server ended its side, a VLESS flow whose client keeps the
// uplink open and quiet is sealed and ended within the watch period.
TEST(EngineNodeEOF, VlessFlowEndsAfterTheServersEnd) {
  if (FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  std::string id = kMoreUUID;
  V2ray server(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                   id + R"("}]}})",
               dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  PageServer page(PatternBody(1000));
  // Both passes use the same server and page. The pass without the watch is the control: it shows
  // that the write fails because of the watch and not because the server has finished.
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watch on" : "watch off");
    engine::SetNodeEOFWatchPeriod(watch ? base::milliseconds(300) : base::Duration::zero());
    // The policy's timeouts of 300 s are far longer than the test, so they cannot be what ends the
    // flow; only the watch period of 300 ms is short enough.
    auto inst = engine::Instance::New(
        R"({"policy":{"levels":{"0":{"uplinkOnly":300,"downlinkOnly":300}}},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        std::to_string(server.port()) + R"(,"users":[{"id":")" + id + R"("}]}]}}]})");
    ASSERT_TRUE(inst) << inst.error().Text();
    base::Signal ended;
    engine::DispatchOptions o = engine::ForcedTag("proxy");
    auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", page.port()}, o);
    ASSERT_TRUE(conn);
    EXPECT_EQ(FetchPage(*conn).size(), 1000u);  // reads to the server's end; the uplink stays open
    // 900 ms is three watch periods, which leaves a margin on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    uint8_t one = 'x';
    // Writing one byte is the probe: it fails if the uplink was sealed and succeeds if the flow is
    // still open.
    base::Error late = (*conn)->Write({&one, 1}).err;
    if (watch) {
      EXPECT_TRUE(late) << "a quiet uplink is sealed after the server's end";
    } else {
      EXPECT_FALSE(late) << "without the watch the flow waits for its uplink-only timeout";
    }
    (*conn)->Close();
  }
  // Zero turns the watch off again for the tests that follow in the same process.
  engine::SetNodeEOFWatchPeriod(base::Duration::zero());
}

// A name no pre-resolution pinned goes through the engine's own DNS
// servers (dnsmasq here), not the system resolver.
TEST(EngineDNS, UnpinnedNamesResolveThroughTheConfiguredServers) {
  if (FindBinary("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  // This dnsmasq maps page.test to loopback. Names under .test are reserved and do not exist in
  // public DNS, so a successful download shows that the configured server was asked.
  Dnsmasq dns(dir, "/page.test/127.0.0.1");
  PageServer page(PatternBody(5000));
  auto inst = engine::Instance::New(R"({"dns":{"servers":["127.0.0.1:)" + std::to_string(dns.port()) +
                                    R"("]},"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(inst) << inst.error().Text();
  // The destination is passed as a name and not as an address, which leaves the lookup to the
  // engine.
  auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "page.test", page.port()},
                               engine::ForcedTag("direct"));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(FetchPage(*conn) == page.body());
}

TEST(EngineObservatory, ReportsDelayOfLiveAndFailureOfBlackholedOutbounds) {
  PageServer page("ok");
  // Both outbound tags start with "leg-", which the subject selector matches. Freedom can reach
  // the page server, while blackhole never delivers an answer.
  auto inst = engine::Instance::New(R"({"outbounds":[{"tag":"leg-direct","protocol":"freedom"},
      {"tag":"leg-hole","protocol":"blackhole"}],
      "observatory":{"subjectSelector":["leg-"],"probeURL":"http://127.0.0.1:)" +
                                    std::to_string(page.port()) + R"(/generate_204","probeInterval":"10s"}})");
  ASSERT_TRUE(inst) << inst.error().Text();
  engine::Observatory* obs = (*inst)->observatory();
  ASSERT_NE(obs, nullptr);
  // The statuses are read directly after this call, so the test depends on the round being
  // complete when Probe returns.
  obs->Probe();
  auto live = obs->Status("leg-direct");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->alive) << live->lastError;
  EXPECT_GT(live->delay, base::Duration::zero());
  auto dead = obs->Status("leg-hole");
  ASSERT_TRUE(dead);
  EXPECT_FALSE(dead->alive);
  // Exactly one failed round is expected; another Probe before this line would change the count.
  EXPECT_EQ(dead->failures, 1);
  EXPECT_EQ(obs->Results().size(), 2u);
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// Balancers that read the observatory skip dead members and fall back when
// none is alive; the override still wins.
TEST(EngineBalancers, ObservedStrategiesSkipDeadMembersAndFallBack) {
  PageServer page("ok");
  // The four strategies rank members differently but must give the same picks here, because each
  // pool has at most one live member.
  for (const char* strategy : {"leastPing", "leastLoad", "random", "roundRobin"}) {
    SCOPED_TRACE(strategy);
    // The strategy name is inserted twice, once per balancer. "pool" covers leg-live and leg-dead,
    // and "lonely" has only solo-dead plus a fallback to direct. The rules use the destination
    // port as a switch: port 1 leads to pool and port 2 to lonely.
    auto inst = engine::Instance::New(std::string(R"({"outbounds":[{"tag":"direct","protocol":"freedom"},
        {"tag":"leg-live","protocol":"freedom"},{"tag":"leg-dead","protocol":"blackhole"},
        {"tag":"solo-dead","protocol":"blackhole"}],
      "observatory":{"subjectSelector":["leg-","solo-"],"probeURL":"http://127.0.0.1:)") +
                                      std::to_string(page.port()) + R"(/"},
      "routing":{"balancers":[{"tag":"pool","selector":["leg-"],"strategy":{"type":")" + strategy + R"("}},
                              {"tag":"lonely","selector":["solo-"],"fallbackTag":"direct","strategy":{"type":")" +
                                      strategy + R"("}}],
                 "rules":[{"type":"field","port":"1","balancerTag":"pool"},{"type":"field","port":"2","balancerTag":"lonely"}]}})");
    ASSERT_TRUE(inst) << inst.error().Text();
    (*inst)->observatory()->Probe();
    engine::Router& r = (*inst)->router();
    // A single pick could hit the live member by luck. Over four picks, a round robin that ignored
    // health would reach leg-dead, and an even random choice between two members would miss it
    // only once in 16 runs.
    for (int i = 0; i < 4; ++i) {
      // PickRoute only returns a tag and the test opens no connection, so the destination address
      // need not exist.
      EXPECT_EQ(*r.PickRoute({}, {engine::Network::kTCP, "10.0.0.1", 1}), "leg-live");
      EXPECT_EQ(*r.PickRoute({}, {engine::Network::kTCP, "10.0.0.1", 2}), "direct") << "no live member: the fallback";
    }
    // The override names the dead member on purpose: if the health check still applied, the pick
    // would remain leg-live.
    r.SetOverrideTarget("pool", "leg-dead");
    EXPECT_EQ(*r.PickRoute({}, {engine::Network::kTCP, "10.0.0.1", 1}), "leg-dead");
    // The principal targets still show the strategy's own choice, so the override changes the
    // route taken but not this report.
    EXPECT_EQ(r.PrincipalTargets("pool"), std::vector<std::string>{"leg-live"});
  }
}

}  // namespace
}  // namespace enginetest
