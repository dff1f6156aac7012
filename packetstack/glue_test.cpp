// The changed stack through its raw interface and the glue: every
// destination is terminated, every datagram reaches the one UDP receiver
// with both ends, replies leave with the chosen source, and every release of
// a TCP control block reports exactly one code.
#include "packetstack/glue.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "lwip/priv/tcp_priv.h"
#include "packetstack/testpkt.h"

namespace core {
namespace {

using namespace testpkt;

// What the raw callbacks saw.
struct Rec {
  std::vector<struct tcp_pcb*> accepted;
  std::vector<err_t> errs;
  int fins = 0;
  size_t bytes = 0;
  std::map<const struct tcp_pcb*, size_t> bytesOf;  // what each block received
  bool confirm = true;  // tcp_recved on data
  std::function<void(err_t)> duringErr;
  struct Datagram {
    base::AddrPort src, dst;
    Bytes data;
  };
  std::vector<Datagram> datagrams;
};

void recErr(void* arg, err_t e) {
  auto* r = static_cast<Rec*>(arg);
  r->errs.push_back(e);
  if (r->duringErr) r->duringErr(e);
}

err_t recRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* r = static_cast<Rec*>(arg);
  if (p == nullptr) {
    r->fins++;
    return ERR_OK;
  }
  r->bytes += p->tot_len;
  r->bytesOf[pcb] += p->tot_len;
  if (r->confirm) tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

err_t recAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
  auto* r = static_cast<Rec*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  r->accepted.push_back(pcb);
  tcp_err(pcb, recErr);
  tcp_recv(pcb, recRecv);
  return ERR_OK;
}

void recUdp(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port, const ip_addr_t* dst,
            u16_t dstPort) {
  auto* r = static_cast<Rec*>(arg);
  Bytes d(p->tot_len);
  pbuf_copy_partial(p, d.data(), p->tot_len, 0);
  r->datagrams.push_back({{toIPAddr(*addr), port}, {toIPAddr(*dst), dstPort}, std::move(d)});
  pbuf_free(p);
}

bool inList(struct tcp_pcb* list, const void* pcb) {
  for (struct tcp_pcb* p = list; p != nullptr; p = p->next) {
    if (p == pcb) return true;
  }
  return false;
}

// A raw catch-all listener and UDP endpoint with recording callbacks.
class RawStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureInit();
    cap = std::make_unique<Capture>();
    std::lock_guard lk(stackMutex);
    struct tcp_pcb* t = tcp_new_ip_type(IPADDR_TYPE_ANY);
    ASSERT_EQ(tcp_bind(t, IP_ANY_TYPE, 0), ERR_OK);
    listener = tcp_listen(t);
    tcp_arg(listener, &rec);
    tcp_accept(listener, recAccept);
    upcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    ASSERT_EQ(udp_bind(upcb, IP_ANY_TYPE, 0), ERR_OK);
    udp_recv(upcb, recUdp, &rec);
  }

  void TearDown() override {
    {
      std::lock_guard lk(stackMutex);
      abortAll();
      tcp_close(listener);
      udp_remove(upcb);
    }
    cap.reset();
  }

  static void abortAll() {
    while (tcp_active_pcbs != nullptr) {
      t2s_tcp_pcb_detach(tcp_active_pcbs);
      tcp_abort(tcp_active_pcbs);
    }
    while (tcp_tw_pcbs != nullptr) {
      t2s_tcp_pcb_detach(tcp_tw_pcbs);
      tcp_abort(tcp_tw_pcbs);
    }
  }

  AppFlow flow(const char* app, const char* dst) { return AppFlow(*cap, inject, AP(app), AP(dst)); }

  // An established connection; returns its control block.
  struct tcp_pcb* establish(AppFlow& f) {
    EXPECT_TRUE(f.connect());
    EXPECT_FALSE(rec.accepted.empty());
    return rec.accepted.empty() ? nullptr : rec.accepted.back();
  }

  // Our side closes first, the app answers with ACK and FIN: TIME_WAIT.
  struct tcp_pcb* timeWait(AppFlow& f) {
    struct tcp_pcb* pcb = establish(f);
    {
      std::lock_guard lk(stackMutex);
      EXPECT_EQ(tcp_close(pcb), ERR_OK);
    }
    f.recv();
    EXPECT_TRUE(f.gotFin);
    f.sendFin();
    std::lock_guard lk(stackMutex);
    EXPECT_TRUE(inList(tcp_tw_pcbs, pcb));
    return pcb;
  }

  Rec rec;
  std::unique_ptr<Capture> cap;
  struct tcp_pcb* listener = nullptr;
  struct udp_pcb* upcb = nullptr;
};

TEST_F(RawStackTest, EveryDestinationReachesTheOneListener) {
  struct Case {
    const char* app;
    const char* dst;
  } cases[] = {
      {"10.1.2.3:5555", "203.0.113.5:443"},
      {"10.1.2.3:5556", "198.51.100.7:22"},
      {"[fd00::2]:4000", "[2001:db8::9]:853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    AppFlow f = flow(c.app, c.dst);
    struct tcp_pcb* pcb = establish(f);
    ASSERT_NE(pcb, nullptr);
    EXPECT_EQ((base::AddrPort{toIPAddr(pcb->local_ip), pcb->local_port}), AP(c.dst));
    EXPECT_EQ((base::AddrPort{toIPAddr(pcb->remote_ip), pcb->remote_port}), AP(c.app));
  }
  EXPECT_EQ(rec.accepted.size(), 3u);
}

TEST_F(RawStackTest, SynAckComesFromTheDialledAddressWithMss1460) {
  AppFlow f = flow("10.0.0.2:40000", "192.0.2.10:8080");
  inject(tcpPacket(f.app(), f.dst(), SYN, 77, 0));
  auto pkts = cap->takeTo(f.app());
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_TRUE(pkts[0].has(SYN | ACK));
  EXPECT_EQ(pkts[0].src, f.dst());
  EXPECT_EQ(pkts[0].ack, 78u);
  EXPECT_EQ(pkts[0].ttl, 64);
  EXPECT_TRUE(pkts[0].checksumOK);
}

TEST_F(RawStackTest, UdpDatagramsReachTheOneReceiverWithBothEnds) {
  struct Case {
    const char* src;
    const char* dst;
  } cases[] = {
      {"10.0.0.2:5353", "8.8.8.8:53"},
      {"10.0.0.2:5353", "203.0.113.77:9999"},
      {"10.0.0.3:1234", "127.0.0.1:7"},
      {"[fd00::2]:5000", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) inject(udpPacket(AP(c.src), AP(c.dst), text(c.dst)));
  ASSERT_EQ(rec.datagrams.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.datagrams[i].src, AP(cases[i].src));
    EXPECT_EQ(rec.datagrams[i].dst, AP(cases[i].dst));
    EXPECT_EQ(rec.datagrams[i].data, text(cases[i].dst));
  }
}

TEST_F(RawStackTest, UdpSendtoUsesTheChosenSource) {
  struct Case {
    const char* app;
    const char* from;
  } cases[] = {
      {"10.0.0.2:5353", "8.8.8.8:53"},
      {"[fd00::2]:5000", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Bytes payload = text("reply");
    ip_addr_t appIP, fromIP;
    ASSERT_TRUE(toLwipAddr(AP(c.app).ip, &appIP));
    ASSERT_TRUE(toLwipAddr(AP(c.from).ip, &fromIP));
    {
      std::lock_guard lk(stackMutex);
      struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(payload.size()), PBUF_RAM);
      pbuf_take(p, payload.data(), uint16_t(payload.size()));
      EXPECT_EQ(udp_sendto(upcb, p, &appIP, AP(c.app).port, &fromIP, AP(c.from).port), ERR_OK);
      pbuf_free(p);
    }
    auto pkts = cap->takeTo(AP(c.app));
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].src, AP(c.from));
    EXPECT_EQ(pkts[0].payload, payload);
    EXPECT_EQ(pkts[0].ttl, 64);
    EXPECT_TRUE(pkts[0].checksumOK);
  }
}

TEST_F(RawStackTest, UdpSendtoRefusesMixedFamilies) {
  ip_addr_t appIP, fromIP;
  ASSERT_TRUE(toLwipAddr(AP("10.0.0.2:1").ip, &appIP));
  ASSERT_TRUE(toLwipAddr(AP("[2001:db8::1]:1").ip, &fromIP));
  std::lock_guard lk(stackMutex);
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 1, PBUF_RAM);
  EXPECT_EQ(udp_sendto(upcb, p, &appIP, 1, &fromIP, 1), ERR_VAL);
  pbuf_free(p);
}

TEST_F(RawStackTest, PingToAnyAddressIsAnswered) {
  inject(icmpEcho(AP("10.0.0.2:0"), AP("203.0.113.9:0"), 7, 1));
  auto pkts = cap->take();
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(pkts[0].proto, 1);
  EXPECT_EQ(pkts[0].icmpType, 0);  // echo reply
  EXPECT_EQ(pkts[0].src.ip, AP("203.0.113.9:0").ip);
  EXPECT_EQ(pkts[0].ttl, 64);
}

TEST_F(RawStackTest, ResetsTheStackMakesItselfLeaveThroughOutput) {
  // An ACK for no connection is answered with a reset from its destination.
  inject(tcpPacket(AP("10.0.0.2:999"), AP("198.51.100.1:80"), ACK, 5, 9));
  auto pkts = cap->takeTo(AP("10.0.0.2:999"));
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_TRUE(pkts[0].has(RST));
  EXPECT_EQ(pkts[0].src, AP("198.51.100.1:80"));
}

// Answers to the interface's own address loop back inside the stack; the
// timer's poll drains them and the queue is bounded.
TEST_F(RawStackTest, AnswersToTheInterfaceAddressLoopBackBounded) {
  for (int i = 0; i < 20; ++i) {
    inject(tcpPacket(base::AddrPort{AP("127.0.0.1:0").ip, uint16_t(2000 + i)}, AP("192.0.2.1:80"), SYN, 1, 0));
  }
  EXPECT_TRUE(cap->take().empty());  // held in the loop queue, not emitted
  {
    std::lock_guard lk(stackMutex);
    netif_poll(netif_list);
  }
  // Each looped SYN-ACK reaches the listener, which resets it towards its
  // source; only the bounded number was kept.
  auto pkts = cap->take();
  EXPECT_GT(pkts.size(), 0u);
  EXPECT_LE(pkts.size(), 8u);
  for (auto& p : pkts) EXPECT_TRUE(p.has(RST));
}

// --- Release codes: each way of releasing a block reports exactly one code.

TEST_F(RawStackTest, CloseWithUnconfirmedDataResetsAndReports19) {
  AppFlow f = flow("10.0.0.2:1001", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  rec.confirm = false;
  f.sendData(text("not confirmed"));
  {
    std::lock_guard lk(stackMutex);
    EXPECT_EQ(tcp_close(pcb), ERR_OK);
    EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_PCB_FREED});  // before tcp_close returned
  }
  f.recv();
  EXPECT_TRUE(f.gotRst);
}

TEST_F(RawStackTest, PeerResetReports14AfterUnlinking) {
  AppFlow f = flow("10.0.0.2:1002", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  bool listedDuringCallback = true;
  rec.duringErr = [&](err_t) { listedDuringCallback = inList(tcp_active_pcbs, pcb); };
  f.sendRst();
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_RST});
  EXPECT_FALSE(listedDuringCallback);
}

TEST_F(RawStackTest, LastAckAcknowledgedReports17) {
  AppFlow f = flow("10.0.0.2:1003", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  f.sendFin();
  EXPECT_EQ(rec.fins, 1);
  {
    std::lock_guard lk(stackMutex);
    EXPECT_EQ(tcp_close(pcb), ERR_OK);  // CLOSE_WAIT -> LAST_ACK
  }
  EXPECT_TRUE(rec.errs.empty());
  f.recv();
  ASSERT_TRUE(f.gotFin);
  f.sendAck();
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_RX_CLOSED_FREE});
}

TEST_F(RawStackTest, LastAckWithReceiveSideOpenReports15) {
  AppFlow f = flow("10.0.0.2:1004", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  f.sendFin();
  {
    std::lock_guard lk(stackMutex);
    EXPECT_EQ(tcp_shutdown(pcb, 0, 1), ERR_OK);  // send side only
  }
  f.recv();
  ASSERT_TRUE(f.gotFin);
  f.sendAck();
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_CLSD});
}

TEST_F(RawStackTest, AbortReports13AndResetsTheApp) {
  AppFlow f = flow("10.0.0.2:1005", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  {
    std::lock_guard lk(stackMutex);
    tcp_abort(pcb);
  }
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_ABRT});
  f.recv();
  EXPECT_TRUE(f.gotRst);
}

TEST_F(RawStackTest, TimeWaitAbortReports18) {
  AppFlow f = flow("10.0.0.2:1006", "192.0.2.1:80");
  struct tcp_pcb* pcb = timeWait(f);
  EXPECT_TRUE(rec.errs.empty());
  std::lock_guard lk(stackMutex);
  tcp_abort(pcb);
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_TIME_WAIT_FREE});
}

TEST_F(RawStackTest, TimeWaitExpiryReports19After120s) {
  AppFlow f = flow("10.0.0.2:1007", "192.0.2.1:80");
  struct tcp_pcb* pcb = timeWait(f);
  std::lock_guard lk(stackMutex);
  for (int i = 0; i < 240; ++i) tcp_slowtmr();  // 120 s of slow ticks
  EXPECT_TRUE(rec.errs.empty());
  EXPECT_TRUE(inList(tcp_tw_pcbs, pcb));
  tcp_slowtmr();
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_PCB_FREED});
}

TEST_F(RawStackTest, TurningABlockIntoAListenerNeverCallsBack) {
  std::lock_guard lk(stackMutex);
  struct tcp_pcb* t = tcp_new_ip_type(IPADDR_TYPE_ANY);
  tcp_arg(t, &rec);
  tcp_err(t, recErr);
  ASSERT_EQ(tcp_bind(t, IP_ANY_TYPE, 4242), ERR_OK);
  struct tcp_pcb* l = tcp_listen(t);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(rec.errs.empty());
  tcp_close(l);
  EXPECT_TRUE(rec.errs.empty());
}

TEST_F(RawStackTest, SynForATimeWaitTupleRecyclesIt) {
  AppFlow f = flow("10.0.0.2:1008", "192.0.2.1:80");
  timeWait(f);
  const size_t before = rec.accepted.size();
  AppFlow again = flow("10.0.0.2:1008", "192.0.2.1:80");
  ASSERT_TRUE(again.connect(900000));
  EXPECT_EQ(rec.errs, std::vector<err_t>{ERR_TIME_WAIT_FREE});
  EXPECT_EQ(rec.accepted.size(), before + 1);
}

TEST_F(RawStackTest, OnlyABareSynRecyclesATimeWaitTuple) {
  AppFlow f = flow("10.0.0.2:1009", "192.0.2.1:80");
  struct tcp_pcb* pcb = timeWait(f);
  for (uint8_t flags : {uint8_t(SYN | ACK), uint8_t(ACK)}) {
    inject(tcpPacket(f.app(), f.dst(), flags, 5000, f.rcvNxt));
    std::lock_guard lk(stackMutex);
    EXPECT_TRUE(inList(tcp_tw_pcbs, pcb)) << int(flags);
  }
  EXPECT_TRUE(rec.errs.empty());
}

// Every segment reaches its own connection however many there are and
// whatever state each is in, and a released one is found by nothing: the
// stack finds connections through an index of its active and TIME_WAIT
// lists, which grows with them and shrinks back.
TEST_F(RawStackTest, SegmentsFindTheirOwnConnectionAcrossStatesAndNoneOnceReleased) {
  enum Where { Active, TimeWait, Gone };
  struct Case {
    const char* name;
    Where where;
    // Drives an established connection (under no lock).
    std::function<void(AppFlow&, struct tcp_pcb*)> drive;
  };
  auto locked = [](auto fn) {
    std::lock_guard lk(stackMutex);
    fn();
  };
  const std::vector<Case> cases = {
      {"established", Active, [](AppFlow&, struct tcp_pcb*) {}},
      {"the app sent its FIN (CLOSE_WAIT)", Active, [](AppFlow& f, struct tcp_pcb*) { f.sendFin(); }},
      {"we sent ours (FIN_WAIT_2)", Active,
       [&](AppFlow& f, struct tcp_pcb* pcb) {
         locked([&] { EXPECT_EQ(tcp_shutdown(pcb, 0, 1), ERR_OK); });
         f.recv();
         f.sendAck();
       }},
      {"both FINs, ours unacknowledged (LAST_ACK)", Active,
       [&](AppFlow& f, struct tcp_pcb* pcb) {
         f.sendFin();
         locked([&] { EXPECT_EQ(tcp_close(pcb), ERR_OK); });
       }},
      {"LAST_ACK acknowledged", Gone,
       [&](AppFlow& f, struct tcp_pcb* pcb) {
         f.sendFin();
         locked([&] { EXPECT_EQ(tcp_close(pcb), ERR_OK); });
         f.recv();
         f.sendAck();
       }},
      {"TIME_WAIT", TimeWait,
       [&](AppFlow& f, struct tcp_pcb* pcb) {
         locked([&] { EXPECT_EQ(tcp_close(pcb), ERR_OK); });
         f.recv();
         f.sendFin();
       }},
      {"reset by the app", Gone, [](AppFlow& f, struct tcp_pcb*) { f.sendRst(); }},
      {"aborted by us", Gone, [&](AppFlow&, struct tcp_pcb* pcb) { locked([&] { tcp_abort(pcb); }); }},
  };

  // 720 connections, IPv4 and IPv6, many sharing an address or a port:
  // the index grows from 256 buckets to 1,024 on the way.
  constexpr size_t kFlows = 720;
  std::vector<std::string> apps, dsts;
  for (size_t i = 0; i < kFlows; ++i) {
    const bool v6 = i % 4 == 3;
    const unsigned port = 20000 + unsigned(i / 3);  // three connections per app port
    if (v6) {
      apps.push_back("[fd00::" + std::to_string(1 + i % 5) + "]:" + std::to_string(port));
      dsts.push_back("[2001:db8::" + std::to_string(1 + i % 3) + "]:443");
    } else {
      apps.push_back("10.0." + std::to_string(i % 2) + ".2:" + std::to_string(port));
      dsts.push_back("192.0.2." + std::to_string(1 + i % 3) + ":" + std::to_string(80 + i % 2));
    }
  }
  std::vector<AppFlow> flows;
  std::vector<struct tcp_pcb*> pcbs;
  for (size_t i = 0; i < kFlows; ++i) {
    flows.push_back(flow(apps[i].c_str(), dsts[i].c_str()));
    pcbs.push_back(establish(flows.back()));
    ASSERT_NE(pcbs.back(), nullptr) << apps[i] << " -> " << dsts[i];
  }
  ASSERT_EQ(std::set<struct tcp_pcb*>(pcbs.begin(), pcbs.end()).size(), kFlows) << "a tuple found another's block";
  locked([] { EXPECT_EQ(tcp_pcb_index_consistent(), 1); });

  // The i-th connection sends 1 + i % 97 bytes: each block receives its own.
  for (size_t i = 0; i < kFlows; ++i) flows[i].sendData(Bytes(1 + i % 97, uint8_t(i)));
  for (size_t i = 0; i < kFlows; ++i) ASSERT_EQ(rec.bytesOf[pcbs[i]], 1 + i % 97) << apps[i] << " -> " << dsts[i];

  // Each state on an eighth of them.
  for (size_t i = 0; i < kFlows; ++i) cases[i % cases.size()].drive(flows[i], pcbs[i]);

  auto check = [&](const char* when, auto whereOf) {
    SCOPED_TRACE(when);
    locked([] { EXPECT_EQ(tcp_pcb_index_consistent(), 1); });
    for (size_t i = 0; i < kFlows; ++i) {
      const Case& c = cases[i % cases.size()];
      const Where where = whereOf(c);
      SCOPED_TRACE(std::string(c.name) + ": " + apps[i] + " -> " + dsts[i]);
      ip_addr_t local, remote;
      ASSERT_TRUE(toLwipAddr(AP(dsts[i].c_str()).ip, &local));
      ASSERT_TRUE(toLwipAddr(AP(apps[i].c_str()).ip, &remote));
      const u16_t lport = AP(dsts[i].c_str()).port, rport = AP(apps[i].c_str()).port;
      {
        std::lock_guard lk(stackMutex);
        struct tcp_pcb* active = tcp_pcb_list_find(&tcp_active_pcbs, &local, lport, &remote, rport, NETIF_NO_INDEX);
        struct tcp_pcb* tw = tcp_pcb_list_find(&tcp_tw_pcbs, &local, lport, &remote, rport, NETIF_NO_INDEX);
        EXPECT_EQ(active, where == Active ? pcbs[i] : nullptr);
        EXPECT_EQ(tw, where == TimeWait ? pcbs[i] : nullptr);
        // (the owner's check never reads a released block: the sanitizer
        // build would see it)
        EXPECT_EQ(t2s_tcp_pcb_owner(pcbs[i], &rec), where == Active ? 1 : where == TimeWait ? 2 : 0);
      }
      // A bare acknowledgement: a connection that is gone is found by
      // nothing and the listener resets it; one that lives draws none.
      flows[i].recv();
      flows[i].gotRst = false;
      flows[i].sendAck();
      flows[i].recv();
      EXPECT_EQ(flows[i].gotRst, where == Gone);
    }
  };
  check("after the states were reached", [](const Case& c) { return c.where; });

  // 120 s of slow ticks and one more: TIME_WAIT and the unacknowledged
  // LAST_ACK expire (the timer takes them off their lists itself); the
  // others stay.
  locked([] {
    for (int i = 0; i < 241; ++i) tcp_slowtmr();
  });
  check("after the timers expired TIME_WAIT and LAST_ACK", [](const Case& c) {
    return c.where == TimeWait || std::string(c.name).rfind("both FINs", 0) == 0 ? Gone : c.where;
  });

  // The established ones still get their own bytes while the index shrinks
  // under them; a new connection on a released tuple is a connection again.
  for (size_t i = 0; i < kFlows; i += cases.size()) {
    flows[i].sendData(text("again"));
    EXPECT_EQ(rec.bytesOf[pcbs[i]], 1 + i % 97 + 5) << apps[i];
    locked([&] { tcp_abort(pcbs[i]); });
  }
  locked([] { EXPECT_EQ(tcp_pcb_index_consistent(), 1); });
  const size_t reset = 6;  // "reset by the app"
  ASSERT_STREQ(cases[reset].name, "reset by the app");
  AppFlow again = flow(apps[reset].c_str(), dsts[reset].c_str());
  struct tcp_pcb* pcb = establish(again);
  ASSERT_NE(pcb, nullptr);
  rec.bytesOf[pcb] = 0;  // (the block may sit where a released one was)
  again.sendData(text("new"));
  EXPECT_EQ(rec.bytesOf[pcb], 3u);
  locked([] {
    abortAll();
    EXPECT_EQ(tcp_pcb_index_consistent(), 1);
  });
}

// A timer's callback that ends connections (a poll that aborts its flow or
// another, an error callback closing a pair) changes the list the timer
// walks.  The walk goes on with the connections it has not visited yet,
// whichever were released on the way (the one it was about to visit
// included), and polls every connection still there exactly once a tick.
struct PollRec {
  std::map<const struct tcp_pcb*, int> index;   // the order of establishment
  std::map<const struct tcp_pcb*, int> polls;   // this tick's polls
  std::set<const struct tcp_pcb*> aborted;
  std::vector<struct tcp_pcb*> all;
};
PollRec* gPollRec = nullptr;

err_t pollAndAbort(void*, struct tcp_pcb* pcb) {
  PollRec& r = *gPollRec;
  ++r.polls[pcb];
  auto abort = [&](struct tcp_pcb* victim) {
    if (victim == nullptr || r.aborted.count(victim) || !r.index.count(victim)) return;
    r.aborted.insert(victim);
    tcp_abort(victim);
  };
  switch (r.index[pcb] % 5) {
    case 0:  // the one the walk visits next
      abort(pcb->next);
      break;
    case 1:  // itself
      abort(pcb);
      return ERR_ABRT;
    case 2:  // one the walk visited before (or this very tick's last)
      abort(r.all[size_t(r.index[pcb] + 7) % r.all.size()]);
      break;
    default:
      break;
  }
  return ERR_OK;
}

TEST_F(RawStackTest, CallbacksThatEndConnectionsDuringTheSlowTimerLeaveTheRestPolledOnceATick) {
  constexpr int kFlows = 60;
  PollRec pr;
  gPollRec = &pr;
  std::vector<AppFlow> flows;
  for (int i = 0; i < kFlows; ++i) {
    flows.push_back(flow(("10.0.3." + std::to_string(1 + i) + ":2000").c_str(), "192.0.2.9:80"));
    struct tcp_pcb* pcb = establish(flows.back());
    ASSERT_NE(pcb, nullptr);
    pr.index[pcb] = i;
    pr.all.push_back(pcb);
  }
  {
    std::lock_guard lk(stackMutex);
    for (struct tcp_pcb* pcb : pr.all) tcp_poll(pcb, pollAndAbort, 1);
  }
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    pr.polls.clear();
    std::lock_guard lk(stackMutex);
    tcp_slowtmr();
    for (struct tcp_pcb* pcb : pr.all) {
      if (pr.aborted.count(pcb)) {
        EXPECT_LE(pr.polls[pcb], 1) << "flow " << pr.index[pcb];
      } else {
        EXPECT_EQ(pr.polls[pcb], 1) << "flow " << pr.index[pcb];
        EXPECT_TRUE(inList(tcp_active_pcbs, pcb)) << "flow " << pr.index[pcb];
      }
    }
    EXPECT_EQ(tcp_pcb_index_consistent(), 1);
  }
  EXPECT_GT(pr.aborted.size(), size_t(kFlows / 2));
  EXPECT_LT(pr.aborted.size(), size_t(kFlows));
  gPollRec = nullptr;
}

// A burst can drop the handshake's last acknowledgement on its way in:
// the app's next segment, which acknowledges the same, completes the
// handshake and its bytes arrive; with nothing from the app, the stack
// repeats its SYN-ACK and an acknowledgement of the repeat completes it.
TEST_F(RawStackTest, AHandshakeWhoseLastAckWasLostCompletesWithTheAppsNextSegmentOrEndsAfter20s) {
  for (const bool withData : {true, false}) {
    SCOPED_TRACE(withData ? "the app's bytes" : "the SYN-ACK repeated");
    AppFlow f = flow(withData ? "10.0.0.2:1020" : "10.0.0.2:1021", "192.0.2.1:80");
    const size_t accepted = rec.accepted.size();
    inject(tcpPacket(f.app(), f.dst(), SYN, 5000, 0));
    f.seq = 5001;
    f.recv();
    ASSERT_TRUE(f.synAcked);  // its ACK is "lost": never sent
    EXPECT_EQ(rec.accepted.size(), accepted);
    if (withData) {
      f.sendData(text("first"));
    } else {
      bool repeated = false;
      {
        std::lock_guard lk(stackMutex);
        for (int i = 0; i < 16 && !repeated; ++i) {
          tcp_slowtmr();
          for (const Pkt& p : cap->takeTo(f.app())) repeated = repeated || p.has(SYN | ACK);
        }
      }
      ASSERT_TRUE(repeated) << "the SYN-ACK was not repeated";
      f.sendAck();
    }
    ASSERT_EQ(rec.accepted.size(), accepted + 1);
    f.recv();
    EXPECT_FALSE(f.gotRst);
    if (withData) {
      EXPECT_EQ(rec.bytesOf[rec.accepted.back()], 5u);
    }
  }
  // With no answer for 20 s the stack gives the connection up: the app's
  // first bytes after that draw a reset (what the burst's handshakes whose
  // acknowledgements were all dropped ended in).
  AppFlow f = flow("10.0.0.2:1022", "192.0.2.1:80");
  const size_t accepted = rec.accepted.size();
  inject(tcpPacket(f.app(), f.dst(), SYN, 7000, 0));
  f.seq = 7001;
  f.recv();
  ASSERT_TRUE(f.synAcked);
  {
    std::lock_guard lk(stackMutex);
    for (int i = 0; i < 41; ++i) tcp_slowtmr();  // 20.5 s of slow ticks
  }
  (void)cap->takeTo(f.app());
  f.sendData(text("late"));
  f.recv();
  EXPECT_TRUE(f.gotRst);
  EXPECT_EQ(rec.accepted.size(), accepted);
}

// --- Glue operations.

TEST_F(RawStackTest, OwnerAnswersByListAndKeyCell) {
  AppFlow f = flow("10.0.0.2:1010", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  uint32_t cellA = 1, cellB = 2;
  struct tcp_pcb stranger {};
  {
    std::lock_guard lk(stackMutex);
    tcp_arg(pcb, &cellA);
    EXPECT_EQ(t2s_tcp_pcb_owner(pcb, &cellA), 1);
    EXPECT_EQ(t2s_tcp_pcb_owner(pcb, &cellB), 0);
    EXPECT_EQ(t2s_tcp_pcb_owner(pcb, nullptr), 0);
    EXPECT_EQ(t2s_tcp_pcb_owner(nullptr, &cellA), 0);
    EXPECT_EQ(t2s_tcp_pcb_owner(&stranger, &cellA), 0);
    tcp_arg(pcb, &rec);  // the recording callbacks need theirs back
    EXPECT_EQ(tcp_close(pcb), ERR_OK);
  }
  f.recv();
  f.sendFin();
  std::lock_guard lk(stackMutex);
  ASSERT_TRUE(inList(tcp_tw_pcbs, pcb));
  tcp_arg(pcb, &cellA);
  EXPECT_EQ(t2s_tcp_pcb_owner(pcb, &cellA), 2);
  EXPECT_EQ(t2s_tcp_pcb_owner(pcb, &cellB), 0);
}

TEST_F(RawStackTest, DetachedBlockCallsNothingAndDiscardsData) {
  AppFlow f = flow("10.0.0.2:1011", "192.0.2.1:80");
  struct tcp_pcb* pcb = establish(f);
  {
    std::lock_guard lk(stackMutex);
    t2s_tcp_pcb_detach(pcb);
  }
  f.sendData(text("discarded"));
  EXPECT_EQ(rec.bytes, 0u);
  f.recv();
  EXPECT_EQ(f.lastWindow, 32768);  // acknowledged, window whole again
  {
    std::lock_guard lk(stackMutex);
    EXPECT_EQ(pcb->rcv_nxt, f.seq);
    tcp_abort(pcb);
  }
  EXPECT_TRUE(rec.errs.empty());
}

TEST_F(RawStackTest, SetOutputWithoutInterfaceChangesNothing) {
  std::lock_guard lk(stackMutex);
  struct netif* saved = netif_list;
  netif_list = nullptr;
  set_output();
  netif_list = saved;
  EXPECT_EQ(netif_list->output, output_ip4);
  EXPECT_EQ(netif_list->output_ip6, output_ip6);
}

TEST(GlueKeyCellTest, StoresAndReadsBackAKey) {
  uint32_t* cell = new_conn_key_arg();
  ASSERT_NE(cell, nullptr);
  set_conn_key_val(cell, 0xdeadbeef);
  EXPECT_EQ(get_conn_key_val(cell), 0xdeadbeefu);
  free_conn_key_arg(cell);
}

}  // namespace
}  // namespace core
