#include "core/config/controlplane/install.h"

#include <gtest/gtest.h>

#include "core/methods/methods.h"

namespace config {
namespace {

TEST(InstallControlPlaneTest, MirrorQueriesAreAnswered) {
  installControlPlane();
  auto r = vestrel::InvokeMethod("ResolveMirrorTXT", R"({"marker":"mirror=","channel":"disk"})");
  EXPECT_EQ(r.Error, nullptr);
  EXPECT_EQ(r.Value, "");
  vestrel::SetMethodHandler("ResolveMirrorTXT", nullptr);
}

}  // namespace
}  // namespace config
