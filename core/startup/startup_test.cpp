#include "core/startup/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/controlplane/refetch.h"
#include "core/config/legs/engine_ops.h"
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

}  // namespace
}  // namespace vestrel
