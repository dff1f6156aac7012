#include "core/config/legs/engine_install.h"

#include <gtest/gtest.h>

#include "core/config/legs/engine_ops.h"
#include "core/config/legs/plan.h"

namespace config {
namespace {

class XrayEngineOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { installXrayEngineOps(); }
  void TearDown() override { resetXrayEngineOps(); }
};

// The plan builder asks the real engine: an outbound it cannot build becomes
// a blackhole with the engine's reason, and the pool keeps what builds.
TEST_F(XrayEngineOpsTest, PlanAsksTheEngine) {
  auto r = xrayBuildPlanNotes(
      R"({"outbounds":[{"tag":"a","protocol":"freedom"},{"tag":"b","protocol":"nosuchproto","settings":{"password":"hunter22"}}],
          "routing":{"rules":[{"outboundTag":"b","network":"tcp"}]},"qxLegs":{"required":["b"]}})",
      false, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.plan.legs.size(), 1u);
  EXPECT_TRUE(r.plan.legs[0]->broken);
  EXPECT_NE(r.plan.legs[0]->brokenWhy.find("nosuchproto"), std::string::npos) << r.plan.legs[0]->brokenWhy;
  ASSERT_FALSE(r.notes.empty());
  EXPECT_EQ(r.notes[0].rfind("leg b did not build: ", 0), 0u) << r.notes[0];
  EXPECT_EQ(r.notes[0].find("hunter22"), std::string::npos);
  EXPECT_NE(r.json.find(R"({"protocol":"blackhole","tag":"b"})"), std::string::npos) << r.json;
}

// With no usable leg and nothing required, the engine loader's own wording
// for the configuration is the error.
TEST_F(XrayEngineOpsTest, OnlyLegFailsGivesTheLoaderError) {
  auto r = xrayBuildPlanNotes(R"({"outbounds":[{"tag":"b","protocol":"nosuchproto"}]})", false, {});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("nosuchproto"), std::string::npos) << r.err.Text();
  EXPECT_TRUE(r.json.empty());
}

}  // namespace
}  // namespace config
