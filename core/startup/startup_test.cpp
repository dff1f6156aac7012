#include "core/startup/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace vestrel
