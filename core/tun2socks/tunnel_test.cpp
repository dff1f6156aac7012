/*
 * Runs real tunnels over a stack in the same process, with fakes at both ends. A test writes raw
 * packets into the tunnel, CapturingWriter collects what the stack sends back, and FakeClient
 * supplies a client whose UDP sockets echo each datagram and whose TCP dials fail. The output
 * registration, byte counters, stackClosing, policy hooks and UDP verdict are shared by the whole
 * process, so a test that changes them by hand puts them back. Tunnels are disconnected, or their
 * stacks closed, at the end of a test so that the next build starts without an old stack.
 */
#include "core/tun2socks/tunnel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "core/connectivity/connectivity.h"
#include "core/connectivity/deferred_udp.h"
#include "core/tun2socks/hooks.h"
#include "core/tun2socks/test_statedir.h"
#include "core/tun2socks/tunnel_internal.h"
#include "core/vestrel/session_reporter_testing.h"
#include "packetstack/testpkt.h"
#include "platform/base/log.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace tun2socks {
namespace {

using namespace std::chrono_literals;
using core::testpkt::AP;
using core::testpkt::Bytes;

// A namespace-scope object, so TMPDIR already points to the private directory before the first
// test builds a tunnel.
const testing::PrivateStateDir stateDir;

class CapturingWriter : public TunWriter {
 public:
  base::Error Close() override {
    // Counts instead of refusing a second close, so tests can tell one close from two.
    closes.fetch_add(1);
    return {};
  }
  base::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    packets.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return {p.size(), {}};
  }
  // Waits for a packet to `app` and returns it parsed.
  std::optional<core::testpkt::Pkt> waitTo(const base::AddrPort& app, base::Duration d = 5s) {
    std::unique_lock lk(mu);
    std::optional<core::testpkt::Pkt> found;
    // Goes through all stored packets again at each wake-up and removes none. A packet that came
    // before the call is therefore found too, and with several matches the oldest wins. A timeout
    // gives an empty result.
    cv.wait_for(lk, d, [&] {
      for (auto& b : packets) {
        auto p = core::testpkt::parse(b);
        if (p.dst == app) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::atomic<int> closes{0};
  std::mutex mu;
  base::CondVar cv;
  std::vector<Bytes> packets;
};

// A datagram socket that answers every datagram with itself, from the
// address it was sent to.  Nothing leaves the process.
class EchoSocket : public base::PacketSocket {
 public:
  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu);
    // Each round looks for a close first, then for data, then at the deadline. A close therefore
    // wins over queued datagrams, and a deadline changed during the wait takes effect, because
    // SetReadDeadline wakes the loop to read it again.
    for (;;) {
      if (closed) return {0, {}, base::ErrClosed()};
      if (!q.empty()) break;
      if (deadline) {
        if (cv.wait_until(lk, *deadline) == std::cv_status::timeout && q.empty()) return {0, {}, base::ErrTimeout()};
      } else {
        cv.wait(lk);
      }
    }
    auto [data, from] = std::move(q.front());
    q.pop_front();
    // As with a real datagram socket, what does not fit is lost: a 21-byte datagram read into a
    // 10-byte buffer returns 10, and the other 11 bytes are gone.
    const size_t n = std::min(buf.size(), data.size());
    std::copy_n(data.begin(), n, buf.begin());
    return {n, from, {}};
  }
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    std::lock_guard lk(mu);
    // The destination is stored as the sender, so the reader sees the answer coming from the
    // address it wrote to.
    q.emplace_back(Bytes(data.begin(), data.end()), to);
    cv.notify_all();
    return {data.size(), {}};
  }
  explicit EchoSocket(int closeBlockMs = 0) : closeBlockMs_(closeBlockMs) {}
  base::Error Close() override {
    {
      // The lock covers only the flag and the wake-up. Waiting readers can return at once, while
      // the slow part below holds up just the closing thread. A second close returns here and
      // prints nothing.
      std::lock_guard lk(mu);
      if (closed) return {};
      closed = true;
      cv.notify_all();
    }
    if (closeBlockMs_ > 0) {
      // A proxy connection whose close holds its thread a while, working
      // on the CPU (a thread asleep in the system, even in short steps, is
      // one the pool's monitor takes for blocked there, which the process's
      // end does not wait for).
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeBlockMs_);
      while (std::chrono::steady_clock::now() < until) {
      }
      // Written straight to standard error after the delay, where the exit test looks for it; the
      // line proves that the close ran to its end.
      static const char kClosed[] = "the flow's proxy socket closed\n";
      (void)!::write(2, kClosed, sizeof(kClosed) - 1);
    }
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu);
    deadline = d;
    cv.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  std::mutex mu;
  base::CondVar cv;
  std::deque<std::pair<Bytes, base::AddrPort>> q;
  bool closed = false;
  base::Deadline deadline;
  int closeBlockMs_;
};

// The listener callback keeps a pointer to this object, so a FakeClient must outlive any socket
// its client opens. The flags are atomic because tunnel threads read them while the test changes
// them.
struct FakeClient {
  std::atomic<int> listens{0};
  std::atomic<bool> udpBroken{false};
  std::atomic<bool> udpThrows{false};
  std::atomic<int> closeBlockMs{0};  // how long each proxy socket's close holds its thread
  std::mutex lastMu;
  std::shared_ptr<EchoSocket> lastSocket;  // the proxy socket made last
  vestrel::ClientPtr client;
  FakeClient() {
    auto sd = std::make_shared<config::StreamDialer>();
    sd->ConnType = config::ConnType::kTunneled;
    sd->Dial = [](const base::Context&, std::string_view) -> base::Result<base::StreamConnPtr> {
      // TCP flows cannot reach a server here, yet the stack can still answer a SYN, which is all
      // the checksum test needs.
      return base::NewError("no streams in this test");
    };
    auto fn = std::make_shared<config::FuncPacketSocketListener>(
        [this](const base::Context&) -> base::Result<base::PacketSocketPtr> {
          // Counted before either failure, so `listens` is the number of attempts and not of
          // sockets made.
          listens.fetch_add(1);
          if (udpBroken.load()) return base::NewError("udp is blocked");
          if (udpThrows.load()) throw std::runtime_error("listener blew up");
          auto sock = std::make_shared<EchoSocket>(closeBlockMs.load());
          std::lock_guard lk(lastMu);
          lastSocket = sock;
          return base::PacketSocketPtr(sock);
        });
    auto pl = std::make_shared<config::PacketListener>(
        config::ConnectionProviderInfo{config::ConnType::kTunneled, "proxy.test:1"}, fn);
    client = std::make_shared<vestrel::Client>(sd, pl);
  }
};

Bytes dnsQuery() { return {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1}; }

// Both checks come before the build, so each gives a plain internal error without a cause, and no
// tunnel.
TEST(Tunnel, RefusesToBuildWithoutWriterOrClient) {
  FakeClient fc;
  auto r = ConnectVestrelTunnel(nullptr, fc.client, true);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(r.Error->Message, "must provide a TunWriter");
  EXPECT_FALSE(r.Tunnel);
  r = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), nullptr, true);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(r.Error->Message, "must provide a client instance");
}

TEST(Tunnel, TheStackLeavesTCPChecksumsOnlyToAWriterWhoseDeviceFinishesThem) {
  // The setting belongs to the process, so the second round also shows that a plain writer
  // switches off what the first round switched on.
  for (bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "device finishes them" : "plain writer");
    // A local class cannot use the loop variable, so the value is copied into a member after
    // construction.
    struct Writer : CapturingWriter {
      bool completes = false;
      bool CompletesTCPChecksums() const override { return completes; }
    };
    FakeClient fc;
    auto w = std::make_shared<Writer>();
    w->completes = completes;
    auto r = ConnectVestrelTunnel(w, fc.client, false);
    ASSERT_FALSE(r.Error) << r.Error->Error();
    EXPECT_EQ(core::TCPChecksumOffload(), completes);
    const base::AddrPort app = AP("10.0.0.2:40100");
    (void)r.Tunnel->Write(core::testpkt::tcpPacket(app, AP("192.0.2.7:443"), core::testpkt::SYN, 1000, 0));
    auto synAck = w->waitTo(app);
    ASSERT_TRUE(synAck);
    if (completes) {
      // A zero field means the stack left the checksum for the device; otherwise the packet must
      // carry a correct one.
      EXPECT_EQ(synAck->checksumField, 0);
    } else {
      EXPECT_TRUE(synAck->checksumOK);
    }
    r.Tunnel->Disconnect();
  }
}

TEST(Tunnel, WithoutUDPDNSIsAnsweredByTheFallbackAndTheClientIsNotUsed) {
  FakeClient fc;
  auto w = std::make_shared<CapturingWriter>();
  auto r = ConnectVestrelTunnel(w, fc.client, false);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  auto toggle = tunnelToggle(r.Tunnel);
  ASSERT_TRUE(toggle);
  // With udpEnabled false the build sets the fallback at once and never starts a DNS hold, as
  // there is no verdict to wait for.
  EXPECT_TRUE(toggle->UseFallback.load());
  EXPECT_FALSE(toggle->dnsHeld());

  const base::AddrPort app = AP("10.0.0.2:5353"), resolver = AP("10.0.0.53:53");
  auto q = dnsQuery();
  auto wr = r.Tunnel->Write(core::testpkt::udpPacket(app, resolver, q));
  EXPECT_FALSE(wr.err) << wr.err.Text();
  auto reply = w->waitTo(app);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, resolver);
  ASSERT_EQ(reply->payload.size(), q.size());
  // Byte 2 of a DNS message holds flags: 0x80 marks a response and 0x02 a truncated one. The
  // fallback sets both and keeps the query's size, which tells the app to ask again over TCP.
  EXPECT_EQ(reply->payload[2] & 0x82, 0x82);
  // Zero attempts show that the answer was made inside the tunnel, without opening a socket
  // through the client.
  EXPECT_EQ(fc.listens.load(), 0);
  r.Tunnel->Disconnect();
}

TEST(Tunnel, WithUDPAndNoLateVerdictDatagramsGoThroughTheClient) {
  FakeClient fc;
  auto w = std::make_shared<CapturingWriter>();
  auto r = ConnectVestrelTunnel(w, fc.client, true);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  auto toggle = tunnelToggle(r.Tunnel);
  EXPECT_FALSE(toggle->UseFallback.load());
  EXPECT_FALSE(toggle->dnsHeld());  // released at once: nothing to wait for

  const base::AddrPort app = AP("10.0.0.2:6000"), dst = AP("10.0.0.77:53");
  auto q = dnsQuery();
  // Taken as a baseline because the counters are process-wide and may start above zero.
  const uint64_t upBefore = SessionTrafficUp.load();
  ASSERT_FALSE(r.Tunnel->Write(core::testpkt::udpPacket(app, dst, q)).err);
  auto reply = w->waitTo(app);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, q);  // the echo socket's answer, untouched
  EXPECT_EQ(reply->src, dst);
  // One flow opens one proxy socket.
  EXPECT_EQ(fc.listens.load(), 1);
  EXPECT_GT(SessionTrafficUp.load(), upBefore);
  // The reply is counted once the writer has taken it.
  EXPECT_TRUE(testsupport::Eventually([] { return SessionTrafficDown.load() > 0; }));
  r.Tunnel->Disconnect();
}

TEST(Tunnel, IPv6IsAnsweredBeforeTheStackAndNotCounted) {
  FakeClient fc;
  auto w = std::make_shared<CapturingWriter>();
  auto r = ConnectVestrelTunnel(w, fc.client, true);
  ASSERT_FALSE(r.Error);
  const base::AddrPort app = AP("[fd00::2]:40000");
  Bytes syn = core::testpkt::tcpPacket(app, AP("[2001:db8::1]:443"), core::testpkt::SYN, 10, 0);
  const uint64_t up = SessionTrafficUp.load();
  auto wr = r.Tunnel->Write(syn);
  EXPECT_FALSE(wr.err);
  EXPECT_EQ(wr.n, syn.size());
  // The refusal returns before addTrafficUp, so the count must be exactly what it was.
  EXPECT_EQ(SessionTrafficUp.load(), up);
  auto rst = w->waitTo(app, 1s);
  ASSERT_TRUE(rst);
  // 0x14 is RST (0x04) with ACK (0x10). The acknowledged number is 11 because the SYN had sequence
  // number 10 and itself takes up one number.
  EXPECT_EQ(rst->flags, 0x14);
  EXPECT_EQ(rst->ack, 11u);
  r.Tunnel->Disconnect();
}

TEST(Tunnel, DisconnectActsOnceAndWritesAreRefusedAfterIt) {
  FakeClient fc;
  auto w = std::make_shared<CapturingWriter>();
  auto r = ConnectVestrelTunnel(w, fc.client, true);
  ASSERT_FALSE(r.Error);
  EXPECT_TRUE(r.Tunnel->IsConnected());
  r.Tunnel->Disconnect();
  r.Tunnel->Disconnect();
  EXPECT_FALSE(r.Tunnel->IsConnected());
  // The second Disconnect stops at the isConnected exchange, so the writer is closed once.
  EXPECT_EQ(w->closes.load(), 1);
  // The close task clears the flag before it signals, so a Disconnect that did not time out leaves
  // it false.
  EXPECT_FALSE(stackClosing.load());
  auto wr = r.Tunnel->Write(core::testpkt::udpPacket(AP("10.0.0.2:1"), AP("10.0.0.3:2"), Bytes(4, 0)));
  EXPECT_EQ(wr.n, 0u);
  ASSERT_TRUE(wr.err);
  EXPECT_EQ(wr.err.Text(), "failed to write, network stack closed");
}

// A stop that comes as the process ends (a signal's) closes the stack, and
// its flows end after it in tasks of the pool; the process's end waits for
// them, as they use what the exit destroys.  Here a flow's proxy socket
// takes its time to close.
TEST(Tunnel, ExitWaitsForAClosingStack) {
  // In this style the child process starts the test binary afresh instead of only forking, which
  // matters because earlier tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells the stages apart: 3 if the build failed, 4 if the first datagram
  // got no echo, 0 for a normal exit. The expected line on standard error appears only after the
  // 300 ms close, so a process that ended too early fails the match.
  EXPECT_EXIT(
      {
        FakeClient fc;
        fc.closeBlockMs = 300;
        auto w = std::make_shared<CapturingWriter>();
        auto r = ConnectVestrelTunnel(w, fc.client, true);
        if (r.Error) std::_Exit(3);
        const base::AddrPort app = AP("10.0.0.2:6000");
        if (r.Tunnel->Write(core::testpkt::udpPacket(app, AP("10.0.0.77:53"), dnsQuery())).err || !w->waitTo(app)) {
          std::_Exit(4);
        }
        std::shared_ptr<EchoSocket> sock;
        {
          std::lock_guard lk(fc.lastMu);
          sock = fc.lastSocket;
        }
        auto t = r.Tunnel;
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        base::spawn("t2s-stop", [t, sock, stopped] {
          // Runs in a task, so that the main thread is free to exit while the flow's socket is
          // still closing.
          t->Disconnect();
          // The proxy's answer comes after the stack closed: the flow's
          // relay ends at it.
          (void)sock->WriteTo(dnsQuery(), AP("10.0.0.77:53"));
          // Releases the main thread, which polls for this about every millisecond and gives up
          // after 5000 rounds.
          stopped->store(true);
        });
        // The exit comes while the stack closes, not before the stop (a
        // loaded machine may start the stop's task late).
        for (int i = 0; i < 5000 && !stopped->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the flow's proxy socket closed");
}

TEST(Tunnel, BuildWaitsForAClosingStack) {
  FakeClient fc;
  const uint64_t starts = tunnelStartCount();
  // Set by hand in place of a real closing stack. The build polls every 100 ms, so it goes on
  // shortly after the flag clears at 300 ms, far below its limit of 15 s.
  stackClosing.store(true);
  std::thread clearer([] {
    std::this_thread::sleep_for(300ms);
    stackClosing.store(false);
  });
  auto r = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, true);
  clearer.join();
  ASSERT_FALSE(r.Error) << r.Error->Error();
  // Waiting does not count as another start: one build adds one.
  EXPECT_EQ(tunnelStartCount(), starts + 1);
  r.Tunnel->Disconnect();
}

using vestrel::testing::SessionReporter;

TEST(Tunnel, BuildGivesUpOnAStackThatDoesNotClose) {
  FakeClient fc;
  auto sessions = std::make_shared<SessionReporter>();
  fc.client->SetReporter(sessions);
  // Two tries of 100 ms make the build give up after about 200 ms instead of 15 s.
  stackCloseWaitTries.store(2);
  stackClosing.store(true);
  auto r = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, true);
  // Both globals are put back before the first assertion, as a failed ASSERT leaves the test at
  // once and would pass them on to later tests.
  stackClosing.store(false);
  stackCloseWaitTries.store(150);
  ASSERT_TRUE(r.Error);
  EXPECT_FALSE(r.Tunnel);
  EXPECT_EQ(r.Error->Code, "ERR_TRAFFIC_HANDLER_SETUP_FAILURE");
  EXPECT_EQ(r.Error->Message, "failed to connect Vestrel to the TUN device");
  ASSERT_TRUE(r.Error->Cause);
  // The outer error names only the failed step; the reason the build gave up is in the cause.
  EXPECT_EQ(r.Error->Cause->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(r.Error->Cause->Message, "previous tunnel is still shutting down; please try again");
  // The build had started the client's session; giving up ended it.
  EXPECT_TRUE(testsupport::Eventually([&] { return sessions->ended.load() == 1; }));
  EXPECT_EQ(sessions->started.load(), 1);

  // Nothing of the failed build is left: the next one succeeds.
  auto again = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, true);
  ASSERT_FALSE(again.Error);
  again.Tunnel->Disconnect();
  // Two in total: one session ended by the refused build's guard, one by this Disconnect.
  EXPECT_TRUE(testsupport::Eventually([&] { return sessions->ended.load() == 2; }));
}

TEST(Tunnel, DiscardKeepsTheCurrentWriterOnlyWhenAsked) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    FakeClient fc;
    auto w = std::make_shared<CapturingWriter>();
    auto r = ConnectVestrelTunnel(w, fc.client, true);
    ASSERT_FALSE(r.Error);
    // Fetched before the discard, because discard does not close the stack and the test must do it
    // before the next round builds a new one.
    auto stack = tunnelStack(r.Tunnel);
    DiscardLeakedTunnel(r.Tunnel, keep);
    EXPECT_FALSE(r.Tunnel->IsConnected());
    // This tunnel's writer is still the current one, the only case in which the flag counts: kept
    // gives 0 closes, not kept gives 1.
    EXPECT_EQ(w->closes.load(), keep ? 0 : 1);
    DiscardLeakedTunnel(r.Tunnel, keep);  // once only
    EXPECT_EQ(w->closes.load(), keep ? 0 : 1);
    r.Tunnel->Disconnect();  // not connected any more: does nothing
    EXPECT_EQ(w->closes.load(), keep ? 0 : 1);
    (void)stack->Close();  // discarding leaves the stack to its owner
  }
}

TEST(Tunnel, DiscardOfASupersededTunnelClosesItsWriterWhateverTheFlag) {
  FakeClient fc;
  auto oldWriter = std::make_shared<CapturingWriter>();
  auto old = ConnectVestrelTunnel(oldWriter, fc.client, true);
  ASSERT_FALSE(old.Error);
  auto oldStack = tunnelStack(old.Tunnel);
  (void)oldStack->Close();
  // This build makes its own writer the current one, so the old tunnel's writer no longer matches
  // and is closed although the flag asks to keep it.
  auto newer = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, true);
  ASSERT_FALSE(newer.Error);
  DiscardLeakedTunnel(old.Tunnel, true);
  EXPECT_EQ(oldWriter->closes.load(), 1);
  // Discarding the old tunnel ends only that tunnel's part; the newer one stays connected.
  EXPECT_TRUE(newer.Tunnel->IsConnected());
  newer.Tunnel->Disconnect();
}

TEST(Tunnel, LateUDPVerdictHoldsDNSUntilItArrives) {
  for (bool supported : {false, true}) {
    SCOPED_TRACE(supported);
    FakeClient fc;
    const uint64_t gen = connectivity::deferredUDPReset();
    // Armed with the client's own packet listener before the build, because newTunnel attaches
    // with that same listener and must find a verdict pending.
    connectivity::deferredUDPArm(gen, fc.client->PacketListener());
    auto r = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, true);
    ASSERT_FALSE(r.Error);
    auto toggle = tunnelToggle(r.Tunnel);
    // Until the verdict comes, DNS is held but the fallback stays off, as udpEnabled was true.
    EXPECT_TRUE(toggle->dnsHeld());
    EXPECT_FALSE(toggle->UseFallback.load());
    connectivity::deferredUDPSettle(gen, supported ? base::Error() : base::NewError("udp blocked"));
    EXPECT_TRUE(testsupport::Eventually([&] { return !toggle->dnsHeld(); }));
    // A failed verdict turns the fallback on, while a good one leaves it off and just ends the
    // hold.
    EXPECT_EQ(toggle->UseFallback.load(), !supported);
    r.Tunnel->Disconnect();
  }
  // Clears the process-wide verdict state so that later tests build without a pending one.
  connectivity::deferredUDPReset();
}

TEST(Tunnel, UpdateUDPSupportSetsTheToggleFromTheCheck) {
  connectivity::SetUDPCheckResolver("10.9.9.9:53");  // answered by the echo socket, nothing is sent
  FakeClient fc;
  auto r = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, false);
  ASSERT_FALSE(r.Error);
  auto toggle = tunnelToggle(r.Tunnel);
  // Held by hand, since a build without UDP starts no hold; the re-measure has to release it.
  toggle->holdDNS(30s);
  EXPECT_TRUE(r.Tunnel->UpdateUDPSupport());
  EXPECT_FALSE(toggle->UseFallback.load());
  EXPECT_FALSE(toggle->dnsHeld());
  // Opening a socket now fails with an ordinary error, which takes the normal path of the check
  // and not the catch branch.
  fc.udpBroken.store(true);
  EXPECT_FALSE(r.Tunnel->UpdateUDPSupport());
  EXPECT_TRUE(toggle->UseFallback.load());

  // A failure inside the re-measure reports UDP unsupported.
  std::vector<std::string> lines;
  std::mutex mu;
  slog::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  fc.udpBroken.store(false);
  fc.udpThrows.store(true);
  // Set to the opposite of the expected outcome, so that a true flag afterwards can only come from
  // the catch branch.
  toggle->UseFallback.store(false);
  toggle->holdDNS(30s);
  EXPECT_FALSE(r.Tunnel->UpdateUDPSupport());
  // Removed before `lines` is read without the lock, and before the locals that the sink refers to
  // go out of scope.
  slog::SetSink(nullptr);
  EXPECT_TRUE(toggle->UseFallback.load());
  EXPECT_FALSE(toggle->dnsHeld());
  bool logged = false;
  for (auto& l : lines) {
    logged = logged || l.find("recovered panic in UpdateUDPSupport; reporting UDP unsupported") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  r.Tunnel->Disconnect();
}

TEST(Tunnel, RouteSinkMovesUDPToTheFallbackAndReprobesForTheListener) {
  connectivity::SetUDPCheckResolver("10.9.9.9:53");
  std::mutex mu;
  UDPRouteSink sink;
  std::function<uint64_t()> activity;
  PolicyHooks hooks;
  hooks.setUDPRouteSink = [&](UDPRouteSink s) {
    std::lock_guard lk(mu);
    sink = std::move(s);
  };
  hooks.setTunnelActivitySource = [&](std::function<uint64_t()> f) { activity = std::move(f); };
  // The hooks go in before the build, because newTunnel hands over its route sink and activity
  // source while it runs.
  SetPolicyHooks(hooks);

  struct Listener : UDPReprobeListener {
    std::atomic<int> calls{0};
    std::atomic<bool> working{false};
    void OnUDPReprobed(bool w) override {
      working.store(w);
      calls.fetch_add(1);
    }
  };
  auto listener = std::make_shared<Listener>();
  FakeClient fc;
  auto r = ConnectVestrelTunnel(std::make_shared<CapturingWriter>(), fc.client, true);
  ASSERT_FALSE(r.Error);
  SetUDPReprobeListener(r.Tunnel, listener);
  ASSERT_TRUE(activity);
  // The source is tunnelByteCount itself, so it must give the sum of both counters.
  EXPECT_EQ(activity(), SessionTrafficUp.load() + SessionTrafficDown.load());
  auto toggle = tunnelToggle(r.Tunnel);
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(sink);
    // A reason that is not empty moves new UDP to the fallback before the call returns, so the
    // flag can be checked at once.
    sink("the leg carries no udp");
  }
  EXPECT_TRUE(toggle->UseFallback.load());
  {
    std::lock_guard lk(mu);
    // An empty reason starts the re-probe. Its result may come later, hence the wait; the echo
    // socket answers the check, so the listener is told true and the fallback goes off.
    sink("");
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return listener->calls.load() == 1; }));
  EXPECT_TRUE(listener->working.load());
  EXPECT_FALSE(toggle->UseFallback.load());

  SetUDPReprobeListener(r.Tunnel, nullptr);
  EXPECT_FALSE(toggle->reprobeListener.load());
  r.Tunnel->Disconnect();
  // The installed hooks refer to locals of this test, so they must be gone before it returns.
  SetPolicyHooks({});
}
}  // namespace
}  // namespace tun2socks
