// The node-EOF watch as the runtime's own build sets it: a flow whose server
// ended its side while the app keeps its uplink open and quiet is ended
// within a few seconds, not after the engine's 300 s uplink-only timeout.
#include <gtest/gtest.h>

#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"

namespace {

using namespace std::chrono_literals;

TEST(XrayNodeEOF, AQuietFlowEndsSoonAfterItsServersEnd) {
  if (testsupport::FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  vestrel::StartCore();
  testsupport::TempDir dir;
  const std::string id = "6a0f3c1e-2b7d-4c9a-8e1f-3d5b7a9c1e2f";
  enginetest::V2ray server(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                               id + R"("}]}})",
                           dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  enginetest::PageServer page(enginetest::PatternBody(1000));
  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(server.port()) + R"(,"users":[{"id":")" + id + R"(","encryption":"none"}]}]}}]})");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();

  auto c = (*pair)->DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(page.port()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Reads up to the server's end; the app's side stays open.
  EXPECT_EQ(enginetest::FetchPage(*c).size(), 1000u);
  const uint8_t one = 'x';
  // Any uplink byte read by the engine restarts the watch, so the flow is
  // left quiet for the watch period and a little more before a late write.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE((*c)->Write({&one, 1}).err) << "the flow is still open 3.5 s after its server ended";
  (*c)->Close();
  config::OnVPNClose();
}

}  // namespace
