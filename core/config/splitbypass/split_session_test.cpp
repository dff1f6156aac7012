/*
 * Exercises the split session over real loopback sockets. An echo server plays the bypassed
 * destination and a dialer that records and fails plays the tunnel, so the path a dial took shows
 * in the recorded addresses, the session's live count and the server's counters. The fixture gives
 * each test its own server, tunnel and session, but the bypass list and the reap time are global
 * settings. What happens on the server's threads is awaited with Eventually, not read at once.
 */
#include "core/config/splitbypass/split_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config/splitbypass/split_testing.h"
#include "platform/base/sysnet.h"

namespace config {
namespace {

using splittest::bytes;
using splittest::Eventually;
using splittest::SplitTest;
using splittest::str;

// A loopback TCP echo server that counts the connections it accepted and
// the ones whose client went away.
class EchoServer {
 public:
  // Without a listener ln_ stays empty; the destructor allows for that, but address() and port()
  // need a listener.
  EchoServer() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        // Accept fails once the destructor closes the listener, and that ends this thread.
        if (!c) return;
        accepted.fetch_add(1);
        base::StreamConnPtr conn = *c;
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([this, conn] {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            base::IoResult r = conn->Read(buf);
            if (r.err) break;
            if (conn->Write(std::span<const uint8_t>(buf.data(), r.n)).err) break;
          }
          // Counted before the server's own Close, so a test that sees the new count knows the
          // echo loop has ended, not that this side is closed.
          ended.fetch_add(1);
          (void)conn->Close();
        });
      }
    });
  }
  ~EchoServer() {
    if (ln_) (void)ln_->Close();
    // The order matters: once the accept thread is joined no entry can be added, and closing the
    // connections then wakes workers blocked in Read, so that their joins return.
    if (th_.joinable()) th_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  std::string address() const { return ln_->Addr().String(); }
  uint16_t port() const { return ln_->Addr().port; }

  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;
  std::vector<std::thread> workers_;
};

// The client's dialer stand-in: records every address and fails.
struct RecordingTunnel {
  std::mutex mu;
  std::vector<std::string> dialed;
  StreamDialerPtr dialer() {
    auto d = std::make_shared<StreamDialer>();
    d->ConnType = ConnType::kTunneled;
    d->FirstHop = "198.51.100.1:8388";
    // Captures this, so the struct must outlive the dialers made from it.
    d->Dial = [this](const base::Context&, std::string_view a) -> base::Result<base::StreamConnPtr> {
      std::lock_guard lk(mu);
      dialed.emplace_back(a);
      return base::NewError("through the tunnel");
    };
    return d;
  }
  std::vector<std::string> addresses() {
    std::lock_guard lk(mu);
    return dialed;
  }
};

std::string roundTrip(base::StreamConn& c, const std::string& msg) {
  if (c.Write(bytes(msg)).err) return "<write failed>";
  std::string got(msg.size(), '\0');
  // TCP may deliver the echo in pieces, so this reads until the whole length is there. A failure
  // comes back as text, which makes the failed comparison show its cause.
  base::IoResult r = base::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (r.err) return "<read failed: " + r.err.Text() + ">";
  return got;
}

class SplitSessionTest : public SplitTest {
 protected:
  // Declaration order matters: the dialer's initializer uses the session and the tunnel, and
  // destruction in reverse order drops the dialer before the tunnel it points into.
  EchoServer server;
  RecordingTunnel tunnel;
  AppleSplitSessionPtr session = NewAppleSplitSession(nullptr, nullptr);
  StreamDialerPtr dialer = session->StreamDialer(tunnel.dialer());

  base::StreamConnPtr dialDirect() {
    auto c = dialer->Dial(base::Context::Background(), server.address());
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  void TearDown() override {
    // Runs while the server member still exists, so direct connections end before the echo server
    // is torn down.
    session->Close();
    SplitTest::TearDown();
  }
};

TEST_F(SplitSessionTest, BypassedDestinationIsDialedDirectly) {
  SetSplitTunnelBypass("127.0.0.1");
  // The counters do not belong to one session, so the test compares a difference and not a total.
  const AppleSplitCounters before = appleSplitCounters();
  base::StreamConnPtr c = dialDirect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(roundTrip(*c, "ping"), "ping");
  EXPECT_TRUE(tunnel.addresses().empty());
  EXPECT_EQ(appleSplitCounters().directTCP - before.directTCP, 1);
  EXPECT_EQ(session->liveCount(), 1u);
  EXPECT_EQ(logLines("(first: TCP; set of 1 entries;").size(), 1u);
  EXPECT_EQ(dialer->ConnType, ConnType::kTunneled);  // the record still describes the tunnel
  EXPECT_EQ(dialer->FirstHop, "198.51.100.1:8388");

  EXPECT_FALSE(c->Close());
  EXPECT_EQ(session->liveCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return server.ended.load() == 1; }));
}

TEST_F(SplitSessionTest, EverythingElseGoesThroughTheTunnel) {
  SetSplitTunnelBypass("127.0.0.1 10.0.0.0/8 ::1");
  const std::vector<std::string> addrs = {"127.0.0.2:" + std::to_string(server.port()), "example.test:443",
                                          "[::1]:" + std::to_string(server.port()), "11.0.0.1:80"};
  for (const std::string& a : addrs) {
    auto c = dialer->Dial(base::Context::Background(), a);
    ASSERT_FALSE(c.ok()) << a;
    EXPECT_EQ(c.error().Text(), "through the tunnel");
  }
  EXPECT_EQ(tunnel.addresses(), addrs);
  // An empty list turns the bypass off, so even the address that was listed now goes to the
  // tunnel.
  SetSplitTunnelBypass("");
  (void)dialer->Dial(base::Context::Background(), server.address());
  EXPECT_EQ(tunnel.addresses().back(), server.address());
  EXPECT_EQ(server.accepted.load(), 0);
}

TEST_F(SplitSessionTest, DirectDialFailureIsReturned) {
  SetSplitTunnelBypass("127.0.0.1");
  std::string closedAddr;
  {
    // Opening and closing a listener yields a port on which nobody listens, so the direct connect
    // fails.
    auto ln = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    closedAddr = (*ln)->Addr().String();
    (void)(*ln)->Close();
  }
  auto c = dialer->Dial(base::Context::Background(), closedAddr);
  EXPECT_FALSE(c.ok());
  EXPECT_TRUE(tunnel.addresses().empty());
  EXPECT_EQ(session->liveCount(), 0u);
}

TEST_F(SplitSessionTest, ChangedSetRevokesAtTheNextReadOrWrite) {
  SetSplitTunnelBypass("127.0.0.1");
  base::StreamConnPtr c = dialDirect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(roundTrip(*c, "one"), "one");

  SetSplitTunnelBypass("127.0.0.0/8");  // still covered: the connection carries on
  EXPECT_EQ(roundTrip(*c, "two"), "two");

  SetSplitTunnelBypass("10.0.0.0/8");
  std::vector<uint8_t> buf(16);
  // The set is checked before the socket is read, so this returns at once and does not wait for
  // data the server would never send.
  base::IoResult r = c->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::errors::Is(r.err, ErrSplitNoLongerBypassed()));
  EXPECT_EQ(r.err.Text(), "split tunnel: destination no longer bypasses the VPN");
  EXPECT_EQ(session->liveCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return server.ended.load() == 1; }));

  // Covered again: a revoked connection stays revoked.
  SetSplitTunnelBypass("127.0.0.1");
  r = c->Write(bytes("three"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::errors::Is(r.err, ErrSplitNoLongerBypassed()));
  EXPECT_TRUE(std::dynamic_pointer_cast<appleDirectStreamConn>(c)->revoked());
}

TEST_F(SplitSessionTest, TurningTheBypassOffRevokesAWrite) {
  SetSplitTunnelBypass("127.0.0.1");
  base::StreamConnPtr c = dialDirect();
  ASSERT_NE(c, nullptr);
  // With nothing left to match, the write fails before a byte reaches the socket.
  SetSplitTunnelBypass("");
  base::IoResult r = c->Write(bytes("x"));
  EXPECT_TRUE(base::errors::Is(r.err, ErrSplitNoLongerBypassed()));
  EXPECT_TRUE(Eventually([&] { return server.ended.load() == 1; }));
}

TEST_F(SplitSessionTest, CloseEndsEveryDirectConnectionAndRefusesNewOnes) {
  SetSplitTunnelBypass("127.0.0.1");
  base::StreamConnPtr a = dialDirect(), b = dialDirect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(roundTrip(*a, "a"), "a");

  EXPECT_EQ(session->Close(), 2);
  auto lines = logLines("[split] tunnel stop");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [split] tunnel stop: closed 2 direct connection(s)/flow(s) (bypass bytes up "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" so far, not in the session total)"), std::string::npos) << lines[0];
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(a->Read(buf).err);
  EXPECT_TRUE(b->Read(buf).err);
  EXPECT_TRUE(Eventually([&] { return server.ended.load() == 2; }));

  EXPECT_EQ(session->Close(), 0);
  EXPECT_TRUE(logLines("[split] tunnel stop").size() == 1u);

  // The list still covers the address, so the dial does connect and is refused only when it tries
  // to join the session; the server therefore counts a third connection.
  auto c = dialer->Dial(base::Context::Background(), server.address());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "split tunnel: the tunnel has stopped");
  // The connection that was made is closed at once.
  EXPECT_TRUE(Eventually([&] { return server.accepted.load() == 3 && server.ended.load() == 3; }));
}

TEST_F(SplitSessionTest, CloseWithNothingOpenLogsNothing) {
  EXPECT_EQ(session->Close(), 0);
  EXPECT_TRUE(logLines("[split] tunnel stop").empty());
  EXPECT_EQ(closeAppleSplitSession(nullptr), 0);
}

TEST_F(SplitSessionTest, ClosingBothHalvesReleasesTheConnection) {
  SetSplitTunnelBypass("127.0.0.1");
  for (bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "CloseRead first" : "CloseWrite first");
    base::StreamConnPtr c = dialDirect();
    ASSERT_NE(c, nullptr);
    if (readFirst) {
      EXPECT_FALSE(c->CloseRead());
      // One closed half, whichever it is, leaves the connection in the session; the second one
      // releases it.
      EXPECT_EQ(session->liveCount(), 1u);
      EXPECT_FALSE(c->CloseWrite());
    } else {
      EXPECT_FALSE(c->CloseWrite());
      // The server saw the half-close and may still answer.
      EXPECT_EQ(session->liveCount(), 1u);
      (void)c->CloseRead();
    }
    EXPECT_EQ(session->liveCount(), 0u);
  }
}

TEST_F(SplitSessionTest, HalfClosedIdleConnectionIsReaped) {
  SetSplitTunnelBypass("127.0.0.1");
  // Set before CloseWrite, which reads the value when it arms the timer; a later change would not
  // shorten a timer already running.
  setSplitIdleReap(std::chrono::milliseconds(50));
  base::StreamConnPtr c = dialDirect();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->CloseWrite());
  EXPECT_TRUE(Eventually([&] { return session->liveCount() == 0; }));
  // The connection leaves the session as its close begins; it reads as
  // closed once that close has returned, on the reaper's thread.
  EXPECT_TRUE(Eventually([&] { return std::dynamic_pointer_cast<splitStreamConn>(c)->isClosed(); }));
  // The setting outlives the test, so the default is put back for the ones that follow.
  setSplitIdleReap(std::chrono::seconds(300));
}

TEST(SplitStreamDialer, WithoutSessionOrTunnelDialer) {
  // Needs no Dial function, because the checks compare pointers: without a session the very same
  // dialer comes back, unwrapped.
  auto tunnel = std::make_shared<StreamDialer>();
  EXPECT_EQ(appleSplitStreamDialer(nullptr, tunnel), tunnel);
  EXPECT_EQ(appleSplitStreamDialer(NewAppleSplitSession(nullptr, nullptr), nullptr), nullptr);
}

}  // namespace
}  // namespace config
