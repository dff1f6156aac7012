// The Mux.Cool client worker's own logic, with the test standing in for the
// carrier: it writes the server's frames into the worker's downlink pipe and
// reads what the worker sends from its uplink pipe.  The monitor's ticks are
// shortened through the package settings.
#include "platform/engine/mux_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/engine/flow.h"
#include "platform/engine/mux_client.h"
#include "platform/engine/mux_frame.h"
#include "platform/engine/task_set.h"
#include "tests/support/support.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Restores the package settings and the hook after each test.  The check
// tick keeps its own length except where a test needs it: a worker that no
// session reached for a whole tick closes, and a 10 ms tick could pass on a
// loaded machine before the test placed its first session.
class MuxWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = muxSettings;
    muxSettings.retiredTick = 10ms;
  }
  void TearDown() override {
    muxRetiredWorkerHook = nullptr;
    muxSettings = saved_;
  }

 private:
  MuxSettings saved_;
};

// One worker and the carrier's ends of its two pipes.  The worker's tasks
// run on a set of their own, as in an engine instance, so that the rig ends
// only once they have: a monitor still running would call the hook after the
// test (and what the hook captured) is gone.
struct muxwRig {
  PipePair up;    // the worker writes, the "server" (the test) reads
  PipePair down;  // the test writes the server's frames, the worker reads
  TaskSetPtr tasks = std::make_shared<TaskSet>();
  std::shared_ptr<ClientWorker> w;

  explicit muxwRig(MuxStrategy s = {}, int32_t upLimit = -1) {
    PipeOptions o;
    o.limit = upLimit;
    up = NewPipe(o);
    down = NewPipe();
    w = ClientWorker::Start(Link{down.reader, up.writer}, s, nullptr, tasks);
  }
  ~muxwRig() {
    w->Close();
    EXPECT_TRUE(tasks->Close(5s)) << "a closed worker's tasks end";
  }

  // A session to `target`; the answer is the flow's side {its uplink
  // writer, its downlink reader}.
  struct flowEnds {
    std::shared_ptr<Writer> in;
    std::shared_ptr<Reader> out;
    bool placed = false;
  };
  flowEnds open(Network net = Network::kTCP, PipeOptions outOpts = {}) {
    PipePair in = NewPipe();
    PipePair out = NewPipe(outOpts);
    auto flow = std::make_shared<FlowInfo>();
    flow->chain.push_back({"mux", Destination{net, "127.0.0.1", 53}});
    base::Context ctx = base::WithValue(base::Context::Background(), &kFlowKey, flow);
    bool placed = w->Dispatch(ctx, Link{in.reader, out.writer});
    return {in.writer, out.reader, placed};
  }

  void serverSends(const mux::FrameMeta& m, std::span<const uint8_t> data) {
    std::string f;
    ASSERT_FALSE(mux::AppendFrame(f, m, data));
    ASSERT_FALSE(down.writer->WriteMultiBuffer(CopyToMultiBuffer({reinterpret_cast<const uint8_t*>(f.data()), f.size()})));
  }

  // Frames the worker sent so far (waits up to `wait` for the first bytes).
  std::vector<mux::FrameMeta> frames(base::Duration wait) {
    MultiBuffer mb;
    up.reader->ReadMultiBufferTimeout(mb, wait);
    for (auto& b : mb) {
      if (b) acc.append(reinterpret_cast<const char*>(b->Data()), b->Len());
    }
    std::vector<mux::FrameMeta> out;
    size_t off = 0;
    for (;;) {
      size_t used = 0;
      std::span<const uint8_t> data;
      auto m = mux::ParseFrame({reinterpret_cast<const uint8_t*>(acc.data()) + off, acc.size() - off}, &used, &data);
      if (!m || used == 0) break;
      off += used;
      out.push_back(*m);
    }
    acc.erase(0, off);
    return out;
  }
  std::string acc;
};

std::span<const uint8_t> muxwBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Begin/End of deliveries at given times, then the blocked test at a time.
TEST_F(MuxWorkerTest, HeadOfLineMeterFillsWhileDeliveriesBlockAndDrainsAfter) {
  const base::TimePoint t0 = base::Now();
  struct step {
    int beginMs, endMs;  // endMs < 0: the write is still going on
  };
  struct Case {
    const char* name;
    std::vector<step> writes;
    int atMs;
    bool blocked;
  };
  const Case cases[] = {
      {"never delivered", {}, 0, false},
      {"a quick write", {{0, 10}}, 10, false},
      {"a write blocked for 500 ms, still going", {{0, -1}}, 500, true},
      {"a write blocked for 499 ms, still going", {{0, -1}}, 499, false},
      {"a 600 ms write, just after", {{0, 600}}, 650, true},
      {"a 600 ms write, drained 101 ms later", {{0, 600}}, 701, false},
      {"capped at 1 s: a 3 s write drains in 1 s", {{0, 3000}}, 3000 + 501, false},
      {"two writes of 300 ms back to back", {{0, 300}, {300, 600}}, 600, true},
      {"two writes of 300 ms with a 200 ms gap", {{0, 300}, {500, 800}}, 800, false},
  };
  for (const auto& c : cases) {
    HolMeter m;
    for (const auto& s : c.writes) {
      m.Begin(t0 + std::chrono::milliseconds(s.beginMs));
      if (s.endMs >= 0) m.End(t0 + std::chrono::milliseconds(s.endMs));
    }
    EXPECT_EQ(m.Blocked(t0 + std::chrono::milliseconds(c.atMs)), c.blocked) << c.name;
  }
}

// A worker whose session's delivery is stuck behind an app that does not
// read becomes head-of-line blocked.
std::shared_ptr<muxwRig> blockedWorker(MuxStrategy s = {}) {
  auto rig = std::make_shared<muxwRig>(s);
  auto f = rig->open(Network::kTCP, WithSizeLimit(1));
  EXPECT_TRUE(f.placed);
  std::string chunk(4096, 'd');
  rig->serverSends({1, mux::kKeep, 0, std::nullopt}, muxwBytes(chunk));
  rig->serverSends({1, mux::kKeep, 0, std::nullopt}, muxwBytes(chunk));
  EXPECT_TRUE(testsupport::Eventually([&] { return rig->w->HeadOfLineBlocked(); }, 5s));
  return rig;
}

TEST_F(MuxWorkerTest, PickerSpawnsPastBlockedWorkersUpToTheLimit) {
  muxSettings.holBlockedLevel = 20ms;
  // Three blocked and one full: a new worker is wanted (3 is below 8).
  std::vector<std::shared_ptr<muxwRig>> rigs;
  for (int i = 0; i < 3; i++) rigs.push_back(blockedWorker());
  auto full = std::make_shared<muxwRig>(MuxStrategy{1, 128});
  ASSERT_TRUE(full->open().placed);
  rigs.push_back(full);
  std::vector<std::shared_ptr<ClientWorker>> list;
  for (auto& r : rigs) list.push_back(r->w);
  EXPECT_EQ(FindMuxWorker(list), nullptr);
  // A free worker is taken and moved to the end of the list.
  auto free = std::make_shared<muxwRig>();
  list.insert(list.begin(), free->w);
  EXPECT_EQ(FindMuxWorker(list), free->w);
  EXPECT_EQ(list.back(), free->w);
  // Eight blocked, none full, none free: the first blocked one.
  list.clear();
  rigs.clear();
  for (int i = 0; i < 8; i++) rigs.push_back(blockedWorker());
  for (auto& r : rigs) list.push_back(r->w);
  EXPECT_EQ(FindMuxWorker(list), rigs[0]->w);
  // A retired worker never counts as blocked.
  rigs[7]->w->Retire();
  EXPECT_EQ(FindMuxWorker(list), nullptr);
}

// A retired worker that is empty waits while its uplink holds bytes that do
// not move, for 8 ticks, then closes; one with nothing queued closes on its
// first tick.
TEST_F(MuxWorkerTest, RetiredWorkerWaitsEightStillTicksForItsUplink) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "uplink holds bytes" : "uplink empty");
    muxwRig rig;
    auto f = rig.open();
    ASSERT_TRUE(f.placed);
    if (!queued) (void)rig.frames(100ms);  // the session's frames are taken
    rig.w->Retire();
    const base::TimePoint t0 = base::Now();
    f.in->Close();  // the session ends; its New and End frames are queued
    ASSERT_TRUE(testsupport::Eventually([&] { return rig.w->Closed(); }, 5s));
    const base::Duration took = base::Now() - t0;
    if (queued) {
      EXPECT_GE(took, 8 * muxSettings.retiredTick);
    }
  }
}

// The hook is asked on at most 7 busy ticks in a row (an input task that
// never ends keeps the worker busy); on the 8th the worker closes.
TEST_F(MuxWorkerTest, HoldIsAskedOnSevenBusyTicksAtMost) {
  std::atomic<int> asked{0}, askedBusy{0};
  muxRetiredWorkerHook = [&](ClientWorker&, bool busy) {
    asked++;
    if (busy) askedBusy++;
    return true;
  };
  muxwRig rig(MuxStrategy{}, 1024);  // a carrier that takes nothing
  auto f = rig.open();
  ASSERT_TRUE(f.placed);
  // The session's input blocks on the full uplink, forever.
  std::string blob(64 * 1024, 'u');
  ASSERT_FALSE(f.in->WriteMultiBuffer(CopyToMultiBuffer(muxwBytes(blob))));
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.up.writer->Len() > 0 && f.in->ReadCount() > 0; }, 5s));
  rig.w->Retire();
  // The server ends the session: the worker is empty, its input task is not.
  rig.serverSends({1, mux::kEnd, 0, std::nullopt}, {});
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.w->Closed(); }, 5s));
  EXPECT_EQ(askedBusy.load(), 7);
  EXPECT_EQ(asked.load(), 7);
}

// With the hook keeping it, the worker is held: data for a session it does
// not know is dropped without an End frame (before the hold, such data is
// answered with End).
TEST_F(MuxWorkerTest, EndForAnUnknownSessionUnlessHeld) {
  std::atomic<int> asked{0};  // outlives the rig, whose monitor counts here
  muxwRig rig;
  rig.serverSends({9, mux::kKeep, 0, std::nullopt}, muxwBytes("late"));
  auto fr = rig.frames(2s);
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].session, 9);
  EXPECT_EQ(fr[0].status, mux::kEnd);

  muxRetiredWorkerHook = [&](ClientWorker&, bool) {
    asked++;
    return true;
  };
  rig.w->Retire();
  ASSERT_TRUE(testsupport::Eventually([&] { return asked.load() > 0; }, 5s));
  rig.serverSends({11, mux::kKeep, 0, std::nullopt}, muxwBytes("later"));
  EXPECT_TRUE(rig.frames(200ms).empty());
  EXPECT_FALSE(rig.w->Closed());
}

// An idle active worker whose carrier has not taken its queued uplink waits
// (and refuses sessions meanwhile); it gives up after idleStuckAfter without
// progress while bytes are queued, or closes once the carrier's reader went
// idle.
TEST_F(MuxWorkerTest, IdleWorkerWaitsForItsUplinkThenCloses) {
  muxSettings.checkTick = 10ms;
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "carrier reads" : "carrier stuck");
    // Long enough that the checks below run before a stuck uplink ends the
    // wait on a loaded machine; the reader's return ends it far sooner.
    muxSettings.idleStuckAfter = reads ? 3s : 1s;
    // A worker that closed idle before its first session (the tick passed
    // first) is made again.
    std::unique_ptr<muxwRig> made;
    muxwRig::flowEnds f;
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          made.reset();
          made = std::make_unique<muxwRig>();
          f = made->open();
          return f.placed;
        },
        5s));
    muxwRig& rig = *made;
    const base::TimePoint t0 = base::Now();
    f.in->Close();
    ASSERT_TRUE(testsupport::Eventually([&] { return rig.w->IsFull(); }, 5s)) << "draining counts as full";
    EXPECT_FALSE(rig.open().placed);
    EXPECT_FALSE(rig.w->Closed());
    if (reads) {
      (void)rig.frames(100ms);
      std::thread idle([&] { (void)rig.frames(2s); });  // the reader comes back and waits
      ASSERT_TRUE(testsupport::Eventually([&] { return rig.w->Closed(); }, 5s));
      EXPECT_LT(base::Now() - t0, muxSettings.idleStuckAfter);
      idle.join();
    } else {
      ASSERT_TRUE(testsupport::Eventually([&] { return rig.w->Closed(); }, 5s));
      EXPECT_GE(base::Now() - t0, muxSettings.idleStuckAfter);
    }
  }
}

// A UDP datagram larger than a buffer is dropped whole; the ones after it
// arrive.
TEST_F(MuxWorkerTest, OversizedUDPDatagramIsDroppedNotCut) {
  muxwRig rig;
  auto f = rig.open(Network::kUDP);
  ASSERT_TRUE(f.placed);
  const Destination from{Network::kUDP, "127.0.0.1", 53};
  rig.serverSends({1, mux::kKeep, 0, from}, muxwBytes(std::string(kBufferSize + 1, 'x')));
  rig.serverSends({1, mux::kKeep, 0, from}, muxwBytes(std::string(kBufferSize, 'y')));
  MultiBuffer mb;
  ASSERT_FALSE(f.out->ReadMultiBufferTimeout(mb, 2s));
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb[0]->Len(), kBufferSize);
  EXPECT_EQ(mb[0]->Data()[0], 'y');
}

}  // namespace
}  // namespace engine
