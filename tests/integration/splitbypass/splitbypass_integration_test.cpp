// The in-core split bypass end to end: applications in a namespace whose
// default route is the tunnel's TUN, the tunnel object with the split
// bypass installed, ss-server behind it.
//
// The routing of the test's namespace makes each server network reachable
// one way only, so a reply proves which way a packet went:
//   10.79.N.0/24 (the "bypassed" servers): only sockets carrying the core's
//     socket mark get there, directly over the veth; ss-server cannot.
//   10.77.N.1 (the tunnel test network's server): only unmarked sockets,
//     that is ss-server, get there; the core's direct sockets cannot.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/routelog/routelog.h"
#include "core/config/splitbypass/install.h"
#include "core/config/splitbypass/split_session.h"
#include "core/config/splitbypass/splitbypass.h"
#include "core/methods/methods.h"
#include "core/tun2socks/hooks.h"
#include "core/tun2socks/tunnel.h"
#include "platform/base/sysnet.h"
#include "tests/integration/tun2socks/testbed.h"

namespace splite2e {
namespace {

using testsupport::Run;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Echo servers in the server namespace: TCP on <bypassed>:9000, UDP on
// <ip>:9001 for each given ip, answering "<ip> <data>".
constexpr const char* kServers = R"(
import socket, sys, threading
tcp_ip = sys.argv[1]
udp_ips = sys.argv[2].split(',')
def serve(c):
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
    c.close()
    print('tcp connection ended', flush=True)
def tcp():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((tcp_ip, 9000))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
def udp(ip):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((ip, 9001))
    while True:
        d, a = u.recvfrom(4096)
        u.sendto(ip.encode() + b' ' + d, a)
for ip in udp_ips:
    threading.Thread(target=udp, args=(ip,), daemon=True).start()
tcp()
)";

// The split network beside the tunnel test network.
class SplitBed {
 public:
  // Construction cannot return a failure, so it stops early and leaves a text for error(), which
  // tests check through SKIP_UNLESS_READY before they use the bed. The order matters: addresses
  // come from the bed, the servers need the new address, and the mark is set last.
  explicit SplitBed(t2stest::BedOptions o = {}) : bed(o) {
    if (!bed.error().empty()) return;
    const std::string srv = bed.serverIP();  // 10.77.N.1
    n_ = srv.substr(6, srv.size() - 8);
    const int n = std::stoi(n_);
    // Mark, table and preferences are derived from n so that beds with different numbers do not
    // collide. For n = 12 they are 0x7a00c, 20012 and 20036 to 20038; the next bed starts at
    // 20039, which is why the preference steps by three.
    mark_ = 0x7a000 + n;
    table_ = 20000 + n;
    pref_ = 20000 + 3 * n;
    // Removes rules and routes that a run which never reached its destructor may have left under
    // the same numbers.
    dropRules();
    const std::string veth = "t2sv" + n_;
    const std::string m = std::to_string(mark_), t = std::to_string(table_);
    // Rules are tried from the lowest preference up. Marked packets to the tunnel server are
    // refused, marked ones to the bypassed network use the private table, and whatever else heads
    // for that network is refused. The last rule does not test the mark, so placed before the
    // second it would block the direct sockets too.
    const std::vector<std::string> cmds = {
        "ip -n " + bed.srvNs() + " addr add " + bypassIP() + "/24 dev " + veth + "s",
        "ip route add 10.79." + n_ + ".0/24 via " + srv + " dev " + veth + "h onlink table " + t,
        "ip rule add pref " + std::to_string(pref_) + " fwmark " + m + " to " + srv + "/32 prohibit",
        "ip rule add pref " + std::to_string(pref_ + 1) + " fwmark " + m + " to 10.79." + n_ + ".0/24 lookup " + t,
        "ip rule add pref " + std::to_string(pref_ + 2) + " to 10.79." + n_ + ".0/24 prohibit",
    };
    for (const std::string& c : cmds) {
      auto r = Run(c + " 2>&1");
      if (!r.ok()) {
        error_ = c + ": " + r.output;
        return;
      }
    }
    rules_ = true;
    // The UDP server binds both addresses and puts the one it was reached on in its answer, so a
    // test can tell the two destinations apart.
    servers_ = bed.StartIn(bed.srvNs(), {t2stest::Python(), bed.Script("servers.py", kServers), bypassIP(),
                                         bypassIP() + "," + srv});
    web_ = bed.StartIn(bed.srvNs(), {t2stest::Python(), "-m", "http.server", "8080", "--bind", bypassIP(),
                                     "--directory", bed.dir().path() + "/www"});
    // The probes run inside the server namespace. From outside, the last rule would refuse an
    // unmarked connection to the bypassed address.
    if (!testsupport::WaitTCP(bypassIP() + ":9000", std::chrono::seconds(15), bed.srvNs()) ||
        !testsupport::WaitTCP(bypassIP() + ":8080", std::chrono::seconds(15), bed.srvNs())) {
      error_ = "servers did not start: " + servers_->Log() + web_->Log();
      return;
    }
    base::SetSocketMark(mark_);
  }
  ~SplitBed() {
    // The tunnel stops first, while the mark, the bypass set and the rules it works with are still
    // in place. The mark and the set belong to the process, so they are reset here for the next
    // test.
    bed.Stop();
    base::SetSocketMark(0);
    config::SetSplitTunnelBypass("");
    if (rules_) dropRules();
  }

  std::string error() const { return bed.error().empty() ? error_ : bed.error(); }
  std::string bypassIP() const { return "10.79." + n_ + ".1"; }
  std::string bypassNet() const { return "10.79." + n_ + ".0/24"; }
  std::string tunnelIP() const { return bed.serverIP(); }
  std::string serverLog() const { return servers_ ? servers_->Log() : ""; }

  // Declared before the process handles, so it is destroyed after them and its namespaces and
  // directory outlast the servers that use them.
  t2stest::Testbed bed;

 private:
  void dropRules() {
    // Covers the three preferences from pref_ to pref_ + 2. Results are ignored because on a fresh
    // machine there is nothing to delete.
    for (int p = pref_; p < pref_ + 3; ++p) Run("ip rule del pref " + std::to_string(p) + " 2>/dev/null");
    Run("ip route flush table " + std::to_string(table_) + " 2>/dev/null");
  }

  std::string error_;
  std::string n_;
  int mark_ = 0, table_ = 0, pref_ = 0;
  bool rules_ = false;
  std::unique_ptr<testsupport::Process> servers_, web_;
};

// This has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, which must
// be the test body. A machine without namespace support skips the test, while any other setup
// error fails it.
#define SKIP_UNLESS_READY(sb)                                                             \
  do {                                                                                    \
    if (!(sb).error().empty()) {                                                          \
      std::string missing = testsupport::NamespaceSupportMissing();                       \
      if (!missing.empty()) GTEST_SKIP() << "split bypass test needs " << missing;        \
      FAIL() << "test network: " << (sb).error();                                         \
    }                                                                                     \
  } while (0)

class SplitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks, the bypass set and the route log are shared by the whole process, so each test
    // starts by installing the hooks, emptying the set and discarding old log lines.
    config::InstallSplitBypass();
    config::SetSplitTunnelBypass("");
    (void)config::drainRouteLog();
  }
  void TearDown() override { config::SetSplitTunnelBypass(""); }

  // Route-log lines since the last call that contain `needle`.
  std::vector<std::string> logLines(const std::string& needle) {
    // Draining empties the log, so lines that do not contain the needle are lost to later calls as
    // well. Two texts from the same period have to be looked for in one call.
    std::istringstream in(config::drainRouteLog());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(SplitE2E, BypassedNetworkIsReachedDirectlyWhileOthersUseTheTunnel) {
  SplitBed sb;
  SKIP_UNLESS_READY(sb);
  const std::string bypassedURL = "http://" + sb.bypassIP() + ":8080/small.txt";
  const std::string tunnelURL = "http://" + sb.tunnelIP() + ":8080/small.txt";

  // Without the bypass the tunnel cannot reach the bypassed network.
  auto r = sb.bed.App("curl -sS --max-time 5 " + bypassedURL);
  EXPECT_FALSE(r.ok()) << r.output;

  EXPECT_EQ(vestrel::InvokeMethod("SetSplitTunnelBypass", sb.bypassNet()).Error, nullptr);
  // The counters keep growing across tests in one process, so the checks compare differences from
  // this snapshot and not absolute values.
  const config::AppleSplitCounters before = config::appleSplitCounters();
  r = sb.bed.App("curl -sS --max-time 30 " + bypassedURL);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "hello through the tunnel\n");
  EXPECT_EQ(config::appleSplitCounters().directTCP - before.directTCP, 1);
  // The log names the first direct connection only, along with its protocol and the size of the
  // set, which is one network here.
  EXPECT_EQ(logLines("[split] in-core bypass carries traffic (first: TCP; set of 1 entries;").size(), 1u);

  // Everything else still goes through the tunnel, which the direct
  // sockets could not even reach.
  r = sb.bed.App("curl -sS --max-time 30 " + tunnelURL);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "hello through the tunnel\n");
  // The difference is still 1, so the second download opened no direct connection.
  EXPECT_EQ(config::appleSplitCounters().directTCP - before.directTCP, 1);
}

TEST_F(SplitE2E, BypassedBytesAreLeftOutOfTheSessionTraffic) {
  SplitBed sb;
  SKIP_UNLESS_READY(sb);
  const std::string www = sb.bed.dir().path() + "/www";
  // One file of 4 MiB, 4194304 bytes, serves both downloads, so the two paths are measured with
  // the same amount of data.
  ASSERT_TRUE(testsupport::Run("head -c 4194304 /dev/urandom > " + www + "/four.bin").ok());
  config::SetSplitTunnelBypass(sb.bypassNet());

  const uint64_t downBefore = tun2socks::SessionTrafficDown.load();
  const config::AppleSplitCounters before = config::appleSplitCounters();
  auto r = sb.bed.App("curl -sS --max-time 60 -o /dev/null -w '%{size_download}' http://" + sb.bypassIP() +
                      ":8080/four.bin");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(trim(r.output), "4194304");
  const config::AppleSplitCounters after = config::appleSplitCounters();
  // A lower bound, because the response headers are counted on top of the body.
  EXPECT_GE(after.bypassBytesDown - before.bypassBytesDown, 4194304);
  EXPECT_GT(after.bypassBytesUp - before.bypassBytesUp, 0);
  // Nothing of it in the session's count (the tunnel's own packets of that
  // time are far fewer).
  EXPECT_LT(tun2socks::SessionTrafficDown.load() - downBefore, 4194304u / 8);

  // The same download through the tunnel is counted in the session.
  const uint64_t downBefore2 = tun2socks::SessionTrafficDown.load();
  const config::AppleSplitCounters before2 = config::appleSplitCounters();
  r = sb.bed.App("curl -sS --max-time 60 -o /dev/null http://" + sb.tunnelIP() + ":8080/four.bin");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_GE(tun2socks::SessionTrafficDown.load() - downBefore2, 4194304u);
  // Equality is possible here because nothing in this phase goes to the bypassed network, so not
  // one direct byte may be added.
  EXPECT_EQ(config::appleSplitCounters().bypassBytesDown, before2.bypassBytesDown);
}

// Records the direct connections the tunnel's split dialer hands out.
struct DialRecorder {
  std::mutex mu;
  std::vector<base::StreamConnPtr> conns;
  std::vector<config::AppleSplitSessionPtr> sessions;
};

// Wraps a real session and forwards every call to it, so the behaviour under test is unchanged;
// the one addition is that successful direct dials are noted in the recorder. The recorder is not
// owned and must outlive the session and its dialers.
class recordingSession : public tun2socks::SplitSession {
 public:
  recordingSession(config::AppleSplitSessionPtr s, DialRecorder* rec) : s_(std::move(s)), rec_(rec) {}
  void Close() override { s_->Close(); }
  config::StreamDialerPtr StreamDialer(config::StreamDialerPtr tunnel) override {
    config::StreamDialerPtr inner = s_->StreamDialer(std::move(tunnel));
    // Copies the inner dialer so that everything but Dial carries over. The new Dial captures the
    // inner dialer by value and the recorder pointer instead of this, so it does not depend on the
    // session object staying alive.
    auto d = std::make_shared<config::StreamDialer>(*inner);
    DialRecorder* rec = rec_;
    d->Dial = [inner, rec](const base::Context& ctx, std::string_view a) -> base::Result<base::StreamConnPtr> {
      auto c = inner->Dial(ctx, a);
      // The type of the connection shows which way it went: the cast succeeds only for a direct
      // one, and tunnelled connections pass through unrecorded.
      if (c && std::dynamic_pointer_cast<config::appleDirectStreamConn>(*c)) {
        std::lock_guard lk(rec->mu);
        rec->conns.push_back(*c);
      }
      return c;
    };
    return d;
  }
  config::PacketSocketListenerPtr DirectFirstListener(config::PacketSocketListenerPtr tunnel,
                                                      std::function<bool()> ok) override {
    return s_->DirectFirstListener(std::move(tunnel), std::move(ok));
  }

 private:
  config::AppleSplitSessionPtr s_;
  DialRecorder* rec_;
};

// Holds one TCP connection: echo "one", wait for a file, send "two" and
// report what came back.
constexpr const char* kHolder = R"(
import os, socket, sys, time
s = socket.create_connection((sys.argv[1], 9000), timeout=30)
s.sendall(b'one')
print('got', s.recv(16).decode(), flush=True)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.02)
try:
    s.sendall(b'two')
    d = s.recv(16)
    print('after:', d.decode() if d else 'eof', flush=True)
except OSError as e:
    print('after: error', e.errno, flush=True)
)";

TEST_F(SplitE2E, ChangingTheSetRevokesTheOpenDirectConnection) {
  // Locals are destroyed in reverse order: the bed stops the tunnel, then the usual hooks return,
  // and the recorder goes last. Declaring it later would leave the hooks with a dangling pointer.
  DialRecorder rec;
  tun2socks::SplitHooks hooks;
  hooks.newSession = [&rec](const tun2socks::SplitDirectPaths& p) -> tun2socks::SplitSessionPtr {
    auto s = config::NewAppleSplitSession(p.tcp, p.udp);
    std::lock_guard lk(rec.mu);
    rec.sessions.push_back(s);
    return std::make_shared<recordingSession>(s, &rec);
  };
  hooks.bypassUDP = [](const base::AddrPort& a) { return config::AppleSplitBypassUDP(a); };
  tun2socks::SetSplitHooks(hooks);
  // Puts the normal hooks back on each way out of the test, including the early return of a failed
  // ASSERT or a skip.
  struct restore {
    ~restore() { config::InstallSplitBypass(); }
  } restoreHooks;

  SplitBed sb;
  SKIP_UNLESS_READY(sb);
  config::SetSplitTunnelBypass(sb.bypassNet());
  const std::string go = sb.bed.dir().File("go");
  auto app = sb.bed.StartIn(sb.bed.appNs(), {t2stest::Python(), sb.bed.Script("holder.py", kHolder), sb.bypassIP(), go});
  bool echoed = false;
  // Polls the output of the helper 1500 times at 20 ms, so it waits up to about 30 s for the first
  // echo.
  for (int i = 0; i < 1500 && !echoed; ++i) {
    echoed = app->Log().find("got one") != std::string::npos;
    if (!echoed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(echoed) << app->Log();
  std::shared_ptr<config::appleDirectStreamConn> direct;
  config::AppleSplitSessionPtr session;
  {
    // Both pointers are copied in a short scope, so the lock is free again before the set changes
    // and new dials could need it.
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.conns.size(), 1u);
    ASSERT_EQ(rec.sessions.size(), 1u);
    direct = std::dynamic_pointer_cast<config::appleDirectStreamConn>(rec.conns[0]);
    session = rec.sessions[0];
  }
  EXPECT_EQ(session->liveCount(), 1u);

  config::SetSplitTunnelBypass("10.80.0.0/16");  // no longer covers the server
  sb.bed.dir().Write("go", "");
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    done = app->Log().find("after:") != std::string::npos;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done) << app->Log();
  // The helper may report an end of stream or an error, depending on how the closing reaches it.
  // Only an echoed "two" would mean that the old connection still carried data.
  EXPECT_EQ(app->Log().find("after: two"), std::string::npos) << app->Log();
  EXPECT_TRUE(direct->revoked());
  std::vector<uint8_t> buf(4);
  base::IoResult r = direct->Read(buf);
  // Reading from the kept connection has to give the reason for the revocation, not just a general
  // error for a closed connection.
  EXPECT_EQ(r.err.Text(), "split tunnel: destination no longer bypasses the VPN");
  // The session must also forget the revoked connection, so its count falls from 1 to 0.
  EXPECT_EQ(session->liveCount(), 0u);
}

// One UDP socket: first to the bypassed server, then to the tunnelled one.
constexpr const char* kUDPTwoWays = R"(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
for ip, msg in ((sys.argv[1], b'first'), (sys.argv[2], b'second')):
    got = None
    for attempt in range(3):
        u.sendto(msg, (ip, 9001))
        try:
            d, a = u.recvfrom(4096)
            got = '%s:%s' % (a[0], d.decode())
            break
        except socket.timeout:
            pass
    print(got, flush=True)
)";

TEST_F(SplitE2E, UDPFlowSendsEachDestinationItsOwnWay) {
  SplitBed sb;
  SKIP_UNLESS_READY(sb);
  config::SetSplitTunnelBypass(sb.bypassNet());
  const config::AppleSplitCounters before = config::appleSplitCounters();
  auto r = sb.bed.App(t2stest::Python() + " " + sb.bed.Script("udp2.py", kUDPTwoWays) + " " + sb.bypassIP() + " " +
                      sb.tunnelIP());
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, sb.bypassIP() + ":" + sb.bypassIP() + " first\n" + sb.tunnelIP() + ":" + sb.tunnelIP() +
                          " second\n");
  // Both destinations share one application socket, yet just one direct flow is counted, because
  // the second destination goes through the tunnel.
  EXPECT_EQ(config::appleSplitCounters().directUDPFlows - before.directUDPFlows, 1);
}

// Holds a TCP connection and a UDP flow to the bypassed server until killed.
constexpr const char* kHoldBoth = R"(
import socket, sys, time
s = socket.create_connection((sys.argv[1], 9000), timeout=30)
s.sendall(b'x')
s.recv(16)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
u.sendto(b'y', (sys.argv[1], 9001))
u.recvfrom(4096)
print('ready', flush=True)
time.sleep(120)
)";

TEST_F(SplitE2E, StoppingTheTunnelClosesEveryDirectConnectionAndFlow) {
  SplitBed sb;
  SKIP_UNLESS_READY(sb);
  config::SetSplitTunnelBypass(sb.bypassNet());
  // The helper prints "ready" after both echoes have come back and then sleeps for 120 s, so both
  // the connection and the flow are open when the tunnel stops.
  auto app = sb.bed.StartIn(sb.bed.appNs(), {t2stest::Python(), sb.bed.Script("both.py", kHoldBoth), sb.bypassIP()});
  bool ready = false;
  for (int i = 0; i < 1500 && !ready; ++i) {
    ready = app->Log().find("ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready) << app->Log();
  (void)logLines("");
  sb.bed.Stop();
  // The log was drained just before the stop, so the one matching line expected here comes from
  // this stop and not from earlier activity.
  auto lines = logLines("[split] tunnel stop");
  ASSERT_EQ(lines.size(), 1u);
  // The two that are closed are the TCP connection to port 9000 and the UDP flow to port 9001.
  EXPECT_NE(lines[0].find("] [split] tunnel stop: closed 2 direct connection(s)/flow(s) (bypass bytes up "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("so far, not in the session total)"), std::string::npos) << lines[0];
  // The server sees the direct TCP connection end although the
  // application still holds its side.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = sb.serverLog().find("tcp connection ended") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << sb.serverLog();
}

}  // namespace
}  // namespace splite2e
