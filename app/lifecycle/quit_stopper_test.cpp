/*
 * Drives the quit sequence against in-memory profiles and checks the finish reason, the log, and
 * the counts of stops, saves, reads and cancels. Apart from one stopper built by hand, the
 * sequence cases go through QuitBed, which wires a fake store, a captured log and a cancel counter
 * into a stopper and turns the asynchronous completion into a return value. Short bounds keep the
 * give-up cases quick. The backstop is tested apart from the sequence, because it concerns how a
 * process ends.
 */
#include "app/lifecycle/quit_stopper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "app/tunnel/fake_profiles.h"
#include "platform/base/runtime.h"
#include "tests/support/fresh_process.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace applifecycle {
namespace {

using apptunnel::testing::FakeProfile;
using apptunnel::testing::FakeStore;

// One quit against the in-memory profiles: its log, its reason and the
// controller's cancels.
struct QuitBed {
  // Declared before the stopper so that it outlives it: the stopper keeps a pointer to the store,
  // and its log callback uses mu and log.
  FakeStore store;
  std::mutex mu;
  std::string log;
  std::atomic<int> cancels{0};
  std::unique_ptr<QuitStopper> stopper;

  explicit QuitBed(double giveUp = 2.3) {
    QuitStopperDeps d;
    d.store = &store;
    d.stopActiveVpn = [this] { ++cancels; };
    d.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      log += line + "\n";
    };
    d.giveUpSeconds = giveUp;
    stopper = std::make_unique<QuitStopper>(d);
  }
  ~QuitBed() { stopper.reset(); }

  std::string quit(double bound = 1.5) {
    std::promise<std::string> reason;
    stopper->begin([&](const std::string& r) { reason.set_value(r); }, bound);
    auto f = reason.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no finish>";
    return f.get();
  }
  std::string logText() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
};

TEST(QuitStopper, NothingUpFinishesAtTheFirstAnswer) {
  QuitBed bed;
  EXPECT_FALSE(bed.stopper->isQuitting());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bed.quit(), "nothing up");
  // Well below the 1.5 s bound, so passing means the read's answer ended the quit and no timeout
  // did.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_TRUE(bed.stopper->isQuitting());
  std::string log = bed.logText();
  EXPECT_NE(log.find("[quit] stopping the VPN before the quit\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[quit] nothing up after "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms (0 session(s) stopped, 0 transport(s) dropped)"), std::string::npos) << log;
  EXPECT_EQ(bed.cancels, 0);
}

TEST(QuitStopper, ConnectedSessionIsStoppedAndTheDisconnectingStatusEndsTheWait) {
  QuitBed bed;
  auto p = bed.store.add("t1", apptunnel::kConnected);
  auto other = bed.store.add("t2", apptunnel::kDisconnected);
  // The system confirms a little later: disconnecting is enough.
  // (The connection's hooks hold it weakly: it owns them.)
  p->fake()->onStop = [weak = std::weak_ptr<apptunnel::testing::FakeConnection>(p->fake())] {
    // The status changes from another thread 120 ms after the stop, so the sequence has to wait
    // for the observer or a tick rather than see the result at once.
    std::thread([weak] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      if (auto c = weak.lock()) c->setStatus(apptunnel::kDisconnecting);
    }).detach();
  };
  EXPECT_EQ(bed.quit(), "the stop was taken");
  EXPECT_EQ(p->fake()->stops, 1);
  EXPECT_EQ(other->fake()->stops, 0);
  EXPECT_EQ(p->saves, 0);
  EXPECT_EQ(p->fake()->observerCount(), 0u);  // observers removed at the finish
  std::string log = bed.logText();
  EXPECT_NE(log.find("[quit] stop issued at "), std::string::npos) << log;
  EXPECT_NE(log.find("(1 session(s) stopped, 0 transport(s) dropped)"), std::string::npos) << log;
}

TEST(QuitStopper, OnDemandIsTurnedOffAndTheStopFollowsTheSave) {
  QuitBed bed;
  auto p = bed.store.add("t1", apptunnel::kConnected);
  p->onDemandEnabled = true;
  p->saveError = netext::NSError::Make("NEVPNErrorDomain", 1, {{"NSLocalizedDescription", "save refused"}});
  // -1 tells a stop that never came from one that came before the save, which would record 0.
  std::atomic<int> savesAtStop{-1};
  p->fake()->onStop = [&savesAtStop, raw = p.get()] {
    savesAtStop = raw->saves;
    raw->fake()->setStatus(apptunnel::kDisconnected);
  };
  EXPECT_EQ(bed.quit(), "the stop was taken");
  EXPECT_FALSE(p->onDemandEnabled);
  EXPECT_EQ(p->saves, 1);
  EXPECT_EQ(savesAtStop, 1);  // stopped only once the save had answered, although it failed
  EXPECT_NE(bed.logText().find("[quit] a VPN profile could not be saved: save refused\n"), std::string::npos) << bed.logText();
}

TEST(QuitStopper, TransportDropDependsOnTheClearAndStartCounters) {
  struct Case {
    const char* name;
    int clears, starts;
    bool dropped;
    std::string reason;
  };
  // Each row gives the clears and starts left in flight, whether the transport goes, and the
  // reason expected; with a start in flight the quit runs to its 0.3 s bound.
  for (const auto& c : std::vector<Case>{
           {"clear in flight", 1, 0, true, "nothing up, the transport dropped"},
           {"clear ended", 0, 0, false, "nothing up"},
           {"clear and start in flight", 1, 1, false, "a start still in flight after 0.3 s: quitting anyway"}}) {
    QuitBed bed;
    auto p = bed.store.add("t1", apptunnel::kDisconnected);
    auto q = bed.store.add("t2", apptunnel::kDisconnected);
    // The second profile has nothing to drop, so it must not be saved in any row.
    q->protocol->providerConfiguration.erase("transport");
    for (int i = 0; i < c.clears; ++i) bed.stopper->noteClearBegan();
    // A pair that begins and ends must leave the count as it was: row two goes 0, 1, 0 and drops
    // nothing.
    bed.stopper->noteClearBegan();
    bed.stopper->noteClearEnded();
    for (int i = 0; i < c.starts; ++i) bed.stopper->noteStartBegan();
    EXPECT_EQ(bed.quit(0.3), c.reason) << c.name;
    EXPECT_EQ(p->protocol->providerConfiguration.contains("transport"), !c.dropped) << c.name;
    EXPECT_EQ(p->saves, c.dropped ? 1 : 0) << c.name;
    EXPECT_EQ(q->saves, 0) << c.name;
    EXPECT_EQ(bed.cancels, c.starts) << c.name;
    if (c.dropped) {
      EXPECT_NE(bed.logText().find("[quit] a sign-out's transport clear was in flight: the saved profile's transport "
                                   "is dropped ("),
                std::string::npos);
    }
  }
}

TEST(QuitStopper, StartThatEndsIsFollowedByAReadAndItsSessionStopped) {
  QuitBed bed;
  auto p = bed.store.add("t1", apptunnel::kDisconnected);
  p->fake()->onStop = [c = p->fake().get()] { c->setStatus(apptunnel::kDisconnected); };
  bed.stopper->noteStartBegan();
  std::thread start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The status is set before the start is noted as ended, so a read that follows finds the
    // session up; the other order could let the quit finish with nothing up.
    p->fake()->setStatus(apptunnel::kConnected);  // the start brought the session up
    bed.stopper->noteStartEnded();
  });
  EXPECT_EQ(bed.quit(1.5), "the stop was taken");
  start.join();
  EXPECT_EQ(p->fake()->stops, 1);
  EXPECT_EQ(bed.cancels, 1);
  // The first read found nothing up; it takes at least one more to find the session.
  EXPECT_GE(bed.store.loadAlls, 2);
  EXPECT_NE(bed.logText().find("(a start in flight: cancelled)"), std::string::npos);
}

TEST(QuitStopper, StartThatNeverEndsIsReReadBoundedlyThenGivenUp) {
  QuitBed bed;
  bed.stopper->noteStartBegan();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bed.quit(0.5), "a start still in flight after 0.5 s: quitting anyway");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  // Read again at most every 200 ms: the first read and two or three more.
  EXPECT_GE(bed.store.loadAlls, 2);
  EXPECT_LE(bed.store.loadAlls, 4);
}

TEST(QuitStopper, UnconfirmedStopAndUnansweredReadAreGivenUp) {
  {
    QuitBed bed;
    bed.store.add("t1", apptunnel::kConnected);  // never leaves connected
    // The 0.2 s count from the stop and lie far below the 2.3 s overall limit, so this reason is
    // given and not the general one.
    EXPECT_EQ(bed.quit(0.2),
              "the stop was not confirmed in 0.2 s: quitting anyway (the system finishes a stop it was given)");
  }
  {
    // A system that never answers the read.
    struct SilentStore : FakeStore {
      // The read blocks on the gate until the test releases it, so the sequence has no answer and
      // giveUpSeconds decides, not the 1.5 s bound.
      std::promise<void> release;
      std::shared_future<void> gate = release.get_future().share();
      netext::NSErrorPtr loadAllFromPreferences(std::vector<vpnprofiles::ProfilePtr>&) override {
        gate.wait();
        return nullptr;
      }
    };
    SilentStore silent;
    QuitStopperDeps d;
    d.store = &silent;
    d.giveUpSeconds = 0.3;
    d.log = [](const std::string&) {};
    QuitStopper stopper(d);
    std::promise<std::string> reason;
    stopper.begin([&](const std::string& r) { reason.set_value(r); }, 1.5);
    auto f = reason.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "the VPN profiles were not read in 0.3 s: quitting anyway");
    silent.release.set_value();  // the stopper waits for its read before it goes
  }
}

TEST(QuitStopper, OnlyTheFirstBeginCompletes) {
  QuitBed bed;
  // Leaves the start counter at 0; at -1 the start noted further down would only bring it back to
  // 0, and the second begin would cancel nothing.
  bed.stopper->noteStartEnded();  // never below zero
  EXPECT_EQ(bed.quit(), "nothing up");
  std::atomic<bool> second{false};
  bed.stopper->noteStartBegan();
  bed.stopper->begin([&](const std::string&) { second = true; }, 1.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second);
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.cancels == 1; }));  // it still cancels the start
}

TEST(QuitStopper, BackstopEndsTheProcessWithoutExitHandlers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The backstop ends the process it is armed in, so it runs in a forked child and the parent
  // reads what that child wrote through the pipe.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Static because the exit handler cannot capture: std::atexit takes a plain function pointer.
    static int out = fds[1];
    std::atexit([] { (void)!write(out, "atexit", 6); });
    QuitStopper::armBackstop(0.2, [](const std::string& line) { (void)!write(out, line.data(), line.size()); });
    // Much longer than the 0.2 s delay; status 3 would show that the backstop had not fired.
    sleep(10);
    std::exit(3);
  }
  // The read loop below stops at end of file, which comes once no process holds the write end, so
  // the parent's copy must go.
  close(fds[1]);
  auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(pid, &status, 0);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Exact equality also shows that the exit handler did not run, as its text would follow the
  // line.
  EXPECT_EQ(got, "[quit] hard exit 0.2 s after the quit began");
}

// A backstop still waiting holds no pool thread: the process's end, which
// waits for tasks at work, does not wait for it.
TEST(QuitStopper, AWaitingBackstopDoesNotHoldTheEnd) {
  if (!testsupport::InFreshProcess()) return;
  QuitStopper::armBackstop(60, [](const std::string&) {}, [] {});
  // The wait must succeed within 2 s although the backstop has nearly 60 s left.
  EXPECT_TRUE(base::WaitForTasksAtExit(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace applifecycle
