/*
 * Checks the platform layer of a tunnel from the outside: how the serial queue orders and lends
 * blocks, what routing plan and nftables text come out of given settings, and how resolver files,
 * stored defaults, message sockets and the instance lock behave on a real system. Each test builds
 * its own objects, and those that need files use a fresh temporary folder. A returned error
 * converts to true and a Result converts to true on success, so ASSERT_FALSE around Apply, Set or
 * Restore demands success, while ASSERT_TRUE around Listen or Acquire does. Where another user or
 * process is needed the test forks, and the child reports through its exit status or a pipe.
 */
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/deferred.h"
#include "platform/base/runtime.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/netext/app_messages.h"
#include "platform/netext/instance.h"
#include "platform/base/log_testing.h"
#include "platform/netext/defaults.h"
#include "platform/netext/killswitch.h"
#include "platform/netext/queue.h"
#include "platform/netext/resolver.h"
#include "platform/netext/system_tunnel.h"
#include "tests/support/support.h"

namespace netext {
namespace {

TEST(SerialQueue, DrainWaitsForQueuedBlocksAndReturnsInsideOne) {
  SerialQueue q("test-queue");
  std::atomic<int> ran{0};
  std::promise<void> inner;
  q.Async([&] {
    // Keeps the first block running while the outer Drain is called, so that Drain really has to
    // wait; one that returned early would leave the count below 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran++;
  });
  // A block that drains its own queue must not wait for itself.
  q.Async([&] {
    q.Drain();
    ran++;
    inner.set_value();
  });
  q.Drain();
  EXPECT_EQ(ran.load(), 2);
  // The block has ended by now, so a wait of zero seconds is a plain look: ready means the inner
  // Drain returned and the lines after it ran.
  EXPECT_EQ(inner.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// Blocks queued while the thread looks for work, after it fell asleep, and
// from other threads at once all run, in the order each thread queued them.
TEST(SerialQueue, BlocksQueuedAtAnyMomentRunInOrder) {
  SerialQueue q("test-queue");
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int v) {
    q.Async([&, v] {
      std::lock_guard lk(mu);
      order.push_back(v);
    });
  };
  // With no pause the blocks arrive back to back, 20 microseconds puts them close to the moment
  // the thread runs dry, and 5 milliseconds leaves it time to fall asleep between two blocks.
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(20), std::chrono::microseconds(5000)}) {
    for (int i = 0; i < 50; ++i) {
      add(i);
      std::this_thread::sleep_for(pause);
    }
    auto ran = std::async(std::launch::async, [&] { q.Drain(); });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a block was never run";
    std::lock_guard lk(mu);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    order.clear();
  }
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      // The value carries both producer and position: 2137 is block 137 of thread 2. Positions
      // stay below 200, so v / 1000 and v % 1000 take the two apart again.
      for (int i = 0; i < 200; ++i) add(t * 1000 + i);
    });
  }
  for (auto& t : producers) t.join();
  q.Drain();
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 800u);
  int last[4] = {-1, -1, -1, -1};
  for (int v : order) {
    // How the producers interleave is left open; just the order within one thread is checked.
    // Starting from -1 lets position 0 pass, and strictly rising positions together with the total
    // of 800 also prove that no block was lost or run twice.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

// Which thread runs a block queued from a caller's section, by the queue's
// kind and whether it is idle: only a lending queue with nothing else to run
// leaves the block to the caller, and then not before the section ends.
TEST(SerialQueue, AnIdleLendingQueueRunsABlockAtTheCallersSectionEnd) {
  using CR = SerialQueue::CallerRuns;
  struct Case {
    const char* name;
    CR kind;
    bool inSection;
    bool busy;  // another block runs on the queue's thread meanwhile
    bool onCaller;
  } cases[] = {
      {"lending, in a section, idle", CR::WhenIdle, true, false, true},
      {"lending, in a section, busy", CR::WhenIdle, true, true, false},
      {"lending, no section", CR::WhenIdle, false, false, false},
      {"not lending, in a section", CR::No, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialQueue q("test-queue", c.kind);
    std::promise<std::thread::id> queueThread;
    std::promise<void> release;
    // The block holds its own copy of the future, which a shared_future allows and a plain future
    // does not.
    std::shared_future<void> released = release.get_future().share();
    if (c.busy) {
      q.Async([&, released] {
        queueThread.set_value(std::this_thread::get_id());
        released.wait();
      });
    } else {
      q.Async([&] { queueThread.set_value(std::this_thread::get_id()); });
    }
    // Besides learning the thread's id, this waits until the first block has started. In the busy
    // case the queue's thread is then known to be held in released.wait() when the second block is
    // queued.
    const std::thread::id onQueue = queueThread.get_future().get();
    // The queue's thread is still finishing the block that answered (a
    // queue busy with it lends nothing): a few tries, each after a Drain.
    bool onCaller = false;
    // The pauses grow from 0 to 19 ms. A case that expects the caller to run the block stops at
    // the first success; an idle case that expects the opposite goes through all twenty tries,
    // about 190 ms, and must not see the caller run it once.
    for (int attempt = 0; attempt < 20 && !onCaller; ++attempt) {
      if (!c.busy) {
        q.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
      }
      std::atomic<bool> ran{false};
      std::thread::id ranOn;
      {
        // Optional, so that the cases without a section share this code. The section ends at the
        // closing brace below, which is where a lent block runs, and so after the check that Async
        // has not run it.
        std::optional<base::DeferSection> section;
        if (c.inSection) section.emplace();
        q.Async([&] {
          // The id is a plain variable written before the atomic flag, so whoever sees ran as true
          // may read ranOn without a race. The check inside the section tests the flag first for
          // the same reason.
          ranOn = std::this_thread::get_id();
          ran = true;
        });
        EXPECT_FALSE(ran.load() && ranOn == std::this_thread::get_id()) << "Async must return before the block runs";
      }
      // Comes after the section's end, so the queue stayed busy for the whole section, and before
      // the Drain, which would otherwise wait for a block that nobody releases.
      if (c.busy) release.set_value();
      q.Drain();
      ASSERT_TRUE(ran.load());
      if (ranOn == std::this_thread::get_id()) {
        onCaller = true;
      } else {
        EXPECT_EQ(ranOn, onQueue);
      }
      // The promise can be fulfilled once, and the block that kept the queue busy is gone, so the
      // busy case has a single try.
      if (c.busy) break;
    }
    EXPECT_EQ(onCaller, c.onCaller);
  }
}

// While a block waits for the caller's section to end, blocks queued from
// other threads wait behind it; the queue's thread runs them afterwards, in
// order.  A Drain on the borrowing thread runs the lent block first instead
// of waiting for its own section forever.
TEST(SerialQueue, BlocksQueuedBehindALentOneRunAfterItInOrder) {
  for (const bool drainFirst : {false, true}) {
    SCOPED_TRACE(drainFirst ? "drained in the section" : "section ends");
    SerialQueue q("test-queue", SerialQueue::CallerRuns::WhenIdle);
    std::mutex mu;
    std::vector<int> order;
    auto log = [&](int v) {
      std::lock_guard lk(mu);
      order.push_back(v);
    };
    {
      base::DeferSection section;
      q.Async([&] { log(0); });
      std::thread other([&] {
        for (int i = 1; i <= 20; ++i) q.Async([&, i] { log(i); });
      });
      // Joining first makes sure that all twenty blocks are queued while block 0 is still lent;
      // without it the emptiness check could pass because nothing had been queued behind it yet.
      other.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the queue's thread had time to run them
      {
        std::lock_guard lk(mu);
        EXPECT_TRUE(order.empty()) << "a block ran before the lent one";
      }
      if (drainFirst) {
        q.Drain();
        std::lock_guard lk(mu);
        // One lent block and the twenty behind it: the Drain runs the first on this thread and
        // does not return before the queue's thread has run the others.
        EXPECT_EQ(order.size(), 21u);
      }
    }
    q.Drain();
    std::lock_guard lk(mu);
    // Still 21 in the round that drained inside the section, so the section's end must not run the
    // lent block a second time.
    ASSERT_EQ(order.size(), 21u);
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(order[i], i);
  }
}

// A loop that re-arms itself from its block: the re-arm queued inside the
// lent block goes to the queue's thread, and the loop runs to its end.  A
// queue destroyed while its block waits for the section still runs it.
TEST(SerialQueue, ALentBlockMayQueueMoreAndOutliveItsQueue) {
  std::atomic<int> turns{0};
  std::promise<void> done;
  {
    SerialQueue q("test-queue", SerialQueue::CallerRuns::WhenIdle);
    // Each turn queues the next one until the fiftieth, which fulfils the promise and queues
    // nothing more. The block refers to turn, q and done by reference, so they have to live until
    // that last turn.
    std::function<void()> turn = [&] {
      if (++turns == 50) {
        done.set_value();
        return;
      }
      base::DeferSection section;
      q.Async(turn);
    };
    {
      base::DeferSection section;
      q.Async(turn);
    }
    // Waiting here, inside the scope, keeps q and turn alive while the loop still uses them, and
    // the bound turns a stalled loop into a failure.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(turns.load(), 50);

  std::atomic<bool> ran{false};
  {
    base::DeferSection section;
    auto q = std::make_unique<SerialQueue>("test-queue", SerialQueue::CallerRuns::WhenIdle);
    q->Async([&] { ran = true; });
    q.reset();
    // Destroying the queue neither ran the block nor waited for it; the block stays due at the end
    // of the section, which closes on the next line.
    EXPECT_FALSE(ran.load());
  }
  EXPECT_TRUE(ran.load());
}

// A pooled task that borrows a block may wait inside its section and go on
// on another pool thread: the block is still its own, so its section's end
// (or a Drain of its own) runs it, and a lent block that waits and then
// drains its own queue returns at once.  Keyed by the thread, each of these
// left the block to nobody and the queue stalled behind it.
TEST(SerialQueue, ALendingTaskMayWaitAndMoveThreadsInsideItsSection) {
  if (!base::PooledTasks()) GTEST_SKIP() << "tasks run on threads of their own (ZEPHLIN_TASKS=threads)";
  enum class How { SectionEnds, DrainInSection, BlockWaitsAndDrains };
  const struct Case {
    const char* name;
    How how;
  } cases[] = {
      {"waits, then the section ends", How::SectionEnds},
      {"waits, then drains in the section", How::DrainInSection},
      {"the lent block waits, then drains its own queue", How::BlockWaitsAndDrains},
  };
  // Alternates five sleeps of 200 microseconds with five yields. Each is a point where the pool
  // may take the task off its thread and resume it on another, which is the situation under test.
  auto waitABit = [] {
    for (int k = 0; k < 10; ++k) {
      if (k % 2) {
        base::YieldTask();
      } else {
        base::SleepFor(std::chrono::microseconds(200));
      }
    }
  };
  // Summed over all cases, because a move between threads can be invited but not forced.
  int moved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kTasks = 16;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    // One queue per task, so each queue is idle when its task asks and the block is lent; a shared
    // queue would be busy with the blocks of other tasks.
    for (int i = 0; i < kTasks; ++i) {
      queues.push_back(std::make_unique<SerialQueue>("test-queue", SerialQueue::CallerRuns::WhenIdle));
    }
    std::atomic<int> inTask{0}, byTheEnd{0}, movedHere{0}, ends{0};
    std::vector<base::Task> tasks;
    for (int i = 0; i < kTasks; ++i) {
      SerialQueue& q = *queues[i];
      // Capturing q by reference binds to the queue on the heap, not to the loop's local name, so
      // it stays valid after this turn of the loop. The value of how is copied.
      tasks.push_back(base::spawn("lender", [&, how = c.how] {
        // The task's core identifies the borrower even after it resumes on another thread. The
        // thread id below serves just to count such moves.
        const void* self = base::detail::currentTaskCore();
        const std::thread::id before = std::this_thread::get_id();
        std::atomic<bool> ran{false};
        {
          base::DeferSection section;
          q.Async([&] {
            if (how == How::BlockWaitsAndDrains) {
              waitABit();
              q.Drain();
            }
            // Compared after the block's own waits, so this also covers a block that was resumed
            // on a different thread than it began on.
            if (base::detail::currentTaskCore() == self) ++inTask;
            ran = true;
          });
          waitABit();
          if (std::this_thread::get_id() != before) ++movedHere;
          if (how == How::DrainInSection) q.Drain();
        }
        // Read right after the section closed, so in each of the three cases the block must have
        // finished by then, not merely been handed over.
        if (ran.load()) ++byTheEnd;
        ++ends;
      }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls against a deadline instead of joining, since a Join on a stalled lender would not
    // return and the failure would go unreported.
    while (ends.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool ended = ends.load() == kTasks;
    EXPECT_TRUE(ended) << "a lender stalled";
    EXPECT_EQ(byTheEnd.load(), kTasks) << "a lent block had not run when its section ended";
    EXPECT_EQ(inTask.load(), kTasks) << "a block did not run in the task that borrowed it";
    moved += movedHere.load();
    if (!ended || byTheEnd.load() != kTasks) {
      // A stalled queue never ends its thread: leave it.
      for (auto& q : queues) (void)q.release();
      for (auto& t : tasks) t.Detach();
      return;
    }
    for (auto& t : tasks) t.Join();
  }
  // The checks above have passed, but without a single move they say nothing about changing
  // threads, so the test reports itself as skipped rather than passed.
  if (moved == 0) GTEST_SKIP() << "no lender went on on another thread (a pool of one thread)";
}

TEST(MaskToPrefixLength, ContiguousMasksOnly) {
  struct Case {
    const char* mask;
    std::optional<int> bits;
  } cases[] = {{"0.0.0.0", 0}, {"255.0.0.0", 8}, {"255.255.255.0", 24}, {"255.255.255.255", 32},
               {"240.0.0.0", 4}, {"255.0.255.0", std::nullopt}, {"0.255.255.255", std::nullopt},
               {"printer", std::nullopt}, {"::", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(MaskToPrefixLength(c.mask), c.bits) << c.mask;
}

PacketTunnelNetworkSettings sampleSettings() {
  PacketTunnelNetworkSettings s;
  s.tunnelRemoteAddress = "::";
  IPv4Settings v4;
  v4.addresses = {"172.16.9.1"};
  v4.subnetMasks = {"255.255.255.0"};
  v4.includedRoutes = {IPv4Route::DefaultRoute()};
  v4.excludedRoutes = {{"10.0.0.0", "255.0.0.0"}, {"1.2.3.4", "255.255.255.0"}, {"1.2.3.0", "255.255.255.0"}};
  s.ipv4Settings = v4;
  s.dnsSettings = DNSSettings{{"10.9.9.9"}};
  return s;
}

TEST(PlanRouting, ExcludedRoutesThrowAndIncludedGoIntoTheTun) {
  SystemTunnelOptions o;
  o.routeTable = 777;
  o.socketMark = 0x42;
  o.rulePriority = 100;
  // The 9 is the interface index of the TUN; it has to come back as oif in the routes that lead
  // into the tunnel.
  auto plan = PlanRouting(sampleSettings(), o, 9);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->addresses.size(), 1u);
  EXPECT_EQ(plan->addresses[0].String(), "172.16.9.1/24");
  // The two entries of the same masked network become one route; the DNS
  // server inside 10.0.0.0/8 is routed into the TUN over the exclusion.
  ASSERT_EQ(plan->routes.size(), 4u);
  EXPECT_EQ(plan->routes[0].prefix.Masked().String(), "10.0.0.0/8");
  // A throw route ends the lookup in this table and lets the kernel go on with the next rule, so
  // excluded traffic is routed as if the tunnel's table were not there.
  EXPECT_EQ(plan->routes[0].type, RouteType::Throw);
  EXPECT_EQ(plan->routes[1].prefix.Masked().String(), "1.2.3.0/24");
  EXPECT_EQ(plan->routes[2].prefix.String(), "10.9.9.9/32");
  EXPECT_EQ(plan->routes[2].type, RouteType::Unicast);
  EXPECT_EQ(plan->routes[2].oif, 9);
  EXPECT_EQ(plan->routes[3].prefix.String(), "0.0.0.0/0");
  EXPECT_EQ(plan->routes[3].type, RouteType::Unicast);
  EXPECT_EQ(plan->routes[3].oif, 9);
  for (const auto& r : plan->routes) EXPECT_EQ(r.table, 777u);
  ASSERT_EQ(plan->rules.size(), 2u);
  // The rule for marked packets comes first and sends them to table 254, the kernel's main table;
  // other packets meet the second rule and table 777. In the reverse order, marked packets would
  // be matched by the tunnel's table too.
  EXPECT_EQ(plan->rules[0].fwmark, 0x42u);
  EXPECT_EQ(plan->rules[0].table, 254u);
  EXPECT_EQ(plan->rules[1].fwmark, 0u);
  EXPECT_EQ(plan->rules[1].table, 777u);
  EXPECT_EQ(plan->dnsServers, std::vector<std::string>{"10.9.9.9"});
}

TEST(PlanRouting, ExcludedDefaultWinsOverIncludedDefault) {
  auto s = sampleSettings();
  s.ipv4Settings->excludedRoutes = {{"0.0.0.0", "0.0.0.0"}};
  s.dnsSettings.reset();
  auto plan = PlanRouting(s, SystemTunnelOptions{}, 3);
  ASSERT_TRUE(plan);
  // One route and not two: the included default has the same prefix as the excluded one and is
  // dropped in its favour.
  ASSERT_EQ(plan->routes.size(), 1u);
  EXPECT_EQ(plan->routes[0].type, RouteType::Throw);
}

TEST(PlanRouting, DNSServersInsideAnExclusionGetAHostRouteIntoTheTun) {
  struct Case {
    std::string dns;
    std::string hostRoute;  // empty: none
  } cases[] = {
      {"10.8.0.1", "10.8.0.1/32"},  // behind the server, inside 10.0.0.0/8
      {"1.2.3.9", "1.2.3.9/32"},    // inside a split exclusion
      {"9.9.9.9", ""},              // the default route takes it into the TUN already
      {"1.2.4.4", ""},              // excluded exactly: the exclusion wins
      {"fd00::53", ""},             // no IPv6 settings: not routed here
  };
  for (const auto& c : cases) {
    auto s = sampleSettings();
    s.ipv4Settings->excludedRoutes.push_back({"1.2.4.4", "255.255.255.255"});
    s.dnsSettings = DNSSettings{{c.dns}};
    auto plan = PlanRouting(s, SystemTunnelOptions{}, 3);
    ASSERT_TRUE(plan) << c.dns;
    std::vector<std::string> hosts;
    for (const auto& r : plan->routes) {
      if (r.type == RouteType::Unicast && (r.prefix.bits == 32 || r.prefix.bits == 128)) {
        EXPECT_EQ(r.oif, 3) << c.dns;
        hosts.push_back(r.prefix.String());
      }
    }
    EXPECT_EQ(hosts, c.hostRoute.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.hostRoute})
        << c.dns;
  }
}

TEST(PlanRouting, RefusesUnusableValues) {
  auto s = sampleSettings();
  s.ipv4Settings->excludedRoutes = {{"printer", "255.255.255.0"}};
  // One unreadable entry fails the whole plan; leaving it out silently would send traffic into the
  // tunnel that the settings wanted kept out.
  EXPECT_FALSE(PlanRouting(s, SystemTunnelOptions{}, 3));
  s = sampleSettings();
  s.ipv4Settings->subnetMasks = {"255.0.255.0"};
  EXPECT_FALSE(PlanRouting(s, SystemTunnelOptions{}, 3));
}

TEST(KillSwitchRuleset, MarkTunAndLocalNetworks) {
  KillSwitchSpec spec;
  spec.table = "wendrowtest";
  spec.tunName = "wdr0";
  spec.mark = 0x5a57;
  spec.localNetworks = {*base::Prefix::Parse("10.79.1.2/24"), *base::Prefix::Parse("fd79::2/64")};
  auto off = BuildKillSwitchRuleset(spec);
  ASSERT_TRUE(off);
  EXPECT_NE(off->find("meta mark 0x5a57 accept"), std::string::npos);
  EXPECT_NE(off->find("oifname \"wdr0\" accept"), std::string::npos);
  EXPECT_NE(off->find("reject"), std::string::npos);
  EXPECT_EQ(off->find("10.79.1.0/24"), std::string::npos) << "local networks pass only when asked";
  spec.allowLocalNetworks = true;
  auto on = BuildKillSwitchRuleset(spec);
  ASSERT_TRUE(on);
  EXPECT_NE(on->find("ip daddr { 10.79.1.0/24 } accept"), std::string::npos) << *on;
  EXPECT_NE(on->find("ip6 daddr { fd79::/64 } accept"), std::string::npos) << *on;
}

TEST(KillSwitchRuleset, RefusesNamesThatCouldInjectRules) {
  KillSwitchSpec spec;
  // Copied as it stands, the quote would close the interface name and the semicolon would start a
  // statement of its own in the ruleset.
  spec.tunName = "wdr0\"; flush ruleset";
  spec.mark = 1;
  EXPECT_FALSE(BuildKillSwitchRuleset(spec));
  // Each refused value is replaced by a good one before the next is tried, so every refusal has a
  // single cause.
  spec.tunName = "wdr0";
  spec.table = "x y";
  EXPECT_FALSE(BuildKillSwitchRuleset(spec));
  spec.table = "wendrow";
  // Packets carry mark 0 unless something sets one, so accepting mark 0 would let ordinary traffic
  // out past the kill switch.
  spec.mark = 0;
  EXPECT_FALSE(BuildKillSwitchRuleset(spec));
}

TEST(UserDefaults, RoundTripAndPrivateFiles) {
  testsupport::TempDir dir;
  SetStateRoot(dir.path());
  auto d = UserDefaults::Suite("group.test");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Get("k"));
  ASSERT_FALSE(d->Set("k", "v"));
  // Zero and 0xff bytes would not survive storage that treats the value as a C string or as UTF-8
  // text.
  ASSERT_FALSE(d->SetData("blob", {0, 1, 2, 0xff, 0x10}));
  auto again = UserDefaults::Suite("group.test");
  EXPECT_EQ(again->GetString("k"), "v");
  EXPECT_EQ(again->GetData("blob"), (std::vector<uint8_t>{0, 1, 2, 0xff, 0x10}));
  struct stat st{};
  ASSERT_EQ(::stat(d->path().c_str(), &st), 0);
  // The mask 077 covers the rights of group and others: 0600 leaves 0 and passes, 0640 would leave
  // 040 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_FALSE(again->Remove("k"));
  // Removed through the second handle and asked of the first, so a handle must not keep answering
  // from values it read earlier.
  EXPECT_FALSE(d->Get("k"));
  EXPECT_FALSE(UserDefaults::Suite("../escape"));
  EXPECT_FALSE(ContainerFolder("a/b"));
  auto c = ContainerFolder("group.test");
  ASSERT_TRUE(c);
  ASSERT_EQ(::stat(c->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(ResolverFile, RestoresContentModeAndAbsence) {
  testsupport::TempDir dir;
  dir.Write("resolv.conf", "nameserver 192.0.2.53\noptions edns0\n");
  ::chmod(dir.File("resolv.conf").c_str(), 0640);
  ResolverFile rf(dir.File("resolv.conf"));
  ASSERT_FALSE(rf.Apply({"10.1.1.1", "fd00::53"}));
  auto now = ReadFile(dir.File("resolv.conf"));
  ASSERT_TRUE(now);
  EXPECT_NE(now->find("nameserver 10.1.1.1\n"), std::string::npos);
  EXPECT_NE(now->find("nameserver fd00::53\n"), std::string::npos);
  ASSERT_FALSE(rf.Apply({"10.2.2.2"}));  // a second apply keeps the first backup
  ASSERT_FALSE(rf.Restore());
  EXPECT_EQ(ReadFile(dir.File("resolv.conf")), "nameserver 192.0.2.53\noptions edns0\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("resolv.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Neither sub nor inner exists, so Apply has to make both and Restore has to remove both, not
  // just the file.
  ResolverFile absent(dir.File("sub/inner/resolv.conf"));
  ASSERT_FALSE(absent.Apply({"10.1.1.1"}));
  ASSERT_FALSE(absent.Restore());
  EXPECT_NE(::access(dir.File("sub").c_str(), F_OK), 0) << "the folder made for it is gone again";

  ASSERT_EQ(::symlink("../run/stub.conf", dir.File("link.conf").c_str()), 0);
  ResolverFile link(dir.File("link.conf"));
  ASSERT_FALSE(link.Apply({"10.1.1.1"}));
  ASSERT_FALSE(link.Restore());
  char buf[256] = {};
  // Reads the link's own text, so the target need not exist, and a regular file left in its place
  // would fail the call. One byte is held back because readlink adds no terminating zero.
  ASSERT_GT(::readlink(dir.File("link.conf").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "../run/stub.conf");

  // The line break would smuggle a second nameserver line into the file; true means that Apply
  // returned an error.
  EXPECT_TRUE(ResolverFile(dir.File("x.conf")).Apply({"not-an-ip\nnameserver 6.6.6.6"}));
}

TEST(ResolverFile, BackupOnDiskMendsAnUncleanEnd) {
  testsupport::TempDir dir;
  dir.Write("resolv.conf", "nameserver 192.0.2.53\n");
  {
    ResolverFile crashed(dir.File("resolv.conf"), dir.File("backup.json"));
    ASSERT_FALSE(crashed.Apply({"10.1.1.1"}));
    // No Restore: the run ended here.
  }
  ResolverFile next(dir.File("resolv.conf"), dir.File("backup.json"));
  ASSERT_FALSE(next.Apply({"10.2.2.2"}));
  ASSERT_FALSE(next.Restore());
  EXPECT_EQ(ReadFile(dir.File("resolv.conf")), "nameserver 192.0.2.53\n");
  EXPECT_NE(::access(dir.File("backup.json").c_str(), F_OK), 0);
}

TEST(AppMessages, RoundTripWithAndWithoutReply) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.File("app.sock");
  auto srv = AppMessageServer::Listen(path, {}, [](Bytes m, ReplyHandler reply) {
    if (std::string(m.begin(), m.end()) == "ping") {
      reply(Bytes{'p', 'o', 'n', 'g'});
    } else {
      reply(std::nullopt);
    }
  });
  ASSERT_TRUE(srv) << srv.error().Text();
  auto r = SendAppMessage(path, Bytes{'p', 'i', 'n', 'g'});
  ASSERT_TRUE(r) << r.error().Text();
  // There are three outcomes to tell apart: an error, an answer without content (nullopt, as for
  // "x" below), and an answer with bytes.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), "pong");
  auto none = SendAppMessage(path, Bytes{'x'});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(AppMessages, RefusesAFolderOthersMayWrite) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto srv = AppMessageServer::Listen(dir.File("app.sock"), {}, [](Bytes, ReplyHandler r) { r(std::nullopt); });
  EXPECT_FALSE(srv);
}

TEST(AppMessages, RefusesSendersOfOtherUsersUnread) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to send as another user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.File("app.sock");
  std::atomic<int> handled{0};
  auto srv = AppMessageServer::Listen(path, {4242}, [&](Bytes, ReplyHandler r) {
    handled++;
    r(Bytes{'o', 'k'});
  });
  ASSERT_TRUE(srv);
  // Sends from a child, because the change of user cannot be undone in the test process. Exit
  // status 0 means an answer with content, 1 a refusal or an empty answer, 3 that the user could
  // not be changed, and -1 stands for a child ended by a signal.
  auto sendAs = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once the user id is no longer root's, the process may not change its
      // group.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      auto r = SendAppMessage(path, Bytes{'h', 'i'}, std::chrono::seconds(5));
      ::_exit(r && r->has_value() ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(sendAs(65534), 1) << "nobody is not heard";
  // The server runs in this process and just the sender was forked, so the counter shows whether
  // the handler was called at all.
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(srv.value()->refused(), 1);
  EXPECT_EQ(sendAs(4242), 0) << "the service's user is heard";
  EXPECT_EQ(handled.load(), 1);
}

// New versions of a namespace's resolver file are made beside its folder:
// `ip netns exec` bind-mounts whatever it finds inside.
TEST(ResolverFile, NamespaceFolderSeesOnlyTheFinishedFile) {
  testsupport::TempDir dir;
  const std::string nsDir = dir.path() + "/netns/ns1";
  ASSERT_TRUE(testsupport::Run("mkdir -p " + nsDir).ok());
  EXPECT_EQ(ResolverFile::TempFolderFor(nsDir + "/resolv.conf"), dir.path() + "/netns");
  EXPECT_EQ(ResolverFile::TempFolderFor("/etc/resolv.conf"), "");
  // Opened before the first Apply, so no event is missed, and non-blocking, so the read loop below
  // ends once the queued events are used up.
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, nsDir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  ResolverFile rf(nsDir + "/resolv.conf");
  ASSERT_FALSE(rf.Apply({"10.1.1.1"}));
  ASSERT_FALSE(rf.Apply({"10.2.2.2"}));
  std::vector<std::string> names;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len) names.emplace_back(ev->name);
      // Events vary in length: a fixed header followed by ev->len bytes of padded name, so the
      // next one starts after both.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  // Without an event the loop below would pass with nothing checked.
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) EXPECT_EQ(n, "resolv.conf") << "a file in the namespace's folder";
  ASSERT_FALSE(rf.Restore());
}

TEST(InstanceLock, OneHolderPerNamespaceWhateverTheFolderNamedInTheRefusal) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // A name of this test's own: other test runs share the namespace.
  const std::string name = "wendrow-test/instance-" + std::to_string(::getpid());
  auto first = InstanceLock::Acquire(dir.File("run"), name);
  ASSERT_TRUE(first) << first.error().Text();
  for (const char* folder : {"run", "other-run"}) {
    auto second = InstanceLock::Acquire(dir.File(folder), name);
    ASSERT_FALSE(second) << folder;
    EXPECT_EQ(second.error().Text(),
              "another Wendrow (pid " + std::to_string(::getpid()) + ") runs in this network namespace")
        << folder;
  }
  first->reset();
  EXPECT_TRUE(InstanceLock::Acquire(dir.File("other-run"), name)) << "free again once the holder is gone";
  ::chmod(dir.File("run").c_str(), 0777);
  // The lock taken in the check above was a temporary and is already released, so this refusal
  // comes from the folder's mode and not from a holder.
  EXPECT_FALSE(InstanceLock::Acquire(dir.File("run"), name)) << "a folder others may write to";
}

// A user's process that holds the name (listening or not) locks no run of
// root's out: the runtime folder's lock stands in, and still keeps a second
// run given the same folder out.
TEST(InstanceLock, AHolderThatIsNotRootsLocksNobodyOut) {
  for (const bool listens : {true, false}) {
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string name = "wendrow-test/squatted-" + std::to_string(::getpid());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t squatter = ::fork();
    if (squatter == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // The name goes in after a leading zero byte, which puts it in Linux's abstract namespace,
      // where no file is made. The address length must count exactly that byte and the name, since
      // trailing zeros would become part of it.
      std::memcpy(a.sun_path + 1, name.data(), name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
        _exit(4);
      }
      if (listens && ::listen(fd, 1) != 0) _exit(5);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      _exit(0);
    }
    ::close(ready[1]);
    char c;
    // One byte says that the child holds the name. The parent's own write end is closed above, so
    // if the child exits early this read returns 0 instead of waiting forever, and the exit status
    // tells which step failed.
    if (::read(ready[0], &c, 1) != 1) {
      int st = 0;
      ::waitpid(squatter, &st, 0);
      ::close(ready[0]);
      GTEST_SKIP() << "cannot change user here (" << WEXITSTATUS(st) << ")";
    }
    ::close(ready[0]);
    {
      auto first = InstanceLock::Acquire(dir.File("run"), name);
      ASSERT_TRUE(first) << first.error().Text();
      // A socket that is bound but not listening cannot be connected to, so its owner cannot be
      // asked for; the warning names a process and user in the listening case alone.
      const std::string who = listens ? "pid " + std::to_string(squatter) + " of user 65534" : "a socket nobody listens on";
      EXPECT_EQ((*first)->warning(), "the instance name @" + name + " is held by " + who +
                                         ", not by a Wendrow run by root; locked " + dir.File("run/instance.lock") +
                                         " instead");
      // The lock is taken: a second run given the folder is refused, naming
      // the first.  (Its own process holds it here, so a child asks.)
      pid_t second = ::fork();
      if (second == 0) {
        auto again = InstanceLock::Acquire(dir.File("run"), name);
        // The child's parent is the test process that holds the lock, hence getppid. Leaving by
        // _exit also keeps the child from running the destructor of its inherited copy of first.
        _exit(!again && again.error().Text() == "another Wendrow (pid " + std::to_string(::getppid()) +
                                                     ") runs in this network namespace"
                  ? 0
                  : 1);
      }
      int st = 0;
      ::waitpid(second, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second run got in, listens=" << listens;
    }
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    auto after = InstanceLock::Acquire(dir.File("run"), name);
    ASSERT_TRUE(after);
    // With the other process killed and reaped the abstract name can be bound again; an empty
    // warning shows that the name itself was locked and not the folder's file in its stead.
    EXPECT_EQ((*after)->warning(), "") << "the name is free again";
  }
}

class AppMessageServing : public ::testing::Test {
 protected:
  // Mode 0755 denies others the write access that makes Listen refuse, and still lets other users
  // reach the socket.
  void SetUp() override { ::chmod(dir.path().c_str(), 0755); }
  std::string path() const { return dir.File("app.sock"); }
  // A connection that says nothing.
  int stall() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies no terminator; the zeros from sa{} provide it.
    std::memcpy(sa.sun_path, path().c_str(), path().size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  testsupport::TempDir dir;
};

TEST_F(AppMessageServing, ASecondServerOnALiveSocketIsRefused) {
  auto echo = [](Bytes m, ReplyHandler r) { r(std::move(m)); };
  auto first = AppMessageServer::Listen(path(), {}, echo);
  ASSERT_TRUE(first);
  auto second = AppMessageServer::Listen(path(), {}, echo);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("in use"), std::string::npos) << second.error().Text();
  EXPECT_TRUE(SendAppMessage(path(), Bytes{'a'})) << "the first still serves";
  // Close also has to remove the socket file: the mknod below fails when the path still exists.
  first.value()->Close();
  // A socket file nobody listens on is stale and taken over.
  ASSERT_EQ(::mknod(path().c_str(), S_IFSOCK | 0600, 0), 0);
  EXPECT_TRUE(AppMessageServer::Listen(path(), {}, echo));
}

TEST_F(AppMessageServing, StalledSendersDelayNobody) {
  AppMessageLimits limits;
  // Far longer than the 2 seconds allowed below, so the silent connections cannot time out in time
  // to help; the message has to be served while they are all still open.
  limits.readDeadline = std::chrono::seconds(20);
  auto srv = AppMessageServer::Listen(path(), {}, [](Bytes m, ReplyHandler r) { r(std::move(m)); }, limits);
  ASSERT_TRUE(srv);
  std::vector<int> stalled;
  for (int i = 0; i < 17; ++i) stalled.push_back(stall());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = SendAppMessage(path(), Bytes{'h', 'i'}, std::chrono::seconds(3));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  for (int fd : stalled) ::close(fd);
}

TEST_F(AppMessageServing, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  AppMessageLimits limits;
  limits.maxConnections = 2;
  limits.readDeadline = std::chrono::seconds(20);
  auto srv = AppMessageServer::Listen(path(), {}, [](Bytes m, ReplyHandler r) { r(std::move(m)); }, limits);
  ASSERT_TRUE(srv);
  int a = stall(), b = stall();
  // Connecting can succeed before the server has taken up and counted the silent connections, so
  // the first message may still get through; the refusal is waited for.
  ASSERT_TRUE(testsupport::Eventually([&] { return !SendAppMessage(path(), Bytes{'x'}, std::chrono::seconds(2)); }));
  EXPECT_GE(srv.value()->refused(), 1);
  ::close(a);
  EXPECT_TRUE(testsupport::Eventually([&] { return bool(SendAppMessage(path(), Bytes{'x'})); }))
      << "served again once a place is free";
  ::close(b);
}

TEST_F(AppMessageServing, OverlongMessagesAndFailuresAreErrorAnswers) {
  auto srv = AppMessageServer::Listen(path(), {}, [](Bytes m, ReplyHandler r) {
    if (std::string(m.begin(), m.end()) == "bad") return r.Fail("invalid message");
    r(std::nullopt);
  });
  ASSERT_TRUE(srv);
  auto bad = SendAppMessage(path(), Bytes{'b', 'a', 'd'});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "app message refused: invalid message");
  // A raw sender announcing more than the cap hears why, unread.
  int fd = stall();
  // Announces a length far above the cap and sends no body, so the answer has to follow from the
  // header alone.
  const uint8_t hdr[4] = {0x7f, 0xff, 0xff, 0xff};
  ASSERT_EQ(::write(fd, hdr, 4), 4);
  uint8_t answer[128] = {};
  ssize_t n = 0;
  // Collects the answer until the server closes the connection, as it may arrive in several
  // pieces.
  for (ssize_t got; (got = ::read(fd, answer + n, sizeof answer - n)) > 0;) n += got;
  ::close(fd);
  // The text starts at byte 5, after the status byte and four more, so more than 5 bytes must have
  // come before n - 5 is used as a length.
  ASSERT_GT(n, 5);
  EXPECT_EQ(answer[0], 2);
  EXPECT_NE(std::string(reinterpret_cast<char*>(answer + 5), n - 5).find("message too long"), std::string::npos);
}

TEST_F(AppMessageServing, RefusalsAreLoggedRateLimited) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to send as another user";
  auto srv = AppMessageServer::Listen(path(), {}, [](Bytes, ReplyHandler r) { r(std::nullopt); });
  ASSERT_TRUE(srv);
  slog::LogCapture cap;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    for (int i = 0; i < 300; ++i) (void)SendAppMessage(path(), Bytes{'x'}, std::chrono::seconds(1));
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The child may exit before the server has counted its last connection, so the total is waited
  // for. It must reach all 300, since the limit applies to log lines and not to the count.
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.value()->refused() == 300; }));
  int lines = 0;
  for (const auto& l : cap.Lines()) lines += l.find("app message refused") != std::string::npos;
  EXPECT_EQ(lines, 1) << "one line per interval";
}

}  // namespace
}  // namespace netext
