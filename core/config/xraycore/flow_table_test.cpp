/*
 * Exercises the flow table and its reply-head parser through their public calls, and reads results
 * back from flow state, returned counts and recorded abort texts. Table time stands still until a
 * test advances it, so waits of seconds cost nothing and ages are exact. The reply timer of a
 * marked flow runs on real time instead, so the tests about it shorten the global reply limit,
 * sleep, and set it back to 6000. The usual course is to add flows, report writes and reads with
 * clock steps between them, ask the table, then end the remaining flows.
 */
#include "core/config/xraycore/flow_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/routelog/routelog.h"
#include "tests/support/support.h"

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A table on a clock the test moves by hand.
struct flowTableBed {
  std::shared_ptr<std::atomic<int64_t>> off = std::make_shared<std::atomic<int64_t>>(0);
  base::TimePoint base = base::Now();
  xrayFlowTablePtr ft;
  std::vector<std::string> aborts;
  std::mutex abortMu;

  flowTableBed() {
    // The clock captures the shared offset and a copy of the base rather than the bed, because
    // each flow holds a reference to the table and the table may read its clock after the bed is
    // gone.
    auto o = off;
    auto b = base;
    ft = xrayFlowTable::make([o, b] { return b + std::chrono::nanoseconds(o->load()); });
  }
  void advance(base::Duration d) { off->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }
  base::TimePoint now() const { return ft->now(); }
  xrayFlowPtr add(const std::string& leg, const std::string& dest = "a.example:443", bool udp = false,
                  std::function<int64_t()> pending = nullptr) {
    // The callback keeps a plain pointer to the bed, so a flow must not be aborted after the bed
    // is destroyed; tests declare the bed before their flows. The lock is needed because a reply
    // timer can abort from another thread.
    return ft->add(leg, dest, udp, std::move(pending), [this, dest](const base::Error& e) {
      std::lock_guard lk(abortMu);
      aborts.push_back(dest + ": " + e.Text());
    });
  }
};

std::vector<uint8_t> flowBytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> tlsRecord(int len, uint8_t type = 22) {
  // The length goes high byte first: 900 is 0x0384, giving 3 and 0x84. Type 22 is a handshake
  // record and 23 application data; the payload is filler.
  std::vector<uint8_t> r = {type, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xff)};
  r.resize(5 + static_cast<size_t>(len), 0xab);
  return r;
}

// ---- Reply-head parser ----

TEST(FlowResp, TLSRecordRunsAndHTTPHeadsTellCompleteReplies) {
  // `complete` is what feed() must return right after these bytes, so a case checks each
  // intermediate answer and not just the last one.
  struct step {
    std::vector<uint8_t> bytes;
    bool complete;
  };
  struct tcase {
    const char* name;
    std::vector<step> steps;
    int kind;
  };
  auto big = tlsRecord(16384);
  std::vector<uint8_t> headOnly = tlsRecord(900);
  std::vector<uint8_t> cut = tlsRecord(500);
  // Ten payload bytes are missing from the 505, so the parser is still inside the record when
  // input stops.
  cut.resize(cut.size() - 10);
  // The cut after 3 bytes falls inside the 5-byte record header, so the parser has to carry a
  // partial header over to the next feed.
  std::vector<uint8_t> splitA(headOnly.begin(), headOnly.begin() + 3), splitB(headOnly.begin() + 3, headOnly.end());
  // Limits are tested from just outside: 0x48, 0x01 is 18433, one above the largest accepted
  // record length. Two full records of equal length read as a transfer still running, although
  // each ends on a record boundary; the 900-byte record after them ends it. The bad-type case
  // first completes a good record, showing that giving up can follow a complete reply.
  std::vector<tcase> cases = {
      {"handshake record then a small application record", {{tlsRecord(200), true}, {tlsRecord(80, 23), true}}, 1},
      {"equal full records are a transfer, a short last one ends it",
       {{big, false}, {big, false}, {tlsRecord(900), true}},
       1},
      {"a record header split across reads", {{splitA, false}, {splitB, true}}, 1},
      {"a reply cut inside a record", {{cut, false}}, 1},
      {"a bad record type gives up", {{{22, 3, 3, 0, 5, 1, 2, 3, 4, 5}, true}, {{99, 3, 3, 0, 1, 0}, false}}, 3},
      {"a record longer than 18432 gives up", {{{22, 3, 3, 0x48, 0x01}, false}}, 3},
      {"content length 10", {{flowBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"), false},
                             {flowBytes("67890"), true}},
       2},
      {"two different content lengths give up",
       {{flowBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n"), false}},
       3},
      {"no length and no chunking gives up", {{flowBytes("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc"), false}}, 3},
      {"chunked ends after the zero chunk and the trailer",
       {{flowBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5;x=1\r\nhello\r\n"), false},
        {flowBytes("0\r\n"), false},
        {flowBytes("\r\n"), true}},
       2},
      {"an interim 100 alone is not complete", {{flowBytes("HTTP/1.1 100 Continue\r\n\r\n"), false}}, 2},
      {"an interim 100 then a 204", {{flowBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"), true}}, 2},
      {"a head split across reads", {{flowBytes("HTTP/1.0 200 OK\r\nContent-Le"), false},
                                     {flowBytes("ngth: 0\r\n\r"), false},
                                     {flowBytes("\n"), true}},
       2},
      {"101 gives up", {{flowBytes("HTTP/1.1 101 Switching Protocols\r\n\r\n"), false}}, 3},
      {"a header line without a colon gives up", {{flowBytes("HTTP/1.1 200 OK\r\nbad line\r\n\r\n"), false}}, 3},
      {"a bad chunk size gives up",
       {{flowBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), false}},
       3},
      {"anything else gives up at once", {{flowBytes("SSH-2.0-x\r\n"), false}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new parser, since its state carries over from one feed to the next.
    flowResp r;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(r.feed(c.steps[i].bytes), c.steps[i].complete) << "step " << i;
    }
    EXPECT_EQ(r.kind(), c.kind);
  }
}

// ---- Waits, marks and aborts ----

TEST(FlowTable, AWaitOpensAfterMinTxBytesSinceTheLastReception) {
  // The two values sit on either side of minTx, which is 100. The 50 bytes written before the
  // reception must not count: with 99 the flow has written 149 in total and still has no wait
  // open.
  for (int sent : {99, 100}) {
    SCOPED_TRACE(sent);
    flowTableBed b;
    auto f = b.add("a");
    f->noteTx(50);
    b.advance(milliseconds(10));
    f->noteRx(500);
    b.advance(milliseconds(10));
    f->noteTx(sent);
    b.advance(seconds(7));
    legStall s = b.ft->stalledReply("a", b.now(), true, false);
    EXPECT_EQ(s.flows, sent >= 100 ? 1 : 0);
  }
}

TEST(FlowTable, StalledReplyReportsAWaitOnceAfterCommit) {
  flowTableBed b;
  auto f = b.add("a");
  f->noteTx(100);
  f->noteRx(10);
  b.advance(milliseconds(100));
  f->noteTx(200);
  // The wait opened with the 200-byte write, so it is 3 s old here and not due; four more seconds
  // make it 7 s and due.
  b.advance(seconds(3));
  legStall early = b.ft->stalledReply("a", b.now(), true, false);
  EXPECT_EQ(early.flows, 0);
  EXPECT_NE(early.due, base::TimePoint{}) << "a wait not due yet names when it will be";
  b.advance(seconds(4));
  legStall s = b.ft->stalledReply("a", b.now(), true, false);
  ASSERT_EQ(s.flows, 1);
  EXPECT_EQ(s.deep, 0);
  EXPECT_FALSE(s.freeze);
  ASSERT_TRUE(s.commit);
  // Asking does not change the table. Until commit() runs the same wait is reported again, so a
  // caller may drop a report without losing it.
  EXPECT_EQ(b.ft->stalledReply("a", b.now(), true, false).flows, 1) << "not committed yet";
  s.commit();
  EXPECT_EQ(b.ft->stalledReply("a", b.now(), true, false).flows, 0);
  // The committed wait is what abortStalled closes.
  EXPECT_EQ(b.ft->abortStalled("a"), 1);
  EXPECT_EQ(f->kill(), kFlowKillStall);
  ASSERT_EQ(b.aborts.size(), 1u);
  EXPECT_EQ(b.aborts[0], "a.example:443: " + std::string(kFlowStalledCarrier));
  // done() was not called on this flow; the abort alone takes it out of the table.
  EXPECT_FALSE(b.ft->active());
  // After the abort the wait is gone with the flow: a new flow's fresh wait
  // is reported again.
  auto g = b.add("a");
  g->noteTx(5);
  g->noteRx(5);
  b.advance(milliseconds(10));
  g->noteTx(500);
  b.advance(seconds(7));
  EXPECT_EQ(b.ft->stalledReply("a", b.now(), true, false).flows, 1);
  g->done();
}

TEST(FlowTable, AnActiveUplinkIsSparedByAbortsAndMarks) {
  flowTableBed b;
  auto up = b.add("a", "up.example:443");
  auto idle = b.add("a", "idle.example:443");
  up->noteTx(10);
  up->noteRx(10);
  idle->noteTx(10);
  idle->noteRx(10);
  b.advance(milliseconds(500));
  // Two crossings of 24576-byte multiples within 6 s: the uplink is active.
  up->noteTx(24576);
  b.advance(milliseconds(500));
  // The flow's written total goes from 10 to 24586, past the first multiple, and then to 49162,
  // past the second at 49152. The crossings are 500 ms apart.
  up->noteTx(24576);
  // This write is above minTx and follows a reception, so the idle flow is now waiting for a reply
  // and can be aborted.
  idle->noteTx(200);
  EXPECT_NE(b.ft->uplinkAt("a"), base::TimePoint{});
  b.advance(seconds(1));
  EXPECT_EQ(b.ft->abortWaiting("a", b.now()), 1);
  EXPECT_EQ(idle->kill(), kFlowKillDeadLeg);
  EXPECT_EQ(up->kill(), 0u);
  b.ft->markDead("a");
  EXPECT_EQ(up->mark(), 0u) << "an active uplink carries no dead mark";
  // The spared uplink appears in neither number of the result.
  EXPECT_EQ(b.ft->abortFrozen("a"), std::make_pair(0, 0));
  // Once the uplink has been quiet for 6 s it is no longer spared.
  b.advance(seconds(6));
  // The last crossing is now 7 s old, beyond the 6 s of upWin.
  EXPECT_EQ(b.ft->abortFrozen("a"), std::make_pair(1, 0));
  EXPECT_EQ(up->kill(), kFlowKillDeadLeg);
}

TEST(FlowTable, AbortWaitingWithoutALimitClosesOnlyUDPAndUnansweredFlows) {
  flowTableBed b;
  auto udp = b.add("a", "dns:53", true);
  auto never = b.add("a", "never:443");
  auto waiting = b.add("a", "waiting:443");
  never->noteTx(300);
  waiting->noteTx(10);
  waiting->noteRx(10);
  b.advance(milliseconds(5));
  waiting->noteTx(300);
  // A zero instant means no limit. The UDP flow is closed though it carried nothing, and the flow
  // that never received is closed; the one that had an answer earlier stays open in spite of its
  // new wait.
  EXPECT_EQ(b.ft->abortWaiting("a", base::TimePoint{}), 2);
  EXPECT_EQ(udp->kill(), kFlowKillDeadLeg);
  EXPECT_EQ(never->kill(), kFlowKillDeadLeg);
  EXPECT_EQ(waiting->kill(), 0u);
  b.ft->markDead("a");
  EXPECT_EQ(waiting->mark(), 0u) << "the no-limit abort leaves nothing to mark";
  waiting->done();
}

TEST(FlowTable, AMarkedFlowThatWritesAndHearsNothingIsClosed) {
  // These 60 ms are real time, not table time. The limit is global and read at each arming, so it
  // must be set before the marked flow writes and restored for the tests that follow.
  xrayFlowReplyMs.store(60);
  flowTableBed b;
  auto quiet = b.add("a", "quiet:443");
  auto talks = b.add("a", "talks:443");
  for (auto& f : {quiet, talks}) {
    f->noteTx(10);
    f->noteRx(10);
  }
  // Stamps come from the table clock, so without a step between them the earlier reception, the
  // mark and the later reception would all carry the same stamp.
  b.advance(milliseconds(10));
  b.ft->markDead("a");
  EXPECT_NE(quiet->mark(), 0u);
  EXPECT_NE(talks->mark(), 0u);
  b.advance(milliseconds(10));
  talks->noteRx(5);  // any reception clears the mark first
  EXPECT_EQ(talks->mark(), 0u);
  b.advance(milliseconds(10));
  // Both flows write the same amount; the mark alone decides which of them gets a reply timer that
  // closes it.
  quiet->noteTx(10);
  talks->noteTx(10);
  EXPECT_TRUE(testsupport::Eventually([&] { return quiet->kill() == kFlowKillDeadLeg; }, seconds(3)));
  // Waits 2.5 times the 60 ms limit, so a timer armed by mistake for the other flow would have
  // fired before the check.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(talks->kill(), 0u);
  {
    std::lock_guard lk(b.abortMu);
    ASSERT_EQ(b.aborts.size(), 1u);
    EXPECT_EQ(b.aborts[0], "quiet:443: " + std::string(kFlowStoppedAnswering));
  }
  talks->done();
  xrayFlowReplyMs.store(6000);
}

TEST(FlowTable, AFreshConnectionThatAnswersHealsTheLeg) {
  xrayFlowReplyMs.store(60);
  // Both ways of healing must spare the old flow: an explicit unmark, and a reply on a connection
  // opened after the mark. The old flow hears nothing itself in either run.
  for (bool viaUnmark : {false, true}) {
    SCOPED_TRACE(viaUnmark ? "unmark" : "fresh connection");
    flowTableBed b;
    auto old = b.add("a", "old:443");
    old->noteTx(10);
    old->noteRx(10);
    b.advance(milliseconds(10));
    b.ft->markDead("a");
    ASSERT_NE(old->mark(), 0u);
    b.advance(milliseconds(10));
    if (viaUnmark) {
      b.ft->unmark("a");
    } else {
      auto fresh = b.add("a", "fresh:443");
      fresh->noteTx(10);
      fresh->noteRx(10);
      fresh->done();
    }
    old->noteTx(10);
    // More than three times the reply limit, so the write just made would have closed the flow if
    // its dead mark still counted.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(old->kill(), 0u);
    old->done();
  }
  xrayFlowReplyMs.store(6000);
}

TEST(FlowTable, StallBandCountsFlowsStuckMidReply) {
  flowTableBed b;
  auto stuck = b.add("a", "x:443");
  stuck->noteTx(300);
  // 10000 lies inside the stall band, which runs from 4096 to bandHi - 1, that is 24575.
  stuck->noteRx(10000);
  b.advance(seconds(7));
  EXPECT_EQ(b.ft->stallBand("a", b.now()), std::make_pair(1, 1));
  EXPECT_EQ(b.ft->stallBand("a", b.now() + seconds(24)), std::make_pair(0, 0)) << "31 s is too old";
  // Another flow of the leg passes 32768 bytes after the stall began.
  auto deep = b.add("a", "y:443");
  deep->noteTx(300);
  // 40000 is above bandClear, so it shows that the leg can carry a long reply, and above the band,
  // so this flow is not counted as stuck itself.
  deep->noteRx(40000);
  EXPECT_EQ(b.ft->stallBand("a", b.now()), std::make_pair(0, 0));
  stuck->done();
  deep->done();
}

TEST(FlowTable, StallBandOneCountsRecognisedRepliesPerDestination) {
  flowTableBed b;
  std::vector<xrayFlowPtr> fs;
  auto rec = tlsRecord(16000);
  for (const char* d : {"x:443", "x:443", "y:443"}) {
    auto f = b.add("a", d);
    f->noteTx(300);
    // noteRxData passes the bytes to the reply parser, whereas noteRx takes just a count. 6000
    // bytes of a 16005-byte record are both inside the stall band and recognisably unfinished.
    f->noteRxData(std::span<const uint8_t>(rec.data(), 6000));  // cut inside a record
    fs.push_back(f);
  }
  auto pendingFlow = b.add("a", "x:443", false, [] { return int64_t{100}; });
  pendingFlow->noteTx(300);
  pendingFlow->noteRxData(std::span<const uint8_t>(rec.data(), 6000));
  b.advance(seconds(8));
  EXPECT_EQ(b.ft->stallBandOne("a", b.now(), base::TimePoint{}), 2) << "the flow holding bytes is dropped";
  // The receptions are 8 s old, so with the limit set to now none of them is recent enough.
  EXPECT_EQ(b.ft->stallBandOne("a", b.now(), b.now()), 0) << "only stalls after `since`";
  for (auto& f : fs) f->done();
  pendingFlow->done();
}

TEST(FlowTable, AbortFrozenFreshSparesFlowsThatStillMove) {
  flowTableBed b;
  auto before = b.add("a", "before:443");
  b.advance(seconds(1));
  // The three flows added next open exactly at `from` and are still covered, so the lower bound is
  // inclusive.
  const auto from = b.now();
  auto recent = b.add("a", "recent:443");
  auto dead = b.add("a", "dead:443");
  auto holding = b.add("a", "holding:443", false, [] { return int64_t{7}; });
  for (auto& f : {recent, dead, holding}) f->noteTx(10);
  b.advance(milliseconds(1500));
  recent->noteRx(10);
  b.advance(milliseconds(500));
  // One flow is closed and two are spared: one heard something 500 ms ago, the other still holds 7
  // undelivered bytes. The flow opened before the window is in neither number.
  EXPECT_EQ(b.ft->abortFrozenFresh("a", from, base::TimePoint{}), std::make_pair(1, 2));
  EXPECT_EQ(dead->kill(), kFlowKillDeadLeg);
  EXPECT_EQ(before->kill(), 0u) << "opened before the window";
  // A zero `from` selects nothing; it does not mean an open start.
  EXPECT_EQ(b.ft->abortFrozenFresh("a", base::TimePoint{}, base::TimePoint{}), std::make_pair(0, 0));
  for (auto& f : {before, recent, holding}) f->done();
}

TEST(FlowTable, CloseUDPAndAContainedAbortFault) {
  flowTableBed b;
  auto u = b.add("a", "dns:53", true);
  auto t = b.add("a", "tcp:443");
  EXPECT_EQ(b.ft->closeUDP("a"), 1);
  EXPECT_EQ(u->kill(), kFlowKillUnpin);
  EXPECT_EQ(b.aborts.back(), "dns:53: " + std::string(kFlowRouteUnused));
  EXPECT_FALSE(u->close(kFlowKillStall, base::NewError("again"))) << "an aborted flow is never aborted twice";

  // Empties the log first, so the text found below can only come from the faulty abort.
  drainRouteLog();
  auto faulty = b.ft->add("a", "f:443", false, nullptr, [](const base::Error&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(b.ft->count(), 2);
  // The exception from the callback must not reach the caller: close() still returns true, the
  // flow is gone and the count drops from 2 to 1.
  EXPECT_TRUE(faulty->close(kFlowKillValve, base::NewError("x")));
  EXPECT_TRUE(faulty->gone());
  EXPECT_EQ(b.ft->count(), 1);
  EXPECT_NE(drainRouteLog().find("xray flow table: abort of a valve close"), std::string::npos);
  t->done();
  EXPECT_FALSE(b.ft->active());
}

TEST(FlowTable, LegTimesAndMemoryCandidates) {
  flowTableBed b;
  EXPECT_EQ(b.ft->tcpRxAt("none"), base::TimePoint{});
  b.advance(milliseconds(1));
  auto early = b.add("e", "e:53", true);
  early->noteRx(1);
  EXPECT_EQ(b.ft->udpRxAt("e"), b.now()) << "a leg's first receive counts inside the table's first grain";
  early->done();
  auto t = b.add("a", "t:443", false, [] { return int64_t{4096}; });
  auto u = b.add("a", "u:53", true);
  b.advance(seconds(1));
  t->noteRx(10);
  u->noteRx(10);
  EXPECT_EQ(b.ft->tcpRxAt("a"), b.now());
  EXPECT_EQ(b.ft->udpRxAt("a"), b.now());
  b.advance(milliseconds(10));
  t->noteRx(10);
  // rxGrain is 50 ms, so a reception 10 ms after the last recorded one leaves the leg's time where
  // it was.
  EXPECT_EQ(b.ft->tcpRxAt("a"), b.now() - milliseconds(10)) << "leg times move at most once per grain";
  b.advance(seconds(5));
  std::vector<flowCand> list;
  // The TCP flow has been idle for 5 s and holds 4096 bytes, so it passes both limits. The UDP
  // flow is just as idle but was added without a pending function.
  b.ft->candidates(list, 1000, seconds(2), b.now());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].f, t);
  EXPECT_EQ(list[0].pending, 4096);
  t->done();
  u->done();
}

}  // namespace
}  // namespace config
