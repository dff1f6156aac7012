#include "core/startup/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/config/controlplane/doh_testing.h"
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
// "unsupported config" before.  The check looks the servers' names up
// through the DoH resolver table: a responder of the test's own stands in
// for the public resolvers.
TEST(StartCore, XrayTransportPassesTheConfigurationCheck) {
  StartCore();
  config::testing::dohResponder doh;
  doh.install();
  const std::string text = R"({"transport": {"$type": "xray", "requiredLegs": "b, a",
    "config": "# served\noutbounds:\n  - {tag: a, protocol: vless, settings: {address: a.test, port: 443}}\n  - {tag: b, protocol: trojan, settings: {servers: [{address: b.test, port: 8443}]}}\n"}})";
  InvokeMethodResult r = InvokeMethod(MethodParseTunnelConfig, text);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  auto answer = nlohmann::json::parse(r.Value);
  EXPECT_EQ(answer["firstHop"], "a.test:443");
  EXPECT_EQ(answer["required"], nlohmann::json::array({"a", "b"}));
  const auto asked = doh.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "a.test."), asked.end());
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

// Served values that no clock, rate controller or reader here can hold are
// configuration errors naming their key, whichever core serves them: never
// an overflow, a crash or "panic building client".
TEST(StartCore, ServedValuesOutOfRangeOrOfTheWrongTypeAreConfigurationErrors) {
  StartCore();
  const std::string hy2Outbound =
      R"("type":"hysteria2","tag":"h","server":"203.0.113.3","server_port":443,"password":"p","tls":{"enabled":true})";
  auto xrayHy = [](const std::string& quicParams) {
    return R"({"$type":"xray","outbounds":[{"tag":"hy","protocol":"hysteria","settings":{"address":"203.0.113.4",)"
           R"("port":443,"version":2},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{},)"
           R"("hysteriaSettings":{"auth":"p"},"finalmask":{"quicParams":)" +
           quicParams + "}}}]}";
  };
  const std::string vless = R"("$type":"vless","server":"203.0.113.5","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811")";
  const std::string hy2 = R"("$type":"hysteria2","server":"203.0.113.6","port":443,"password":"p")";
  struct Case {
    std::string name, node, says;
  } cases[] = {
      {"singbox hop_interval past 64 bits", "{\"$type\":\"singbox\",\"outbounds\":[{" + hy2Outbound +
           R"(,"hop_interval":"99999999999999999999s"}]})",
       "outbounds[0].hop_interval: duration out of range"},
      {"singbox hop_interval whose sum overflows", "{\"$type\":\"singbox\",\"outbounds\":[{" + hy2Outbound +
           R"(,"hop_interval_max":"9000000000s9000000000s"}]})",
       "outbounds[0].hop_interval_max: duration out of range"},
      {"singbox hop_interval the engine cannot wait", "{\"$type\":\"singbox\",\"outbounds\":[{" + hy2Outbound +
           R"(,"server_ports":["2000:2010"],"hop_interval":"9000000000s"}]})",
       "outbounds[0].hop_interval: longer than the longest port-hop interval (1000000000s)"},
      {"singbox url-test interval", R"({"$type":"singbox","outbounds":[{"type":"urltest","tag":"g","outbounds":["d"],)"
                                    R"("interval":"99999999999999999999s"},{"type":"direct","tag":"d"}]})",
       "outbounds[0].interval: duration out of range"},
      {"xray hysteria brutalUp", xrayHy(R"({"brutalUp":1e30})"),
       "streamSettings.finalmask.quicParams.brutalUp: must be at most 1000000000000000 bytes per second"},
      {"xray hysteria brutalDown in words", xrayHy(R"({"brutalDown":"99999999999999999999 gbps"})"),
       "streamSettings.finalmask.quicParams.brutalDown: must be at most"},
      {"xray hysteria hop interval", xrayHy(R"({"udpHop":{"ports":"2000-2010","interval":10000000000}})"),
       "streamSettings.finalmask.quicParams.udpHop.interval: hop interval \"10000000000\" is longer than"},
      {"vless reality public key", "{" + vless + R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":5}}})",
       "invalid vless config: tls.reality.public_key: wrong type"},
      {"vless reality enabled", "{" + vless + R"(,"tls":{"enabled":true,"reality":{"enabled":"yes"}}})",
       "invalid vless config: tls.reality.enabled: wrong type"},
      {"vless reality not a mapping", "{" + vless + R"(,"tls":{"enabled":true,"reality":[1]}})",
       "invalid vless config: tls.reality: want a mapping"},
      {"hysteria2 obfs type", "{" + hy2 + R"(,"obfs":{"type":7,"password":"x"}})",
       "invalid hysteria2 config: obfs.type: wrong type"},
      {"hysteria2 obfs password", "{" + hy2 + R"(,"obfs":{"type":"salamander","password":["x"]}})",
       "invalid hysteria2 config: obfs.password: wrong type"},
      {"hysteria2 obfs unknown key", "{" + hy2 + R"(,"obfs":{"type":"salamander","pass":"x"}})",
       "invalid hysteria2 config: obfs.pass: unknown key"},
      {"hysteria2 hop_interval", "{" + hy2 + R"(,"hop_interval":"99999999999999999999s"})",
       "invalid hysteria2 config: hop_interval: duration out of range"},
      {"hysteria2 up_mbps", "{" + hy2 + R"(,"up_mbps":-5})", "invalid hysteria2 config: up_mbps: out of range"},
      {"vless port true", R"({"$type":"vless","server":"203.0.113.5","port":true,"uuid":"u"})",
       "invalid vless config: port: wrong type"},
      {"vless port with a fraction", R"({"$type":"vless","server":"203.0.113.5","port":443.5,"uuid":"u"})",
       "invalid vless config: port: wrong type"},
  };
  for (const auto& c : cases) {
    InvokeMethodResult r = InvokeMethod(MethodParseTunnelConfig, R"({"transport":)" + c.node + "}");
    ASSERT_TRUE(r.Error) << c.name << ": " << r.Value;
    EXPECT_NE(r.Error->Error().find(c.says), std::string::npos) << c.name << ":\n" << r.Error->Error();
    EXPECT_EQ(r.Error->Error().find("panic"), std::string::npos) << c.name << ":\n" << r.Error->Error();
  }
  config::resetXrayEngineOps();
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

// A fresh configuration for the live singbox core is the document the
// build would start (the node's ClientHello stamped in, the preparation's
// notes in the log) or, when the platform would refuse it, refused at the
// fetch: the running document stays.  A one-server node becomes its
// one-outbound document.
TEST(StartCore, RefetchPreparesAndChecksFreshSingboxDocuments) {
  StartCore();
  auto sink = std::make_shared<config::fetchLogSink>();
  config::refetchCtx rc{base::Context::Background(), sink};
  const std::string vless = R"({"type":"vless","tag":"v","server":"203.0.113.5","server_port":443,)"
                            R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"utls":{"enabled":true}}})";
  auto ok = config::reconnectJudgeReply(
      rc, 200, R"({"$type":"singbox","clientHelloRaw":"abcd","outbounds":[)" + vless + R"(],"route":{"default_mark":7}})",
      false, "singbox");
  ASSERT_FALSE(ok.cfg.empty()) << sink->why("");
  auto doc = nlohmann::json::parse(ok.cfg);
  EXPECT_EQ(doc["outbounds"][0]["tls"]["utls"]["client_hello_raw"], "abcd");
  EXPECT_EQ(doc["dns"]["servers"][0]["tag"], "dns-default");
  EXPECT_NE(sink->why("").find("fresh config fetched OK ("), std::string::npos) << sink->why("");
  sink->flush();
  const std::string log = config::drainRouteLog();
  EXPECT_NE(log.find("fresh config uTLS stamp: applied=1 stripped=0 notes=[]"), std::string::npos) << log;
  EXPECT_NE(log.find("fresh config: [route] dropped the backend's route.default_mark"), std::string::npos) << log;

  struct Case {
    const char* name;
    std::string body, says;
  } refused[] = {
      {"unknown type", R"({"$type":"singbox","outbounds":[{"type":"vmess","tag":"m"}]})",
       "fresh config convert failed (parse singbox options: outbounds[0].type: unknown outbound type \"vmess\""},
      {"group cycle",
       R"({"$type":"singbox","outbounds":[{"type":"selector","tag":"a","outbounds":["b"]},)"
       R"({"type":"selector","tag":"b","outbounds":["a"]}]})",
       "fresh config convert failed (parse singbox options: outbounds[1].outbounds[0]: groups and detours form a "
       "cycle: a -> b -> a)"},
      {"unreadable node", R"({"$type":"hysteria2","server":"203.0.113.6","port":443,"obfs":{"type":7}})",
       "fresh hysteria2 config convert failed (invalid hysteria2 config: obfs.type: wrong type)"},
  };
  for (const auto& c : refused) {
    auto r = config::reconnectJudgeReply(rc, 200, c.body, false, "singbox");
    EXPECT_TRUE(r.cfg.empty()) << c.name;
    EXPECT_NE(sink->why("").find(c.says), std::string::npos) << c.name << ": " << sink->why("");
  }

  auto node = config::reconnectJudgeReply(
      rc, 200, R"({"$type":"hysteria2","server":"203.0.113.6","port":443,"password":"p","up_mbps":50})", false,
      "singbox");
  ASSERT_FALSE(node.cfg.empty()) << sink->why("");
  auto one = nlohmann::json::parse(node.cfg);
  EXPECT_EQ(one["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(one["outbounds"][0]["up_mbps"], 50);
  EXPECT_NE(sink->why("").find("fresh hysteria2 config fetched OK ("), std::string::npos) << sink->why("");
  sink->flush();
  config::drainRouteLog();
}

}  // namespace
}  // namespace vestrel
