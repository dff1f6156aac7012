// The stack driver: packet input checks, by-reference UDP input, output of
// chained packets, address helpers, drops without handlers, and the close.
#include "packetstack/lwip_stack.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "packetstack/glue.h"
#include "packetstack/teststack.h"
#include "tests/support/alloc_counter.h"
#include "platform/base/sync.h"

namespace core {
namespace {

using namespace teststack;

// Each input fails one byte short of what Write reads: 9 IPv4 bytes lack the protocol byte at
// index 9, and 6 IPv6 bytes miss the 7-byte minimum. 0x50 >> 4 gives version 5, which has no case,
// and the empty packet returns before its first byte is read.
TEST_F(StackTest, WriteChecksThePacketBeforeTheStack) {
  struct Case {
    Bytes pkt;
    const char* err;  // nullptr: no error
  } cases[] = {
      {{}, nullptr},
      {Bytes{0x45, 0, 0, 9, 0, 0, 0, 0, 64}, "short IPv4 packet"},
      {Bytes{0x60, 0, 0, 0, 0, 0}, "short IPv6 packet"},
      {Bytes{0x50, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0}, "unknown IP version"},
  };
  for (const auto& c : cases) {
    base::IoResult r = stack->Write(c.pkt);
    EXPECT_EQ(r.n, 0u);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.err.ok()) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.err);
    }
  }
  // A refused packet never reaches input(), so the stack has nothing to answer.
  EXPECT_TRUE(cap->take().empty());
}

// Free memory goes back once per quiet spell after traffic, not while the
// stack was never busy.
TEST_F(StackTest, MemoryGoesBackOnceTheStackHasGoneQuiet) {
  // The limit is process-wide and outlives the fixture's stack. A destructor puts it back even
  // when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { idleMemoryReturnMs.store(0); }
  } reset;
  idleMemoryReturnMs.store(100);
  const uint64_t n0 = IdleMemoryReturns();
  // 400 ms spans at least one 250 ms timer tick. The tick finds the busy flag still false and
  // returns nothing, although the 100 ms limit has passed.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(IdleMemoryReturns(), n0) << "nothing to give back before any traffic";
  for (int spell = 1; spell <= 2; ++spell) {
    // The connect's packets raise the count that the timer compares, which starts a new busy
    // spell. The second pass takes another source port so that it opens a flow of its own.
    AppFlow f = flow(spell == 1 ? "10.0.0.2:6001" : "10.0.0.2:6002", "192.0.2.1:80");
    ASSERT_TRUE(f.connect());
    const auto t0 = std::chrono::steady_clock::now();
    // The tick that first sees the new packets only starts the quiet clock; a later tick, 250 ms
    // on, finds 100 ms passed and gives memory back. The loop allows about 3 s for that.
    for (int i = 0; i < 300 && IdleMemoryReturns() < n0 + spell; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(IdleMemoryReturns(), n0 + spell);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    // At least one more tick falls in this wait. The busy flag was cleared by the first return, so
    // the count must stand still until new packets enter.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(IdleMemoryReturns(), n0 + spell) << "once per quiet spell";
  }
}

// The second Close finds its call_once already spent. Write tests the closing signal before it
// looks at the packet, so even a well-formed datagram gets "stack closed".
TEST_F(StackTest, WriteAfterCloseFailsAndCloseTwiceIsHarmless) {
  EXPECT_TRUE(stack->Close().ok());
  EXPECT_TRUE(stack->Close().ok());
  base::IoResult r = stack->Write(udpPacket(AP("10.0.0.2:1"), AP("10.0.0.1:2"), text("x")));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "stack closed");
}

// The first datagram of an app socket connects its flow; from then on the
// handler gets the datagrams as the stack hands them over.
void connectUdpFlow(RecordingUDPHandler& udp, const base::AddrPort& src, const base::AddrPort& dst,
                    std::function<void(const Bytes&)> send) {
  send(udpPacket(src, dst, text("first")));
  ASSERT_TRUE(udp.waitDatagrams(1));
}

TEST_F(StackTest, UnfragmentedUdpEntersByReference) {
  const base::AddrPort src = AP("10.0.0.2:4000"), dst = AP("192.0.2.5:53");
  connectUdpFlow(*udp, src, dst, [this](const Bytes& b) { send(b); });
  Bytes pkt = udpPacket(src, dst, text("by reference"));
  send(pkt);
  ASSERT_TRUE(udp->waitDatagrams(2));
  std::lock_guard lk(udp->mu);
  // Index 1 is the datagram under test; index 0 is the one that connected the flow. An address
  // inside pkt shows that the payload was handed over from the caller's own bytes, which must
  // therefore outlive the Write.
  const uint8_t* where = udp->datagrams[1].where;
  EXPECT_GE(where, pkt.data());
  EXPECT_LT(where, pkt.data() + pkt.size());
  EXPECT_EQ(udp->datagrams[1].data, text("by reference"));
}

TEST_F(StackTest, FragmentedUdpIsCopiedAndReassembled) {
  const base::AddrPort src = AP("10.0.0.2:4001"), dst = AP("192.0.2.5:53");
  Bytes payload = text("0123456789abcdefghij");  // 8 header + 20 bytes
  Bytes whole = udpPacket(src, dst, payload);
  Bytes seg(whole.begin() + 20, whole.end());
  // Fragment offsets count units of 8 bytes, so every piece but the last must be a multiple of 8.
  // The 28 bytes split into 16 and 12, and the second piece starts at unit 16 / 8 = 2.
  Bytes first(seg.begin(), seg.begin() + 16), second(seg.begin() + 16, seg.end());
  Bytes f1 = ipWrap(src.ip, dst.ip, 17, first, 0x2000);  // more fragments
  Bytes f2 = ipWrap(src.ip, dst.ip, 17, second, 2);      // offset 16 bytes
  connectUdpFlow(*udp, src, dst, [this](const Bytes& b) { send(b); });
  // Either fragment fails Write's by-reference test: the first has the more-fragments bit set, the
  // second a nonzero offset. The copy matters because the first waits in the reassembly queue
  // after its Write has returned, when the caller may reuse the buffer.
  send(f1);
  send(f2);
  ASSERT_TRUE(udp->waitDatagrams(2));
  std::lock_guard lk(udp->mu);
  EXPECT_EQ(udp->datagrams[1].data, payload);
  const uint8_t* where = udp->datagrams[1].where;
  for (const Bytes* b : {&f1, &f2}) EXPECT_FALSE(where >= b->data() && where < b->data() + b->size());
}

// The reassembly queues are the process's, not the stack's: a fragment left
// by a closed stack must neither stay held nor complete a datagram of the
// next stack.
TEST_F(StackTest, CloseDropsFragmentsOfUnfinishedDatagrams) {
  const base::AddrPort src = AP("10.0.0.2:4001"), dst = AP("192.0.2.5:53");
  Bytes payload = text("0123456789abcdefghij");
  Bytes whole = udpPacket(src, dst, payload);
  Bytes seg(whole.begin() + 20, whole.end());
  Bytes f1 = ipWrap(src.ip, dst.ip, 17, Bytes(seg.begin(), seg.begin() + 16), 0x2000);
  Bytes f2 = ipWrap(src.ip, dst.ip, 17, Bytes(seg.begin() + 16, seg.end()), 2);
  send(f1);
  // Close runs the reassembly timers 256 times, which ages out the waiting first fragment before
  // the next stack exists.
  stack->Close();
  auto next = NewLWIPStack();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  stack = *next;
  // Had the first fragment survived, this one would complete the 20-byte payload and the handler
  // would see it ahead of "after". The complete datagram sent next shows that the new stack does
  // deliver.
  send(f2);
  send(udpPacket(src, dst, text("after")));
  ASSERT_TRUE(udp->waitDatagrams(1));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(udp->mu);
  ASSERT_EQ(udp->datagrams.size(), 1u);
  EXPECT_EQ(udp->datagrams[0].data, text("after"));
}

TEST_F(StackTest, OutputCopiesAChainedPacketExactly) {
  // The two sizes take both ways through AllocBytes: 1400 fits a pooled 2048-byte buffer, of which
  // only the first 1400 bytes may be emitted, while 3000 gets a vector of its own size.
  for (size_t total : {size_t(1400), size_t(3000)}) {
    SCOPED_TRACE(total);
    Bytes want(total);
    // The pattern repeats only every 256 bytes, and neither half (700 or 1500 bytes) is a multiple
    // of that, so swapped or shifted halves would not compare equal.
    for (size_t i = 0; i < total; ++i) want[i] = uint8_t(i * 7);
    {
      std::lock_guard lk(stackMutex);
      struct pbuf* a = pbuf_alloc(PBUF_RAW, uint16_t(total / 2), PBUF_RAM);
      struct pbuf* b = pbuf_alloc(PBUF_RAW, uint16_t(total - total / 2), PBUF_RAM);
      // pbuf_cat hands the reference on b to the chain, so freeing a later frees both. With two
      // links tot_len differs from len, which sends output() down its copying branch.
      pbuf_cat(a, b);
      pbuf_take(a, want.data(), uint16_t(total));
      EXPECT_EQ(output(a), ERR_OK);
      pbuf_free(a);
    }
    std::vector<Bytes> got;
    // Registering takes stackMutex itself, so it has to stay outside the locked blocks. The
    // function copies the bytes because the buffer goes back to the pool once it returns.
    RegisterOutputFn([&](std::span<const uint8_t> p) {
      got.emplace_back(p.begin(), p.end());
      return base::IoResult{p.size(), {}};
    });
    {
      std::lock_guard lk(stackMutex);
      struct pbuf* a = pbuf_alloc(PBUF_RAW, uint16_t(total / 2), PBUF_RAM);
      struct pbuf* b = pbuf_alloc(PBUF_RAW, uint16_t(total - total / 2), PBUF_RAM);
      pbuf_cat(a, b);
      pbuf_take(a, want.data(), uint16_t(total));
      output(a);
      pbuf_free(a);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
    cap = std::make_unique<Capture>();
  }
}

TEST(StackBufferTest, PoolServesSmallRequestsWithAtLeast2048Bytes) {
  struct Case {
    size_t n;
    size_t atLeast;
  } cases[] = {{1, 2048}, {2048, 2048}, {3000, 3000}};
  // The sizes are lower bounds: the 3000-byte buffer joins the pool when freed, and a later small
  // request may be given it.
  for (const auto& c : cases) {
    std::vector<uint8_t> b = AllocBytes(c.n);
    EXPECT_GE(b.size(), c.atLeast);
    FreeBytes(std::move(b));
  }
}

TEST(StackAddrTest, ParseTCPAddrFormsAndResolvesTheText) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* want;  // nullptr: none
  } cases[] = {
      {"10.0.0.1", 443, "10.0.0.1:443"},
      {"fd00::1", 53, "[fd00::1]:53"},
      {"not an address", 1, nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseTCPAddr(c.ip, c.port);
    auto u = ParseUDPAddr(c.ip, c.port);
    if (c.want == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.ip;
      EXPECT_FALSE(u.has_value()) << c.ip;
    } else {
      ASSERT_TRUE(a.has_value()) << c.ip;
      EXPECT_EQ(a->String(), c.want);
      EXPECT_EQ(u->String(), c.want);
    }
  }
}

TEST(StackAddrTest, StackAddressTextRoundTrips) {
  ensureInit();
  for (const char* text : {"192.0.2.1", "2001:db8::5"}) {
    ip_addr_t a;
    ASSERT_TRUE(ipAddrATON(text, &a).ok());
    std::string back = ipAddrNTOA(a);  // the stack writes IPv6 hex digits in upper case
    for (char& ch : back) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(back, text);
    EXPECT_EQ(toIPAddr(a).String(), text);
    ip_addr_t b;
    ASSERT_TRUE(toLwipAddr(toIPAddr(a), &b));
    EXPECT_TRUE(ip_addr_cmp(&a, &b));
  }
  ip_addr_t a;
  EXPECT_EQ(ipAddrATON("300.1.1.1x", &a).Text(), "failed to convert IP address");
}

TEST_F(StackTest, PacketsWithoutAHandlerAreDroppedNotFatal) {
  RegisterTCPConnHandler(nullptr);
  RegisterUDPConnHandler(nullptr);
  // The drop counters belong to the process and are never reset here, so the test compares against
  // their values beforehand.
  const uint64_t tcpDrops = drops.noTCPHandler.load(), udpDrops = drops.noUDPHandler.load();
  AppFlow f = flow("10.0.0.2:3000", "192.0.2.9:80");
  EXPECT_TRUE(f.connect());  // the handshake completes, then the flow is reset
  f.recv();
  EXPECT_TRUE(f.gotRst);
  send(udpPacket(AP("10.0.0.2:3001"), AP("192.0.2.9:53"), text("q")));
  EXPECT_EQ(drops.noTCPHandler.load(), tcpDrops + 1);
  EXPECT_EQ(drops.noUDPHandler.load(), udpDrops + 1);
  EXPECT_NE(DropStats().find("noTCPHandler="), std::string::npos);
  EXPECT_EQ(udpConnMap.size(), 0u);
}

TEST_F(StackTest, CloseResetsTcpFlowsAndClosesUdpFlows) {
  AppFlow f = flow("10.0.0.2:3002", "192.0.2.9:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  send(udpPacket(AP("10.0.0.2:3003"), AP("192.0.2.9:53"), text("q")));
  ASSERT_TRUE(udp->waitConnects(1));
  UDPConnPtr u = udp->connects[0].first;
  // Close puts the real output function back after dropping fragments and before it aborts the TCP
  // flows, so the reset still reaches the capture.
  stack->Close();
  f.recv();
  EXPECT_TRUE(f.gotRst);
  EXPECT_TRUE(c->Write(text("late")).err);
  base::IoResult r = u->WriteFrom(text("late"), AP("192.0.2.9:53"));
  EXPECT_EQ(r.err.Text(), "connection closed");
  // The flow maps let go of both flows although the test still holds c and u.
  EXPECT_EQ(tcpConnMap.size(), 0u);
  EXPECT_EQ(udpConnMap.size(), 0u);
}

TEST_F(StackTest, TCPChecksumsAreLeftOutOnlyWhileADeviceFinishesThem) {
  struct Case {
    const char* app;
    const char* dst;
    bool offload;
  } cases[] = {
      {"10.0.0.2:3010", "192.0.2.9:80", false},
      {"10.0.0.2:3011", "192.0.2.9:80", true},
      {"[fd00::2]:3012", "[2001:db8::9]:80", false},
      {"[fd00::2]:3013", "[2001:db8::9]:80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + (c.offload ? " offload" : " stack"));
    // The setting goes in before the handshake, so the SYN-ACK is already covered by it.
    SetTCPChecksumOffload(c.offload);
    EXPECT_EQ(TCPChecksumOffload(), c.offload);
    AppFlow f = flow(c.app, c.dst);
    TCPConnPtr conn = accept(f);  // the SYN-ACK
    ASSERT_NE(conn, nullptr);
    // 3000 bytes exceed the interface's 1500-byte MTU and need several segments, hence the minimum
    // of two TCP packets below.
    EXPECT_EQ(conn->Write(Bytes(3000, 'd')).n, 3000u);
    f.sendData(text("q"));  // the acknowledgement of it
    // The stack's other output keeps its checksums either way.
    send(udpPacket(AP(c.app), AP(c.dst), text("u")));
    ASSERT_TRUE(udp->waitDatagrams(1));
    ASSERT_FALSE(udp->datagrams.back().conn->WriteFrom(text("back"), AP(c.dst)).err);
    udp->datagrams.clear();
    size_t tcpSeen = 0, udpSeen = 0;
    for (const Pkt& p : cap->takeTo(AP(c.app))) {
      if (p.proto == 17) {
        ++udpSeen;
        // Offload clears only the flag for generating TCP checksums, so UDP replies are still
        // summed by the stack.
        EXPECT_TRUE(p.checksumOK);
        continue;
      }
      ++tcpSeen;
      if (c.offload) {
        EXPECT_EQ(p.checksumField, 0);
      } else {
        EXPECT_TRUE(p.checksumOK);
      }
    }
    EXPECT_GE(tcpSeen, 2u);  // the data's segments
    EXPECT_EQ(udpSeen, 1u);
    conn->Abort();
  }
  // The flag sits on the process-wide interface and would carry over to later tests.
  SetTCPChecksumOffload(false);
}

// --- Hot path: counting every operator new made on this thread.

class KeepTCP : public TCPConnHandler {
 public:
  base::Error Handle(const TCPConnPtr& c, const base::AddrPort&) override {
    std::lock_guard lk(mu);
    conn = c;
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  base::CondVar cv;
  TCPConnPtr conn;
};

class CountUDP : public UDPConnHandler {
 public:
  base::Error Connect(const UDPConnPtr& c, const base::AddrPort&) override {
    std::lock_guard lk(mu);
    conn = c;
    return {};
  }
  base::Error ReceiveTo(const UDPConnPtr&, std::span<const uint8_t> data, const base::AddrPort&) override {
    // This runs inside Write on the counted thread, so it must not allocate. The total is atomic
    // because the test polls it without the lock.
    bytes += data.size();
    return {};
  }
  std::mutex mu;
  UDPConnPtr conn;
  std::atomic<size_t> bytes{0};
};

// Packet in, flow read, flow write, UDP in and UDP reply: nothing is
// allocated beyond the stack's own buffers.
TEST(HotPathTest, PacketsInAndOutAllocateNothingBeyondStackBuffers) {
  auto th = std::make_shared<KeepTCP>();
  auto uh = std::make_shared<CountUDP>();
  RegisterTCPConnHandler(th);
  RegisterUDPConnHandler(uh);
  auto cap = std::make_unique<Capture>();
  auto s = NewLWIPStack();
  ASSERT_TRUE(s.ok());
  LWIPStackPtr stack = s.value();
  auto send = [&](const Bytes& b) { ASSERT_TRUE(stack->Write(b).err.ok()); };
  AppFlow f(*cap, send, AP("10.0.0.2:8001"), AP("192.0.2.1:80"));
  ASSERT_TRUE(f.connect());
  TCPConnPtr c;
  {
    std::unique_lock lk(th->mu);
    ASSERT_TRUE(th->cv.wait_for(lk, 5s, [&] { return th->conn != nullptr; }));
    c = th->conn;
  }
  for (int n = 0; n < 5000 && impl(c)->currentState() == tcpConnState::Connecting; ++n) std::this_thread::sleep_for(1ms);
  const base::AddrPort usrc = AP("10.0.0.2:8002"), udst = AP("192.0.2.53:53");
  send(udpPacket(usrc, udst, text("first")));
  // Delivery of the first datagram is awaited, so that the flow's one-time connection work is over
  // before counting begins.
  for (int n = 0; n < 5000 && uh->bytes.load() == 0; ++n) std::this_thread::sleep_for(1ms);
  ASSERT_GT(uh->bytes.load(), 0u);
  UDPConnPtr u;
  {
    std::lock_guard lk(uh->mu);
    u = uh->conn;
  }

  const Bytes payload(100, 'p');
  const Bytes datagram = udpPacket(usrc, udst, payload);
  Bytes readBuf(4096);
  size_t emitted = 0;
  // Storing packets would allocate, so a function that only adds up sizes replaces the capture.
  RegisterOutputFn([&emitted](std::span<const uint8_t> pkt) {
    emitted += pkt.size();
    return base::IoResult{pkt.size(), {}};
  });
  base::IoResult in, rd, wr, uin, uout;
  // The first round warms the buffer pool; the second is counted.
  for (int round = 0; round < 2; ++round) {
    // The segment is built before counting starts because its vectors allocate. Each round the
    // flow writes 100 bytes to the app, so round 1 acknowledges f.rcvNxt + 100; f.rcvNxt itself
    // stays put now that the capture no longer sees output.
    const Bytes segment = tcpPacket(f.app(), f.dst(), ACK | PSH, f.seq, f.rcvNxt + uint32_t(round * payload.size()),
                                    payload);
    f.seq += uint32_t(payload.size());
    testsupport::CountAllocs(round == 1);
    in = stack->Write(segment);
    rd = c->Read(readBuf);
    wr = c->Write(payload);
    uin = stack->Write(datagram);
    uout = u->WriteFrom(payload, udst);
    testsupport::CountAllocs(false);
  }

  EXPECT_EQ(testsupport::CountedAllocs(), 0u);
  EXPECT_TRUE(in.err.ok() && rd.err.ok() && wr.err.ok() && uin.err.ok() && uout.err.ok());
  EXPECT_EQ(rd.n, payload.size());
  EXPECT_EQ(wr.n, payload.size());
  EXPECT_GT(emitted, 0u);
  // The stack closes while the output function is still registered, since aborting the flow can
  // emit packets. The function refers to the local emitted and must be replaced before the test
  // returns.
  stack->Close();
  RegisterOutputFn(nullptr);
  RegisterTCPConnHandler(nullptr);
  RegisterUDPConnHandler(nullptr);
  th->conn.reset();  // the flows hold their handlers
  uh->conn.reset();
}

}  // namespace
}  // namespace core
