// Session supervision against a real Shadowsocks server (shadowsocks-libev's
// ss-server on loopback).
//
// The tunnel runs on the "xray" core: an engine instance whose Shadowsocks
// outbound reaches ss-server; the supervisor's re-dials rebuild that instance
// in place.  A second core for the cross-core switch (and the fault
// injection of the supervisor's probe path) is a test core of kind
// "singbox": it wraps a Shadowsocks pair and follows the core build protocol
// (reuse, rotate, build, retain, publish, epoch, supervisor, core switch).
// The liveness probe goes through the tunnel to a local HTTP server
// answering 204; every timing of the supervisor is shortened.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/backend_testing.h"
#include "core/config/controlplane/doh_testing.h"
#include "core/config/controlplane/install.h"
#include "core/config/controlplane/mirror_hunt.h"
#include "core/config/controlplane/mirror_testing.h"
#include "core/config/controlplane/mirror_txt.h"
#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/install.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/liveness/waits.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xray/pipeline.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "core/methods/methods.h"
#include "core/startup/startup.h"
#include "core/vestrel/client.h"
#include "platform/base/sysnet.h"
#include "platform/http/test_server.h"
#include "tests/support/support.h"

namespace {

using configyaml::ConfigNode;

constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "supervised secret";

// Polls about every 20 ms on the calling thread. The predicate is evaluated once more after the
// deadline, so a condition that turned true during the last sleep still counts, and a zero limit
// still gives one evaluation.
bool eventually(const std::function<bool()>& pred, base::Duration limit = std::chrono::seconds(20)) {
  auto end = base::Now() + limit;
  while (base::Now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The search resumes one character after the previous match, so overlapping matches count too:
// "aa" in "aaa" is found at 0 and 1 and gives 2. The needles used with exact counts below do not
// overlap themselves.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// True once the engine instance behind `inst` has been closed.
bool engineClosed(const config::coreInstancePtr& inst) {
  // The cast gives null for a null pointer and for an instance of another core, and both yield
  // false. A false result therefore means "not known to be closed", not "open".
  auto x = std::dynamic_pointer_cast<config::xrayInstance>(inst);
  return x && x->ctx().IsDone();
}

// Gives null when there is no live transport or when it holds no instance. Comparing two results
// taken at different times shows whether a re-dial replaced the instance.
config::coreInstancePtr liveInstanceNow() {
  auto* h = dynamic_cast<config::coreInstanceHolder*>(config::liveTransportNow().get());
  return h ? h->liveInstance() : nullptr;
}

// ---- The test core (kind "singbox") ----

class testInstance : public config::coreInstance {
 public:
  // Closing only raises the flag; the Shadowsocks pair belongs to testCore and is not touched
  // here.
  void Close() override { closed.store(true); }
  std::atomic<bool> closed{false};
};

// The running test core: a Shadowsocks pair that a re-dial re-makes.
class testCore : public config::liveTransport, public config::coreInstanceHolder, public config::redialSeeder {
 public:
  // The core has no pair until make() succeeds; before that current() is null and dialStream
  // returns an error.
  testCore(ConfigNode ssNode, bool faultyProbe, std::string coreKind)
      : node(std::move(ssNode)), faulty(faultyProbe), kind(std::move(coreKind)), inst(std::make_shared<testInstance>()) {}

  // Copies the node under the shared lock, parses it with no lock held so that dials go on using
  // the old pair, and takes the exclusive lock just for the swap. A parse error returns before the
  // swap and leaves the old pair in use. The caller must not hold mu, which is not recursive.
  base::Error make() {
    auto parser = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
    ConfigNode n;
    {
      std::shared_lock lk(mu);
      n = node;
    }
    auto p = parser->Parse({}, n);
    if (!p.ok()) return p.error();
    std::unique_lock lk(mu);
    pair = *p;
    return {};
  }
  // Hands out a shared pointer by value, so a dial in progress keeps its pair alive while make()
  // puts another one in place.
  config::TransportPairPtr current() {
    std::shared_lock lk(mu);
    return pair;
  }

  std::string avoided() override { return ""; }
  std::string coreKind() override { return kind; }
  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view a) override {
    auto p = current();
    if (!p) return base::NewError("test core: no pair");
    return p->DialStream(ctx, a);
  }
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx, std::string_view a) override {
    // Needs both the faulty flag and a context marked as a liveness probe. Other dials fall
    // through to dialStream, which lets the fault test break supervision while ordinary traffic
    // still passes.
    if (faulty && config::isLivenessProbe(ctx)) throw std::runtime_error("test core: probe path broke");
    return dialStream(ctx, a);
  }
  bool livenessVeto() override { return false; }
  bool maybeSwitchRoute(int64_t) override { return false; }
  // With an empty cfg the stored node is dialled again; otherwise cfg is parsed and replaces the
  // node first. Text that does not parse returns false and keeps both node and pair.
  bool rebuild(std::string_view cfg, int64_t epoch) override {
    ++rebuilds;
    if (beforeRebuild) beforeRebuild(rebuilds.load());
    // Checked after the counter and the callback, so a rebuild that belongs to an ended session is
    // still counted, but returns false before it touches node or pair.
    if (epoch != config::currentConnEpoch()) return false;
    if (!cfg.empty()) {
      // A fresh configuration: the JSON of a Shadowsocks server mapping.
      auto n = configyaml::ParseJSON(cfg);
      if (!n.ok()) return false;
      // This lock ends with the enclosing block. make() locks mu itself, so holding it until the
      // return below would deadlock.
      std::unique_lock lk(mu);
      node = *n;
    }
    // base::Error tests true when it holds an error, so the negation turns a successful make()
    // into true.
    return !make();
  }
  config::coreInstancePtr liveInstance() override { return inst; }
  std::string redialSeedConfig() override {
    // rebuild() may replace the node from another thread, so it is serialised under the shared
    // lock. After a rebuild with a fresh configuration this returns that configuration.
    std::shared_lock lk(mu);
    return config::configNodeJSON(node);
  }

  ConfigNode node;
  bool faulty;
  std::string kind;
  std::shared_ptr<testInstance> inst;
  std::atomic<int> rebuilds{0};
  // Called at the start of rebuild() with the running number of the rebuild, starting at 1. It
  // runs before the epoch check and with mu not held.
  std::function<void(int)> beforeRebuild;

 private:
  std::shared_mutex mu;
  config::TransportPairPtr pair;
};

// Set by a build whose core came up, so that a test can compare it with the live transport. It
// owns a reference and keeps the core alive until TearDown resets it.
std::shared_ptr<testCore> lastCore;

// Describes the build as steps and lets runCoreBuild carry them out: the reuse key, the function
// that makes the core with its instance and pair, and the wrapper that puts the traffic policy
// around the pair.
base::Result<config::TransportPairPtr> testCoreBuild(const std::string& kind, const base::Context& ctx,
                                                     const ConfigNode& mapping) {
  config::trafficPolicy policy = config::readTrafficPolicy(mapping);
  ConfigNode ss = mapping;
  // Tests for the presence of the key, not its value, so "faultyProbe": false would switch the
  // fault on as well. It must be read before the loop below erases the key.
  bool faulty = ss.Has("faultyProbe");
  // Strips the policy and test keys from the copy that goes to the Shadowsocks parser and into the
  // re-dial seed. The policy was already read from the untouched mapping.
  for (auto k : {"blockUDP", "blockQUIC", "bittorrentDirect", "faultyProbe"}) ss.Erase(k);
  config::coreBuildSteps s;
  // Made from the full mapping rather than the stripped copy, so two nodes that differ only in a
  // policy key such as blockUDP get different reuse keys.
  s.reuseKey = config::configNodeJSON(mapping);
  // Captures the locals by reference, so it must run before this function returns. makePair and
  // wrapPair capture the core and the policy by value because the client's dials outlive the
  // build.
  s.build = [&]() -> base::Result<config::builtCore> {
    auto core = std::make_shared<testCore>(ss, faulty, kind);
    // A bad configuration fails here, before lastCore is set and before there is an instance to
    // publish.
    if (auto err = core->make()) return base::Wrap("invalid test core config", err);
    lastCore = core;
    config::builtCore b;
    b.t = core;
    b.inst = core->inst;
    b.firstHop = core->current()->StreamDialer->FirstHop;
    // The pair follows the core's current Shadowsocks pair, so a re-dial
    // reaches the dials of the switch without rebuilding the client.
    b.makePair = [core] {
      auto first = core->current();
      auto out = std::make_shared<config::TransportPair>();
      auto d = std::make_shared<config::StreamDialer>();
      // Copies the provider information of the pair as it is at this moment. The dial function set
      // next looks the pair up again on each call, so after a re-dial the dials follow the new
      // pair while this information stays as it was.
      static_cast<config::ConnectionProviderInfo&>(*d) = *first->StreamDialer;
      d->Dial = [core](const base::Context& c, std::string_view a) { return core->dialStream(c, a); };
      out->StreamDialer = d;
      // The packet side works the same way: the current pair is looked up when a socket is opened,
      // so sockets opened after a re-dial use the new pair.
      out->PacketListener = std::make_shared<config::PacketListener>(
          static_cast<const config::ConnectionProviderInfo&>(*first->PacketListener),
          std::make_shared<config::FuncPacketSocketListener>([core](const base::Context& c) {
            return core->current()->ListenPacket(c);
          }));
      return config::TransportPairPtr(out);
    };
    return b;
  };
  s.wrapPair = [policy](config::TransportPairPtr p, std::function<config::streamDialFn()> direct) {
    // The log line appears just for an active policy, but the pair goes through applyTrafficPolicy
    // in either case.
    if (policy.active()) config::appendRouteLog(config::trafficPolicyLine(policy));
    return config::applyTrafficPolicy(std::move(p), policy, std::move(direct));
  };
  return config::runCoreBuild(ctx, s);
}

// Fits the shape of the sub-parser hook, which passes a context and a mapping but no kind.
base::Result<config::TransportPairPtr> testCoreSubParser(const base::Context& ctx, const ConfigNode& mapping) {
  return testCoreBuild("singbox", ctx, mapping);
}

// ---- Fixture ----

class SupervisionIntegration : public ::testing::Test {
 protected:
  // Settings and hooks go in before a test creates its client, because the supervisor starts with
  // the session and works with these values. The skip leaves only this function, so a derived
  // fixture has to check IsSkipped() itself.
  void SetUp() override {
    ssBin = testsupport::FindBinary("ss-server");
    if (ssBin.empty()) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
    vestrel::StartCore();
    // No backend: tests that need one install their own hooks.
    config::setControlPlaneHooks({});
    config::coreSubParserHooks().singbox = testCoreSubParser;
    config::SetSingboxLogDir(dir.path());

    // The check service answers 204, except that it stays silent for the
    // next `silentChecks` requests.
    check = std::make_unique<http::TestServer>([this](const http::TestServer::Req&, base::StreamConn& c) {
      // Returning without a reply is what makes a probe fail while ss-server is healthy. With the
      // counter at 2, two requests go unanswered (2 to 1, 1 to 0) and the third gets its 204.
      if (silentChecks.load() > 0) {
        silentChecks.fetch_sub(1);
        return;
      }
      http::TestServer::Reply(c, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    });
    config::setLivenessCheckHost("127.0.0.1");
    // The test server picks its own port, so the port is read back from its address and the probe
    // is pointed there.
    config::livenessCheckPort.store(base::AddrPort::Parse(check->Addr())->port);

    config::livenessTiming tm;
    tm.probeInterval = std::chrono::milliseconds(300);
    tm.confirmDelay = std::chrono::milliseconds(100);
    tm.idleSpan = std::chrono::milliseconds(0);
    // An hour is far beyond the 20-second waits of these tests, so this interval does not elapse
    // during one of them.
    tm.prefetchEvery = std::chrono::hours(1);
    config::setLivenessTimingOverride(tm);
    config::supervisorSettings st;
    st.backoffCap = std::chrono::seconds(1);
    st.statsDelay = std::chrono::milliseconds(50);
    config::setSupervisorSettings(st);
    // Keeps the restarts after contained faults short, so that the fifth fault and the final
    // give-up line arrive well within the wait of logShows.
    config::panicRestartPause = [] { return std::chrono::milliseconds(100); };
    // A dead exit fails the probe within this limit (the engine's own dial
    // retries would run longer).
    config::livenessProbeTimeoutMs.store(1500);
    ASSERT_FALSE(config::SetReconnectPolicy(R"({"reconnectEnabled":true})"));

    // Chosen once per test and kept. A server started again later listens on the same port, which
    // is what lets an unchanged client configuration recover.
    port = testsupport::FreePort(true);
    startServer();
  }
  void TearDown() override {
    // The session ends first, and the supervisor's tasks get time to finish before the hooks and
    // settings they use are taken away. GoogleTest also runs this after a skipped SetUp.
    config::OnVPNClose();
    eventually([] { return config::supervisorTasksRunning() == 0; });
    config::coreSubParserHooks().singbox = nullptr;
    config::setControlPlaneHooks({});
    config::SetSingboxLogDir("");
    config::livenessProbeTimeoutMs.store(5000);
    lastCore.reset();
  }

  void startServer() {
    // A running server must be stopped before this is called again: the new process is created
    // before the assignment releases the old one, and both use the same port. The -u option turns
    // on UDP relaying.
    ss = std::make_unique<testsupport::Process>(std::vector<std::string>{
        ssBin, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", kCipher, "-u", "--no-delay"});
    // Waits until the port accepts connections, so that a first dial does not race the server's
    // start. A failed ASSERT here returns from startServer alone, not from the test that called
    // it.
    ASSERT_TRUE(testsupport::WaitTCP(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(5))) << ss->Log();
  }

  // The result is a flat object that starts with "{"; the fault test relies on this when it
  // inserts further keys at index 1.
  std::string ssMapping(uint16_t p) {
    return fmt::format(R"({{"server": "127.0.0.1", "server_port": {}, "method": "{}", "password": "{}"}})", p,
                       kCipher, kPassword);
  }

  // An "xray" node: one Shadowsocks outbound to ss-server on `p`.
  static std::string xrayNode(uint16_t p, const std::string& extra = "") {
    // extra lands right behind the outbounds array inside the node, so it has to bring its own
    // leading comma, as in: , "blockUDP": "1".
    return fmt::format(
        R"({{"$type": "xray", "outbounds": [{{"tag": "proxy", "protocol": "shadowsocks", "settings": {{"servers": )"
        R"([{{"address": "127.0.0.1", "port": {}, "method": "{}", "password": "{}"}}]}}}}]{}}})",
        p, kCipher, kPassword, extra);
  }
  // The normalised engine JSON of that node, as a refetch hands it over.
  static std::string xrayFresh(uint16_t p) {
    auto r = config::xrayPipelineJSON(*configyaml::ParseJSON(xrayNode(p)));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.json;
  }

  std::string clientConfig(const std::string& extra = "") {
    return fmt::format(R"({{"transport": {}}})", xrayNode(port, extra));
  }

  vestrel::ClientPtr newClient(const std::string& extra = "") { return newClientFor(clientConfig(extra)); }
  vestrel::ClientPtr newClientFor(const std::string& config) {
    vestrel::ClientConfig cfg;
    cfg.DataDir = dir.path();
    auto r = cfg.New("svc", config);
    // Records a failure without ending the test, because a function that returns a value cannot
    // use ASSERT. Callers therefore check the returned client before they use it.
    if (r.Error) ADD_FAILURE() << r.Error->Message;
    return r.Client;
  }

  std::string routeLog() {
    std::string all;
    // The rotated file is read first, which keeps the text in the order it was written and lets
    // counts span one rotation. A file that does not exist adds nothing.
    for (auto name : {"roska-singbox.log.prev", "roska-singbox.log"}) {
      std::ifstream in(dir.File(name));
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  bool logShows(const std::string& needle, size_t n = 1) {
    // Searches the whole log of this test, so a line written before the call satisfies it at once.
    // To wait for a repeated line, n must include the earlier occurrences.
    return eventually([&] { return count(routeLog(), needle) >= n; });
  }
  static std::string reconnectState() { return vestrel::InvokeMethod("GetReconnectState", "").Value; }

  // One echo exchange through the client.
  static bool echoThrough(const vestrel::ClientPtr& c, const std::string& echoAddr) {
    // The dial comes before the deadline is set, so the 5 seconds bound the write and the read but
    // not the dial. Failures come back as false, with no test failure recorded here.
    auto conn = c->DialStream({}, echoAddr);
    if (!conn.ok()) return false;
    (*conn)->SetDeadline(base::Now() + std::chrono::seconds(5));
    const std::string msg = "through the supervised tunnel";
    if ((*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).err)
      return false;
    std::string got(msg.size(), '\0');
    // A stream may deliver the echo in pieces, so this reads until the whole message has arrived
    // or an error occurs.
    auto r = base::ReadFull(**conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    (*conn)->Close();
    return !r.err && got == msg;
  }

  // Serves as the client's data directory and as the log directory. GoogleTest creates a new
  // fixture for each test, so log counts start from zero.
  testsupport::TempDir dir;
  std::string ssBin;
  uint16_t port = 0;
  std::unique_ptr<testsupport::Process> ss;
  std::unique_ptr<http::TestServer> check;
  // Atomic because a test sets it while the check server's handler counts it down.
  std::atomic<int> silentChecks{0};
};

bool isAlive() {
  return vestrel::InvokeMethod("GetReconnectState", "").Value.find("\"alive\":true") != std::string::npos;
}

// The line of a recovery: the re-dial's own probe or the next cycle's probe
// heard the exit first.
bool recovered(const std::string& log) {
  // Both texts stop before the measured value that follows them. The second also leaves out how
  // the configuration was obtained, so it matches a re-dial of either sort on the xray core.
  return log.find("— the exit answers again after ") != std::string::npos ||
         log.find("on the xray core (in-core: the tunnel and its routes stay up; connections open at the swap may be "
                  "reset); probe ALIVE (") != std::string::npos;
}

// Stops the real server, so the first re-dial builds a new engine against a port where nobody
// answers. The tunnel must stay up in that state and recover once the server is back on the same
// port.
TEST_F(SupervisionIntegration, DeadExitIsRedialledInCoreAndRecovers) {
  testsupport::TCPEchoServer echo;
  auto client = newClient();
  ASSERT_TRUE(client);
  ASSERT_EQ(config::liveTransportNow()->coreKind(), "xray");
  auto first = liveInstanceNow();
  ASSERT_TRUE(first);
  // Waiting for a first good verdict makes sure that the DEAD line expected below comes from
  // stopping the server and not from startup.
  ASSERT_TRUE(eventually(isAlive)) << routeLog();
  EXPECT_EQ(vestrel::InvokeMethod("TunnelLivenessProbe", "").Value, "1");
  ASSERT_TRUE(echoThrough(client, echo.address()));

  ss->Stop();
  ASSERT_TRUE(logShows("tunnel DEAD (2 probes failed) → reconnect attempt #1")) << routeLog();
  ASSERT_TRUE(logShows("[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness probe"))
      << routeLog();
  ASSERT_TRUE(logShows("re-dial FAILED — keeping tunnel up (no leak), will retry with backoff")) << routeLog();
  std::string log = routeLog();
  EXPECT_NE(log.find("liveness probe vellup/204 → NO RESPONSE ("), std::string::npos) << log;
  std::string dead = reconnectState();
  EXPECT_NE(dead.find("\"alive\":false,\"reconnecting\":true"), std::string::npos) << dead;
  // A re-dial whose probe fails still keeps its new instance: the swap has already happened, and
  // the old engine is closed although the exit is silent.
  EXPECT_NE(liveInstanceNow(), first) << "the re-dial built a new engine instance";
  EXPECT_TRUE(eventually([&] { return engineClosed(first); })) << "and closed the old one";

  startServer();
  ASSERT_TRUE(eventually([this] { return recovered(routeLog()); })) << routeLog();
  ASSERT_TRUE(eventually(isAlive)) << routeLog();
  std::string alive = reconnectState();
  // Searching backwards from position 0 makes this a prefix test. The value of ts changes from run
  // to run, so the comparison stops just before it.
  EXPECT_EQ(alive.rfind("{\"alive\":true,\"reconnecting\":false,\"ts\":", 0), 0u) << alive;
  EXPECT_EQ(alive.find("escalate"), std::string::npos);
  EXPECT_TRUE(echoThrough(client, echo.address())) << "the same client works again";

  // Taken before the session ends, since the test needs its own reference to the instance to see
  // it being closed afterwards.
  auto last = liveInstanceNow();
  config::OnVPNClose();
  EXPECT_EQ(reconnectState(), "") << "the session end clears the verdict";
  EXPECT_EQ(vestrel::InvokeMethod("TunnelLivenessProbe", "").Value, "-1");
  EXPECT_TRUE(eventually([] { return config::supervisorTasksRunning() == 0; }));
  EXPECT_TRUE(eventually([&] { return engineClosed(last); })) << "the session end closes the instance";
}

// The exit stops answering for exactly two probes: the second makes the
// tunnel dead, and the same-configuration re-dial swaps in a new engine
// instance whose own probe answers.
TEST_F(SupervisionIntegration, SameConfigRedialSwapsInANewInstanceThatAnswers) {
  testsupport::TCPEchoServer echo;
  auto client = newClient();
  ASSERT_TRUE(client);
  auto first = liveInstanceNow();
  ASSERT_TRUE(eventually(isAlive)) << routeLog();
  // Set after the first ALIVE verdict, so the startup probe does not use up one of the two silent
  // answers. ss-server keeps running throughout; only the check service goes quiet.
  silentChecks.store(2);
  ASSERT_TRUE(logShows("RECONNECTED via SAME config on the xray core (in-core: the tunnel and its routes stay up; "
                       "connections open at the swap may be reset); probe ALIVE ("))
      << routeLog();
  std::string log = routeLog();
  EXPECT_NE(log.find("tunnel DEAD (2 probes failed) → reconnect attempt #1"), std::string::npos) << log;
  EXPECT_NE(log.find("Connected via xray: shadowsocks"), std::string::npos) << log;
  auto now = liveInstanceNow();
  EXPECT_NE(now, first);
  // The instance kept for reuse has to move along with the swap, because the first one is closed
  // and could not serve a later build.
  EXPECT_EQ(config::retainedInstance(), now);
  EXPECT_TRUE(eventually([&] { return engineClosed(first); }));
  EXPECT_FALSE(engineClosed(now));
  EXPECT_TRUE(eventually(isAlive));
  EXPECT_TRUE(echoThrough(client, echo.address()));
}

// With no control-plane hooks there is no fresh configuration to fall back on, so the supervisor
// re-dials the same one three times and then stops. Later probes go on, and one of them notices
// the server's return without a fourth re-dial.
TEST_F(SupervisionIntegration, DeadVerdictIsWrittenWhileTheExitStaysDown) {
  auto client = newClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually(isAlive));
  ss->Stop();
  ASSERT_TRUE(eventually([] { return reconnectState().find("\"alive\":false,\"reconnecting\":true") != std::string::npos; }))
      << routeLog();
  ASSERT_TRUE(logShows("re-dial", 1));
  ASSERT_TRUE(logShows("same config re-dialled 3 times without the probe recovering", 1)) << routeLog();
  const std::string attempt = "tunnel DEAD (2 probes failed) → reconnect attempt #";
  EXPECT_EQ(count(routeLog(), attempt), 3u) << routeLog();
  EXPECT_EQ(count(routeLog(), "xray instance rebuilt but the fresh exit did NOT answer"), 3u);
  startServer();
  ASSERT_TRUE(eventually(isAlive)) << routeLog();
  EXPECT_NE(routeLog().find("— the exit answers again after "), std::string::npos) << routeLog();
  // Counted again after the recovery: still 3, so the tunnel came back through a probe rather than
  // another attempt.
  EXPECT_EQ(count(routeLog(), attempt), 3u) << "the probe came back on its own";
}

TEST_F(SupervisionIntegration, FreshConfigurationFromTheControlPlaneMovesTheTunnelToAnotherServer) {
  testsupport::TCPEchoServer echo;
  testsupport::SsServer other(kCipher, kPassword);
  ASSERT_TRUE(other.ok());
  const std::string fresh = xrayFresh(other.port());
  // Atomic because the fetch hook may run on a supervisor thread while the test body reads the
  // count.
  std::atomic<int> fetches{0};
  config::controlPlaneHooks cp;
  cp.fetchFresh = [&](int64_t, std::string_view kind, bool, const config::fetchLogSinkPtr&) {
    fetches.fetch_add(1);
    EXPECT_EQ(kind, "xray");
    config::freshFetchResult r;
    r.asked = r.answered = true;
    r.cfg = fresh;
    return r;
  };
  config::setControlPlaneHooks(cp);
  auto client = newClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually(isAlive));
  // From here on traffic can get through only by way of the other server, so the echo below proves
  // that the tunnel has moved.
  ss->Stop();
  ASSERT_TRUE(logShows("RECONNECTED via FRESH ssconf route on the xray core")) << routeLog();
  EXPECT_NE(routeLog().find("; probe ALIVE ("), std::string::npos) << routeLog();
  ASSERT_TRUE(eventually(isAlive));
  EXPECT_TRUE(echoThrough(client, echo.address())) << "the same client now goes through the other server";
  // One attempt and one fetch: the first re-dial already used the fresh configuration and its
  // probe was answered.
  EXPECT_EQ(count(routeLog(), "tunnel DEAD (2 probes failed) → reconnect attempt #"), 1u);
  EXPECT_EQ(fetches.load(), 1);
  auto* seed = dynamic_cast<config::redialSeeder*>(config::liveTransportNow().get());
  ASSERT_TRUE(seed);
  // Exact equality works because the fetched text was already in the normalised engine form when
  // the hook returned it.
  EXPECT_EQ(seed->redialSeedConfig(), fresh) << "the fresh configuration is the last-known-good now";
  // Removed while fetches and fresh still exist, since the hook refers to both.
  config::setControlPlaneHooks({});
}

TEST_F(SupervisionIntegration, AnotherCoreIsBuiltAndSwappedInWhileTheClientStays) {
  testsupport::TCPEchoServer echo;
  testsupport::SsServer other(kCipher, kPassword);
  ASSERT_TRUE(other.ok());
  std::mutex mu;
  std::vector<std::string> reports;
  config::controlPlaneHooks cp;
  cp.fetchFresh = [&](int64_t, std::string_view, bool, const config::fetchLogSinkPtr&) {
    config::freshFetchResult r;
    r.asked = r.answered = true;
    r.otherCore = true;
    r.otherKind = "singbox";
    auto node = configyaml::ParseJSON(ssMapping(other.port()));
    r.otherNode = *node;
    // The plain server mapping carries no type. Adding it sends the node to the sub-parser hook,
    // and so to the test core.
    r.otherNode->Set("$type", ConfigNode("singbox"));
    return r;
  };
  cp.sendStats = [&](const config::liveTransportPtr&, std::string_view note, bool) {
    std::lock_guard lk(mu);
    // The note is a view, so it is copied into a string. The lock is needed because the report may
    // arrive on a thread other than the test's.
    reports.emplace_back(note);
  };
  config::setControlPlaneHooks(cp);
  auto client = newClient();
  ASSERT_TRUE(client);
  auto first = liveInstanceNow();
  ASSERT_TRUE(eventually(isAlive));
  // Read while the first core is healthy, for comparison after the switch. The test core refuses a
  // rebuild whose epoch differs from the current one.
  int64_t epoch = config::currentConnEpoch();
  ss->Stop();
  ASSERT_TRUE(logShows("RECONNECTED on the singbox core (was xray; in-core: the tunnel and its routes stay up)"))
      << routeLog();
  EXPECT_NE(routeLog().find("cross-core: xray -> singbox swapped in-core"), std::string::npos);
  EXPECT_EQ(config::currentConnEpoch(), epoch) << "a cross-core build takes no epoch";
  ASSERT_TRUE(lastCore);
  EXPECT_EQ(config::liveTransportNow(), lastCore);
  EXPECT_TRUE(eventually([&] { return engineClosed(first); })) << "the old core's engine instance is closed";
  EXPECT_TRUE(echoThrough(client, echo.address())) << "the client's dials reach the new core through the switch";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !reports.empty();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(reports[0], "xray>singbox");
  config::setControlPlaneHooks({});
}

// The probe path of the (test) singbox core throws: the supervisor contains
// each fault, gives up after five and leaves the tunnel running.
TEST_F(SupervisionIntegration, SupervisorFaultIsContainedWhileTheTunnelStaysUp) {
  testsupport::TCPEchoServer echo;
  std::string node = ssMapping(port);
  // Index 1 is just behind the opening brace, so the object becomes {"$type": "singbox",
  // "faultyProbe": true, "server": ... and the trailing comma joins the old keys.
  node.insert(1, R"("$type": "singbox", "faultyProbe": true, )");
  auto client = newClientFor(R"({"transport": )" + node + "}");
  ASSERT_TRUE(client);
  ASSERT_TRUE(logShows("liveness supervisor: 5 panics recovered — giving up on this vorrel (the tunnel stays up, "
                       "unsupervised)"))
      << routeLog();
  EXPECT_EQ(count(routeLog(), "liveness supervisor: recovered a panic — contained, the tunnel stays up: "), 5u);
  EXPECT_NE(routeLog().find("test core: probe path broke"), std::string::npos);
  EXPECT_TRUE(eventually([] { return config::supervisorTasksRunning() == 0; }));
  // Passes because the client's dials go through dialStream, while the fault sits in
  // dialStreamNoSpread and hits probe contexts alone.
  EXPECT_TRUE(echoThrough(client, echo.address())) << "the tunnel carries traffic after the supervisor gave up";
  EXPECT_TRUE(config::HasLiveTunnel());
}

// The policy key stands beside the outbounds of the node, not inside one of them. The refusal is
// visible in two ways: as a known property of the listener and as an error on the write itself.
TEST_F(SupervisionIntegration, TrafficPolicyOfTheCoreNodeReachesTheClient) {
  auto client = newClient(R"(, "blockUDP": "1")");
  ASSERT_TRUE(client);
  EXPECT_EQ(config::KnownUDPUnsupported(client->PacketListener()), "the blockUDP traffic policy drops all UDP");
  auto sock = client->ListenPacket({});
  // Opening the socket succeeds even under the policy; it is the write that is refused.
  ASSERT_TRUE(sock.ok());
  uint8_t d[4] = {};
  EXPECT_EQ((*sock)->WriteTo(d, *base::AddrPort::Parse("127.0.0.1:53")).err.Text(), "udp blocked by traffic policy");
  (*sock)->Close();
  EXPECT_NE(routeLog().find("traffic policy: block-all-UDP"), std::string::npos);
}

TEST_F(SupervisionIntegration, ConfigurationCheckPublishesNothing) {
  int64_t before = config::currentConnEpoch();
  config::SetParseOnly(true);
  auto client = newClient();
  // Switched off before the first assertion, because the flag is process-wide and a failing ASSERT
  // would otherwise leave it on for the tests that follow.
  config::SetParseOnly(false);
  ASSERT_TRUE(client);
  EXPECT_EQ(config::currentConnEpoch(), before);
  EXPECT_FALSE(config::HasLiveTunnel());
  EXPECT_EQ(config::supervisorTasksRunning(), 0);
}

// ---- The control plane's refetch through a mirror found over DNS TXT ----

// The backend side of a refetch: a usual host that refuses (blocked), a
// mirror announced only in a signed TXT record of the device's name, and
// the record served over plain DNS (dnsmasq) or DNS-over-HTTPS.
class ControlPlaneRecovery : public SupervisionIntegration {
 protected:
  void SetUp() override {
    SupervisionIntegration::SetUp();
    // The skip in the base SetUp returned only from that function, so without this check the setup
    // would go on without a server.
    if (IsSkipped()) return;
    dnsmasqBin = testsupport::FindBinary("dnsmasq");
    // Comes after the base SetUp, which empties the control-plane hooks and would undo the
    // installation.
    config::installRefetchHooks();
    config::apiEncSetupKey(sealKeys.pubText());
    recordKeys.install();
    config::setMirrorZone("mirrors.test");
    // The two backends and the DoH responder have separate roots, so the PEM texts are joined into
    // one bundle.
    config::setControlPlaneRootsPEM(main.pki().RootPEM() + mirror.pki().RootPEM() + doh.pki().RootPEM());
    config::setMirrorHuntTimings({std::chrono::seconds(20), std::chrono::seconds(3), std::chrono::seconds(3),
                                  std::chrono::milliseconds(50), std::chrono::seconds(5), std::chrono::seconds(2),
                                  std::chrono::seconds(600), std::chrono::seconds(120)});
    // The system resolver reports no result, so the record can come only from the channel that a
    // test sets up: plain DNS or DNS-over-HTTPS.
    config::setSystemTXTLookup([](const base::Context&, std::string_view) {
      return std::optional<std::vector<std::string>>();
    });
    config::setLegRefetchQuery([] { return config::legRefetchValues{}; });
    // The mirror serves an "xray" node for another ss-server; the core's own
    // refetch converter normalises it.
    fresh = std::make_unique<testsupport::SsServer>(kCipher, kPassword);
    ASSERT_TRUE(fresh->ok());
    mirror.setConfig(fmt::format(R"({{"transport":{}}})", xrayNode(fresh->port())));
    // The usual host drops requests, which leaves the mirror as the way to a fresh configuration.
    main.setDrop(true);
    record = recordKeys.record(fmt::format("1800000000:127.0.0.1:{}", mirror.port()));
    nlohmann::json policy = {{"reconnectEnabled", true},
                             {"uuid", "0123abcd-0000-4000-8000-00000000cdef"},
                             {"notifyHost", "127.0.0.1:" + std::to_string(main.port())},
                             {"deviceUuid", "dev-1"}};
    // Replaces the short policy of the base fixture. The deviceUuid given here must match the name
    // under which both tests publish the record, mirrorDeviceName("dev-1").
    ASSERT_FALSE(config::SetReconnectPolicy(policy.dump()));
  }
  void TearDown() override {
    // Runs first because it ends the session and waits for the supervisor; the resolver, key and
    // root settings below are process-wide and may be in use until then.
    SupervisionIntegration::TearDown();
    config::setLegRefetchQuery(nullptr);
    config::setSystemTXTLookup(nullptr);
    config::setPlainDNSServers({"77.88.8.8", "1.1.1.1", "8.8.8.8"});
    config::setDoHResolvers({{"77.88.8.8", "common.dot.dns.yandex.net"},
                             {"94.140.14.14", "dns.adguard-dns.com"},
                             {"1.1.1.1", "cloudflare-dns.com"},
                             {"8.8.8.8", "dns.google"}});
    config::setDoHPort(443);
    config::setMirrorHuntTimings({});
    config::setControlPlaneRootsPEM("");
    config::setMirrorZone("");
    config::setMirrorRecordKeys("", "");
    config::apiEncSetupKey("");
    config::reconnectMirrorReset();
  }

  // Kills the exit, waits for the supervisor to move the tunnel to the
  // mirror's configuration, then checks traffic and the statistics.
  void recoverThroughTheMirror() {
    testsupport::TCPEchoServer echo;
    auto client = newClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([] { return reconnectState().find("\"alive\":true") != std::string::npos; }))
        << routeLog();
    ss->Stop();
    ASSERT_TRUE(logShows("mirror hunt: reserve list → 1 mirror(s)")) << routeLog();
    ASSERT_TRUE(logShows("mirror hunt: 127.… (reserve list) answered")) << routeLog();
    // Reachable again once the tunnel carries the statistics to it.
    main.setDrop(false);
    // The first ALIVE line comes from before the server was stopped, so a second one shows that
    // the tunnel answers on the new configuration.
    ASSERT_TRUE(logShows("liveness probe vellup/204 → ALIVE (", 2)) << routeLog();
    EXPECT_TRUE(echoThrough(client, echo.address())) << "the tunnel runs on the fresh configuration";
    EXPECT_EQ(config::liveTransportNow()->coreKind(), "xray");
    auto* seed = dynamic_cast<config::redialSeeder*>(config::liveTransportNow().get());
    ASSERT_TRUE(seed);
    // The seed holds the engine JSON of the live configuration. Finding the fresh server's port in
    // it shows that the re-dial took over the mirror's node.
    EXPECT_NE(seed->redialSeedConfig().find(fmt::format("\"port\":{}", fresh->port())), std::string::npos)
        << seed->redialSeedConfig();
    auto mirrorSeen = mirror.requests();
    ASSERT_FALSE(mirrorSeen.empty());
    EXPECT_TRUE(mirrorSeen.front().sealed);
    // The brand path of the access token goes sealed to the location path.
    EXPECT_EQ(mirrorSeen.front().path, "/app/v1/user/location");
    EXPECT_EQ(nlohmann::json::parse(mirrorSeen.front().query)["token"], "0123abcd-0000-4000-8000-00000000cdef");
    // The token is found in the opened query above but must not appear in the request target as it
    // was sent.
    EXPECT_EQ(mirrorSeen.front().target.find("0123abcd"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : main.requests()) {
        if (r.path == "/app/v1/stats" && r.sealed) return true;
      }
      return false;
    })) << "the statistics reach the backend through the tunnel";
    std::string log = routeLog();
    EXPECT_EQ(log.find("0123abcd-0000-4000-8000-00000000cdef"), std::string::npos) << "no token in the route log";
    // The hunt must have stored the record it used. Parsing the stored text gives back exactly the
    // one host and port that the fixture put into the record.
    EXPECT_EQ(config::parseMirrorRecord("mirror=", config::loadMirrorLKG()).hosts,
              std::vector<std::string>{"127.0.0.1:" + std::to_string(mirror.port())});
  }

  std::string dnsmasqBin;
  // Declared before the two backends because both are constructed with its address.
  config::testing::backendKeys sealKeys;
  config::testing::mirrorKeys recordKeys;
  config::testing::testBackend main{"main.test", &sealKeys};
  config::testing::testBackend mirror{"mirror.test", &sealKeys};
  config::testing::dohResponder doh;
  std::unique_ptr<testsupport::SsServer> fresh;
  std::string record;
};

TEST_F(ControlPlaneRecovery, MirrorFromPlainDNSRecord) {
  if (dnsmasqBin.empty()) GTEST_SKIP() << "dnsmasq is not installed; run scripts/install-deps.sh";
  // DNS-over-HTTPS finds nothing (nobody listens); dnsmasq serves the record.
  config::setDoHResolvers({{"127.0.0.9", "doh.test"}});
  uint16_t dnsPort = testsupport::FreePort();
  // The -k option keeps dnsmasq in the foreground, where the Process object can control it. An
  // empty configuration and no upstream resolvers leave the TXT record given here as its data.
  testsupport::Process dnsmasq({dnsmasqBin, "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                "--bind-interfaces", "--port=" + std::to_string(dnsPort),
                                "--txt-record=" + config::mirrorDeviceName("dev-1") + "," + record,
                                "--pid-file=" + dir.File("dnsmasq.pid"), "-C", "/dev/null"});
  config::setPlainDNSServers({"127.0.0.1"}, dnsPort);
  // Asks with the same query function until the record arrives, because a hunt that starts before
  // dnsmasq is ready would find nothing. No result and an empty result both mean "not yet".
  ASSERT_TRUE(eventually([&] {
    auto v = config::dnsQueryTXT(base::Context::Background(), "127.0.0.1", config::mirrorDeviceName("dev-1"));
    return v && !v->empty();
  })) << dnsmasq.Log();
  recoverThroughTheMirror();
}

TEST_F(ControlPlaneRecovery, MirrorFromDoHRecord) {
  doh.install();
  config::setControlPlaneRootsPEM(main.pki().RootPEM() + mirror.pki().RootPEM() + doh.pki().RootPEM());
  // The responder is keyed by the fully qualified name, hence the trailing dot that the dnsmasq
  // record does not have.
  doh.set(config::mirrorDeviceName("dev-1") + ".",
          {.answers = {{config::kDNSTypeTXT, config::testing::txtRData({record})}}});
  // An empty server list takes plain DNS out of the hunt, so a mirror that is found must have come
  // over DNS-over-HTTPS.
  config::setPlainDNSServers({});
  recoverThroughTheMirror();
}

}  // namespace
