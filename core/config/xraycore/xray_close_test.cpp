// Closing stream connections through the engine (half-close, discard,
// flush, close) and the carrier drains under them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "core/config/awg/awg_core.h"
#include "core/config/routelog/loggate.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xraycore/xray_carrier.h"
#include "core/config/xraycore/xray_stream_conn.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/engine/flow.h"
#include "platform/engine/instance.h"
#include "platform/engine/log.h"
#include "platform/engine/mux_worker.h"
#include "tests/support/fresh_process.h"
#include "tests/support/support.h"

namespace config {
namespace {

// An "xray" transport over a freedom outbound redirected to `addr`; behind
// a balancer (so dials carry the leg "px-a") when `pooled`.
xrayTransportPtr closeTestTransport(const std::string& addr, bool pooled) {
  installXrayCarriers();  // the dial hook, as at package start
  std::string json =
      pooled ? fmt::format(
                   R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","settings":{{"redirect":"{}"}}}}],)"
                   R"("routing":{{"rules":[{{"network":"tcp","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}}})",
                   addr)
             : fmt::format(R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","settings":{{"redirect":"{}"}}}}]}})",
                           addr);
  return xrayTestTransport(json, pooled);
}

struct closeSettings {
  int64_t silence = xraySilenceMs.load(), stall = xrayFlushStallMs.load(), cstall = xrayCarrierStallMs.load(),
          cap = xrayCarrierDrainCap.load();
  ~closeSettings() {
    xraySilenceMs.store(silence);
    xrayFlushStallMs.store(stall);
    xrayCarrierStallMs.store(cstall);
    xrayCarrierDrainCap.store(cap);
  }
};

std::span<const uint8_t> closeBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts what the server receives until the end of the stream.
struct uplinkCounter {
  std::atomic<size_t> got{0};
  std::atomic<bool> ended{false};
  void readAll(base::StreamConn& c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = c.Read(buf);
      if (r.n == 0) break;
      got += r.n;
    }
    ended = true;
  }
};

// The app stopped reading while it still sends; the server first sends far
// more than every buffer on the way holds, then reads.  The downlink is read
// and dropped, so the server gets to read the uplink, which arrives whole.
TEST(XrayClose, CloseReadDiscardsTheDownlinkUntilTheUplinkIsDelivered) {
  uplinkCounter up;
  xrayTestServer srv([&](base::StreamConn& c) {
    std::vector<uint8_t> blob(1 << 20, 'd');
    for (int i = 0; i < 48; i++) {
      if (c.Write(blob).err) break;
    }
    up.readAll(c);
  });
  auto t = closeTestTransport(srv.addr(), false);
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_FALSE((*c)->CloseRead());
  std::string msg(1 << 20, 'u');
  ASSERT_FALSE((*c)->Write(closeBytes(msg)).err);
  EXPECT_FALSE((*c)->CloseWrite());
  ASSERT_TRUE(testsupport::Eventually([&] { return up.ended.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(up.got.load(), msg.size());
  (*c)->Close();
}

// An app reset right after a write: the bytes still queued for the server
// reach it before the connection ends, and the relay's pending read sees the
// end of the stream at once.  A plain Close drops them.
TEST(XrayClose, CloseFlushDeliversWhatTheAppWroteBeforeItsReset) {
  uplinkCounter up;
  xrayTestServer srv([&](base::StreamConn& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    up.readAll(c);
  });
  auto t = closeTestTransport(srv.addr(), false);
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c.ok());
  std::string msg(256 * 1024, 'x');
  ASSERT_FALSE((*c)->Write(closeBytes(msg)).err);
  base::Signal readEnded;
  base::Error readErr;
  auto reader = base::spawn("close-read", [&] {
    std::vector<uint8_t> b(64);
    readErr = (*c)->Read(b).err;
    readEnded.Fire();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto* f = dynamic_cast<tun2socks::CloseFlusher*>(c->get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->CloseFlush());
  EXPECT_TRUE(readEnded.WaitFor(std::chrono::seconds(2)));
  reader.Join();
  EXPECT_TRUE(base::errors::Is(readErr, base::ErrEOF())) << readErr.Text();
  ASSERT_TRUE(testsupport::Eventually([&] { return up.ended.load(); }, std::chrono::seconds(5)));
  EXPECT_EQ(up.got.load(), msg.size());
  // A second CloseFlush and a Close after it change nothing.
  EXPECT_FALSE(f->CloseFlush());
  EXPECT_FALSE((*c)->Close());
}

// After an app reset the connection waits for the server's answer: a
// downlink that ends without one is evidence ("rst") against the leg, once;
// a reply inside the window is none.  Only a pool's selector weighs such an
// end: the engine's own balancers alone book nothing.
TEST(XrayClose, AppResetThenServerEndsWithoutReplyIsEvidenceOnce) {
  struct Case {
    const char* name;
    bool reply, selector;
    int failures;
  } cases[] = {{"silent end", false, true, 1},
               {"reply then end", true, true, 0},
               {"silent end without a selector", false, false, 0}};
  for (const auto& tc : cases) {
    closeSettings g;
    xraySilenceMs.store(2000);
    xrayTestServer srv([&](base::StreamConn& c) {
      std::vector<uint8_t> b(64);
      c.Read(b);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (tc.reply) c.Write(closeBytes("ok"));
      c.CloseWrite();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    auto t = closeTestTransport(srv.addr(), true);
    ASSERT_TRUE(t);
    if (tc.selector) t->sel = std::make_shared<xrayRecordingSelector>();
    auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(closeBytes("hello")).err);
    auto* f = dynamic_cast<tun2socks::CloseFlusher*>(c->get());
    ASSERT_NE(f, nullptr);
    f->CloseFlush();
    auto* sc = dynamic_cast<xrayStreamConn*>(c->get());
    ASSERT_NE(sc, nullptr);
    // The flush is over once the tracker no longer waits for it.
    ASSERT_TRUE(testsupport::Eventually([&] { return !sc->appResetFlag(); }, std::chrono::seconds(3))) << tc.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = t->legs.streakOf("px-a");
    EXPECT_EQ(s.count, tc.failures) << tc.name;
    if (tc.failures) {
      EXPECT_EQ(s.why, "the proxy side ended the connection before any reply") << tc.name;
    }
    (*c)->Close();
  }
}

// An app reset while the reply has come in part (inside the stall band,
// 4 to 24 KiB, lately) waits a little for the rest, and a flow whose reply
// never came stays in the flow table a while after its connection ended,
// where the stall scan still finds it; a flow outside the band leaves at
// once.
TEST(XrayClose, AResetInsideTheStallBandKeepsItsFlowAWhile) {
  struct Case {
    const char* name;
    size_t sent;  // reply bytes before the server goes quiet
    bool kept;
  } cases[] = {{"8000 bytes, inside the band", 8000, true}, {"1000 bytes, below the band", 1000, false}};
  const int64_t band = xrayFlushBandMs.load(), keep = xrayFlushBandKeepMs.load();
  xrayFlushBandMs.store(300);
  xrayFlushBandKeepMs.store(1500);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    closeSettings g;
    xrayTestServer srv([&](base::StreamConn& c) {
      std::vector<uint8_t> b(64);
      c.Read(b);
      std::string part(tc.sent, 'r');
      c.Write(closeBytes(part));
      // Then quiet, with the connection open.
      for (int i = 0; i < 40 && c.Read(b).n > 0; i++) {
      }
    });
    auto t = closeTestTransport(srv.addr(), true);
    ASSERT_TRUE(t);
    t->sel = std::make_shared<xrayRecordingSelector>();
    auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(closeBytes("hello")).err);
    size_t got = 0;
    std::vector<uint8_t> buf(4096);
    (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(3));
    while (got < tc.sent) {
      auto r = (*c)->Read(buf);
      ASSERT_GT(r.n, 0u);
      got += r.n;
    }
    auto* f = dynamic_cast<tun2socks::CloseFlusher*>(c->get());
    ASSERT_NE(f, nullptr);
    f->CloseFlush();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(t->flowTable()->count(), tc.kept ? 1 : 0);
    EXPECT_TRUE(testsupport::Eventually([&] { return t->flowTable()->count() == 0; }, std::chrono::seconds(4)));
    (*c)->Close();
    t->inst->Close();
  }
  xrayFlushBandMs.store(band);
  xrayFlushBandKeepMs.store(keep);
}

// Ending the instance's drains (its session is over) ends a flush that
// still waits for a reply, and leaves nothing registered.
TEST(XrayClose, EndedDrainsEndAWaitingFlush) {
  closeSettings g;
  xraySilenceMs.store(20000);
  xrayTestServer srv([](base::StreamConn& c) {
    std::vector<uint8_t> b(64);
    while (c.Read(b).n > 0) {
    }
  });
  auto t = closeTestTransport(srv.addr(), true);
  ASSERT_TRUE(t);
  const size_t before = flowDrainCount();
  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Write(closeBytes("hello")).err);
  dynamic_cast<tun2socks::CloseFlusher*>(c->get())->CloseFlush();
  ASSERT_TRUE(testsupport::Eventually([&] { return flowDrainCount() == before + 1; }, std::chrono::seconds(2)));
  EXPECT_EQ(endFlowDrains(t->inst->drains().get()), 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return flowDrainCount() == before; }, std::chrono::seconds(2)));
  (*c)->Close();
}

// The drains test across epochs: an instance closed during its own session
// keeps its drains (retired); a new session ends them; so does stopping the
// session's drains; an unbound record never counts as ended.
TEST(XrayCarrier, InstanceDrainsFollowTheirSession) {
  xrayInstDrains unbound;
  EXPECT_FALSE(unbound.ended());
  EXPECT_FALSE(xrayDrainsEnded(nullptr));

  const int64_t e1 = nextConnEpoch();
  xrayInstDrains d;
  d.bind(e1);
  d.bind(e1 + 7);  // bound once
  EXPECT_EQ(d.session.load(), e1);
  int stops = 0;
  auto release = flowDrainAdd(&d, [&] { stops++; });
  d.Close();
  EXPECT_TRUE(d.retired.load());
  EXPECT_FALSE(d.ended());
  EXPECT_EQ(stops, 0);
  nextConnEpoch();
  EXPECT_TRUE(d.ended());
  // Closed after its session: stopped, its drains end.
  xrayInstDrains old;
  old.bind(e1);
  flowDrainAdd(&old, [&] { stops++; });
  old.Close();
  EXPECT_TRUE(old.stopped.load());
  EXPECT_EQ(stops, 1);
  release();
  release();  // twice: nothing

  xrayInstDrains cur;
  cur.bind(currentConnEpoch());
  EXPECT_FALSE(cur.ended());
  flowDrainAdd(nullptr, [&] { stops++; });
  stopSessionDrainsOf(nullptr);
  EXPECT_TRUE(cur.ended());
  EXPECT_EQ(stops, 2);
}

// The process's end waits for tasks at work, not for parked ones, and exit
// may wake one (a static's destructor that closes what it waits on) while
// it destroys the statics.  Such a task, ending a flow's drain, a name
// lookup or a log line, finds what it uses still there.  Here a static made
// after the task pool started and before the rows' statics wakes it: exit
// destroys it after theirs.
TEST(ProcessEnd, ATaskWokenAtExitFindsWhatItUses) {
  if (!testsupport::InFreshProcess()) return;
  struct row {
    const char* name;
    std::function<std::function<void()>()> begin;  // answers the end
  };
  static const int owner = 0;
  std::vector<row> rows = {
      {"flow drain", [] { return flowDrainAdd(&owner, [] {}); }},
      {"awg name cache",
       [] {
         awgNameCachePut("vpn.example.test", *base::IPAddr::Parse("192.0.2.7"));
         return std::function<void()>([] { (void)awgNameCacheGet("vpn.example.test"); });
       }},
      {"mux error gate",
       [] {
         gatedRouteLog(muxErrLogGate(), "mux client failed: first");
         return std::function<void()>([] { gatedRouteLog(muxErrLogGate(), "mux client failed: second"); });
       }},
      {"engine log",
       [] {
         engine::SetLogHandler([](std::string_view) {});
         return std::function<void()>([] { engine::Log("a flow ended"); });
       }},
  };
  static auto& woken = *new base::Signal;
  struct wakeAtExit {
    ~wakeAtExit() { woken.Fire(); }
  };
  base::spawn("woken at exit", [rows] {
    static wakeAtExit waker;
    std::vector<std::function<void()>> ends;
    for (const row& r : rows) ends.push_back(r.begin());
    woken.Wait();
    for (size_t i = 0; i < ends.size(); ++i) {
      std::fprintf(stderr, "ending at exit: %s\n", rows[i].name);
      ends[i]();
    }
  }).Detach();
}

// The dial hook records a connection's own carrier sockets (at most 8) and
// a chained dial's socket as its hop only.
TEST(XrayCarrier, DialHookFillsTheSlot) {
  xrayTestServer srv([](base::StreamConn& c) {
    std::vector<uint8_t> b(64);
    while (c.Read(b).n > 0) {
    }
  });
  auto slot = std::make_shared<xrayCarrierSlot>();
  auto flow = std::make_shared<engine::FlowInfo>();
  flow->chain.push_back({"px-a", {}});
  base::Context ctx = base::WithValue(base::Context::Background(), &engine::kFlowKey, flow);
  ctx = base::WithValue(ctx, &xrayCarrierSlotKey, slot);
  std::vector<base::StreamConnPtr> socks;
  for (int i = 0; i < 9; i++) {
    auto c = base::DialTCP(base::Context::Background(), srv.addr());
    ASSERT_TRUE(c.ok());
    socks.push_back(*c);
    xrayCarrierDialHook(ctx, *c);
  }
  EXPECT_EQ(slot->size(), 8u);
  flow->chain.push_back({"px-b", {}});
  xrayCarrierDialHook(ctx, socks[0]);
  EXPECT_EQ(slot->size(), 8u);
  // Sockets that are gone are skipped.
  socks.resize(3);
  EXPECT_EQ(slot->take().size(), 3u);
  EXPECT_EQ(slot->size(), 0u);
  // Without a slot nothing is recorded (and nothing breaks).
  xrayCarrierDialHook(base::Context::Background(), socks[0]);
}

// A server that reads nothing until `readNow`, then everything; and sockets
// to it whose send queues stay full until then.
struct stuckServer {
  std::atomic<bool> readNow{false};
  xrayTestServer srv{[this](base::StreamConn& c) {
    while (!readNow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<uint8_t> b(65536);
    while (c.Read(b).n > 0) {
    }
  }};
  base::StreamConnPtr fill() {
    auto c = base::DialTCP(base::Context::Background(), srv.addr());
    if (!c.ok()) return nullptr;
    std::vector<uint8_t> blob(64 * 1024, 'q');
    (*c)->SetWriteDeadline(base::Now() + std::chrono::milliseconds(300));
    for (int i = 0; i < 256; i++) {
      if ((*c)->Write(blob).err) break;
    }
    (*c)->SetWriteDeadline(std::nullopt);
    return *c;
  }
};

// A drained socket whose server reads everything ends without a line; one
// whose server never reads stalls and logs the stall; a counted drain over
// the cap is refused with the cap and the refusal total.
TEST(XrayCarrier, DrainEndsWhenAckedStallsWhenNotAndRespectsTheCap) {
  closeSettings g;
  stuckServer stuckSrv;
  auto fill = [&] { return stuckSrv.fill(); };
  std::atomic<bool>& readNow = stuckSrv.readNow;
  auto stuck = fill();
  ASSERT_TRUE(stuck);
  auto s = xrayCarrierSendState(stuck);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_FALSE(s->empty);
  EXPECT_TRUE(s->waits);

  sessionLogGatesStart();  // a fresh window for the pool lines
  drainRouteLog();
  auto t0 = base::Now();
  auto d = xrayCarrierDrainBegin({stuck}, t0, std::chrono::milliseconds(200), std::chrono::seconds(60),
                                 xrayCarrierSendState, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(xrayCarrierDrainsRunning(), 1);
  EXPECT_FALSE(d->over(t0 + std::chrono::milliseconds(50), false));
  EXPECT_TRUE(d->over(t0 + std::chrono::milliseconds(250), false));
  EXPECT_NE(drainRouteLog().find("nothing acknowledged for 200ms (fix136 drain)"), std::string::npos);

  xrayCarrierDrainCap.store(1);
  auto second = fill();
  ASSERT_TRUE(second);
  EXPECT_FALSE(xrayCarrierDrainBegin({second}, base::Now(), std::chrono::seconds(30), std::chrono::seconds(60),
                                     xrayCarrierSendState, true));
  EXPECT_NE(drainRouteLog().find("closed without its drain: 1 drains already run (fix136)"), std::string::npos);
  d->end();
  d->end();  // once
  EXPECT_EQ(xrayCarrierDrainsRunning(), 0);

  // The server reads: the drain ends when everything was acknowledged.
  auto d2 = xrayCarrierDrainBegin({second}, base::Now(), std::chrono::seconds(30), std::chrono::seconds(60),
                                  xrayCarrierSendState, true);
  ASSERT_TRUE(d2);
  readNow.store(true);
  ASSERT_TRUE(testsupport::Eventually([&] { return d2->over(base::Now(), false); }, std::chrono::seconds(5)));
  d2->end();
  EXPECT_EQ(drainRouteLog().find("fix136 drain"), std::string::npos);
  // Nothing left to deliver: no drain at all.
  EXPECT_FALSE(xrayCarrierDrainBegin({second}, base::Now(), std::chrono::seconds(30), std::chrono::seconds(60),
                                     xrayCarrierSendState, true));
}

// A retired instance's Mux.Cool worker, empty, whose carrier socket still
// holds unacknowledged bytes is held through the hook the runtime installs:
// let go at once when the instance is not retired, refused beyond the cap,
// let go after 1.5 s when its socket never moved, and let go once the server
// took everything.
TEST(XrayCarrier, RetiredInstancesMuxWorkerIsHeldWhileItsCarrierSends) {
  closeSettings g;
  const int64_t holdCap = xrayMuxHoldCap.load();
  stuckServer stuckSrv;
  auto fill = [&] { return stuckSrv.fill(); };
  std::atomic<bool>& readNow = stuckSrv.readNow;
  installXrayCarriers();  // as at package start
  ASSERT_TRUE(engine::muxRetiredWorkerHook);
  auto instance = [] {
    auto e = engine::Instance::New(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    EXPECT_TRUE(e.ok());
    auto x = std::make_shared<xrayInstance>(*e);
    x->drains()->bind(currentConnEpoch());
    return x;
  };
  // A worker of `inst` whose carrier (dialled through the engine's system
  // dialer, which calls the hook) is `sock`.
  auto worker = [](const xrayInstancePtr& inst, const base::StreamConnPtr& sock) {
    auto up = engine::NewPipe();
    auto down = engine::NewPipe();
    auto w = engine::ClientWorker::Start(engine::Link{down.reader, up.writer}, {}, inst->engine().get());
    auto flow = std::make_shared<engine::FlowInfo>();
    flow->chain.push_back({"px-a", {}});
    base::Context ctx = base::WithValue(base::Context::Background(), &engine::kFlowKey, flow);
    xrayCarrierDialHook(base::WithValue(ctx, &engine::workerContextKey, w), sock);
    w->Retire();
    return w;
  };
  nextConnEpoch();
  sessionLogGatesStart();
  drainRouteLog();

  auto running = instance();
  auto stuck = fill();
  ASSERT_TRUE(stuck);
  auto w0 = worker(running, stuck);
  EXPECT_EQ(xrayMuxCarrierCount(*w0), 1u);
  EXPECT_FALSE(engine::muxRetiredWorkerHook(*w0, false)) << "its instance still runs";

  auto retired = instance();
  retired->Close();  // swapped out during its session: its drains continue
  ASSERT_TRUE(retired->drains()->retired.load());
  auto w1 = worker(retired, stuck);
  const auto t0 = base::Now();
  EXPECT_TRUE(xrayMuxRetiredHoldAt(*w1, false, t0));
  EXPECT_EQ(xrayMuxWorkersHeld(), 1);
  xrayMuxHoldCap.store(1);
  auto w2 = worker(retired, fill());
  EXPECT_FALSE(xrayMuxRetiredHoldAt(*w2, false, t0));
  EXPECT_NE(drainRouteLog().find("closed without waiting for its send queue: 1 are held already (fix140)"),
            std::string::npos);
  EXPECT_TRUE(xrayMuxRetiredHoldAt(*w1, false, t0 + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(xrayMuxRetiredHoldAt(*w1, false, t0 + std::chrono::milliseconds(1600)));
  EXPECT_NE(drainRouteLog().find("closed as before: its path took nothing for 1.5s (fix147)"), std::string::npos);
  EXPECT_EQ(xrayMuxWorkersHeld(), 0);
  EXPECT_FALSE(xrayMuxRetiredHoldAt(*w1, false, t0 + std::chrono::milliseconds(1700))) << "a hold ends once";

  // The server takes everything: the hold ends without a line.
  xrayMuxHoldCap.store(holdCap);
  auto w3 = worker(retired, fill());
  EXPECT_TRUE(engine::muxRetiredWorkerHook(*w3, true));
  readNow.store(true);
  ASSERT_TRUE(testsupport::Eventually([&] { return !engine::muxRetiredWorkerHook(*w3, false); },
                                      std::chrono::seconds(5)));
  EXPECT_EQ(xrayMuxWorkersHeld(), 0);
  EXPECT_EQ(drainRouteLog().find("fix14"), std::string::npos);
  for (auto& w : {w0, w1, w2, w3}) w->Close();
  running->Close();
}

}  // namespace
}  // namespace config
