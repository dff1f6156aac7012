// A served "xray" node goes the whole way: the normaliser folds and guards
// it, the server name is resolved over DNS over HTTPS (a responder of ours on
// loopback) and pinned, the leg plan test-builds every outbound with the
// real engine and blackholes the one it refuses, and the engine built from
// the result fetches a page through a v2ray VLESS server, byte for byte.
#include <gtest/gtest.h>

#include "core/config/controlplane/doh.h"
#include "core/config/controlplane/doh_testing.h"
#include "core/config/legs/engine_install.h"
#include "core/config/legs/engine_ops.h"
#include "core/config/legs/plan.h"
#include "core/config/xray/pipeline.h"
#include "core/config/xray/resolve.h"
#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "platform/engine/instance.h"
#include "tests/integration/engine/peers.h"

namespace config {
namespace {

// Used both in the server's client list and in the node's user entry; VLESS admits a client by
// this id, so the two must agree.
const std::string kID = "6b0e2c1e-7a1d-4c55-9a3e-0d4f8f1f2a10";

TEST(XrayConfigEndToEnd, ServedNodeFetchesThroughV2ray) {
  if (testsupport::FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  enginetest::V2ray server(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                               kID + R"("}]}})",
                           dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  // 204805 bytes: the odd 5 leave a partial last block, so a cut or padded tail shows up in the
  // comparison.
  enginetest::PageServer page(enginetest::PatternBody(200 * 1024 + 5));

  testing::dohResponder doh;
  // The .test domain is reserved and has no public records, so the loopback address can only have
  // come from this responder.
  doh.set("vless.example.test.", {.answers = {{kDNSTypeA, testing::aRData(127, 0, 0, 1)}}});
  doh.install();
  // The hook and the engine operations outlive this scope, so they are set before the pipeline
  // runs and put back at the end.
  setXrayResolveHostHook([](const std::string& host, bool) { return resolveServerDomainIfNeeded(host); });
  installXrayEngineOps();

  // The block scalar makes config a plain string holding a second YAML document, so parsing the
  // node leaves its content to the pipeline. The selector px- is a tag prefix: it takes in
  // px-vless and px-broken but not direct.
  const std::string yaml = "$type: xray\nconfig: |\n"
                           "  # served pool\n"
                           "  Outbounds:\n"
                           "    - tag: px-vless\n"
                           "      protocol: vless\n"
                           "      settings: {vnext: [{address: vless.example.test, port: " +
                           std::to_string(server.port()) + ", users: [{id: " + kID +
                           ", encryption: none}]}]}\n"
                           "    - tag: px-broken\n"
                           "      protocol: nosuchproto\n"
                           "    - {tag: direct, protocol: freedom}\n"
                           "  routing:\n"
                           "    rules:\n"
                           "      - {port: 53, outboundTag: direct}   # would leak DNS\n"
                           "      - {network: tcp, balancerTag: pool}\n"
                           "    balancers: [{tag: pool, selector: [px-]}]\n";
  auto node = configyaml::ParseConfigYAML(yaml);
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto norm = xrayPipelineJSON(*node);
  ASSERT_FALSE(norm.err) << norm.err.Text();

  std::string pinned = xrayResolveServers(norm.json);
  EXPECT_NE(pinned.find(R"("address":"127.0.0.1")"), std::string::npos) << pinned;
  // Just one lookup is expected, since px-vless is the sole outbound that names a host.
  EXPECT_EQ(doh.asked(), (std::vector<std::string>{"vless.example.test."}));

  const bool engineFlag = xrayEngineWanted(pinned, "");
  EXPECT_TRUE(engineFlag);  // two legs behind a routed balancer
  auto built = xrayBuildPlanNotes(pinned, engineFlag, {});
  ASSERT_FALSE(built.err) << built.err.Text();
  // The refused leg still counts: px-broken stays in the plan marked broken, while direct is
  // outside the pool and is no leg.
  ASSERT_EQ(built.plan.legs.size(), 2u);
  EXPECT_FALSE(built.plan.byTag["px-vless"]->broken);
  // Pinning replaces the host name alone; the port from the node is kept.
  EXPECT_EQ(built.plan.byTag["px-vless"]->addr, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(built.plan.byTag["px-broken"]->broken);

  // Built from the plan's JSON and not from the pinned text, which still holds the unknown
  // protocol nosuchproto.
  auto inst = engine::Instance::New(built.json);
  ASSERT_TRUE(inst.ok()) << inst.error().Text() << "\n" << built.json;
  // Start returns an error value, so false means the engine is running.
  ASSERT_FALSE((*inst)->Start());
  // Names the leg outright, because the pool also holds the blackholed px-broken and a balancer
  // pick of that one would fetch nothing.
  auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", page.port()},
                               engine::ForcedTag("px-vless"));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  std::string got = enginetest::FetchPage(*conn);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received and the server log,
  // not two bodies of 200 KiB.
  EXPECT_TRUE(got == page.body()) << got.size() << " bytes\nv2ray:\n" << server.Log();
  (*conn)->Close();
  (*inst)->Close();

  // Clears the process-wide hook and operations so that later tests in this binary do not inherit
  // them.
  setXrayResolveHostHook(nullptr);
  resetXrayEngineOps();
}

}  // namespace
}  // namespace config
