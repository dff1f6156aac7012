// The connectivity check of a real client, end to end: a Shadowsocks client
// built from a provider client config, a real ss-server on loopback, a
// small HTTP server answering 204 for the TCP half and dnsmasq for the UDP
// half; and the deferred UDP verdict reaching a tunnel's sink after the
// check has returned.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>

#include "core/connectivity/connectivity.h"
#include "core/connectivity/deferred_udp.h"
#include "core/connectivity/test_servers.h"
#include "core/methods/check.h"
#include "core/methods/methods.h"
#include "core/vestrel/client.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using connectivity::testing::HTTPTestServer;
using connectivity::testing::UDPResponder;

// The fixture starts ss-server, dnsmasq and an HTTP server for each test, points the process-wide
// check settings at them and builds a client. A test then calls CheckTCPAndUDPConnectivity: the
// TCP result is in the return value, while the UDP verdict may still be open. That later verdict
// is seen in two ways, as a state string from the DeferredUDPVerdict method and as an error value
// given to a sink that lateVerdict attaches. Because URLs, resolver and timings are shared by the
// whole process, SetUp saves them and TearDown puts them back, and a test changes them before it
// runs the check.
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "connectivity-integration";

// dnsmasq answering on 127.0.0.1:<port>, its queries logged.
class Dnsmasq {
 public:
  // A port found free may be taken again before dnsmasq binds it, so up to three rounds are made,
  // each with a fresh port and process. Without the binary, ok_ stays false and no process is
  // created.
  Dnsmasq() {
    std::string bin = testsupport::FindBinary("dnsmasq");
    if (bin.empty()) return;
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
      port_ = testsupport::FreePort(true);
      proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
          bin, "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(port_),
          "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--log-queries",
          "--address=/example.test/127.0.0.1", "--user=" + userName(), "--pid-file"});
      ok_ = waitAnswering();
    }
  }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }

 private:
  // The output of id ends in a line break that would otherwise become part of the --user argument;
  // with no output the name falls back to root.
  static std::string userName() {
    auto r = testsupport::Run("id -un");
    std::string u = r.output;
    while (!u.empty() && (u.back() == '\n' || u.back() == '\r')) u.pop_back();
    return u.empty() ? "root" : u;
  }
  // Readiness is judged by a real reply, since a UDP dial succeeds with nobody listening. Each
  // round uses a new socket, waits at most 200 ms and pauses 50 ms, until 5 s have passed. Any
  // non-empty datagram counts; its content is not examined.
  bool waitAnswering() {
    const auto deadline = base::Now() + 5s;
    const std::vector<uint8_t> q = connectivity::udpCheckQuery();
    while (base::Now() < deadline) {
      auto c = base::DialUDP(base::Context::Background(), address());
      if (c) {
        (*c)->SetDeadline(base::Now() + 200ms);
        (*c)->Write(q);
        uint8_t buf[512];
        if ((*c)->Read(buf).n > 0) return true;
        (*c)->Close();
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<testsupport::Process> proc_;
};

// A UDP relay in front of a resolver that loses the first query, so that
// the check's first attempt goes unanswered and its verdict comes late.
class LossyRelay {
 public:
  // If the listen fails, sock_ stays null and no thread starts, so address() gives an empty string
  // and the destructor has nothing to stop.
  explicit LossyRelay(std::string upstream) : upstream_(std::move(upstream)) {
    auto s = base::ListenUDP("127.0.0.1:0");
    if (!s) return;
    sock_ = *s;
    th_ = std::thread([this] { loop(); });
  }
  // The socket is closed before the join because loop() blocks in ReadFrom without a deadline; the
  // close is what lets it fail and return. Joining first would wait forever.
  ~LossyRelay() {
    if (sock_) sock_->Close();
    if (th_.joinable()) th_.join();
  }
  std::string address() const { return sock_ ? sock_->LocalAddr().address : ""; }

 private:
  // Queries are served one after another, each over its own upstream socket, so a late reply to
  // one query cannot be taken for the answer to the next.
  void loop() {
    std::vector<uint8_t> buf(2048);
    bool dropped = false;
    for (;;) {
      auto r = sock_->ReadFrom(buf);
      // Only an empty read with an error ends the loop.
      if (r.n == 0 && r.err) return;
      // Just the first datagram of the relay's life is lost. The check's second attempt is
      // therefore the first one that can be answered.
      if (!dropped) {
        dropped = true;
        continue;
      }
      auto up = base::DialUDP(base::Context::Background(), upstream_);
      if (!up) continue;
      (*up)->SetDeadline(base::Now() + 2s);
      (*up)->Write(std::span<const uint8_t>(buf.data(), r.n));
      std::vector<uint8_t> reply(2048);
      auto got = (*up)->Read(reply);
      (*up)->Close();
      // When the upstream read gives nothing within its 2 s, nothing is sent back, and the sender
      // sees the same silence as for a dropped query.
      if (got.n > 0) sock_->WriteTo(std::span<const uint8_t>(reply.data(), got.n), r.from);
    }
  }

  std::string upstream_;
  base::PacketSocketPtr sock_;
  std::thread th_;
};

class ConnectivityIntegration : public ::testing::Test {
 protected:
  // Both skips come before anything is saved or started, which is what TearDown relies on. A
  // failed ASSERT further down still leads to TearDown, so the settings have to be saved before
  // the first of them is changed.
  void SetUp() override {
    if (testsupport::FindBinary("ss-server").empty()) {
      GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
    }
    if (testsupport::FindBinary("dnsmasq").empty()) {
      GTEST_SKIP() << "dnsmasq is not installed; run scripts/install-deps.sh";
    }
    savedTimings_ = connectivity::checkTimings();
    savedURLs_ = connectivity::connectivityTestURLs();
    savedResolver_ = connectivity::udpCheckResolver();
    InstallCoreHooks();

    ss_ = std::make_unique<testsupport::SsServer>(kCipher, kPassword);
    ASSERT_TRUE(ss_->ok()) << "ss-server did not start:\n" << ss_->Log();
    dns_ = std::make_unique<Dnsmasq>();
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start:\n" << dns_->Log();
    ASSERT_TRUE(http_.ok());
    connectivity::SetConnectivityTestURLs({http_.url()});
    connectivity::SetUDPCheckResolver(dns_->address());
    client_ = newClient(ss_->address());
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // A skipped SetUp saved nothing, so restoring here would overwrite the live settings with
    // default-constructed values.
    if (IsSkipped()) return;
    connectivity::SetCheckTimings(savedTimings_);
    connectivity::SetConnectivityTestURLs(savedURLs_);
    connectivity::SetUDPCheckResolver(savedResolver_);
    connectivity::CancelDeferredUDPVerdict();
  }

  static ClientPtr newClient(const std::string& server) {
    // Doubled braces are fmt's escape for single ones, so the text becomes transport: {endpoint:
    // "host:port", cipher: ..., secret: ...}. A config error is only a non-fatal failure here; the
    // caller has to check the returned pointer itself.
    ClientConfig cfg;
    auto r = cfg.New("", fmt::format("transport: {{endpoint: \"{}\", cipher: {}, secret: {}}}\n", server, kCipher,
                                     kPassword));
    EXPECT_FALSE(r.Error) << r.Error->Error();
    return r.Client;
  }
  // Reads the current timings, changes one field and writes them back, so the other values stay as
  // they were. TearDown undoes it.
  static void udpAttempts(base::Duration d) {
    auto t = connectivity::checkTimings();
    t.udpAttemptTimeout = d;
    connectivity::SetCheckTimings(t);
  }

  // Attaches a sink on `client` and waits for what it is given.
  static std::optional<base::Error> lateVerdict(const ClientPtr& client) {
    // The sink holds its own reference to the channel, so a verdict that arrives after the 15 s
    // wait still has somewhere to go. Room for one value and TrySend keep the sink from blocking
    // its caller.
    auto got = std::make_shared<base::Channel<base::Error>>(1);
    if (!connectivity::AttachDeferredUDPVerdict(client, [got](const base::Error& e) { got->TrySend(e); })) {
      ADD_FAILURE() << "no deferred verdict to attach to";
      return std::nullopt;
    }
    // Two outcomes must be kept apart: an empty optional means that no verdict came in time, while
    // an optional holding an empty error means that UDP works.
    return got->RecvFor(15s);
  }

  static std::string messageOf(const base::Error& err) {
    auto* box = base::errors::As<platerrors::PlatformErrorBox>(err);
    return box && box->record() ? box->record()->Message : err.Text();
  }

  // Members are destroyed in reverse order, so the fixture lets go of client_ before the servers
  // it talks to are stopped.
  HTTPTestServer http_;
  std::unique_ptr<testsupport::SsServer> ss_;
  std::unique_ptr<Dnsmasq> dns_;
  ClientPtr client_;
  connectivity::CheckTimings savedTimings_;
  std::vector<std::string> savedURLs_;
  std::string savedResolver_;
};

TEST_F(ConnectivityIntegration, TCPAndUDPPassThroughTheServer) {
  TCPAndUDPConnectivityResult r = CheckTCPAndUDPConnectivity(client_);
  EXPECT_FALSE(r.TCPError) << r.TCPError->Error();
  EXPECT_FALSE(r.UDPError) << r.UDPError->Error();
  ASSERT_GE(http_.requests().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test on the request.
  EXPECT_EQ(http_.requests()[0].rfind("HEAD /generate_204 HTTP/1.1\r\n", 0), 0u);

  // UDP either answered in time or follows as a deferred verdict.
  std::string state = InvokeMethod("DeferredUDPVerdict", "").Value;
  // An empty state means that nothing was deferred, and attaching a sink would then fail the test.
  if (!state.empty()) {
    auto v = lateVerdict(client_);
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v) << v->Text();
  }
  // The query went through ss-server to dnsmasq.
  EXPECT_NE(dns_->Log().find("query[A] com from 127.0.0.1"), std::string::npos) << dns_->Log();
}

TEST_F(ConnectivityIntegration, ALateUDPAnswerReachesTheTunnelAfterTheCheck) {
  LossyRelay relay(dns_->address());
  connectivity::SetUDPCheckResolver(relay.address());
  // The relay swallows the first query, so the first attempt lasts its full 1500 ms. That leaves
  // TCP ample time to finish first and the verdict still pending when the check returns.
  udpAttempts(1500ms);
  TCPAndUDPConnectivityResult r = CheckTCPAndUDPConnectivity(client_);
  EXPECT_FALSE(r.TCPError) << r.TCPError->Error();
  EXPECT_FALSE(r.UDPError) << r.UDPError->Error();
  std::string pending = InvokeMethod("DeferredUDPVerdict", "").Value;
  // The state reads as an identifier, a colon and a word: "7:pending" gives "pending" here, and
  // its "7" is reused below to show that the same check moved on to supported. Without a colon,
  // npos + 1 wraps to 0 and the whole string is compared.
  ASSERT_EQ(pending.substr(pending.find(':') + 1), "pending") << pending;

  // The tunnel is built on a rebuilt client meanwhile; a supported verdict
  // applies to it without a path comparison.
  ClientPtr tunnelClient = newClient(ss_->address());
  auto v = lateVerdict(tunnelClient);
  ASSERT_TRUE(v) << "the verdict never reached the tunnel";
  EXPECT_FALSE(*v) << v->Text();
  EXPECT_EQ(InvokeMethod("DeferredUDPVerdict", "").Value, pending.substr(0, pending.find(':')) + ":supported");
}

TEST_F(ConnectivityIntegration, UDPThatNeverAnswersIsReportedUnsupported) {
  UDPResponder silent(true);
  ASSERT_TRUE(silent.ok());
  connectivity::SetUDPCheckResolver(silent.address());
  // Four attempts of 500 ms end after about 2 s, well inside the 15 s that lateVerdict waits.
  udpAttempts(500ms);
  TCPAndUDPConnectivityResult r = CheckTCPAndUDPConnectivity(client_);
  EXPECT_FALSE(r.TCPError) << r.TCPError->Error();
  ASSERT_FALSE(r.UDPError) << "TCP answers long before four UDP attempts end: " << r.UDPError->Error();

  auto v = lateVerdict(client_);
  ASSERT_TRUE(v);
  auto* box = base::errors::As<platerrors::PlatformErrorBox>(*v);
  ASSERT_TRUE(box) << v->Text();
  EXPECT_EQ(box->record()->Code, "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED");
  EXPECT_EQ(box->record()->Message, "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)");
  std::string state = InvokeMethod("DeferredUDPVerdict", "").Value;
  EXPECT_EQ(state.substr(state.find(':') + 1), "unsupported");
  EXPECT_EQ(silent.received().size(), 4u) << "each attempt's query reached the resolver through the server";
}

TEST_F(ConnectivityIntegration, TCPFailuresThroughTheServer) {
  // Binding port 0 yields an unused port. The address is read while the listener is open, and
  // closing it leaves a port that refuses connections.
  auto closedPort = [] {
    auto ln = base::ListenTCP("127.0.0.1:0");
    std::string addr = (*ln)->Addr().String();
    (*ln)->Close();
    return addr;
  };
  // The server cannot reach the target: it closes the stream unanswered.
  connectivity::SetConnectivityTestURLs({"http://" + closedPort() + "/generate_204"});
  TCPAndUDPConnectivityResult r = CheckTCPAndUDPConnectivity(client_);
  ASSERT_TRUE(r.TCPError);
  EXPECT_EQ(r.TCPError->Code, "ERR_PROXY_SERVER_READ_FAILURE") << r.TCPError->Error();
  EXPECT_EQ(r.TCPError->Message, "failed to read HTTP HEAD response from the server");
  EXPECT_EQ(InvokeMethod("DeferredUDPVerdict", "").Value.find(":pending"), std::string::npos)
      << "a failed start defers nothing";

  // The server itself is gone.
  connectivity::SetConnectivityTestURLs({http_.url()});
  // The same client is kept, so now the dial to the server itself fails, where before the dial
  // worked and the read failed.
  ss_->Stop();
  r = CheckTCPAndUDPConnectivity(client_);
  ASSERT_TRUE(r.TCPError);
  EXPECT_EQ(r.TCPError->Code, "ERR_PROXY_SERVER_UNREACHABLE") << r.TCPError->Error();
  EXPECT_EQ(r.TCPError->Message, "failed to dial to the server");
  EXPECT_EQ(InvokeMethod("DeferredUDPVerdict", "").Value, "") << "a failed start defers nothing";
  // The failed start's UDP probe still runs; let it end with the test.
  std::this_thread::sleep_for(500ms);
}

}  // namespace
}  // namespace vestrel
