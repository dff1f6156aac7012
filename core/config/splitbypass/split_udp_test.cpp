#include "core/config/splitbypass/split_udp.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "core/config/splitbypass/split_testing.h"
#include "platform/base/sysnet.h"

namespace config {
namespace {

using splittest::bytes;
using splittest::Eventually;
using splittest::FakeTunnelListener;
using splittest::SplitTest;
using splittest::str;

// A loopback UDP server answering "direct:" + datagram (or `big` bytes when
// asked "big").
class UDPEcho {
 public:
  // Port 0 lets the system pick a free port, which addr() reads back. The thread serves until a
  // read fails.
  UDPEcho() {
    sock_ = *base::ListenUDP("127.0.0.1:0");
    th_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        base::ReadFromResult r = sock_->ReadFrom(buf);
        if (r.err) return;
        const std::string in(buf.begin(), buf.begin() + r.n);
        // 3000 bytes fit a pump's 8192-byte buffer but exceed the 1500-byte buffer of the test
        // that asks for them.
        const std::string out = in == "big" ? std::string(3000, 'b') : "direct:" + in;
        (void)sock_->WriteTo(bytes(out), r.from);
      }
    });
  }
  ~UDPEcho() {
    (void)sock_->Close();
    // Must follow the close, which makes the blocked read fail; otherwise the join would wait
    // forever.
    th_.join();
  }
  base::AddrPort addr() const { return *base::AddrPort::Parse(sock_->LocalAddr().address); }

 private:
  base::PacketSocketPtr sock_;
  std::thread th_;
};

const base::AddrPort kTunnelDst = *base::AddrPort::Parse("10.9.9.9:53");

// Returns an error as its text in angle brackets, so that a failed read shows up in the comparison
// with the expected reply. The ten-second deadline keeps a lost reply from hanging the test, and
// it stays set on the connection afterwards.
std::string readOne(base::PacketSocket& s, base::AddrPort* from = nullptr, size_t bufSize = 8192) {
  std::vector<uint8_t> buf(bufSize);
  (void)s.SetReadDeadline(base::Now() + std::chrono::seconds(10));
  base::ReadFromResult r = s.ReadFrom(buf);
  if (r.err) return "<" + r.err.Text() + ">";
  if (from) *from = r.from;
  return std::string(buf.begin(), buf.begin() + r.n);
}

class SplitUDPTest : public SplitTest {
 protected:
  UDPEcho direct;
  std::shared_ptr<FakeTunnelListener> tunnel = std::make_shared<FakeTunnelListener>();
  std::atomic<bool> tunnelUsable{true};
  AppleSplitSessionPtr session = NewAppleSplitSession(nullptr, nullptr);

  void SetUp() override {
    // Has to run first, since it empties the bypass list that the next line fills.
    SplitTest::SetUp();
    SetSplitTunnelBypass("127.0.0.1");
  }
  void TearDown() override {
    // Ends flows that a failed assertion left open while the fixture's members still exist.
    session->Close();
    SplitTest::TearDown();
  }
  // Casts to the concrete class to reach the test views muxed(), hasTunnelLeg() and queued(). May
  // return null, so callers assert on the result before using it.
  std::shared_ptr<appleSplitUDPConn> open(bool withTunnel = true) {
    auto l = session->DirectFirstListener(withTunnel ? PacketSocketListenerPtr(tunnel) : nullptr,
                                          [this] { return tunnelUsable.load(); });
    auto s = l->ListenPacket(base::Context::Background());
    EXPECT_TRUE(s.ok());
    return s ? std::dynamic_pointer_cast<appleSplitUDPConn>(*s) : nullptr;
  }
};

TEST_F(SplitUDPTest, EachPacketGoesItsOwnWayAndRepliesMerge) {
  // The counters are compared by difference, because other tests in the process raise them too.
  const AppleSplitCounters before = appleSplitCounters();
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(appleSplitCounters().directUDPFlows - before.directUDPFlows, 1);
  EXPECT_EQ(logLines("(first: UDP; set of 1 entries;").size(), 1u);

  EXPECT_FALSE(c->WriteTo(bytes("one"), direct.addr()).err);
  base::AddrPort from;
  EXPECT_EQ(readOne(*c, &from), "direct:one");
  EXPECT_EQ(from, direct.addr());
  // An IPv4-mapped destination goes out of the IPv4 socket all the same.
  const base::AddrPort mapped = *base::AddrPort::Parse("[::ffff:127.0.0.1]:" + std::to_string(direct.addr().port));
  EXPECT_FALSE(c->WriteTo(bytes("mapped"), mapped).err);
  EXPECT_EQ(readOne(*c, &from), "direct:mapped");
  EXPECT_FALSE(c->muxed());  // a thin wrapper until a packet leaves the bypass

  EXPECT_EQ(c->WriteTo(bytes("two"), kTunnelDst).n, 3u);
  EXPECT_EQ(c->WriteTo(bytes("three"), direct.addr()).n, 5u);
  std::set<std::string> got;
  // Two pumps deliver these replies in no fixed order, hence a set.
  for (int i = 0; i < 2; ++i) got.insert(readOne(*c, &from));
  EXPECT_EQ(got, (std::set<std::string>{"tunnel:two", "direct:three"}));
  ASSERT_EQ(tunnel->opens(), 1);
  auto leg = tunnel->socket(0);
  ASSERT_NE(leg, nullptr);
  ASSERT_EQ(leg->Written().size(), 1u);
  EXPECT_EQ(leg->Written()[0].first, "two");
  EXPECT_EQ(leg->Written()[0].second, kTunnelDst);
  // Polled, because the leg's pump can deliver a reply before openTunnelLeg has finished the queue
  // and published the leg.
  EXPECT_TRUE(Eventually([&] { return c->hasTunnelLeg(); }));

  // Later packets outside the bypass use the same leg.
  EXPECT_FALSE(c->WriteTo(bytes("four"), kTunnelDst).err);
  EXPECT_EQ(readOne(*c), "tunnel:four");
  EXPECT_EQ(tunnel->opens(), 1);

  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(leg->closed());
  EXPECT_EQ(session->liveCount(), 0u);
}

TEST_F(SplitUDPTest, ReaderBlockedOnTheDirectSocketMovesToTheMergedReads) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->WriteTo(bytes("a"), direct.addr()).err);
  EXPECT_EQ(readOne(*c), "direct:a");

  // With the gate held, no leg can exist yet, so the reader starts on the direct socket. Release
  // lets the open finish, and the expired deadline put on the direct socket then moves the reader
  // over.
  tunnel->Hold();
  auto reader = std::async(std::launch::async, [c] {
    std::vector<uint8_t> buf(100);
    base::ReadFromResult r = c->ReadFrom(buf);  // no deadline: only the wake-up can move it
    return r.err ? "<" + r.err.Text() + ">" : std::string(buf.begin(), buf.begin() + r.n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block on the direct socket
  EXPECT_FALSE(c->WriteTo(bytes("b"), kTunnelDst).err);
  ASSERT_TRUE(tunnel->WaitOpens(1));
  tunnel->Release();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reader stuck on the direct socket";
  EXPECT_EQ(reader.get(), "tunnel:b");
  // The direct side still answers on the merged path.
  EXPECT_FALSE(c->WriteTo(bytes("c"), direct.addr()).err);
  // Needs the direct pump, which the reader's first merged read started.
  EXPECT_EQ(readOne(*c), "direct:c");
  c->Close();
}

TEST_F(SplitUDPTest, QueueHoldsSixtyFourPacketsWhileTheLegOpens) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  tunnel->Hold();
  // The first packet starts the open, which waits at the gate, so nothing leaves the queue: p0 to
  // p63 fill it and p64 to p69 are dropped.
  for (int i = 0; i < 70; ++i) {
    const std::string p = "p" + std::to_string(i);
    base::IoResult w = c->WriteTo(bytes(p), kTunnelDst);
    EXPECT_EQ(w.n, p.size());  // dropped packets report success too
    EXPECT_FALSE(w.err);
  }
  EXPECT_EQ(c->queued(), 64u);
  tunnel->Release();
  // The leg is published after the queue was sent, so once it shows, the recorded packets are
  // complete.
  ASSERT_TRUE(Eventually([&] { return c->hasTunnelLeg(); }));
  auto leg = tunnel->socket(0);
  ASSERT_NE(leg, nullptr);
  auto written = leg->Written();
  ASSERT_EQ(written.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(written[i].first, "p" + std::to_string(i));
  EXPECT_FALSE(c->WriteTo(bytes("after"), kTunnelDst).err);
  EXPECT_EQ(leg->Written().back().first, "after");  // after the queued ones
  c->Close();
}

TEST_F(SplitUDPTest, PacketsOutsideTheBypassAreDroppedWhenNoLegMayOpen) {
  {
    SCOPED_TRACE("tunnel not usable");
    tunnelUsable.store(false);
    auto c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->WriteTo(bytes("x"), kTunnelDst).n, 1u);
    EXPECT_EQ(c->queued(), 0u);
    // An unusable tunnel is noticed before anything is queued, so the listener is not even asked.
    EXPECT_EQ(tunnel->opens(), 0);
    c->Close();
    tunnelUsable.store(true);
  }
  {
    SCOPED_TRACE("no tunnel listener");
    auto c = open(false);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->WriteTo(bytes("x"), kTunnelDst).n, 1u);
    EXPECT_EQ(c->queued(), 0u);
    c->Close();
  }
  {
    SCOPED_TRACE("failed open");
    // Fail() cannot be undone, so this case comes last. The earlier cases opened nothing, which
    // makes the count of 1 below exact.
    tunnel->Fail();
    auto c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->WriteTo(bytes("x"), kTunnelDst).n, 1u);
    ASSERT_TRUE(tunnel->WaitOpens(1));
    // The queue is emptied in the same locked step that records the failed open, so "y" is certain
    // to meet that record.
    ASSERT_TRUE(Eventually([&] { return c->queued() == 0; }));
    EXPECT_EQ(c->WriteTo(bytes("y"), kTunnelDst).n, 1u);  // no second attempt
    EXPECT_EQ(c->queued(), 0u);
    // Gives a wrongly started second open time to show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tunnel->opens(), 1);
    // The bypass still works.
    EXPECT_FALSE(c->WriteTo(bytes("z"), direct.addr()).err);
    EXPECT_EQ(readOne(*c), "direct:z");
    c->Close();
  }
}

TEST_F(SplitUDPTest, AFailedLegIsReplacedByTheNextPacket) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->WriteTo(bytes("one"), kTunnelDst).err);
  EXPECT_EQ(readOne(*c), "tunnel:one");
  auto leg = tunnel->socket(0);
  ASSERT_NE(leg, nullptr);
  // Breaks this one socket; the listener's next socket has its own flag and works.
  leg->Break();
  // The pump first clears the leg and then closes its socket, so both are awaited before the next
  // write.
  ASSERT_TRUE(Eventually([&] { return leg->closed() && !c->hasTunnelLeg(); }));
  EXPECT_FALSE(c->WriteTo(bytes("two"), kTunnelDst).err);
  EXPECT_EQ(readOne(*c), "tunnel:two");
  EXPECT_EQ(tunnel->opens(), 2);
  c->Close();
}

TEST_F(SplitUDPTest, ReadDeadlineOnTheMergedPath) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  // Opens a leg so that the deadlines below act on the merged reads, not on the direct socket.
  EXPECT_FALSE(c->WriteTo(bytes("m"), kTunnelDst).err);
  EXPECT_EQ(readOne(*c), "tunnel:m");
  ASSERT_TRUE(c->muxed());

  // A deadline already passed fails at once.
  EXPECT_FALSE(c->SetReadDeadline(base::Now() - std::chrono::seconds(1)));
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(base::errors::Is(c->ReadFrom(buf).err, base::ErrTimeout()));

  // A deadline set while a reader waits wakes it.
  EXPECT_FALSE(c->SetReadDeadline(std::nullopt));
  auto reader = std::async(std::launch::async, [c] {
    std::vector<uint8_t> b(16);
    return c->ReadFrom(b).err;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The reader began its wait without a deadline. The setter wakes it, it picks up the new one,
  // waits about 20 ms more and times out.
  EXPECT_FALSE(c->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  base::Error err = reader.get();
  EXPECT_TRUE(base::errors::Is(err, base::ErrTimeout()));
  EXPECT_EQ(err.Text(), "i/o timeout");

  // Write deadlines reach both sockets.
  const base::TimePoint wd = base::Now() + std::chrono::seconds(30);
  EXPECT_FALSE(c->SetWriteDeadline(wd));
  EXPECT_EQ(tunnel->socket(0)->wdl, base::Deadline(wd));
  c->Close();
}

TEST_F(SplitUDPTest, LongReplyIsCutToTheBuffer) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  // Switches to merged reads first, so that the cut happens where ReadFrom copies out of the
  // pump's buffer: min(3000, 1500) gives 1500, and the rest is lost.
  EXPECT_FALSE(c->WriteTo(bytes("m"), kTunnelDst).err);
  EXPECT_EQ(readOne(*c), "tunnel:m");
  EXPECT_FALSE(c->WriteTo(bytes("big"), direct.addr()).err);
  std::vector<uint8_t> buf(1500);
  (void)c->SetReadDeadline(base::Now() + std::chrono::seconds(10));
  base::ReadFromResult r = c->ReadFrom(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1500u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(1500, 'b'));
  c->Close();
}

TEST_F(SplitUDPTest, DirectSocketHearsOnlyTheFlowsPeers) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  // Takes just the port from the local address and pairs it with the loopback address, where the
  // stranger can reach the socket.
  const base::AddrPort local = *base::AddrPort::Parse("127.0.0.1:" +
                                                      std::to_string(base::AddrPort::Parse(c->LocalAddr().address)->port));
  // Shares the echo server's IP address and differs in port, so this also shows that the port is
  // part of the peer check.
  auto stranger = *base::ListenUDP("127.0.0.1:0");
  // Direct reads come first because a connection cannot return from merged reads.
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged reads" : "direct reads");
    if (merged) {
      EXPECT_FALSE(c->WriteTo(bytes("t"), kTunnelDst).err);
      EXPECT_EQ(readOne(*c), "tunnel:t");
      ASSERT_TRUE(c->muxed());
    }
    EXPECT_FALSE(stranger->WriteTo(bytes("spoofed"), local).err);
    // Lets the stranger's datagram arrive before the real reply; if it were let in, readOne would
    // return it first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(c->WriteTo(bytes("real"), direct.addr()).err);
    base::AddrPort from;
    EXPECT_EQ(readOne(*c, &from), "direct:real");
    EXPECT_EQ(from, direct.addr());
  }
  (void)stranger->Close();
  c->Close();
}

TEST_F(SplitUDPTest, CloseWakesTheReaderAndLaterCallsFail) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->WriteTo(bytes("m"), kTunnelDst).err);
  EXPECT_EQ(readOne(*c), "tunnel:m");
  (void)c->SetReadDeadline(std::nullopt);
  // The deadline left by readOne was cleared above, so the reader can be ended by Close and not by
  // a timeout.
  auto reader = std::async(std::launch::async, [c] {
    std::vector<uint8_t> b(16);
    return c->ReadFrom(b).err;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->Close());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::errors::Is(reader.get(), base::ErrClosed()));
  EXPECT_TRUE(base::errors::Is(c->WriteTo(bytes("x"), direct.addr()).err, base::ErrClosed()));
  std::vector<uint8_t> b(16);
  EXPECT_TRUE(base::errors::Is(c->ReadFrom(b).err, base::ErrClosed()));
  EXPECT_FALSE(c->Close());  // a second Close is no error
}

TEST_F(SplitUDPTest, SessionCloseEndsFlowsAndRefusesNewOnes) {
  auto a = open();
  auto b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(session->liveCount(), 2u);
  // The result is the number of flows closed, and the log line carries the same number.
  EXPECT_EQ(session->Close(), 2);
  EXPECT_EQ(logLines("] [split] tunnel stop: closed 2 direct connection(s)/flow(s)").size(), 1u);
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(base::errors::Is(a->ReadFrom(buf).err, base::ErrClosed()));
  // A listener can still be made from a closed session; the refusal comes from ListenPacket.
  auto l = session->DirectFirstListener(tunnel, nullptr);
  auto s = l->ListenPacket(base::Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::errors::Is(s.error(), ErrSplitTunnelStopped()));
}

TEST_F(SplitUDPTest, DirectSocketFailureIsReturned) {
  // The session's second argument supplies the direct sockets. Its error comes back unchanged, and
  // as the failure precedes tracking, the live count stays 0.
  auto failing = NewAppleSplitSession(
      nullptr, std::make_shared<FuncPacketSocketListener>([](const base::Context&) -> base::Result<base::PacketSocketPtr> {
        return base::NewError("no sockets left");
      }));
  auto s = failing->DirectFirstListener(tunnel, nullptr)->ListenPacket(base::Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "no sockets left");
  EXPECT_EQ(failing->liveCount(), 0u);
}

}  // namespace
}  // namespace config
