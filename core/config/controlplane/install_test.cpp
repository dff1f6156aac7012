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

// The build default has no sealing key: the start says once that requests
// go out unsealed.
TEST(InstallControlPlaneTest, StartSaysSealingIsOffWithoutAKey) {
  std::mutex mu;
  std::vector<std::string> lines;
  slog::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  installControlPlane();
  slog::SetSink(nullptr);
  vestrel::SetMethodHandler("ResolveMirrorTXT", nullptr);
  int off = 0;
  for (const auto& l : lines) off += l.find("backend sealing is off") != std::string::npos;
  EXPECT_EQ(off, 1);
}

}  // namespace
}  // namespace config
