// The legacy web store against a store that WebKitGTK itself wrote: a web
// view of the earlier app (under a virtual display) signs in on the app's
// origin, then this app's import finds and reads that store.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/webstore/import.h"
#include "platform/netext/defaults.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(WebStoreWithWebKit, TheEarlierAppsSessionIsPlannedForImport) {
  if (testsupport::FindBinary("xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed";
  testsupport::TempDir d;
  const std::string previous = "com.zephlin.macos.native.client";
  const std::string data = d.File("webkit/" + previous);
  auto w = testsupport::Run("timeout 60 xvfb-run -a " + std::string(WRITER_BINARY) + " " + data +
                            " token=tok-123 'settings={\"logged-in\":\"true\"}' __everConnected=1");
  if (!w.ok() && w.output.find("cannot open display") != std::string::npos) GTEST_SKIP() << w.output;
  ASSERT_TRUE(w.ok()) << w.output;

  auto store = legacywebstore::locateStoreFile(data, "app", "localhost");
  ASSERT_TRUE(store) << "no store under " << data;
  auto table = legacywebstore::readItemTable(store->path, d.path(), 3);
  ASSERT_TRUE(table.ok) << table.reason;
  EXPECT_EQ(legacywebstore::sessionState(table.items), "session");

  fs::create_directories(d.File("tmp"));
  legacywebstore::Env env;
  env.ownBundleId = "com.zephlin.mac.client";
  env.defaults = std::make_shared<netext::UserDefaults>(d.File("defaults.json"));
  env.tempRoot = d.File("tmp");
  std::vector<std::string> log;
  env.log = [&log](const std::string& line) { log.push_back(line); };
  std::string root = d.path();
  env.webKitDataFolder = [root](const std::string& id) { return root + "/webkit/" + id; };
  env.defaultsFile = [root](const std::string& id) { return root + "/prefs/" + id + ".json"; };
  auto plan = legacywebstore::importLegacyWebStore(env);
  ASSERT_TRUE(plan) << (log.empty() ? "" : log.back());
  EXPECT_EQ(plan->keys, 2);  // __everConnected stays behind
  EXPECT_TRUE(plan->carriesSession);
  EXPECT_NE(plan->script.find("\"tok-123\""), std::string::npos);
}

}  // namespace
