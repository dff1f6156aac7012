// UDP flows: the queue while connecting, failed connects, destinations per
// datagram, replies with a chosen source, and refusals after the stack
// closed.
#include <gtest/gtest.h>

#include "packetstack/teststack.h"

namespace core {
namespace {

using namespace teststack;

TEST_F(StackTest, DatagramsWhileConnectingQueueUpTo64InOrder) {
  // Until the gate fires Connect does not return, so all 70 datagrams meet a connecting flow: 0 to
  // 63 fill the queue and 64 to 69 are refused.
  udp->gate = base::Signal::Make();
  const base::AddrPort src = AP("10.0.0.2:6001"), dst = AP("192.0.2.53:53");
  for (int i = 0; i < 70; ++i) send(udpPacket(src, dst, text(std::to_string(i))));
  ASSERT_TRUE(udp->waitConnects(1));
  EXPECT_EQ(udp->connects[0].second, dst);
  udp->gate->Fire();
  ASSERT_TRUE(udp->waitDatagrams(64));
  std::lock_guard lk(udp->mu);
  ASSERT_EQ(udp->datagrams.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(udp->datagrams[i].data, text(std::to_string(i)));
}

TEST_F(StackTest, FailedConnectClosesTheFlowAndTheNextDatagramStartsAgain) {
  const base::AddrPort src = AP("10.0.0.2:6002"), dst = AP("192.0.2.53:53");
  {
    std::lock_guard lk(udp->mu);
    udp->connectErr = base::NewError("no route");
  }
  send(udpPacket(src, dst, text("a")));
  ASSERT_TRUE(udp->waitConnects(1));
  // waitConnects only shows that Connect was called; the flow's task closes it a little later.
  // This polls for up to 500 x 2 ms, because a datagram sent too early would join the old flow's
  // queue and be lost with it.
  for (int i = 0; i < 500 && udpConnMap.size() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(udpConnMap.size(), 0u);
  send(udpPacket(src, dst, text("b")));
  ASSERT_TRUE(udp->waitConnects(2));
  ASSERT_TRUE(udp->waitDatagrams(1));
  std::lock_guard lk(udp->mu);
  // The recorded pointer keeps the first flow alive, so the second cannot happen to reuse its
  // address and look equal.
  EXPECT_NE(udp->connects[0].first, udp->connects[1].first);
  EXPECT_EQ(udp->datagrams[0].data, text("b"));
}

TEST_F(StackTest, OneFlowServesEveryDestinationOfItsSocket) {
  const base::AddrPort src = AP("10.0.0.2:6003");
  send(udpPacket(src, AP("192.0.2.53:53"), text("one")));
  // Once the first datagram has come through, the flow is connected, so the second takes the
  // direct path and not the queue.
  ASSERT_TRUE(udp->waitDatagrams(1));
  send(udpPacket(src, AP("198.51.100.4:123"), text("two")));
  ASSERT_TRUE(udp->waitDatagrams(2));
  std::lock_guard lk(udp->mu);
  EXPECT_EQ(udp->connects.size(), 1u);
  EXPECT_EQ(udp->datagrams[0].conn, udp->datagrams[1].conn);
  EXPECT_EQ(udp->datagrams[1].dst, AP("198.51.100.4:123"));
  EXPECT_EQ(udp->datagrams[0].conn->LocalAddr(), src);
}

TEST_F(StackTest, WriteFromSendsTheReplyFromTheChosenSource) {
  struct Case {
    const char* app;
    const char* dst;
    const char* from;
  } cases[] = {
      {"10.0.0.2:6004", "192.0.2.53:53", "192.0.2.53:53"},
      {"10.0.0.2:6005", "192.0.2.53:53", "203.0.113.1:5353"},
      {"10.0.0.2:6006", "192.0.2.53:53", "[::ffff:203.0.113.2]:53"},  // mapped: sent as IPv4
      {"[fd00::2]:6007", "[2001:db8::53]:53", "[2001:db8::53]:53"},
  };
  size_t n = 0;
  // Every case has an app port of its own and so makes a new flow with one datagram, which is why
  // the awaited count goes up by one each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    send(udpPacket(AP(c.app), AP(c.dst), text("q")));
    ASSERT_TRUE(udp->waitDatagrams(++n));
    UDPConnPtr u;
    {
      std::lock_guard lk(udp->mu);
      u = udp->datagrams[n - 1].conn;
    }
    // Empties the capture, so that what is found afterwards can only be the reply.
    cap->take();
    base::IoResult r = u->WriteFrom(text("answer"), AP(c.from));
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.n, 6u);
    auto pkts = cap->takeTo(AP(c.app));
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].src.ip, AP(c.from).ip.Unmap());
    EXPECT_EQ(pkts[0].src.port, AP(c.from).port);
    EXPECT_EQ(pkts[0].payload, text("answer"));
    EXPECT_TRUE(pkts[0].checksumOK);
  }
}

TEST_F(StackTest, WriteFromRefusals) {
  const base::AddrPort src = AP("10.0.0.2:6008"), dst = AP("192.0.2.53:53");
  udp->gate = base::Signal::Make();
  send(udpPacket(src, dst, text("q")));
  ASSERT_TRUE(udp->waitConnects(1));
  UDPConnPtr u = udp->connects[0].first;
  // The gate has not fired yet, so the flow is still connecting.
  EXPECT_EQ(u->WriteFrom(text("early"), dst).err.Text(), "not connected");
  udp->gate->Fire();
  ASSERT_TRUE(udp->waitDatagrams(1));
  cap->take();
  base::IoResult empty = u->WriteFrom({}, dst);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_TRUE(empty.err.ok());
  // The flow is connected here, so the state check passes and the address conversion is what
  // refuses.
  EXPECT_EQ(u->WriteFrom(text("x"), base::AddrPort{}).err.Text(), "failed to convert IP address");
  EXPECT_TRUE(cap->take().empty());
  EXPECT_TRUE(u->Close().ok());
  // The map has forgotten the flow, but u still owns it, so the calls reach a live object in the
  // closed state.
  EXPECT_EQ(u->WriteFrom(text("x"), dst).err.Text(), "connection closed");
  EXPECT_EQ(u->ReceiveTo(text("x"), dst).Text(), "connection closed");
}

// A flow of an earlier stack that the stack's close did not reach is refused
// by generation.
TEST_F(StackTest, FlowOfAClosedStackIsRefusedByGeneration) {
  const base::AddrPort src = AP("10.0.0.2:6009"), dst = AP("192.0.2.53:53");
  send(udpPacket(src, dst, text("q")));
  ASSERT_TRUE(udp->waitDatagrams(1));
  UDPConnPtr u = udp->connects[0].first;
  auto* raw = dynamic_cast<udpConn*>(u.get());
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(udpConnMap.eraseIf(src, raw));  // out of the map: the close misses it
  stack->Close();
  auto s = NewLWIPStack();
  ASSERT_TRUE(s.ok());
  stack = s.value();
  // The counter is shared by the whole process, so the test compares the difference and not a
  // fixed value.
  const uint64_t stale = guards.udpStaleGen.load();
  // Nothing has closed this flow, so it still counts as connected with its pcb set. The text shows
  // that the generation check refused it, not the state.
  EXPECT_EQ(u->WriteFrom(text("x"), dst).err.Text(), "lwip stack closed");
  EXPECT_EQ(guards.udpStaleGen.load(), stale + 1);
}

}  // namespace
}  // namespace core
