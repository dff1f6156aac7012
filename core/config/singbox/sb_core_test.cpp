#include "core/config/singbox/sb_core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/config/liveness/core_switch.h"
#include "core/config/policy/traffic_policy.h"
#include "platform/singbox/loopback_url_test_default.h"
#include "platform/singbox/registry.h"
#include "platform/base/sysnet.h"
#include "platform/engine/tls_fork.h"
#include "platform/tls/custom_hello.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/hello_build.h"
#include "platform/singbox/groups.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/session_end.h"
#include "core/config/supervision/route_decision.h"
#include "core/configyaml/json.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace config {
namespace {

// Builds through the provider publish a session whose instance is closed on
// a task when the next one replaces it; the binary ends that session and
// lets those closes finish before it exits.
class SbtSessionEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    OnVPNClose();
    EXPECT_TRUE(testsupport::Eventually([] { return closingInstancesRunning() == 0; }, std::chrono::seconds(10)));
  }
};
[[maybe_unused]] const auto* const kSbtSessionEnd = ::testing::AddGlobalTestEnvironment(new SbtSessionEnd);

ConfigNode sbtNode(const std::string& json) {
  auto n = configyaml::ParseJSON(json);
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : ConfigNode();
}

TEST(SingboxDocument, IntakeOfTheNode) {
  struct Case {
    const char* node;
    const char* want;
  };
  const Case cases[] = {
    {R"({"$type":"singbox","config":"  {\"outbounds\":[]}  \n"})", R"({"outbounds":[]})"},
    {R"({"$type":"singbox","config":"outbounds:\n  - type: direct\n    tag: d\n"})",
     R"({"outbounds":[{"tag":"d","type":"direct"}]})"},
    {R"({"$type":"singbox","spread":"hash","outbounds":[{"type":"block","tag":"b"}],"route":{"final":"b"}})",
     R"({"outbounds":[{"tag":"b","type":"block"}],"route":{"final":"b"}})"},
    // A blank "config" text: the node's own keys.
    {R"({"$type":"singbox","config":" \n\t","outbounds":[{"type":"block","tag":"b"}]})",
     R"({"outbounds":[{"tag":"b","type":"block"}]})"},
  };
  for (const auto& c : cases) {
    auto got = singboxConfigToJSON(sbtNode(c.node));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(c.want)) << c.node;
  }
  auto bad = singboxConfigToJSON(sbtNode(R"({"config":"a: [b"})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("parse singbox YAML string"), std::string::npos);
}

TEST(SingboxDocument, FirstHop) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
    {R"({"outbounds":[{"type":"direct","tag":"d"}]})", ""},
    {R"({"outbounds":[{"type":"vless","tag":"v","server":"192.0.2.1","server_port":443}]})", "192.0.2.1:443"},
    {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"urltest","tag":"g","outbounds":["s","v"]},
         {"type":"shadowsocks","tag":"s","server":"192.0.2.2","server_port":8388},
         {"type":"vless","tag":"v","server":"192.0.2.1","server_port":443}],"route":{"final":"g"}})",
     "192.0.2.2:8388"},
    {R"({"outbounds":[{"type":"selector","tag":"p","outbounds":["s","v"],"default":"v"},
         {"type":"socks","tag":"s","server":"192.0.2.2","server_port":1080},
         {"type":"vless","tag":"v","server":"2001:db8::1","server_port":443,"detour":"s"}]})",
     "192.0.2.2:1080"},
    {R"({"outbounds":[{"type":"hysteria2","tag":"h","server":"192.0.2.3","server_ports":[" 20000-20100","30000"]}]})",
     "192.0.2.3:20000"},
    {R"({"outbounds":[{"type":"vless","tag":"v","server":"2001:db8::1","server_port":443}]})", "[2001:db8::1]:443"},
    // Detours that loop have no first hop.
    {R"({"outbounds":[{"type":"socks","tag":"x","server":"192.0.2.8","server_port":1,"detour":"y"},
         {"type":"socks","tag":"y","server":"192.0.2.9","server_port":2,"detour":"x"}]})", ""},
    // No usable first range: the first that reads; none at all: the host alone.
    {R"({"outbounds":[{"type":"hysteria2","tag":"h","server":"192.0.2.3","server_ports":["0","x","443:450"]}]})",
     "192.0.2.3:443"},
    {R"({"outbounds":[{"type":"hysteria2","tag":"h","server":"192.0.2.3"}]})", "192.0.2.3"},
    // No final: the first outbound with an address.
    {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"socks","tag":"s","server":"192.0.2.4","server_port":"1080"}]})",
     "192.0.2.4:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(singboxFirstHop(c.doc), c.want) << c.doc;
}

TEST(SingboxDocument, SingleOutboundNodes) {
  std::string hop;
  auto doc = singleOutboundDocument(
    "vless",
    sbtNode(R"({"$type":"vless","server":"192.0.2.1","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
               "flow":"xtls-rprx-vision","tls":{"enabled":true,"sni":"a.example","fingerprint":"chrome"}})"),
    &hop);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(hop, "192.0.2.1:443");
  auto j = nlohmann::json::parse(*doc);
  EXPECT_EQ(j["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(j["outbounds"][0]["tls"]["server_name"], "a.example");
  EXPECT_EQ(j["outbounds"][0]["tls"]["utls"]["fingerprint"], "chrome");

  auto hy = singleOutboundDocument(
    "hysteria2",
    sbtNode(R"({"server":"192.0.2.3","port":0,"server_ports":["4000:4010"],"password":"p","disable_chrome_parrot":false,
               "tls":{"enabled":true,"fingerprint":"chrome"}})"),
    &hop);
  ASSERT_TRUE(hy) << hy.error().Text();
  EXPECT_EQ(hop, "192.0.2.3:4000");
  auto h = nlohmann::json::parse(*hy);
  EXPECT_EQ(h["outbounds"][0]["disable_chrome_parrot"], true);
  EXPECT_FALSE(h["outbounds"][0]["tls"].contains("utls"));

  auto bad = singleOutboundDocument("vless", sbtNode(R"({"server":"a","port":1,"uuid":"x","obfs":{}})"), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid vless config: obfs: unknown key");
}

class SingboxCore : public ::testing::Test {
 protected:
  void SetUp() override { installSingbox(); }
  void TearDown() override {
    coreSubParserHooks().singbox = nullptr;
    coreSubParserHooks().vless = nullptr;
    coreSubParserHooks().hysteria2 = nullptr;
  }
  base::Result<TransportPairPtr> parse(const std::string& json) {
    auto p = NewDefaultTransportProvider(nullptr, nullptr);
    return p->Parse(base::Context::Background(), sbtNode(json));
  }
};

std::string sbtRoundTrip(const TransportPairPtr& pair, const std::string& addr, const std::string& msg) {
  auto c = pair->DialStream(base::Context::Background(), addr);
  if (!c) return "dial: " + c.error().Text();
  (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(5));
  std::string got(msg.size(), '\0');
  auto r = base::ReadFull(**c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  (*c)->Close();
  if (r.err) return "read: " + r.err.Text();
  return got;
}

TEST_F(SingboxCore, CarriesStreamsAndDatagramsThroughShadowsocks) {
  testsupport::SsServer ss("chacha20-ietf-poly1305", "sb-core");
  if (!ss.ok()) GTEST_SKIP() << "ss-server missing";
  testsupport::TCPEchoServer echo;
  testsupport::UDPEchoServer uecho;
  auto pair = parse(R"({"$type":"singbox","outbounds":[{"type":"shadowsocks","tag":"ss","server":"127.0.0.1",
      "server_port":)" + std::to_string(ss.port()) +
                    R"(,"method":"chacha20-ietf-poly1305","password":"sb-core"},{"type":"direct","tag":"direct"}],
      "route":{"final":"ss","rules":[{"domain":["x"],"outbound":"direct"}]},"inbounds":[{"type":"socks","tag":"in"}]})");
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)->StreamDialer->FirstHop, "127.0.0.1:" + std::to_string(ss.port()));
  EXPECT_EQ(sbtRoundTrip(*pair, echo.address(), "stream via singbox"), "stream via singbox");

  auto sock = (*pair)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock) << sock.error().Text();
  auto to = *base::AddrPort::Parse(uecho.address());
  const std::string q = "datagram";
  auto w = (*sock)->WriteTo({reinterpret_cast<const uint8_t*>(q.data()), q.size()}, to);
  ASSERT_FALSE(w.err) << w.err.Text();
  (*sock)->SetReadDeadline(base::Now() + std::chrono::seconds(5));
  uint8_t buf[64];
  auto r = (*sock)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), q);
  EXPECT_EQ(r.from, to);
  (*sock)->Close();
}

// Reads the first TLS record of each connection it accepts and keeps the
// ClientHello it carried; answers nothing.
class SbtHelloCatcher {
 public:
  SbtHelloCatcher() {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    port_ = ln_->Addr().port;
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(5));
        std::vector<uint8_t> rec(5);
        if (!base::ReadFull(**c, rec).err) {
          rec.resize(5 + ((size_t{rec[3]} << 8) | rec[4]));
          if (!base::ReadFull(**c, std::span<uint8_t>(rec).subspan(5)).err) {
            auto spec = tls::FingerprintClientHello(rec);
            std::lock_guard l(mu_);
            if (spec) hellos_.push_back(*spec);
          }
        }
        (*c)->Close();
      }
    });
  }
  ~SbtHelloCatcher() {
    ln_->Close();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::optional<tls::ClientHelloSpec> last() {
    std::lock_guard l(mu_);
    if (hellos_.empty()) return std::nullopt;
    return hellos_.back();
  }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<tls::ClientHelloSpec> hellos_;  // guarded by mu_
};

std::string sbtCaptureHex(const char* client) {
  auto st = tls::BuildHello(*tls::NamedSpec({client, "auto"}), "capture.test", {});
  EXPECT_TRUE(st);
  std::string hex;
  for (uint8_t b : (*st)->message) hex += fmt::format("{:02x}", b);
  return hex;
}

bool sbtOffersHybrid(const tls::ClientHelloSpec& s) {
  const auto* e = tls::FindExtension(s, tls::ExtKind::SupportedGroups);
  return e && std::find(e->values.begin(), e->values.end(), tls::kGroupX25519MLKEM768) != e->values.end();
}

// The node's captured ClientHello and post-quantum switch reach the wire of
// a "singbox" tunnel built as the provider builds it, and nothing of the
// process-wide choice another core (the "xray" one) made reaches it.
TEST_F(SingboxCore, TheNodesClientHelloReachesTheWireAndNoOtherCoresDoes) {
  SbtHelloCatcher catcher;
  // What an "xray" core built before in this process left: Safari's
  // captured hello, post-quantum off.
  ASSERT_TRUE(engine::SetForkClientHelloRaw(sbtCaptureHex("Safari")));
  engine::SetForkDisablePQ(true);
  struct Reset {
    ~Reset() {
      (void)engine::SetForkClientHelloRaw("");
      engine::SetForkDisablePQ(false);
    }
  } reset;
  const std::string vless = R"({"type":"vless","tag":"v","server":"127.0.0.1","server_port":)" +
                            std::to_string(catcher.port()) + R"(,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)";
  auto helloOf = [&](const std::string& node) -> std::optional<tls::ClientHelloSpec> {
    auto pair = parse(node);
    EXPECT_TRUE(pair) << pair.error().Text();
    if (!pair) return std::nullopt;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto c = (*pair)->DialStream(ctx, "127.0.0.1:9");
    cancel();
    if (c) (*c)->Close();
    return catcher.last();
  };
  const auto android = *tls::NamedSpec({"Android", "auto"});
  const auto chrome = *tls::NamedSpec({"Chrome", "auto"});

  drainRouteLog();
  auto h = helloOf(R"({"$type":"singbox","clientHelloRaw":")" + sbtCaptureHex("Android") + R"(","outbounds":[)" +
                   vless + R"("tls":{"enabled":true,"server_name":"a.test","utls":{"enabled":true,"fingerprint":"chrome"}}}]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cipherSuites, android.cipherSuites);
  EXPECT_NE(drainRouteLog().find("[utls] backend fingerprint settings applied to 1 outbound(s)"), std::string::npos);

  // No capture of its own: the outbound's fingerprint, with its hybrid
  // share (the other core's switch does not strip it).
  h = helloOf(R"({"$type":"singbox","outbounds":[)" + vless +
              R"("tls":{"enabled":true,"server_name":"a.test","utls":{"enabled":true,"fingerprint":"chrome"}}}]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cipherSuites, chrome.cipherSuites);
  EXPECT_TRUE(sbtOffersHybrid(*h));

  // REALITY with the node's post-quantum switch off: no hybrid group.
  const std::string reality = R"("tls":{"enabled":true,"server_name":"a.test","utls":{"enabled":true,"fingerprint":"chrome"},
      "reality":{"enabled":true,"public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","short_id":""}}}]})";
  h = helloOf(R"({"$type":"singbox","allowPQ":false,"outbounds":[)" + vless + reality);
  ASSERT_TRUE(h);
  EXPECT_FALSE(sbtOffersHybrid(*h));
  h = helloOf(R"({"$type":"singbox","outbounds":[)" + vless + reality);
  ASSERT_TRUE(h);
  EXPECT_TRUE(sbtOffersHybrid(*h));
}

// A "singbox" tunnel's platform instance writes its own lines (warnings and
// errors, stamped) into the core log beside the core's; a capture it cannot
// use and a dial that fails are among them.
TEST_F(SingboxCore, ThePlatformsLinesReachTheCoreLog) {
  testsupport::TempDir dir;
  SetSingboxLogDir(dir.path());
  struct Unset {
    ~Unset() { SetSingboxLogDir(""); }
  } unset;
  const uint16_t closed = testsupport::FreePort();
  auto pair = parse(R"({"$type":"singbox","clientHelloRaw":"not a capture!","outbounds":[{"type":"vless","tag":"v",)"
                    R"("server":"127.0.0.1","server_port":)" + std::to_string(closed) +
                    R"(,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"utls":{"enabled":true}}}]})");
  ASSERT_TRUE(pair) << pair.error().Text();
  auto c = (*pair)->DialStream(base::Context::Background(), "127.0.0.1:9");
  ASSERT_FALSE(c);
  const std::string log = testsupport::ReadFile(dir.File(std::string(kSingboxLogName)));
  EXPECT_NE(log.find("warn: outbound/vless[v]: utls: client_hello_raw rejected (client_hello_raw is neither hex nor "
                     "base64); using fingerprint chrome"),
            std::string::npos)
    << log;
  EXPECT_NE(log.find("error: outbound/vless[v]: "), std::string::npos) << log;
  // The route log's own lines share the file.
  EXPECT_NE(log.find("[utls] "), std::string::npos) << log;

  // An instance rebuilt in place writes there too.
  auto t = std::dynamic_pointer_cast<singBoxTransport>(liveTransportNow());
  ASSERT_TRUE(t);
  (void)t->rebuild("", currentConnEpoch());
  const std::string after = testsupport::ReadFile(dir.File(std::string(kSingboxLogName)));
  EXPECT_EQ(testsupport::CountOf(after, "utls: client_hello_raw rejected"), 2u) << after;
  t->closeAll();
}

TEST_F(SingboxCore, RefusalsNameTheirCause) {
  struct Case {
    const char* node;
    const char* want;
  };
  const Case cases[] = {
    {R"({"$type":"singbox","outbounds":[{"type":"vmess","tag":"v"}]})",
     "parse singbox options: outbounds[0].type: unknown outbound type \"vmess\""},
    {R"({"$type":"singbox","outbounds":[]})", "singbox: no final/default outbound found (set route.final)"},
    {R"({"$type":"singbox","outbounds":[{"type":"direct","tag":"d","bogus":1}]})",
     "parse singbox options: outbounds[0].bogus: unknown key"},
    {R"({"$type":"singbox","config":"a: [b"})", "invalid singbox config: parse singbox YAML string"},
    {R"({"$type":"vless","server":"127.0.0.1","port":1,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
        "tls":{"enabled":true,"insecure":true}})",
     "without a pinned certificate"},
    {R"({"$type":"singbox","requiredLegs":["a"],"outbounds":[{"type":"direct","tag":"d"}]})",
     "required legs cannot be honoured by the singbox form"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.node);
    ASSERT_FALSE(p) << c.node;
    EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << p.error().Text();
  }
}

TEST_F(SingboxCore, ParseOnlyBuildLeavesNothingRunning) {
  testsupport::TCPEchoServer echo;
  SetParseOnly(true);
  auto pair = parse(R"({"$type":"singbox","outbounds":[{"type":"direct","tag":"d"}]})");
  SetParseOnly(false);
  ASSERT_TRUE(pair) << pair.error().Text();
  // The check's pair exists, its instance does not run on.
  auto c = (*pair)->DialStream(base::Context::Background(), echo.address());
  EXPECT_FALSE(c);
}

TEST_F(SingboxCore, VLESSNodeThroughV2Ray) {
  std::string v2ray = testsupport::FindBinary("v2ray");
  if (v2ray.empty()) GTEST_SKIP() << "v2ray missing";
  testsupport::TempDir dir;
  uint16_t port = testsupport::FreePort();
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  dir.Write("server.json", R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
                             R"(,"protocol":"vless","settings":{"clients":[{"id":")" + id +
                             R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})");
  testsupport::Process server({v2ray, "-config", dir.File("server.json")});
  ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) << server.Log();
  testsupport::TCPEchoServer echo;
  auto pair = parse(R"({"$type":"vless","server":"127.0.0.1","port":)" + std::to_string(port) + R"(,"uuid":")" + id +
                    R"("})");
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)->StreamDialer->FirstHop, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(sbtRoundTrip(*pair, echo.address(), "vless node"), "vless node");
}

TEST(SingboxRebuild, SessionClosedMidBuildKeepsNoClosedInstance) {
  auto first = singboxStart(R"({"outbounds":[{"type":"direct","tag":"d"}]})");
  ASSERT_TRUE(first);
  auto t = std::make_shared<singBoxTransport>();
  t->install(*first);
  // The session ends (its retained instance is closed) while a rebuild
  // builds the next one.
  auto next = singboxStart(R"({"outbounds":[{"type":"direct","tag":"d"}]})");
  ASSERT_TRUE(next);
  first->inst->Close();
  auto built = next->inst;
  t->install(*next);
  EXPECT_TRUE(built->inst->Closed());
  EXPECT_EQ(t->snap().inst, nullptr);
  EXPECT_FALSE(t->rebuild("", 0));
}

TEST(SingboxRebuild, DroppedTransportClosesItsInstance) {
  auto s = singboxStart(R"({"outbounds":[{"type":"direct","tag":"d"}]})");
  ASSERT_TRUE(s);
  auto inst = s->inst;
  {
    auto t = std::make_shared<singBoxTransport>();
    t->install(*s);
  }
  EXPECT_TRUE(inst->inst->Closed());
}

}  // namespace
}  // namespace config

namespace config {
namespace {

TEST(SingboxSpread, RendezvousWorkedExample) {
  struct Case {
    const char* tag;
    uint64_t score;
  };
  const Case cases[] = {{"a", 0x5421e9910bfa17d1ULL}, {"b", 0xffdb3330838587e9ULL}, {"c", 0xc51c568db1f10284ULL}};
  for (const auto& c : cases) EXPECT_EQ(rendezvousScore("abc", c.tag), c.score) << c.tag;
}

TEST(SingboxSpread, StrategyAndKey) {
  struct StrategyCase {
    const char* node;
    spreadStrategy want;
  };
  const StrategyCase strategies[] = {
    {R"({"spread":"  STICKY "})", spreadStrategy::hash}, {R"({"spread":"hash"})", spreadStrategy::hash},
    {R"({"spread":"Round-Robin"})", spreadStrategy::roundRobin}, {R"({"spread":"rr"})", spreadStrategy::roundRobin},
    {R"({"spread":"random"})", spreadStrategy::random},    {R"({"spread":"fastest"})", spreadStrategy::off},
    {R"({"spread":""})", spreadStrategy::off},             {R"({"spread":3})", spreadStrategy::off},
    {R"({})", spreadStrategy::off},
  };
  for (const auto& c : strategies) EXPECT_EQ(readSpreadStrategy(sbtNode(c.node)), c.want) << c.node;
  EXPECT_EQ(spreadKey("Example.COM:443"), spreadKey("example.com:80"));
  EXPECT_EQ(spreadKey("example.com:80"), "example.com");
  EXPECT_EQ(spreadKey("192.0.2.7:53"), "192.0.2.7");
  EXPECT_EQ(spreadKey("[2001:db8::1]:443"), "2001:db8::1");
}

// Answers every request on 127.0.0.1 with 204; while `answering` is
// false it closes each connection without a word.
class SbtNoContent {
 public:
  SbtNoContent() {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    th_ = std::thread([this] {
      for (auto c = ln_->Accept(); c; c = ln_->Accept()) {
        uint8_t buf[512];
        (*c)->Read(buf);
        const std::string r = "HTTP/1.1 204 No Content\r\n\r\n";
        if (answering) (*c)->Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
        (*c)->Close();
      }
    });
  }
  ~SbtNoContent() {
    ln_->Close();
    th_.join();
  }
  std::string url() const { return "http://" + ln_->Addr().String() + "/generate_204"; }
  int port() const { return ln_->Addr().port; }
  std::atomic<bool> answering{true};

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

// The liveness probe asks `http` for the scope (the profile's check host,
// a port of its own).
class SbtProbeAt {
 public:
  explicit SbtProbeAt(const SbtNoContent& http) : host_(livenessCheckHost()), port_(livenessCheckPort.load()) {
    setLivenessCheckHost("127.0.0.1");
    livenessCheckPort.store(http.port());
  }
  ~SbtProbeAt() {
    setLivenessCheckHost(host_);
    livenessCheckPort.store(port_);
  }

 private:
  std::string host_;
  int port_;
};

// A transport as a build leaves it: its instance is the session's retained
// one.
std::shared_ptr<singBoxTransport> sbtInstalled(const char* document) {
  auto s = singboxStart(document);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return nullptr;
  auto t = std::make_shared<singBoxTransport>();
  retainAndCloseStale(s->inst);
  t->install(*s);
  return t;
}

TEST(SingboxRebuild, SwapsInPlaceAndClosesTheOld) {
  SbtNoContent http;
  SbtProbeAt probe(http);
  testsupport::TCPEchoServer echo;
  auto t = sbtInstalled(R"({"outbounds":[{"type":"block","tag":"b"}]})");
  ASSERT_TRUE(t);
  auto old = t->snap().inst;
  EXPECT_FALSE(t->dialStream(base::Context::Background(), echo.address()));
  ASSERT_TRUE(t->rebuild(R"({"$type":"singbox","outbounds":[{"type":"direct","tag":"d"}]})", currentConnEpoch()));
  EXPECT_TRUE(testsupport::Eventually([&] { return old->inst->Closed(); }));
  EXPECT_EQ(retainedInstance(), t->snap().inst);
  EXPECT_TRUE(t->dialStream(base::Context::Background(), echo.address()));
  // The fresh document answered: it is the confirmed one now.
  EXPECT_NE(t->confirmedDocument().find(R"("direct")"), std::string::npos) << t->confirmedDocument();
  // A broken fresh document keeps the running instance.
  auto running = t->snap().inst;
  (void)drainRouteLog();
  EXPECT_FALSE(t->rebuild(R"({"$type":"singbox","outbounds":[{"type":"nope","tag":"d"}]})", currentConnEpoch()));
  EXPECT_NE(drainRouteLog().find("[reconnect] in-core re-dial FAILED: "), std::string::npos);
  EXPECT_EQ(t->snap().inst, running);
  EXPECT_FALSE(running->inst->Closed());
  // Empty: the confirmed document again; the swap forgets the avoided route.
  t->setAvoid("d", std::chrono::seconds(45));
  EXPECT_TRUE(t->rebuild("", currentConnEpoch()));
  EXPECT_NE(t->snap().inst, running);
  EXPECT_TRUE(testsupport::Eventually([&] { return running->inst->Closed(); }));
  EXPECT_EQ(t->avoided(), "");
  t->closeAll();
}

// A fresh document whose exit does not answer the probe keeps running,
// parked; the next re-dial (empty, or the service's same document again)
// adopts it without a build when it answers by then, else builds the
// confirmed document again, and a document reverted from is not tried
// again when it is served once more.
TEST(SingboxRebuild, AFreshDocumentThatDoesNotAnswerIsParkedThenAdoptedOrReverted) {
  const char* const confirmed = R"({"outbounds":[{"type":"direct","tag":"confirmed"}]})";
  const char* const fresh = R"({"$type":"singbox","outbounds":[{"type":"direct","tag":"fresh"}]})";
  struct Case {
    bool answersLater;
    const char* redial;  // what the next re-dial passes
  };
  for (const Case& c : {Case{true, ""}, Case{true, fresh}, Case{false, ""}, Case{false, fresh}}) {
    SCOPED_TRACE(std::string(c.answersLater ? "the parked exit answers later" : "it never answers") + ", re-dial " +
                 (*c.redial ? "with the same document" : "empty"));
    SbtNoContent http;
    SbtProbeAt probe(http);
    auto t = sbtInstalled(confirmed);
    ASSERT_TRUE(t);
    (void)drainRouteLog();

    http.answering = false;
    EXPECT_FALSE(t->rebuild(fresh, currentConnEpoch()));
    EXPECT_NE(drainRouteLog().find("[reconnect] box rebuilt but the fresh exit did NOT answer a liveness probe"),
              std::string::npos);
    const auto parked = t->snap().inst;
    EXPECT_FALSE(parked->inst->Closed()) << "the parked instance keeps running";
    EXPECT_NE(t->snap().document.find(R"("fresh")"), std::string::npos);
    EXPECT_NE(t->pendingDocument().find(R"("fresh")"), std::string::npos);
    EXPECT_NE(t->confirmedDocument().find(R"("confirmed")"), std::string::npos);
    // The re-dial seed is the document that runs.
    EXPECT_NE(t->redialSeedConfig().find(R"("fresh")"), std::string::npos);

    http.answering = c.answersLater;
    const bool ok = t->rebuild(c.redial, currentConnEpoch());
    std::string log = drainRouteLog();
    EXPECT_EQ(t->pendingDocument(), "");
    if (c.answersLater) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(t->snap().inst, parked) << "adopted without a build";
      EXPECT_NE(t->confirmedDocument().find(R"("fresh")"), std::string::npos);
      EXPECT_NE(log.find("adopting it as the last-known-good"), std::string::npos) << log;
      t->closeAll();
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("the parked fresh config still does not answer a liveness probe — reverting to the "
                       "last-known-good config"),
              std::string::npos)
      << log;
    EXPECT_NE(t->snap().inst, parked);
    EXPECT_NE(t->snap().document.find(R"("confirmed")"), std::string::npos);
    EXPECT_TRUE(testsupport::Eventually([&] { return parked->inst->Closed(); }));
    EXPECT_NE(t->redialSeedConfig().find(R"("confirmed")"), std::string::npos);
    // Served again, the reverted document is not built again.
    EXPECT_FALSE(t->rebuild(fresh, currentConnEpoch()));
    log = drainRouteLog();
    EXPECT_NE(log.find("the served config is the one already reverted from"), std::string::npos) << log;
    EXPECT_NE(t->snap().document.find(R"("confirmed")"), std::string::npos);
    EXPECT_EQ(t->pendingDocument(), "");
    // Its exit comes back: the confirmed document answers.
    http.answering = true;
    EXPECT_TRUE(t->rebuild(fresh, currentConnEpoch()));
    EXPECT_NE(t->snap().document.find(R"("confirmed")"), std::string::npos);
    t->closeAll();
  }
}

// A rebuild that finds its session gone or its connection replaced once
// the instance is built closes that instance and keeps nothing of it.
TEST(SingboxRebuild, AbortsWhenTheConnectionChangedOrTheSessionClosed) {
  SbtNoContent http;
  SbtProbeAt probe(http);
  auto t = sbtInstalled(R"({"outbounds":[{"type":"direct","tag":"d"}]})");
  ASSERT_TRUE(t);
  auto running = t->snap().inst;
  (void)drainRouteLog();
  EXPECT_FALSE(t->rebuild("", currentConnEpoch() - 1));
  EXPECT_NE(drainRouteLog().find("[reconnect] in-core re-dial ABORTED: connection changed during rebuild"),
            std::string::npos);
  EXPECT_EQ(t->snap().inst, running);
  EXPECT_FALSE(running->inst->Closed());

  closeAbandonedBox();  // the session ends: nothing is retained
  EXPECT_FALSE(t->rebuild(R"({"outbounds":[{"type":"direct","tag":"e"}]})", currentConnEpoch()));
  EXPECT_NE(drainRouteLog().find("[reconnect] in-core re-dial ABORTED: the session was closed while the box was "
                                 "building"),
            std::string::npos);
  EXPECT_EQ(t->snap().inst, nullptr);
}

// A URL-test group of a, b and c, all alive unless `aType` makes a a
// member whose test fails ("block").
std::shared_ptr<singBoxTransport> sbtGroupTransport(const SbtNoContent& http, spreadStrategy how,
                                                    const std::string& aType = "direct") {
  auto s = singboxStart(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["a","b","c"],"interval":"1h","url":")" +
                        http.url() + R"("},{"type":")" + aType + R"(","tag":"a"},{"type":"direct","tag":"b"},
                        {"type":"direct","tag":"c"}]})");
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return nullptr;
  auto t = std::make_shared<singBoxTransport>();
  t->spread = how;
  t->install(*s);
  const size_t alive = aType == "direct" ? 3 : 2;
  EXPECT_TRUE(testsupport::Eventually([&] { return t->aliveMembersStable().size() == alive; }));
  return t;
}

TEST(SingboxSpread, RoundRobinOverAliveMembers) {
  SbtNoContent http;
  auto t = sbtGroupTransport(http, spreadStrategy::roundRobin);
  ASSERT_TRUE(t);
  std::string seq, udp;
  for (int i = 0; i < 4; ++i) seq += t->pickSpreadMember("example.com:443", false)->Tag();
  EXPECT_EQ(seq, "abca");
  for (int i = 0; i < 2; ++i) udp += t->pickSpreadMember("", true)->Tag();
  EXPECT_EQ(udp, "ab");  // UDP keeps its own turn
  // A member without a test result is not alive; one alive member is no spreading.
  t->snap().inst->inst->History()->Delete("b");
  std::string rest;
  for (int i = 0; i < 2; ++i) rest += t->pickSpreadMember("example.com:443", false)->Tag();
  EXPECT_TRUE(rest == "ac" || rest == "ca") << rest;
  t->snap().inst->inst->History()->Delete("c");
  EXPECT_EQ(t->pickSpreadMember("example.com:443", false), nullptr);
}

TEST(SingboxSpread, AnAvoidedMemberTakesNoNewConnectionsOrSockets) {
  SbtNoContent http;
  auto t = sbtGroupTransport(http, spreadStrategy::roundRobin);
  ASSERT_TRUE(t);
  t->setAvoid("b", std::chrono::seconds(45));
  std::string seq, udp;
  for (int i = 0; i < 4; ++i) seq += t->pickSpreadMember("example.com:443", false)->Tag();
  for (int i = 0; i < 4; ++i) udp += t->pickSpreadMember("", true)->Tag();
  EXPECT_EQ(seq, "acac");
  EXPECT_EQ(udp, "acac");
  // Two alive members and one of them avoided leave nothing to spread over.
  t->snap().inst->inst->History()->Delete("c");
  t->setAvoid("a", std::chrono::seconds(45));
  EXPECT_EQ(t->aliveMembersStable().size(), 1u);
}

TEST(SingboxSpread, HashSticksAndRandomStaysAlive) {
  SbtNoContent http;
  auto t = sbtGroupTransport(http, spreadStrategy::hash);
  ASSERT_TRUE(t);
  // "abc" scores highest on b (the worked example), whatever the port.
  EXPECT_EQ(t->pickSpreadMember("ABC:443", false)->Tag(), "b");
  EXPECT_EQ(t->pickSpreadMember("abc:80", false)->Tag(), "b");
  t->snap().inst->inst->History()->Delete("c");
  EXPECT_EQ(t->pickSpreadMember("abc:80", false)->Tag(), "b");

  // A dead member (its test fails) is never picked.  Not a deleted
  // history entry: the group's next test would bring a live member's entry
  // back during the picks.
  auto r = sbtGroupTransport(http, spreadStrategy::random, "block");
  ASSERT_TRUE(r);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(r->pickSpreadMember("x.example:1", false)->Tag());
  EXPECT_EQ(seen, (std::set<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace config

namespace config {
namespace {

TEST(SingboxFallback, DegradedRouteSwitchesOnlyToAClearlyBetterAlternative) {
  SbtNoContent http;
  auto t = sbtGroupTransport(http, spreadStrategy::off);
  ASSERT_TRUE(t);
  const std::string selected = t->selectedRealTag();
  ASSERT_FALSE(selected.empty());
  t->probeVia = [](const streamDialFn&) { return false; };
  EXPECT_FALSE(t->maybeSwitchRoute(3000));
  EXPECT_EQ(t->avoided(), "");
  t->probeVia = [](const streamDialFn&) { return true; };
  EXPECT_FALSE(t->maybeSwitchRoute(0));  // the alternative is not clearly better
  EXPECT_TRUE(t->maybeSwitchRoute(3000));
  EXPECT_EQ(t->avoided(), selected);
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// A URL-test group "g" of shadowsocks members "a", "b", ..., each through
// its own ss-server, tested against a local 204 server.
struct SbtServers {
  SbtNoContent http;
  std::map<std::string, std::unique_ptr<testsupport::SsServer>> servers;
  std::shared_ptr<singBoxTransport> t;
  bool present = false;  // ss-server is installed
  bool ok = false;

  explicit SbtServers(int n = 2) {
    std::string tags, members;
    for (int i = 0; i < n; ++i) {
      const std::string tag(1, static_cast<char>('a' + i));
      auto srv = std::make_unique<testsupport::SsServer>("chacha20-ietf-poly1305", "sbt-" + tag);
      if (!srv->ok()) return;
      tags += std::string(i ? "," : "") + "\"" + tag + "\"";
      members += R"(,{"type":"shadowsocks","tag":")" + tag + R"(","server":"127.0.0.1","server_port":)" +
                 std::to_string(srv->port()) + R"(,"method":"chacha20-ietf-poly1305","password":"sbt-)" + tag + R"("})";
      servers[tag] = std::move(srv);
    }
    present = true;
    auto s = singboxStart(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":[)" + tags +
                          R"(],"interval":"1h","url":")" + http.url() + R"("})" + members + R"(],"route":{"final":"g"}})");
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return;
    t = std::make_shared<singBoxTransport>();
    t->install(*s);
    ok = testsupport::Eventually([&] {
      return t->aliveMembersSorted().size() == static_cast<size_t>(n) && !t->selectedRealTag().empty();
    });
  }
  testsupport::SsServer& server(const std::string& tag) { return *servers.at(tag); }
};

TEST(SingboxFallback, DeadSelectionFallsBackAndIsAvoidedAfterThreeInARow) {
  SbtServers f;
  if (!f.present) GTEST_SKIP() << "ss-server missing";
  ASSERT_TRUE(f.ok);
  testsupport::TCPEchoServer echo;
  base::TimePoint now = base::Now();
  f.t->avoidClock = [&now] { return now; };
  const std::string dead = f.t->selectedRealTag();
  const std::string other = dead == "a" ? "b" : "a";
  f.server(dead).Stop();
  drainRouteLog();
  auto pair = f.t->pair("");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.t->avoided(), "") << i;
    EXPECT_EQ(sbtRoundTrip(pair, echo.address(), "carried"), "carried") << i;
    // The dead member's result is gone: it is no longer alive.
    EXPECT_FALSE(f.t->snap().inst->inst->History()->Load(dead)) << i;
    // Only a new URL test would bring it back; keep it selected and alive
    // here so that every dial goes through it first.
    f.t->snap().inst->inst->History()->Store(dead, {std::chrono::system_clock::now(), 1});
  }
  EXPECT_EQ(f.t->avoided(), dead);
  const std::string log = drainRouteLog();
  EXPECT_NE(log.find("selected route " + dead + " failed 3 dials in a row (a live alternative carried them) → routing "
                     "NEW connections around it for 45s"),
            std::string::npos)
    << log;
  now += std::chrono::seconds(44);
  EXPECT_EQ(f.t->avoided(), dead);
  now += std::chrono::seconds(2);
  EXPECT_EQ(f.t->avoided(), "");
}

TEST(SingboxFallback, NoAlternativeReturnsTheSelectionsError) {
  SbtServers f;
  if (!f.present) GTEST_SKIP() << "ss-server missing";
  ASSERT_TRUE(f.ok);
  testsupport::TCPEchoServer echo;
  f.server("a").Stop();
  f.server("b").Stop();
  const std::string selected = f.t->selectedRealTag();
  auto c = f.t->dialStream(base::Context::Background(), echo.address());
  ASSERT_FALSE(c);
  EXPECT_EQ(f.t->avoided(), "");
  // The selection's own failure is not counted (nothing else carried it),
  // so its result stays; the other member failed inside the fallback and lost its result.
  EXPECT_TRUE(f.t->snap().inst->inst->History()->Load(selected));
}

TEST(SingboxFallback, ProbeDialGoesToTheLeafAndFallsBackOverTheOthers) {
  // Three members: with the selection dead, the probe's fallback has two
  // candidates and a deadline, so it staggers them on the supervisor's gap.
  SbtServers f(3);
  if (!f.present) GTEST_SKIP() << "ss-server missing";
  ASSERT_TRUE(f.ok);
  testsupport::TCPEchoServer echo;
  const std::string dead = f.t->selectedRealTag();
  f.server(dead).Stop();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  const auto start = base::Now();
  auto c = f.t->dialStreamNoSpread(ctx, echo.address());
  ASSERT_TRUE(c) << c.error().Text();
  // The first alternative answered at once: no stagger gap was waited.
  EXPECT_LT(base::Now() - start, std::chrono::seconds(1));
  (*c)->Close();
  cancel();
  // The quiet leaf's own failure took its result away; the others keep theirs.
  EXPECT_FALSE(f.t->snap().inst->inst->History()->Load(dead));
  EXPECT_EQ(f.t->aliveMembersSorted().size(), 2u);
  EXPECT_EQ(f.t->avoided(), "");
}

// A member whose dial answers after `delay`: a connection, or a refusal.
class SbtTimedMember : public singbox::Outbound {
 public:
  SbtTimedMember(std::string tag, base::Duration delay, bool ok) : tag_(std::move(tag)), delay_(delay), ok_(ok) {}
  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  base::Result<base::StreamConnPtr> DialContext(const base::Context& ctx, const std::string& hp) override {
    started = base::Now();
    if (ctx.WaitFor(delay_)) return ctx.Err();
    if (!ok_) return base::NewError("refused");
    auto c = base::DialTCP(base::Context::Background(), hp);
    if (c) conn = *c;
    return c;
  }
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context&, const std::string&) override {
    return base::NewError("no");
  }
  std::atomic<base::TimePoint> started{};
  base::StreamConnPtr conn;

 private:
  std::string type_ = "socks", tag_;
  base::Duration delay_;
  bool ok_;
};

TEST(SingboxFallback, StaggeredDialSpreadsTheDeadline) {
  using std::chrono::seconds;
  struct Case {
    int leftS;
    size_t remaining;
    int wantMs;
  };
  // 9 s over three: 3 s each; 3 s over three: the 2 s floor; 1 s left: 1 s.
  const Case cases[] = {{9, 3, 3000}, {6, 2, 3000}, {3, 3, 2000}, {1, 1, 1000}, {0, 2, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(sbStaggerGap(seconds(c.leftS), c.remaining, seconds(2)), std::chrono::milliseconds(c.wantMs))
      << c.leftS << "/" << c.remaining;

  testsupport::TCPEchoServer echo;
  auto slow = std::make_shared<SbtTimedMember>("slow", std::chrono::milliseconds(900), true);
  auto refused = std::make_shared<SbtTimedMember>("refused", base::Duration::zero(), false);
  auto fast = std::make_shared<SbtTimedMember>("fast", std::chrono::milliseconds(50), true);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
  const auto start = base::Now();
  // slow starts; after its share (1.5 s / 3 = 500 ms) refused starts and
  // fails at once, so fast starts right then and wins well before slow.
  auto r = dialStaggered(ctx, echo.address(), {slow, refused, fast}, nullptr, std::chrono::milliseconds(100));
  ASSERT_TRUE(r.conn);
  EXPECT_EQ(r.conn, fast->conn);
  EXPECT_EQ(r.failed, std::vector<std::string>{"refused"});
  const auto refusedAt = refused->started.load() - start;
  EXPECT_GE(refusedAt, std::chrono::milliseconds(450));
  EXPECT_LT(fast->started.load() - refused->started.load(), std::chrono::milliseconds(200));
  cancel();
}

}  // namespace
}  // namespace config

namespace config {
namespace {

class SingboxBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    installSingbox();
    SetSingboxLogDir(dir.path());
  }
  void TearDown() override {
    SetSingboxLogDir("");
    coreSubParserHooks().singbox = nullptr;
    coreSubParserHooks().vless = nullptr;
    coreSubParserHooks().hysteria2 = nullptr;
  }
  testsupport::TempDir dir;
};

TEST_F(SingboxBuild, AwaitsATestedMemberAndReportsTheRoute) {
  testsupport::SsServer ss("chacha20-ietf-poly1305", "sbt-live");
  if (!ss.ok()) GTEST_SKIP() << "ss-server missing";
  SbtNoContent http;
  testsupport::TCPEchoServer echo;
  // The group's first member is dead.
  const uint16_t dead = testsupport::FreePort();
  auto member = [](const char* tag, uint16_t port) {
    return std::string(R"({"type":"shadowsocks","tag":")") + tag + R"(","server":"127.0.0.1","server_port":)" +
           std::to_string(port) + R"(,"method":"chacha20-ietf-poly1305","password":"sbt-live"})";
  };
  auto p = NewDefaultTransportProvider(nullptr, nullptr);
  auto pair = p->Parse(base::Context::Background(),
                       sbtNode(R"({"$type":"singbox","outbounds":[{"type":"urltest","tag":"auto","outbounds":["down","up"],
                                  "interval":"1h","url":")" + http.url() + R"("},)" + member("down", dead) + "," +
                               member("up", ss.port()) + R"(],"route":{"final":"auto"}})"));
  ASSERT_TRUE(pair) << pair.error().Text();
  // The build waited for a tested member: the first connection does not go
  // to the dead first member.
  EXPECT_EQ(sbtRoundTrip(*pair, echo.address(), "first"), "first");
  ASSERT_TRUE(testsupport::Eventually([] { return ReadLastRouteDecision().find("only responding path") != std::string::npos; }))
    << ReadLastRouteDecision();
  auto d = decodeRouteDecision(ReadLastRouteDecision());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->chosen.name, "up");
  EXPECT_EQ(d->chosen.protocol, "Shadowsocks");
  ASSERT_EQ(d->alternatives.size(), 1u);
  EXPECT_EQ(d->alternatives[0].name, "down");
  const std::string log = testsupport::ReadFile(dir.File("roska-singbox.log"));
  EXPECT_NE(log.find("✓ Connected via: Shadowsocks → 127.0.0.1:" + std::to_string(ss.port()) + "  [up]"),
            std::string::npos)
    << log;
}

}  // namespace
}  // namespace config

namespace config {
namespace {

TEST(SingboxGroups, DefaultTestURLAndANudgeRetests) {
  SbtNoContent http;
  const std::string before = singbox::DefaultURLTestURL();
  singbox::SetDefaultURLTestURL(http.url());
  auto s = singboxStart(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["a","b"],"interval":"1h"},
                           {"type":"direct","tag":"a"},{"type":"direct","tag":"b"}]})");
  singbox::SetDefaultURLTestURL(before);
  ASSERT_TRUE(s) << s.error().Text();
  auto t = std::make_shared<singBoxTransport>();
  t->install(*s);
  // A group without its own URL is tested against the default.
  ASSERT_TRUE(testsupport::Eventually([&] { return t->aliveMembersSorted().size() == 2; }));
  // Results gone (say a probe failed): a nudge tests again well before the hour.
  t->snap().inst->inst->History()->Delete("a");
  t->snap().inst->inst->History()->Delete("b");
  t->nudgeRoutes();
  EXPECT_TRUE(testsupport::Eventually([&] { return t->aliveMembersSorted().size() == 2; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace config

namespace config {
namespace {

TEST(SingboxDirect, DirectDialGoesThroughTheDocumentsDirectOutbound) {
  testsupport::TCPEchoServer echo;
  auto with = singboxStart(R"({"outbounds":[{"type":"block","tag":"b"},{"type":"direct","tag":"direct"}],
                              "route":{"final":"b"}})");
  ASSERT_TRUE(with) << with.error().Text();
  auto t = std::make_shared<singBoxTransport>();
  t->install(*with);
  auto dial = t->currentDirectDial();
  ASSERT_TRUE(dial);
  auto c = dial(base::Context::Background(), echo.address());
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->Close();
  auto without = singboxStart(R"({"outbounds":[{"type":"block","tag":"b"}]})");
  ASSERT_TRUE(without);
  auto u = std::make_shared<singBoxTransport>();
  u->install(*without);
  EXPECT_FALSE(u->currentDirectDial());
}

TEST_F(SingboxBuild, BittorrentDirectNeedsADirectOutbound) {
  (void)drainRouteLog();
  auto p = NewDefaultTransportProvider(nullptr, nullptr);
  auto pair = p->Parse(base::Context::Background(),
                       sbtNode(R"({"$type":"singbox","bittorrentDirect":true,"outbounds":[{"type":"block","tag":"b"}]})"));
  ASSERT_TRUE(pair) << pair.error().Text();
  const std::string log = testsupport::ReadFile(dir.File("roska-singbox.log"));
  EXPECT_NE(log.find("[singbox] bittorrentDirect ignored: the config has no outbound tagged \"direct\", so BitTorrent "
                     "stays on the proxy"),
            std::string::npos)
    << log;
  EXPECT_EQ(log.find("bittorrent-direct"), std::string::npos) << log;
}

}  // namespace
}  // namespace config

namespace config {
namespace {

using namespace std::chrono_literals;

// A datagram flow the test ends by hand, as an outbound ends an idle one;
// it answers what the test feeds it.
class SbuFlow : public base::PacketConn {
 public:
  base::IoResult Read(std::span<uint8_t> buf) override {
    while (!ended->Fired()) {
      auto d = replies.RecvFor(std::chrono::milliseconds(20));
      if (!d) continue;
      std::copy(d->begin(), d->end(), buf.begin());
      return {d->size(), {}};
    }
    return {0, base::ErrClosed()};
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    if (ended->Fired()) return {0, base::ErrClosed()};
    return {d.size(), {}};
  }
  base::Error Close() override {
    ended->Fire();
    replies.Close();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "flow"}; }
  base::NetAddr RemoteAddr() const override { return {"udp", "flow"}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
  const base::SignalPtr ended = base::Signal::Make();
  base::Channel<std::string> replies{16};
};

class SbuOutbound : public singbox::Outbound {
 public:
  const std::string& Type() const override { return name_; }
  const std::string& Tag() const override { return name_; }
  base::Result<base::StreamConnPtr> DialContext(const base::Context&, const std::string&) override {
    return base::NewError("no streams here");
  }
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context&, const std::string&) override {
    std::lock_guard l(mu);
    if (refuse) return base::NewError("no udp here");
    flows.push_back(std::make_shared<SbuFlow>());
    return base::PacketConnPtr(flows.back());
  }
  std::mutex mu;
  std::vector<std::shared_ptr<SbuFlow>> flows;
  bool refuse = false;

 private:
  std::string name_ = "fake";
};

// A destination's flow that the outbound ended is opened again by the next
// datagram to it (it stayed in the socket's table, and every later datagram
// to that destination failed).
TEST(SingboxUDP, AnEndedFlowIsOpenedAgain) {
  auto out = std::make_shared<SbuOutbound>();
  auto t = std::make_shared<singBoxTransport>();
  singBoxTransport::Snap s;
  s.out = out;
  t->install(s);
  auto sock = t->listenPacket(base::Context::Background());
  ASSERT_TRUE(sock) << sock.error().Text();
  const auto to = *base::AddrPort::Parse("192.0.2.1:53");
  const uint8_t q[] = {1, 2, 3};
  ASSERT_FALSE((*sock)->WriteTo(q, to).err);
  ASSERT_EQ(out->flows.size(), 1u);
  out->flows[0]->ended->Fire();
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto w = (*sock)->WriteTo(q, to);
    return !w.err && out->flows.size() == 2;
  }));
  EXPECT_FALSE((*sock)->WriteTo(q, to).err);
  ASSERT_EQ(out->flows.size(), 2u);
  (*sock)->Close();
  EXPECT_TRUE(out->flows[1]->ended->Fired()) << "the socket's close ends its flows";
}

// A read sees its deadline moved while it waits: earlier ends it at the new
// time, later keeps it waiting until then.
TEST(SingboxUDP, AWaitingReadSeesItsDeadlineMove) {
  auto sock = newSbPacketSocket(base::Context::Background(), {std::make_shared<SbuOutbound>(), nullptr, "", nullptr});
  struct Case {
    const char* name;
    std::chrono::milliseconds first, moved, atLeast, below;
  };
  for (const Case& c : {Case{"earlier", 5000ms, 300ms, 250ms, 2000ms}, Case{"later", 300ms, 1200ms, 1100ms, 3000ms}}) {
    SCOPED_TRACE(c.name);
    const auto start = base::Now();
    sock->SetReadDeadline(start + c.first);
    std::thread mover([&] {
      std::this_thread::sleep_for(100ms);
      sock->SetReadDeadline(start + c.moved);
    });
    uint8_t buf[16];
    auto r = sock->ReadFrom(buf);
    const auto took = base::Now() - start;
    mover.join();
    EXPECT_TRUE(base::errors::Is(r.err, base::ErrTimeout())) << r.err.Text();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
  sock->Close();
}

// A datagram larger than the reader's buffer is dropped, never handed out
// cut; the one after it arrives whole.
TEST(SingboxUDP, AnOversizedDatagramIsNotCut) {
  auto out = std::make_shared<SbuOutbound>();
  auto sock = newSbPacketSocket(base::Context::Background(), {out, nullptr, "", nullptr});
  const auto to = *base::AddrPort::Parse("192.0.2.1:53");
  const uint8_t q[] = {1};
  ASSERT_FALSE(sock->WriteTo(q, to).err);
  ASSERT_EQ(out->flows.size(), 1u);
  out->flows[0]->replies.TrySend(std::string(100, 'L'));
  out->flows[0]->replies.TrySend("short");
  sock->SetReadDeadline(base::Now() + 5s);
  uint8_t buf[50];
  auto r = sock->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "short");
  EXPECT_EQ(r.from, to);
  sock->Close();
}

// A spread member whose UDP open fails: this flow goes through the main
// outbound and the member loses its test result, unless the socket was
// given up on (its context ended), which says nothing about the member.
TEST(SingboxUDP, ASpreadMembersFailedOpenFallsBackToTheMainOutbound) {
  for (const bool givenUp : {false, true}) {
    SCOPED_TRACE(givenUp ? "context ended" : "context live");
    auto main = std::make_shared<SbuOutbound>();
    auto member = std::make_shared<SbuOutbound>();
    member->refuse = true;
    auto history = std::make_shared<singbox::HistoryStore>();
    history->Store("m", {std::chrono::system_clock::now(), 10});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (givenUp) cancel();
    auto sock = newSbPacketSocket(ctx, {main, member, "m", history});
    const uint8_t q[] = {1, 2};
    auto w = sock->WriteTo(q, *base::AddrPort::Parse("192.0.2.1:53"));
    EXPECT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(main->flows.size(), 1u);
    EXPECT_EQ(history->Load("m").has_value(), givenUp);
    sock->Close();
    cancel();
  }
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// Whether the running document can carry UDP at all, as the traffic policy
// asks it through the hook the core installs: only a main URL-test group
// whose members (nested URL-test groups followed) are all TCP-only cannot.
TEST(SingboxUDP, AGroupOfTCPOnlyMembersCarriesNoUDP) {
  installSingbox();
  auto socks = [](const char* tag, const char* network) {
    return fmt::format(R"({{"type":"socks","tag":"{}","server":"127.0.0.1","server_port":1{}}})", tag,
                       *network ? fmt::format(R"(,"network":"{}")", network) : "");
  };
  struct Case {
    const char* name;
    std::string outbounds;
    bool carriesNone;
  };
  const std::vector<Case> cases = {
    {"all tcp", R"({"type":"urltest","tag":"g","outbounds":["a","b"]},)" + socks("a", "tcp") + "," + socks("b", "tcp"),
     true},
    {"one carries both", R"({"type":"urltest","tag":"g","outbounds":["a","c"]},)" + socks("a", "tcp") + "," +
                           socks("c", ""), false},
    {"a selector member", R"({"type":"urltest","tag":"g","outbounds":["a","s"]},{"type":"selector","tag":"s","outbounds":["b"]},)" +
                            socks("a", "tcp") + "," + socks("b", "tcp"), false},
    {"nested tcp group", R"({"type":"urltest","tag":"g","outbounds":["a","h"]},{"type":"urltest","tag":"h","outbounds":["b"]},)" +
                           socks("a", "tcp") + "," + socks("b", "tcp"), true},
    {"no group", socks("a", "tcp"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = R"({"outbounds":[)" + c.outbounds + "]}";
    auto o = singbox::DecodeOptions(std::string_view(doc), *singbox::DefaultRegistries());
    ASSERT_TRUE(o) << o.error().Text();
    auto inst = singbox::Instance::New(*o, {});
    ASSERT_TRUE(inst) << inst.error().Text();
    auto t = std::make_shared<singBoxTransport>();
    singBoxTransport::Snap s;
    s.inst = std::make_shared<sbInstance>(*inst);
    s.out = (*inst)->Outbounds().Default();
    t->install(s);
    auto hook = enginePolicyHooksNow().singBoxUDPNeverCarried;
    ASSERT_TRUE(hook);
    const std::string why = hook(t);
    EXPECT_EQ(!why.empty(), c.carriesNone) << why;
    if (c.carriesNone) {
      EXPECT_EQ(why, "no member of the URL-test group g carries UDP: every member's network is tcp only");
    }
    t->closeAll();
  }
}

}  // namespace
}  // namespace config
