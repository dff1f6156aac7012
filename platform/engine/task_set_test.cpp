#include "platform/engine/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/engine/task_set_testing.h"

namespace engine {
namespace {

using nlohmann::json;
using tasktest::logHas;
using tasktest::threadsNamed;

TEST(TaskSetTest, CloseRunsTheClosersThenWaitsUntilEveryTaskDroppedWhatItHeld) {
  TaskSet set;
  auto release = base::Signal::Make();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  for (const char* kind : {"ts-a", "ts-a", "ts-b"}) {
    ASSERT_TRUE(set.Spawn(kind, [release, held] {
      release->Wait();
      // Still busy a while after the closer woke it: Close must wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }));
  }
  held.reset();
  set.OnClose([release] { release->Fire(); });
  EXPECT_EQ(set.Running(), 3);
  EXPECT_EQ(set.Running("ts-a"), 2);
  EXPECT_EQ(set.Running("ts-b"), 1);
  EXPECT_FALSE(release->Fired()) << "closers run at Close only";

  EXPECT_TRUE(set.Close(base::seconds(10)));
  EXPECT_EQ(set.Running(), 0);
  EXPECT_TRUE(weak.expired()) << "a task's captures are gone when Close returns";
  EXPECT_EQ(set.Started("ts-a"), 2u);
  EXPECT_EQ(set.Started(), 3u);

  // Closed: refused, and the function never runs.
  std::atomic<bool> ran{false};
  EXPECT_FALSE(set.Spawn("ts-a", [&ran] { ran = true; }));
  EXPECT_FALSE(SpawnTask(&set, "ts-a", [&ran] { ran = true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(set.Started("ts-a"), 2u);
  // A closer registered late runs at once.
  bool late = false;
  set.OnClose([&late] { late = true; });
  EXPECT_TRUE(late);
}

TEST(TaskSetTest, ATaskThatDoesNotEndInTimeIsNamedInTheLog) {
  TaskSet set;
  auto release = base::Signal::Make();
  ASSERT_TRUE(set.Spawn("ts-stuck", [release] { release->Wait(); }));
  ASSERT_TRUE(set.Spawn("ts-quick", [] {}));
  ASSERT_TRUE(testsupport::Eventually([&] { return set.Running("ts-quick") == 0; }));
  {
    slog::LogCapture log;
    EXPECT_FALSE(set.Close(base::milliseconds(100)));
    EXPECT_TRUE(logHas(log, "engine: task did not end in time", "ts-stuck"));
    EXPECT_FALSE(logHas(log, "engine: task did not end in time", "ts-quick"));
  }
  EXPECT_EQ(set.Running("ts-stuck"), 1);
  release->Fire();
  EXPECT_TRUE(set.Close(base::seconds(10)));
  EXPECT_EQ(set.Running(), 0);
}

TEST(TaskSetTest, CloseFromOneOfItsTasksWaitsForTheOthersOnly) {
  TaskSet set;
  auto release = base::Signal::Make();
  set.OnClose([release] { release->Fire(); });
  ASSERT_TRUE(set.Spawn("ts-other", [release] {
    release->Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }));
  std::atomic<int> result{-1};
  std::atomic<int> othersAfter{-1};
  ASSERT_TRUE(set.Spawn("ts-closer", [&set, &result, &othersAfter] {
    const bool ended = set.Close(base::seconds(60));
    othersAfter = set.Running("ts-other");
    result = ended ? 1 : 0;  // last: the test reads both once it is set
  }));
  // Well before the 60 s the wait allows, unless it waits for itself.
  ASSERT_TRUE(testsupport::Eventually([&] { return result.load() >= 0; }, base::seconds(20)))
      << "Close waits for the task it was called from";
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(othersAfter.load(), 0);
  EXPECT_TRUE(set.Close(base::seconds(10)));
}

// SpawnOrRun runs its function exactly once either way: on a task of the
// set while it is open, on the calling thread once it is closed.
TEST(TaskSetTest, SpawnOrRunRunsOnATaskOrHereOnceClosed) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    TaskSet set;
    if (closed) {
      ASSERT_TRUE(set.Close(base::seconds(1)));
    }
    std::atomic<int> runs{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    set.SpawnOrRun("ts-either", [&] {
      onCaller = std::this_thread::get_id() == caller;
      ++runs;
    });
    ASSERT_TRUE(set.Close(base::seconds(10)));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(onCaller.load(), closed);
    EXPECT_EQ(set.Started("ts-either"), closed ? 0u : 1u);
  }
}

TEST(TaskSetTest, ASetDestroyedBeforeItsLastTaskEndsLeavesTheTaskNothingFreed) {
  auto set = std::make_unique<TaskSet>();
  auto release = base::Signal::Make();
  ASSERT_TRUE(set->Spawn("ts-orphan", [release] { release->Wait(); }));
  EXPECT_FALSE(set->Close(base::milliseconds(10)));
  set.reset();
  release->Fire();
  // The task's end still counts it off (on state it keeps alive); the
  // sanitized build sees any touch of freed memory.
  EXPECT_TRUE(testsupport::Eventually([] { return threadsNamed("ts-orphan") == 0; }));
}

// --- every kind of task an instance starts ends before Close returns ---

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A loopback server that hands each accepted connection to `serve` on a
// thread of its own; closing it closes every connection and joins.
class ScriptedPeer {
 public:
  using Serve = std::function<void(base::StreamConn&)>;
  explicit ScriptedPeer(Serve serve) : serve_(std::move(serve)) {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, c = *c] {
          serve_(*c);
          c->Close();
        });
      }
    });
  }
  ~ScriptedPeer() {
    ln_->Close();
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return ln_->Addr().port; }

 private:
  const Serve serve_;
  std::unique_ptr<base::TCPListener> ln_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;
  std::list<std::thread> threads_;
};

void drain(base::StreamConn& c) {
  uint8_t b[4096];
  while (!c.Read(b).err) {
  }
}

bool readN(base::StreamConn& c, size_t n, std::vector<uint8_t>* out = nullptr) {
  std::vector<uint8_t> b(n);
  if (n && base::ReadFull(c, b).err) return false;
  if (out) *out = std::move(b);
  return true;
}

// SOCKS 5 without authentication: CONNECT succeeds and then swallows the
// uplink; UDP ASSOCIATE names a UDP socket of its own and holds the
// control connection open.
void socksServe(base::StreamConn& c) {
  std::vector<uint8_t> h;
  if (!readN(c, 2, &h) || !readN(c, h[1])) return;
  const uint8_t noAuth[] = {5, 0};
  if (c.Write(noAuth).err || !readN(c, 4, &h)) return;
  const uint8_t cmd = h[1];
  size_t addr = h[3] == 1 ? 4 : h[3] == 4 ? 16 : 0;
  if (h[3] == 3) {
    if (!readN(c, 1, &h)) return;
    addr = h[0];
  }
  if (!readN(c, addr + 2)) return;
  base::PacketSocketPtr udp;
  uint16_t port = 0;
  if (cmd == 3) {
    auto u = base::ListenUDP("127.0.0.1:0");
    if (!u) return;
    udp = *u;
    const std::string a = udp->LocalAddr().address;
    port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  const uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (c.Write(ok).err) return;
  drain(c);
  if (udp) udp->Close();
}

// VLESS that answers the request header and ends its side at once (the
// node's EOF), then reads the uplink until it ends.
void vlessEndsAtOnce(base::StreamConn& c) {
  uint8_t b[4096];
  if (c.Read(b).err) return;
  const uint8_t resp[] = {0, 0};
  if (c.Write(resp).err) return;
  c.CloseWrite();
  drain(c);
}

json vlessTo(uint16_t port) {
  return {{"vnext", {{{"address", "127.0.0.1"}, {"port", port}, {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}};
}

TEST(InstanceTasksTest, EveryKindOfTaskEndsBeforeCloseReturns) {
  tasktest::SettingsGuard guard;
  ScriptedPeer socks(socksServe);
  ScriptedPeer vless(vlessEndsAtOnce);
  const json socksServer = {{"servers", {{{"address", "127.0.0.1"}, {"port", socks.Port()}}}}};
  const tasktest::KindCase cases[] = {
      {"Mux.Cool over socks",
       {{"protocol", "socks"}, {"settings", socksServer}, {"mux", {{"enabled", true}, {"concurrency", 4}}}},
       false,
       {"eng-mux-carrier", "eng-mux-out", "eng-mux-mon", "eng-mux-in", "eng-mux-clean"}},
      {"socks UDP association", {{"protocol", "socks"}, {"settings", socksServer}}, true, {"eng-socks-ctl"}},
      {"node EOF watch",
       {{"protocol", "vless"}, {"settings", vlessTo(vless.Port())}},
       false,
       {"eng-eofwatch"},
       {{"levels", {{"0", {{"uplinkOnly", 60}}}}}},
       base::seconds(30)},
  };
  for (const auto& c : cases) tasktest::ExpectKindsEndBeforeCloseReturns(c);
}

}  // namespace
}  // namespace engine
