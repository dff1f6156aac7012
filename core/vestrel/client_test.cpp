/*
 * Drives ClientConfig::New from config text to a finished client or an error record, then runs
 * sessions on the result. Some tests use the default transport parser; others plug in
 * FakeTransport, whose dials and listens are recorded and then fail, so no network is needed.
 * FakeReporterParser swaps the process-wide NewReporterParser for the length of a test, and
 * LogCapture does the same with the log sink. Both fakes and the capture hand out lambdas that
 * hold their own address, so they must outlive whatever uses those lambdas.
 */
#include "core/vestrel/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/model/type_parser.h"
#include "core/vestrel/session_reporter_testing.h"
#include "platform/base/log.h"
#include "platform/base/sync.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace vestrel {
namespace {

using testsupport::kBg;


// Captures structured log lines while alive.
class LogCapture {
 public:
  // The level drops to Debug because the session messages are logged at that level. The sink is
  // process-wide and holds this object's address, so two captures must not overlap.
  LogCapture() {
    old_ = slog::GetLevel();
    slog::SetLevel(slog::Level::Debug);
    slog::SetSink([this](std::string_view line) {
      // Reporter tasks run apart from the test body, so lines may arrive while Has is reading.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink is removed first, while lines_ and mu_ still exist, since members are destroyed only
  // after this body ends.
  ~LogCapture() {
    slog::SetSink(nullptr);
    slog::SetLevel(old_);
  }
  // Matches any part of a line, so a test can look for a message or for one "key=value" field
  // without knowing the full line format.
  bool Has(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  slog::Level old_;
};

struct FailCase {
  const char* yaml;
  const char* message;
  // Expected cause text, "" for none; nullptr to check only that there is one.
  const char* cause;
};

TEST(ClientConfigTest, FailureTable) {
  ClientConfig cfg;
  cfg.DataDir = "/nonexistent-test-data";
  // The rows follow the order of the checks in build: decoding, transport parsing, then TCP and
  // UDP. A "tcpudp" node with neither half, or with only the UDP half, stops at the TCP check; one
  // with only the TCP half gets as far as the UDP check.
  const FailCase cases[] = {
      {"transport: [unclosed", "config is not valid YAML", nullptr},
      {"- a\n- b\n", "config is not valid YAML", "yaml: cannot decode list into ProviderClientConfig"},
      {"transport: {\"$type\": \"websocket\", \"url\": \"wss://x\"}", "unsupported config",
       "parser \"websocket\" for type TransportPair is not available: unsupported operation"},
      {"transport: {\"$type\": \"nonsense\"}", "unsupported config",
       "parser \"nonsense\" for type TransportPair is not available: unsupported operation"},
      {"transport: {\"$type\": \"xray\", \"config\": \"{}\"}", "unsupported config",
       "parser \"xray\" failed: xray core is not available: unsupported operation"},
      {"transport: {\"$type\": \"first-supported\", \"options\": [{\"$type\": \"awg\"}, {\"$type\": \"vless\"}]}",
       "unsupported config",
       "parser \"first-supported\" failed: no supported option found: unsupported operation"},
      {"transport: {endpoint: \"s.test:1\", cipher: rc4-md5, secret: pw}", "failed to create transport",
       "invalid cipher: unsupported cipher rc4-md5 (supported: aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305)"},
      {"", "failed to create transport", "invalid shadowsocks config type nil"},
      {"other: 1\n", "failed to create transport", "invalid shadowsocks config type nil"},
      {"transport: {\"$type\": \"tcpudp\"}", "transport must tunnel TCP traffic", ""},
      {"transport: {\"$type\": \"tcpudp\", \"udp\": {\"$type\": \"shadowsocks\", \"endpoint\": \"s.test:1\", "
       "\"cipher\": \"aes-128-gcm\", \"secret\": \"pw\"}}",
       "transport must tunnel TCP traffic", ""},
      {"transport: {\"$type\": \"tcpudp\", \"tcp\": \"ss://aes-128-gcm:pw@s.test:1\"}",
       "transport must tunnel UDP traffic", ""},
  };
  for (const auto& c : cases) {
    auto r = cfg.New("svc", c.yaml);
    ASSERT_FALSE(r.Client) << c.yaml;
    // Asserted, not expected, because the lines below dereference the error.
    ASSERT_TRUE(r.Error) << c.yaml;
    EXPECT_EQ(r.Error->Code, platerrors::InvalidConfig) << c.yaml;
    EXPECT_EQ(r.Error->Message, c.message) << c.yaml;
    if (!c.cause) {
      EXPECT_TRUE(r.Error->Cause) << c.yaml;
    } else if (std::string(c.cause).empty()) {
      EXPECT_FALSE(r.Error->Cause) << c.yaml;
    } else {
      ASSERT_TRUE(r.Error->Cause) << c.yaml;
      // A plain error converted into a cause carries InternalError, even though the record around
      // it says InvalidConfig.
      EXPECT_EQ(r.Error->Cause->Code, platerrors::InternalError);
      EXPECT_EQ(r.Error->Cause->Message, c.cause) << c.yaml;
    }
  }
}

// Runs with the default transport provider. Building the client and starting a session need no
// answer from the server, since neither dials the transport.
TEST(ClientConfigTest, BuildsAShadowsocksClientWithoutReporter) {
  ClientConfig cfg;
  cfg.DataDir = "/nonexistent-test-data";
  auto r = cfg.New("svc", "transport: ss://YWVzLTEyOC1nY206dGVzdA@server.test:8388\nextra: ignored\n");
  ASSERT_FALSE(r.Error) << r.Error->Error();
  ASSERT_TRUE(r.Client);
  EXPECT_EQ(r.Client->StreamDialer()->ConnType, config::ConnType::kTunneled);
  EXPECT_EQ(r.Client->StreamDialer()->FirstHop, "server.test:8388");
  EXPECT_EQ(r.Client->PacketListener()->FirstHop, "server.test:8388");
  // With no "reporter" key the node is null and no reporter is set, so the session below starts
  // without spawning a task and still succeeds.
  EXPECT_FALSE(r.Client->Reporter());
  EXPECT_TRUE(r.Client->StartSession().ok());
  EXPECT_TRUE(r.Client->EndSession().ok());
}

// A transport parser whose fallback gives a tunneled pair over fakes.
struct FakeTransport {
  // Written without a lock, so dials must come from one thread at a time.
  std::vector<std::string> dialed;
  std::atomic<int> listens{0};
  // Runs at the start of a parse when set; a hook that throws stands for a parser that fails by
  // exception.
  std::function<void()> beforeParse;

  // The function given here accepts whatever node it gets, which is why the tests can write
  // "transport: x" or "transport: anything". Both halves are marked kTunneled so that build's
  // checks pass, and the lambdas keep this object's address, so the fake must outlive the clients
  // built from it.
  config::TransportParserPtr parser() {
    return config::newTypeParser<config::TransportPairPtr>(
        [this](const base::Context&, const configyaml::ConfigNode&) -> base::Result<config::TransportPairPtr> {
          if (beforeParse) beforeParse();
          auto sd = std::make_shared<config::StreamDialer>();
          sd->ConnType = config::ConnType::kTunneled;
          sd->Dial = [this](const base::Context&, std::string_view a) -> base::Result<base::StreamConnPtr> {
            dialed.emplace_back(a);
            return base::NewError("fake dial");
          };
          auto pair = std::make_shared<config::TransportPair>();
          pair->StreamDialer = sd;
          pair->PacketListener = std::make_shared<config::PacketListener>(
              config::ConnectionProviderInfo{config::ConnType::kTunneled, "fake:1"},
              std::make_shared<config::FuncPacketSocketListener>(
                  [this](const base::Context&) -> base::Result<base::PacketSocketPtr> {
                    ++listens;
                    return base::NewError("fake listen");
                  }));
          return config::TransportPairPtr(pair);
        },
        "TransportPair");
  }
};

// The fake's own error text coming back unchanged, together with the recorded address, shows that
// the client passes calls and results straight through.
TEST(ClientConfigTest, ClientForwardsToTheTransport) {
  FakeTransport fake;
  ClientConfig cfg{"/nonexistent-test-data", fake.parser()};
  auto r = cfg.New("svc", "transport: anything");
  ASSERT_TRUE(r.Client) << r.Error->Error();
  auto c = r.Client->DialStream(kBg, "example.test:443");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "fake dial");
  EXPECT_EQ(fake.dialed, std::vector<std::string>{"example.test:443"});
  EXPECT_FALSE(r.Client->ListenPacket(kBg).ok());
  EXPECT_EQ(fake.listens.load(), 1);
}

// The exception leaves the transport parser and unwinds through build, so it is the catch in New
// that turns it into a record.
TEST(ClientConfigTest, PanicIsContained) {
  LogCapture logs;
  FakeTransport fake;
  fake.beforeParse = [] { throw std::runtime_error("boom"); };
  ClientConfig cfg{"/nonexistent-test-data", fake.parser()};
  auto r = cfg.New("svc", "transport: anything");
  EXPECT_FALSE(r.Client);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, platerrors::InternalError);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the stack text after it varies.
  EXPECT_EQ(r.Error->Message.rfind("panic building client: boom\n", 0), 0u) << r.Error->Message;
  EXPECT_GT(r.Error->Message.size(), std::string("panic building client: boom\n").size());  // the stack
  EXPECT_FALSE(r.Error->Cause);
  EXPECT_TRUE(logs.Has("recovered panic in ClientConfig.New"));
  EXPECT_TRUE(logs.Has("panic=boom"));
}

using FakeReporter = vestrel::testing::SessionReporter;

// Replaces the reporter parser for one test; records the cookie file and
// the dial function it was given.
class FakeReporterParser {
 public:
  // The old factory is copied in the initializer list, before the body overwrites it. Instances
  // must not overlap with a New call on another thread, as the variable has no lock.
  FakeReporterParser() : saved_(NewReporterParser) {
    NewReporterParser = [this](std::string cookieFile, reporting::StreamDialFunc dial) {
      cookieFiles.push_back(cookieFile);
      this->dial = dial;
      return config::newTypeParser<reporting::ReporterPtr>(
          [this, cookieFile](const base::Context&,
                             const configyaml::ConfigNode& node) -> base::Result<reporting::ReporterPtr> {
            // Acts as a reporter that needs a cookie file: the node "cookies" is refused only when
            // the path is empty, so the error shows which path New worked out.
            if (node.IsString() && node.AsString() == "cookies" && cookieFile.empty()) {
              return base::Wrap("cookies filename is required for cookies", base::ErrUnsupported());
            }
            if (node.IsString() && node.AsString() == "bad") return base::NewError("bad reporter");
            // Each accepted parse returns the same object, so its counters add up over all clients
            // and sessions of a test.
            return reporting::ReporterPtr(reporter);
          },
          "Reporter");
    };
  }
  // Without this, later tests would call a factory that holds the address of a destroyed object.
  ~FakeReporterParser() { NewReporterParser = saved_; }

  std::vector<std::string> cookieFiles;
  reporting::StreamDialFunc dial;
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();

 private:
  ReporterParserFactory saved_;
};

// Reads the path from what the reporter parser was given, so it covers New's choice of folder as
// well as CookieFilePath. Ids that are refused still produce a client, just with an empty cookie
// path.
TEST(ClientConfigTest, CookieFileLocation) {
  FakeTransport fake;
  FakeReporterParser reporters;
  struct Case {
    const char* dataDir;
    const char* service;
    const char* want;
  } cases[] = {
      {"/data", "svc", "/data/services/svc/cookies.json"},
      {"/data", "", "/data/services/cookies.json"},
      {"/data", "..", ""},
      {"/data", "a/b", ""},
      {"/data", "../x", ""},
  };
  for (const auto& c : cases) {
    ClientConfig cfg{c.dataDir, fake.parser()};
    auto r = cfg.New(c.service, "transport: x\nreporter: ok\n");
    ASSERT_TRUE(r.Client) << r.Error->Error();
    EXPECT_EQ(r.Client->Reporter(), reporters.reporter);
    ASSERT_FALSE(reporters.cookieFiles.empty());
    EXPECT_EQ(reporters.cookieFiles.back(), c.want) << c.dataDir << " " << c.service;
  }

  // No DataDir: the user's configuration folder.
  {
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg-config");
    ClientConfig cfg{"", fake.parser()};
    auto r = cfg.New("svc", "transport: x\nreporter: ok\n");
    ASSERT_TRUE(r.Client);
    EXPECT_EQ(reporters.cookieFiles.back(), "/xdg-config/org.brivane.client/services/svc/cookies.json");
  }
  {
    // With no XDG_CONFIG_HOME the folder comes from HOME, which adds the "/.config" part absent
    // from the case above.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    testsupport::ScopedEnv home("HOME", "/home/tester");
    ClientConfig cfg{"", fake.parser()};
    auto r = cfg.New("svc", "transport: x\nreporter: ok\n");
    ASSERT_TRUE(r.Client);
    EXPECT_EQ(reporters.cookieFiles.back(), "/home/tester/.config/org.brivane.client/services/svc/cookies.json");
  }
}

// The missing folder is only logged; New fails because this reporter insists on cookies. The
// second config fails for a reason of its own, which shows that the cause comes from the parser
// and not from the folder.
TEST(ClientConfigTest, NoConfigFolderMeansNoCookies) {
  LogCapture logs;
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  testsupport::ScopedEnv home("HOME", nullptr);
  FakeTransport fake;
  FakeReporterParser reporters;
  ClientConfig cfg{"", fake.parser()};
  auto r = cfg.New("svc", "transport: x\nreporter: cookies\n");
  EXPECT_TRUE(logs.Has("failed to get user config dir"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, platerrors::InvalidConfig);
  EXPECT_EQ(r.Error->Message, "invalid reporter config");
  ASSERT_TRUE(r.Error->Cause);
  EXPECT_EQ(r.Error->Cause->Message, "cookies filename is required for cookies: unsupported operation");
  // One entry holding "" means the parser was still called, and called once, after the folder
  // lookup failed.
  EXPECT_EQ(reporters.cookieFiles, std::vector<std::string>{""});

  auto bad = cfg.New("svc", "transport: x\nreporter: bad\n");
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error->Message, "invalid reporter config");
  EXPECT_EQ(bad.Error->Cause->Message, "bad reporter");
}

// Leaves NewReporterParser at its default, so the nodes go through the real reporter registry. The
// intervals sit on both sides of the limit: "59m" is refused and "1h" accepted.
TEST(ClientConfigTest, ReporterNodesThroughTheReporterPackage) {
  FakeTransport fake;
  struct Case {
    const char* dataDir;
    const char* reporter;
    const char* causeHas;  // nullptr: accepted
  } cases[] = {
      {"", R"({"$type": "http", "request": {"url": "http://collector.test/r"}, "enable_cookies": true})",
       "cookies filename is required for cookies: unsupported operation"},
      {"/data", R"({"$type": "http", "request": {"url": "http://collector.test/r"}, "interval": "59m"})",
       "interval must be at least 1h"},
      {"/data", R"({"request": {"url": "http://collector.test/r"}})", "parser not specified"},
      {"/data", R"({"$type": "http", "request": {"url": "http://collector.test/r"}, "interval": "1h"})", nullptr},
  };
  // Both variables are cleared for the first row: with either one set, New would find a folder and
  // the cookie path would not be empty.
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  testsupport::ScopedEnv home("HOME", nullptr);
  for (const auto& c : cases) {
    ClientConfig cfg{c.dataDir, fake.parser()};
    auto r = cfg.New("svc", fmt::format("transport: x\nreporter: {}\n", c.reporter));
    if (!c.causeHas) {
      ASSERT_TRUE(r.Client) << r.Error->Error();
      EXPECT_TRUE(r.Client->Reporter());
      continue;
    }
    ASSERT_TRUE(r.Error) << c.reporter;
    EXPECT_EQ(r.Error->Code, platerrors::InvalidConfig);
    EXPECT_EQ(r.Error->Message, "invalid reporter config");
    ASSERT_TRUE(r.Error->Cause);
    EXPECT_NE(r.Error->Cause->Message.find(c.causeHas), std::string::npos) << r.Error->Cause->Message;
  }
}

// Follows one client through three sessions and checks the running totals of starts and ends.
TEST(ClientConfigTest, ReporterRunsPerSessionAndDialsThroughTheClient) {
  LogCapture logs;
  FakeTransport fake;
  FakeReporterParser reporters;
  ClientConfig cfg{"/data", fake.parser()};
  auto r = cfg.New("svc", "transport: x\nreporter: ok\n");
  ASSERT_TRUE(r.Client) << r.Error->Error();

  // The reporter's dial function goes through the client's transport.
  ASSERT_TRUE(reporters.dial);
  (void)reporters.dial(kBg, "collector.test:443");
  // The dial function locks its weak pointer to the client, which r still holds, and so reaches
  // the fake on this same thread.
  EXPECT_EQ(fake.dialed, std::vector<std::string>{"collector.test:443"});

  auto& rep = *reporters.reporter;
  // Polls up to 500 times with 10 ms waits, about 5 seconds, because StartSession and EndSession
  // do not wait for the reporter task. It returns the last value seen, so a timeout shows up as a
  // mismatch with the real count.
  auto waitFor = [](std::atomic<int>& v, int want) {
    for (int i = 0; i < 500 && v.load() < want; ++i) base::Context().WaitFor(base::milliseconds(10));
    return v.load();
  };
  r.Client->StartSession();
  EXPECT_EQ(waitFor(rep.started, 1), 1);
  EXPECT_TRUE(logs.Has("Starting session"));
  r.Client->EndSession();
  EXPECT_EQ(waitFor(rep.ended, 1), 1);
  EXPECT_TRUE(logs.Has("Ending session"));

  // A second start while a session runs ends the first one.
  r.Client->StartSession();
  EXPECT_EQ(waitFor(rep.started, 2), 2);
  // Before this call the totals are 2 started and 1 ended. It cancels the second session and
  // starts a third, giving 3 and 2, and the final EndSession brings the ends to 3.
  r.Client->StartSession();
  EXPECT_EQ(waitFor(rep.started, 3), 3);
  EXPECT_EQ(waitFor(rep.ended, 2), 2);
  r.Client->EndSession();
  EXPECT_EQ(waitFor(rep.ended, 3), 3);
}

// No cancel function is stored yet, so EndSession has nothing to call and still reports success.
TEST(ClientConfigTest, EndSessionWithoutStartOnlyLogs) {
  LogCapture logs;
  FakeTransport fake;
  ClientConfig cfg{"/data", fake.parser()};
  auto r = cfg.New("svc", "transport: x\n");
  ASSERT_TRUE(r.Client);
  EXPECT_TRUE(r.Client->EndSession().ok());
  EXPECT_TRUE(logs.Has("Ending session"));
}

TEST(BackendConfigTest, OneRecordPerProcess) {
  auto a = GetBackendConfig();
  a->DataDir = "/app/data";
  EXPECT_EQ(GetBackendConfig().get(), a.get());
  EXPECT_EQ(GetBackendConfig()->DataDir, "/app/data");
  // The record lives as long as the process, so the folder is cleared to keep it from reaching
  // other tests.
  a->DataDir.clear();
}

}  // namespace
}  // namespace vestrel
