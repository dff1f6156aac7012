#include "core/config/controlplane/install.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/methods/methods.h"
#include "platform/base/log.h"

namespace config {
namespace {

TEST(InstallControlPlaneTest, MirrorQueriesAreAnswered) {
  installControlPlane();
  auto r = vestrel::InvokeMethod("ResolveMirrorTXT", R"({"marker":"mirror=","channel":"disk"})");
  EXPECT_EQ(r.Error, nullptr);
  EXPECT_EQ(r.Value, "");
  vestrel::SetMethodHandler("ResolveMirrorTXT", nullptr);
}

// The build default has no sealing key: the start notes once, at debug
// level (the log's, not the user's terminal), that requests go out
// unsealed.
TEST(InstallControlPlaneTest, StartSaysSealingIsOffWithoutAKey) {
  const slog::Level before = slog::GetLevel();
  slog::SetLevel(slog::Level::Debug);
  std::mutex mu;
  std::vector<std::string> lines;
  slog::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  installControlPlane();
  slog::SetSink(nullptr);
  slog::SetLevel(before);
  vestrel::SetMethodHandler("ResolveMirrorTXT", nullptr);
  int off = 0;
  for (const auto& l : lines) {
    if (l.find("backend sealing is off") == std::string::npos) continue;
    ++off;
    EXPECT_NE(l.find(" level=DEBUG "), std::string::npos) << l;
  }
  EXPECT_EQ(off, 1);
}

}  // namespace
}  // namespace config
