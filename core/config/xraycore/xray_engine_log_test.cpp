// The engine's log as the core keeps it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/config/routelog/routelog.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/sysnet.h"
#include "platform/engine/log.h"
#include "tests/support/support.h"

namespace config {
namespace {

TEST(XrayEngineLog, LinesTheCoreLogKeeps) {
  struct Case {
    const char* line;
    bool keep;
    const char* out;
  };
  // Order matters, because the gates remember earlier lines. The first ping error passes and the
  // next is held although its timeout differs; the repeated mux error is held by a gate of its
  // own.
  const Case cases[] = {
      {"Xray 25.6.8 (Xray, Penetrates Everything.) started\n", false, ""},
      {"The feature VMess (with no Forward Secrecy, etc.) is deprecated, not recommended for using", false, ""},
      {"app/proxyman/outbound: failed to process outbound traffic > EOF\r\n", true,
       "app/proxyman/outbound: failed to process outbound traffic > EOF"},
      {"observatory: error ping https://check.test/ via px-a: timeout 3s", true,
       "observatory: error ping https://check.test/ via px-a: timeout 3s"},
      {"observatory: error ping https://check.test/ via px-a: timeout 4s", false, ""},  // the same key, held
      {"failed to handler mux client connection > dial refused", true, "failed to handler mux client connection > dial refused"},
      {"failed to handler mux client connection > dial refused", false, ""},
  };
  // The gates outlive a single test, so a line passed elsewhere could make the first case here
  // come out as held.
  enginePingLogGate().reset();
  muxErrLogGate().reset();
  for (const auto& c : cases) {
    auto [out, keep] = xrayEngineLine(c.line);
    EXPECT_EQ(keep, c.keep) << c.line;
    if (keep) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// An engine line of an instance the runtime built reaches the core log
// file, stamped; a notice of deprecation goes nowhere; a configuration that
// names a file elsewhere is refused.
TEST(XrayEngineLog, TheInstancesLinesReachTheCoreLog) {
  testsupport::TempDir dir;
  SetSingboxLogDir(dir.path());
  installXrayEngineLog();  // as at program start
  // The mux line expected below goes through this gate and would be missing if an earlier test had
  // used up its turn.
  muxErrLogGate().reset();
  const std::string logPath = xrayLogFilePath();
  ASSERT_FALSE(logPath.empty());
  // A Mux.Cool outbound whose carrier is refused.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // The listener is opened only to get a port number. Once it is closed, a connect to that port is
  // refused.
  const std::string closed = (*ln)->Addr().String();
  (*ln)->Close();
  auto b = buildXrayInstanceOpts(
      fmt::format(R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","mux":{{"enabled":true}},"settings":{{"redirect":"{}"}}}}]}})",
                  closed),
      logPath, {}, {}, false);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  // Logged before the dial, so the notice is already handled by the time the mux line is looked
  // for.
  engine::Log("The feature X is deprecated, not recommended for using");
  auto c = b->inst->engine()->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", 9},
                                      engine::ForcedTag("px-a"));
  // The dial itself succeeds; the refused carrier shows up only as a log line from the mux client.
  ASSERT_TRUE(c.ok());
  std::string text;
  // The file is read afresh on each try, since the line is written from the engine's side at its
  // own time. The leading "] " in the searched text shows that the stamp was put before it.
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::ifstream f(logPath);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return text.find("] failed to handler mux client connection > ") != std::string::npos;
  }))
      << text;
  EXPECT_EQ(text.find("deprecated"), std::string::npos) << text;
  (*c)->Close();
  b->inst->Close();

  // The client's own path is empty here, so an error file named in the config has nothing it could
  // match and the build fails.
  auto other = buildXrayInstanceOpts(R"({"log":{"error":"/tmp/elsewhere.log"},"outbounds":[{"tag":"d","protocol":"freedom"}]})",
                                     "", {}, {}, false);
  EXPECT_FALSE(other.ok());
  // The handler, the file creator and the log directory are process-wide. They are cleared so that
  // later tests do not log into this test's temporary directory.
  engine::SetLogHandler(nullptr);
  engine::RegisterFileLogCreator(nullptr);
  SetSingboxLogDir("");
}

}  // namespace
}  // namespace config
