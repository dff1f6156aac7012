/*
 * Runs served replies through reconnectJudgeReply with the real converters installed, and checks
 * both the resulting configuration and the log line that the shared sink holds after each
 * judgement.
 */
#include "core/config/controlplane/refetch_cores.h"

#include <gtest/gtest.h>

#include "core/config/controlplane/refetch.h"

namespace config {
namespace {

TEST(RefetchCoresTest, XrayNodesGoThroughTheEnginePipeline) {
  installRefetchCoreConverters();
  auto sink = std::make_shared<fetchLogSink>();
  refetchCtx rc{base::Context::Background(), sink};
  const char* served =
      R"({"transport":{"$type":"xray","config":"outbounds:\n  - protocol: trojan\n    settings:\n      servers:\n        - {address: t.test, port: 443, password: p}\n"}})";
  auto r = reconnectJudgeReply(rc, 200, served, true, "xray");
  ASSERT_FALSE(r.cfg.empty()) << sink->why("");
  EXPECT_NE(r.cfg.find("\"trojan\""), std::string::npos);
  EXPECT_EQ(sink->why("").rfind("fresh xray config fetched OK (", 0), 0u) << sink->why("");

  // The type is right but the configuration is empty, so the first hop cannot be read. The reply
  // is then reported like one of a wrong type, and only the err= text tells the two apart.
  auto bad = reconnectJudgeReply(rc, 200, R"({"transport":{"$type":"xray","config":"{}"}})", true, "xray");
  EXPECT_TRUE(bad.cfg.empty());
  EXPECT_EQ(sink->why("").rfind("fresh config not $type:xray (HTTP 200, docKeys=[transport] tmKeys=[$type,config] "
                                "tm.$type=\"xray\" err=",
                                0),
            0u)
      << sink->why("");
  EXPECT_EQ(sink->why("").find("err=<nil>"), std::string::npos);

  auto awg = reconnectJudgeReply(rc, 200, R"({"transport":{"$type":"awg"}})", true, "awg");
  EXPECT_TRUE(awg.cfg.empty());
  EXPECT_EQ(sink->why("").rfind("fresh config not $type:awg (", 0), 0u) << sink->why("");
  // The registry outlives this test, so the xray and awg entries are set back to null here.
  setRefetchConverter("xray", nullptr);
  setRefetchConverter("awg", nullptr);
}

}  // namespace
}  // namespace config
