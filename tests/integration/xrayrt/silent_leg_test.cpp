// A pool of two VLESS legs to v2ray behind the engine's balancer; the second
// leg reaches its server through a relay that, once muted, accepts every
// connection and never answers.  The observatory measured both legs alive
// before; connections the balancer then gives the silent leg hear nothing,
// the reply-silence timer turns each into leg evidence, and leg health fails
// the pool over to the working leg.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xray/policy.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/xrayrt/vless_leg.h"

namespace {

using namespace std::chrono_literals;

const std::string kSilentID = "0c3d5e7f-2a4b-4c6d-8e9f-a1b2c3d4e5f6";

TEST(XrayPool, ASilentLegBecomesEvidenceAndIsFailedOver) {
  if (testsupport::FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  vestrel::StartCore();
  testsupport::TempDir dir, state;
  config::SetSingboxLogDir(state.path());
  enginetest::V2ray server(
      R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
          kSilentID + R"("}]}})",
      dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  muteRelay relay(fmt::format("127.0.0.1:{}", server.port()));
  enginetest::PageServer page1(enginetest::PatternBody(20000)), page2(enginetest::PatternBody(1000));

  auto node = configyaml::ParseJSON(xrayRandomPool(xrayVlessLeg("px-live", server.port(), kSilentID), xrayVlessLeg("px-mute", relay.port(), kSilentID)));
  ASSERT_TRUE(node.ok()) << node.error().Text();
  const std::string checkURL = config::xrayCheckURL();
  config::setXrayCheckURL(fmt::format("http://127.0.0.1:{}/", page2.port()));
  const int64_t silence = config::xraySilenceMs.load();
  config::xraySilenceMs.store(500);
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(xt);
  // The observatory's first round finds both legs alive.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto m = xt->xrayAliveMembers();
        return m.size() == 2 && m[0].alive && m[1].alive;
      },
      10s));

  // One page with a 2 s limit: a connection on the silent leg gives up.
  auto fetch = [&](const enginetest::PageServer& page) {
    auto c = (*pair)->DialStream(base::Context::Background(), fmt::format("127.0.0.1:{}", page.port()));
    if (!c.ok()) return false;
    std::string_view req = "GET / HTTP/1.0\r\nHost: page.test\r\n\r\n";
    (*c)->SetReadDeadline(base::Now() + 2s);
    std::string got;
    if (!(*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err) {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto r = (*c)->Read(buf);
        if (r.err) break;
        got.append(reinterpret_cast<char*>(buf.data()), r.n);
      }
    }
    (*c)->Close();
    const size_t at = got.find("\r\n\r\n");
    return at != std::string::npos && got.substr(at + 4) == page.body();
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fetch(i % 2 ? page2 : page1)) << "both legs carry before the relay mutes";

  relay.mute.store(true);  // px-mute now accepts and never answers

  int failed = 0;
  std::string seen = fetchInRoundsUntilLogged([&](int i) { return fetch(i % 2 ? page2 : page1); },
                                              "xray leg px-mute DEAD", 8, 0ms, failed);
  ASSERT_NE(seen.find("xray leg px-mute DEAD ("), std::string::npos) << failed << " silent fetches\n" << seen;
  EXPECT_GE(failed, 3);
  // The evidence: connections that heard nothing within the silence period.
  EXPECT_NE(seen.find("connections in a row died before their first byte, last: no reply within 500ms of the first "
                      "write)"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("→ NEW connections pinned pool -> px-live ("), std::string::npos) << seen;
  EXPECT_NE(seen.find("pick without the observatory"), std::string::npos) << "a random balancer is blind\n" << seen;
  EXPECT_EQ(xt->legs.streakOf("px-mute").why, "no reply within 500ms of the first write");
  EXPECT_EQ(xt->legs.streakOf("px-live").count, 0);
  EXPECT_EQ(seen.find(kSilentID), std::string::npos) << "no credential in the route log";

  // New connections all run on the working leg.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fetch(i % 2 ? page2 : page1)) << "connection " << i;

  config::OnVPNClose();
  config::setXrayCheckURL(checkURL);
  config::xraySilenceMs.store(silence);
  config::SetSingboxLogDir("");
}

}  // namespace
