#include "core/startup/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/controlplane/refetch.h"
#include "core/config/legs/engine_ops.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/connectivity/connectivity.h"
#include "core/vestrel/client.h"
#include "platform/http/test_server.h"
#include "core/methods/methods.h"

namespace vestrel {
namespace {

// Once the core has started, an "xray" transport passes the tunnel
// configuration check with its first hop and required legs, where it was
// "unsupported config" before.
TEST(StartCore, XrayTransportPassesTheConfigurationCheck) {
  StartCore();
  const std::string text = R"({"transport": {"$type": "xray", "requiredLegs": "b, a",
    "config": "# served\noutbounds:\n  - {tag: a, protocol: vless, settings: {address: a.test, port: 443}}\n  - {tag: b, protocol: trojan, settings: {servers: [{address: b.test, port: 8443}]}}\n"}})";
  InvokeMethodResult r = InvokeMethod(MethodParseTunnelConfig, text);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  auto answer = nlohmann::json::parse(r.Value);
  EXPECT_EQ(answer["firstHop"], "a.test:443");
  EXPECT_EQ(answer["required"], nlohmann::json::array({"a", "b"}));
  config::resetXrayEngineOps();
}

// A "singbox" transport passes the check with the first hop of its main
// outbound (through its URL-test group and a detour), and a document with a
// type this client does not carry is refused with the key's path.
TEST(StartCore, SingboxTransportConfigurationCheck) {
  StartCore();
  const std::string ok = R"({"transport": {"$type": "singbox", "outbounds": [
    {"type": "urltest", "tag": "g", "outbounds": ["v", "s"], "url": "http://127.0.0.1:9/"},
    {"type": "vless", "tag": "v", "server": "203.0.113.5", "server_port": 443, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "detour": "s"},
    {"type": "socks", "tag": "s", "server": "203.0.113.9", "server_port": 1080}], "route": {"final": "g"}}})";
  InvokeMethodResult r = InvokeMethod(MethodParseTunnelConfig, ok);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  EXPECT_EQ(nlohmann::json::parse(r.Value)["firstHop"], "203.0.113.9:1080");

  const std::string refused = R"({"transport": {"$type": "singbox", "outbounds": [
    {"type": "vmess", "tag": "m", "server": "203.0.113.5", "server_port": 443}]}})";
  r = InvokeMethod(MethodParseTunnelConfig, refused);
  ASSERT_TRUE(r.Error);
  EXPECT_NE(r.Error->Error().find("outbounds[0].type: unknown outbound type \"vmess\""), std::string::npos)
    << r.Error->Error();
  // The refusal names the types this client carries.
  EXPECT_NE(r.Error->Error().find("(registered: block, direct, hysteria2, selector, shadowsocks, socks, urltest, vless)"),
            std::string::npos)
    << r.Error->Error();

  // A hysteria2 outbound that hops over port ranges: the first port of its
  // first usable range.
  const std::string hop = R"({"transport": {"$type": "singbox", "outbounds": [
    {"type": "hysteria2", "tag": "h", "server": "2001:db8::7", "server_ports": ["x", "20000:20100"], "password": "p",
     "tls": {"enabled": true}}]}})";
  r = InvokeMethod(MethodParseTunnelConfig, hop);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  EXPECT_EQ(nlohmann::json::parse(r.Value)["firstHop"], "[2001:db8::7]:20000");
}

// Each core build tells the connectivity check whether its route has one
// server (the first unreachable answer is then final) or alternatives left
// to try; the latest build decides.
TEST(StartCore, TheCheckLearnsWhetherTheBuiltRouteHasOneServer) {
  StartCore();
  // The URL tests of the groups pass at once, so the builds do not wait.
  http::TestServer page([](const http::TestServer::Req&, base::StreamConn& c) {
    http::TestServer::Reply(c, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto group = [&](const std::string& members, const std::string& outbounds) {
    return R"({"$type": "singbox", "outbounds": [{"type": "urltest", "tag": "g", "outbounds": [)" + members +
           R"(], "interval": "1h", "url": ")" + page.URL("/generate_204") + R"("}, )" + outbounds +
           R"(], "route": {"final": "g"}})";
  };
  const std::string vless = R"({"tag": "a", "protocol": "vless", "settings": {"address": "127.0.0.1", "port": 9,
    "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}})";
  struct Case {
    const char* name;
    std::string node;
    bool single;
  };
  const std::vector<Case> cases = {
      {"singbox URL-test group of two", group(R"("d1", "d2")", R"({"type": "direct", "tag": "d1"}, {"type": "direct", "tag": "d2"})"),
       false},
      {"singbox URL-test group of one", group(R"("d1")", R"({"type": "direct", "tag": "d1"})"), true},
      {"singbox one outbound", R"({"$type": "singbox", "outbounds": [{"type": "direct", "tag": "d"}]})", true},
      {"vless node", R"({"$type": "vless", "server": "127.0.0.1", "port": 9,
        "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"})",
       true},
      {"xray balancer", R"({"$type": "xray", "outbounds": [)" + vless + R"(, {"tag": "b", "protocol": "freedom"}],
        "routing": {"rules": [{"network": "tcp", "balancerTag": "pool"}],
                    "balancers": [{"tag": "pool", "selector": ["a", "b"]}]}})",
       false},
      {"xray one outbound", R"({"$type": "xray", "outbounds": [)" + vless + "]}", true},
  };
  for (const auto& c : cases) {
    // The opposite answer first, so each build is seen to write it.
    connectivity::singleServerRoute = !c.single;
    config::SetParseOnly(true);
    NewClientResult built = ClientConfig{}.New("", R"({"transport": )" + c.node + "}");
    config::SetParseOnly(false);
    ASSERT_FALSE(built.Error) << c.name << ": " << built.Error->Error();
    EXPECT_EQ(connectivity::singleServerRoute.load(), c.single) << c.name;
  }
  connectivity::singleServerRoute = false;
  config::resetXrayEngineOps();
}

// The configuration refetch normalises a fresh "xray" node with its notes,
// and refuses required legs for a core that cannot honour them.
TEST(StartCore, RefetchNormalisesFreshXrayNodes) {
  StartCore();
  auto sink = std::make_shared<config::fetchLogSink>();
  config::refetchCtx rc{base::Context::Background(), sink};
  auto ok = config::reconnectJudgeReply(
      rc, 200, R"({"$type":"xray","outbounds":[{"Protocol":"vless","settings":{"address":"a.test","port":443}}]})",
      false, "xray");
  ASSERT_TRUE(ok.answered);
  EXPECT_NE(ok.cfg.find(R"("log":{"access":"none")"), std::string::npos) << ok.cfg << sink->why("");
  EXPECT_NE(ok.cfg.find(R"("outbounds":[)"), std::string::npos) << ok.cfg;

  auto empty = config::reconnectJudgeReply(rc, 200, R"({"$type":"xray","outbounds":[]})", false, "xray");
  EXPECT_TRUE(empty.cfg.empty());
  EXPECT_NE(sink->why("").find("xray config has no outbounds"), std::string::npos) << sink->why("");

  auto refused = config::reconnectJudgeReply(rc, 200, R"({"$type":"awg","requiredLegs":"a"})", false, "awg");
  EXPECT_TRUE(refused.cfg.empty());
  EXPECT_EQ(sink->why(""), "fresh config REFUSED (required legs cannot be honoured by the awg form)");
  config::resetXrayEngineOps();
}

// The fresh node's notes reach the log as the build would log them (the
// routing note that only describes outbounds[0] stays out), and its TLS
// fingerprint extras wait for the next build, an empty record replacing
// an earlier fetch's.
TEST(StartCore, RefetchFiltersNotesAndKeepsTheTLSExtras) {
  StartCore();
  config::drainRouteLog();
  auto sink = std::make_shared<config::fetchLogSink>();
  config::refetchCtx rc{base::Context::Background(), sink};
  config::setFreshXrayUTLSExtras(nullptr);
  auto ok = config::reconnectJudgeReply(
      rc, 200,
      R"({"$type":"xray","clientHelloRaw":"abcd","allowPQ":false,"outbounds":[{"tag":"d","protocol":"freedom"}],)"
      R"("routing":{"rules":[{"network":"tcp","outboundTag":"d"}]}})",
      false, "xray");
  ASSERT_FALSE(ok.cfg.empty()) << sink->why("");
  sink->flush();
  const std::string log = config::drainRouteLog();
  EXPECT_NE(log.find("fresh xray config normalized: DNS guard: "), std::string::npos) << log;
  EXPECT_EQ(log.find("routing has "), std::string::npos) << log;
  auto extras = config::freshXrayUTLSExtrasNow();
  ASSERT_TRUE(extras);
  EXPECT_EQ(extras->raw, "abcd");
  EXPECT_TRUE(extras->disablePQ);

  auto plain = config::reconnectJudgeReply(
      rc, 200, R"({"$type":"xray","outbounds":[{"tag":"d","protocol":"freedom"}]})", false, "xray");
  ASSERT_FALSE(plain.cfg.empty());
  extras = config::freshXrayUTLSExtrasNow();
  ASSERT_TRUE(extras);
  EXPECT_EQ(extras->raw, "");
  EXPECT_FALSE(extras->disablePQ);
  config::setFreshXrayUTLSExtras(nullptr);
  config::resetXrayEngineOps();
}

}  // namespace
}  // namespace vestrel
