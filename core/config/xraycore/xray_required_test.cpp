// A pool whose required leg is down, on the product's own path: the
// transport's selector blocks, its dials are refused with the selector's
// error and the connect verdict names the required leg.
#include <gtest/gtest.h>

#include "core/config/policy/traffic_policy.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "core/platerrors/platform_error.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

TEST(XraySelectorRequired, ARequiredLegDownRefusesDialsAndTheVerdictNamesIt) {
  // Both legs refuse (a closed loopback port); only px-b is required.
  const std::string pool = xrayTestVlessPool(testsupport::FreePort(), "px-b");
  auto t = xraySelTestTransport(pool);
  ASSERT_TRUE(t);
  // Through the traffic policy's wrapper, as a client holds its pair.
  installXrayPolicyHooks();
  auto pair = applyTrafficPolicyGated(t->pair("127.0.0.1:1"), trafficPolicy{}, nullptr, nullptr);
  auto sel = t->startSelector(t->plan, currentConnEpoch());
  ASSERT_TRUE(testsupport::Eventually([&] { return t->requiredDown(); }, 30s));

  auto [err, found] = ConnectVerdict(pair->PacketListener, 1s);
  ASSERT_TRUE(found);
  auto pe = platerrors::ToPlatformError(err);
  ASSERT_TRUE(pe) << err.Text();
  EXPECT_EQ(pe->Code, "ERR_REQUIRED_ROUTE_UNAVAILABLE");
  EXPECT_TRUE(pe->Message == "required leg px-b unavailable (rst)" ||
              pe->Message == "required leg px-b unavailable (hello)")
      << pe->Message;

  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:9");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("xray: the required leg is unavailable"), std::string::npos) << c.error().Text();
  sel->close("test over");
  t->inst->Close();
}

}  // namespace
}  // namespace config
