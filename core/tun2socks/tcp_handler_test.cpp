/*
 * Runs the TCP relay and the dial handler against in-memory connections, with the test thread
 * playing both the application and the server. Each fake connection is built from two Pipe queues:
 * the test puts bytes into one and drains the other, while relay runs on a thread of its own and
 * moves data between them. The linger time, the policy hooks, the dial limit and the relay buffer
 * pool are shared by the whole process, so the fixtures restore the settings after each test and
 * the pool tests compare with a count taken at their start.
 */
#include "core/tun2socks/tcp_handler.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "core/tun2socks/buffer_pool.h"
#include "core/tun2socks/hooks.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "tests/support/scripted_conn.h"
#include "tests/support/support.h"

namespace tun2socks {
namespace {

using namespace std::chrono_literals;

// One direction of a connection: bytes, an end, and an error to hand out.
struct Pipe {
  // Guards the fields below. A test that looks at `bytes` directly while a relay runs has to take
  // it too.
  std::mutex mu;
  base::CondVar cv;
  std::deque<uint8_t> bytes;
  // Set by end(). Bytes already queued are still handed out before the end is reported, but later
  // writes fail with ErrClosed.
  bool eof = false;
  base::Error err;
  // Makes write() wait, like a peer that stopped taking data. Setting `eof` does not release such
  // a writer; unblock() does.
  bool blockWrites = false;
  bool readClosed = false;
  // The buffer size offered by each read, noted before the read waits, so a reader that is still
  // blocked already counts.
  std::vector<size_t> readSizes;

  void put(const std::string& s) {
    std::lock_guard lk(mu);
    bytes.insert(bytes.end(), s.begin(), s.end());
    cv.notify_all();
  }
  // An empty error means a clean end, which read() reports as ErrEOF. A later call replaces the
  // error set by an earlier one.
  void end(base::Error e = {}) {
    std::lock_guard lk(mu);
    eof = true;
    err = std::move(e);
    cv.notify_all();
  }
  base::IoResult read(std::span<uint8_t> buf) {
    std::unique_lock lk(mu);
    readSizes.push_back(buf.size());
    cv.wait(lk, [&] { return !bytes.empty() || eof || readClosed; });
    // Reached with no bytes only after an end or unblock(). With "request" queued and the pipe
    // ended, the first read returns 7 bytes and the next one ErrEOF.
    if (bytes.empty()) return {0, err ? err : base::ErrEOF()};
    size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    return {n, {}};
  }
  base::IoResult write(std::span<const uint8_t> data) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !blockWrites || readClosed; });
    // Checked after the wait, so a writer released by unblock() fails with ErrClosed instead of
    // queueing its data.
    if (readClosed || eof) return {0, base::ErrClosed()};
    bytes.insert(bytes.end(), data.begin(), data.end());
    cv.notify_all();
    return {data.size(), {}};
  }
  std::string drain() {
    std::lock_guard lk(mu);
    std::string s(bytes.begin(), bytes.end());
    bytes.clear();
    return s;
  }
  bool waitEnded(base::Duration d = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return eof; });
  }
  // True once a reader has come and taken everything. The check on `readSizes` keeps an empty pipe
  // that nobody has read yet from passing as consumed.
  bool consumed() {
    std::lock_guard lk(mu);
    return bytes.empty() && !readSizes.empty();
  }
  size_t maxRead() {
    std::lock_guard lk(mu);
    size_t m = 0;
    for (size_t s : readSizes) m = std::max(m, s);
    return m;
  }
  void unblock() {
    std::lock_guard lk(mu);
    blockWrites = false;
    readClosed = true;
    cv.notify_all();
  }
};

// The proxy side: reads what the server sends (`down`), writes what the
// relay sends toward the server (`up`).
class FakeProxy : public base::StreamConn {
 public:
  Pipe up, down;
  std::atomic<int> closes{0}, closeWrites{0};
  base::IoResult Read(std::span<uint8_t> buf) override { return down.read(buf); }
  base::IoResult Write(std::span<const uint8_t> d) override { return up.write(d); }
  // Has to release both relay directions: unblock() fails an uplink write that is stuck, and
  // ending `down` gives the waiting downlink read an ErrEOF.
  base::Error Close() override {
    closes.fetch_add(1);
    up.unblock();
    down.end();
    return {};
  }
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override {
    closeWrites.fetch_add(1);
    up.end();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
};

// closeAppReset finds CloseFlush by a dynamic_cast to CloseFlusher. A flush also goes through
// Close, so it raises `closes` as well; `flushes` alone tells the two ways of closing apart.
class FlushingProxy : public FakeProxy, public CloseFlusher {
 public:
  std::atomic<int> flushes{0};
  base::Error CloseFlush() override {
    flushes.fetch_add(1);
    return Close();
  }
};

// The app's flow: `fromApp` is what the app sends, `toApp` what it gets.
class FakeApp : public core::TCPConn {
 public:
  Pipe fromApp, toApp;
  std::atomic<int> aborts{0}, closeWrites{0};
  std::mutex hookMu;
  std::function<void(const base::Error&)> hook;

  base::IoResult Read(std::span<uint8_t> buf) override { return fromApp.read(buf); }
  base::IoResult Write(std::span<const uint8_t> d) override { return toApp.write(d); }
  base::Error Close() override { return {}; }
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override {
    closeWrites.fetch_add(1);
    toApp.end();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"tcp", "10.0.0.2:5000"}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", "10.0.0.9:80"}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
  // Ends the direction toward the app but leaves `fromApp` open, so a test has to end that pipe
  // itself for the uplink copy to finish.
  void Abort() override {
    aborts.fetch_add(1);
    toApp.end(base::NewError("reset"));
  }
  // Stores `f` in `slot`; the cancel clears it and says whether it was set.
  template <class F>
  std::function<bool()> arm(F FakeApp::*slot, F f) {
    std::lock_guard lk(hookMu);
    this->*slot = std::move(f);
    // The cancel keeps a plain `this`, so the FakeApp must still exist when it is called.
    return [this, slot] {
      std::lock_guard lk2(hookMu);
      bool had = static_cast<bool>(this->*slot);
      this->*slot = nullptr;
      return had;
    };
  }
  std::function<bool()> OnReset(std::function<void(const base::Error&)> f) override {
    return arm(&FakeApp::hook, std::move(f));
  }
  std::function<bool()> OnEnd(std::function<void()> f) override { return arm(&FakeApp::endHook, std::move(f)); }
  std::function<void()> endHook;
  // The flow ends (the stack released it): the end hook runs on a task of
  // its own.
  void endByStack() {
    std::function<void()> f;
    {
      std::lock_guard lk(hookMu);
      // Taken out under the lock so that it runs at most once, and cleared explicitly because a
      // moved-from std::function has an unspecified value.
      f = std::move(endHook);
      endHook = nullptr;
    }
    if (f) std::thread(f).detach();
  }
  // The app resets its connection: Read fails with the reset error and the
  // hook runs on a task of its own.
  void resetByApp() {
    base::Error e = base::Wrap("the app's tcp flow was reset", core::ErrAppReset());
    // The read error comes before the hook, so the uplink copy and the hook race to see the reset
    // first. Both orders have to end in one close of the proxy.
    fromApp.end(e);
    std::function<void(const base::Error&)> f;
    {
      std::lock_guard lk(hookMu);
      f = std::move(hook);
      hook = nullptr;
    }
    if (f) std::thread([f, e] { f(e); }).detach();
  }
};

// Runs relay on its own thread, since the call blocks until both directions are done. `result` is
// written before `done` fires, so read it only after waiting for `done`.
struct RelayRun {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeProxy> proxy;
  base::SignalPtr done = base::Signal::Make();
  RelayResult result;
  std::thread th;

  explicit RelayRun(std::shared_ptr<FakeProxy> p) : proxy(std::move(p)) {
    th = std::thread([this] {
      result = relay(app, proxy);
      done->Fire();
    });
  }
  ~RelayRun() {
    if (th.joinable()) {
      // A relay still running after 10 s is forced to end, so that join() cannot hang: closing the
      // proxy ends the downlink and releases a stuck write, and ending `fromApp` ends the uplink's
      // reads.
      if (!done->WaitFor(10s)) {
        proxy->Close();
        app->fromApp.end();
      }
      th.join();
    }
  }
};

class Relay : public ::testing::Test {
 protected:
  void TearDown() override {
    // Back to 0, which appResetWriteWait() turns into 300 s.
    appResetWriteWaitMs.store(0);
    SetPolicyHooks({});
  }
};

TEST_F(Relay, HalfClosedAppStillGetsTheReply) {
  RelayRun r(std::make_shared<FakeProxy>());
  r.app->fromApp.put("request");
  r.app->fromApp.end();
  ASSERT_TRUE(r.proxy->up.waitEnded());  // half-closed toward the server
  EXPECT_EQ(r.proxy->up.drain(), "request");
  // The uplink is done, but the downlink still waits in Read on the empty `down` pipe, so relay
  // must not have returned.
  EXPECT_FALSE(r.done->Fired());
  r.proxy->down.put("reply");
  r.proxy->down.end();
  ASSERT_TRUE(r.done->WaitFor(5s));
  EXPECT_EQ(r.app->toApp.drain(), "reply");
  EXPECT_EQ(r.app->closeWrites.load(), 1);
  EXPECT_EQ(r.app->aborts.load(), 0);
  EXPECT_EQ(r.result.up, 7);
  EXPECT_EQ(r.result.down, 5);
  EXPECT_FALSE(r.result.err);
}

// The app's flow closed under the relay (the stack aborted it, or closed):
// the proxy is closed whole, so a silent server does not keep the downlink
// (its task and socket) waiting after the flow is gone.
TEST_F(Relay, AppFlowClosedUnderItClosesTheProxyAndTheRelayEnds) {
  RelayRun r(std::make_shared<FakeProxy>());
  r.app->fromApp.end(base::ErrClosed());
  ASSERT_TRUE(r.done->WaitFor(5s));
  // The uplink copy sees ErrClosed and calls Close rather than CloseWrite. That close ends `down`,
  // which is what lets the downlink return although the server sent nothing.
  EXPECT_EQ(r.proxy->closes.load(), 1);
  EXPECT_EQ(r.proxy->closeWrites.load(), 0);
}

TEST_F(Relay, AppResetFlushClosesTheProxyOnceAndDoesNotResetTheAppAgain) {
  auto proxy = std::make_shared<FlushingProxy>();
  RelayRun r(proxy);
  r.proxy->down.put("server keeps talking");
  ASSERT_TRUE(testsupport::Eventually([&] { return r.app->toApp.drain().size() > 0; }));
  r.app->resetByApp();
  ASSERT_TRUE(r.done->WaitFor(5s));
  std::this_thread::sleep_for(50ms);  // the reset hook may still be running
  // The uplink task and the reset hook may both call fire(); its compare-exchange on `fired` lets
  // just the first one through.
  EXPECT_EQ(proxy->flushes.load(), 1);
  EXPECT_EQ(r.app->aborts.load(), 0);
  EXPECT_EQ(r.proxy->closeWrites.load(), 0);  // left open for the flush-close
  // The flush-close ends the downlink with a clean ErrEOF, so relay reports the uplink's error
  // instead.
  EXPECT_TRUE(base::errors::Is(r.result.err, core::ErrAppReset()));
}

// The dynamic_cast to CloseFlusher fails for a plain FakeProxy, so closeAppReset falls back to
// Close.
TEST_F(Relay, ProxyWithoutFlushIsClosedAfterAnAppReset) {
  RelayRun r(std::make_shared<FakeProxy>());
  r.app->resetByApp();
  ASSERT_TRUE(r.done->WaitFor(5s));
  EXPECT_TRUE(testsupport::Eventually([&] { return r.proxy->closes.load() >= 1; }));
}

TEST_F(Relay, StuckUplinkIsTornDownOnlyByTheLingerTimer) {
  // Long linger: nothing tears the proxy down while the uplink is stuck.
  appResetWriteWaitMs.store(60000);
  auto proxy = std::make_shared<FlushingProxy>();
  // Set before RelayRun starts its thread, so no lock is needed here.
  proxy->up.blockWrites = true;
  {
    RelayRun r(proxy);
    r.app->fromApp.put("stuck");
    // Once the bytes have left the pipe, the uplink is headed into the blocked write, where it
    // cannot notice the reset through Read. Resetting earlier could end the copy by the read error
    // and bypass the timer.
    ASSERT_TRUE(testsupport::Eventually([&] { return r.app->fromApp.consumed(); }));
    r.app->resetByApp();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(proxy->flushes.load(), 0);
    EXPECT_FALSE(r.done->Fired());
    proxy->Close();  // end this run
  }

  // Short linger: the timer fires and the flush-close unblocks the write.
  appResetWriteWaitMs.store(50);
  // A fresh proxy is needed because the pipes of the first one stay closed.
  auto proxy2 = std::make_shared<FlushingProxy>();
  proxy2->up.blockWrites = true;
  RelayRun r2(proxy2);
  r2.app->fromApp.put("stuck");
  ASSERT_TRUE(testsupport::Eventually([&] { return r2.app->fromApp.consumed(); }));
  r2.app->resetByApp();
  ASSERT_TRUE(r2.done->WaitFor(5s));
  // The flush releases the stuck write, and the uplink task then calls fire() as well because
  // `resetSeen` is set. The count stays at 1 because `fired` is already taken.
  EXPECT_EQ(proxy2->flushes.load(), 1);
}

class FlowBroken : public base::ErrorImpl, public FlowResetMarker {
 public:
  std::string Text() const override { return "flow broken"; }
  bool ResetsFlow() const override { return true; }
};

// The marked error is wrapped, so this also checks that RelayResetsFlow finds the marker beneath
// another error. Each case expects either an abort or a half-close, not both.
TEST_F(Relay, DownlinkErrorResetsTheAppOnlyWhenMarked) {
  struct Case {
    const char* name;
    base::Error err;
    int aborts, closeWrites;
  } cases[] = {
      {"marked", base::Wrap("read", base::Error(std::make_shared<FlowBroken>())), 1, 0},
      {"plain read error", base::NewError("connection reset by peer"), 0, 1},
      {"end of stream", base::Error(), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRun r(std::make_shared<FakeProxy>());
    r.proxy->down.end(c.err);
    // Neither Abort nor CloseWrite ends the app's sending side, so without this the uplink would
    // keep relay waiting.
    r.app->fromApp.end();
    ASSERT_TRUE(r.done->WaitFor(5s));
    EXPECT_EQ(r.app->aborts.load(), c.aborts);
    EXPECT_EQ(r.app->closeWrites.load(), c.closeWrites);
  }
  EXPECT_FALSE(RelayResetsFlow(base::NewError("x")));
  EXPECT_FALSE(RelayResetsFlow(base::Error()));
}

TEST_F(Relay, CopySizesComeFromTheRelayBufferSizes) {
  struct Case {
    int up;
    // The largest read expected on the uplink. 4096 lies within 1 to 32767 and gets a dedicated
    // buffer of that size; 32768 and 0 fall outside and use the pool's 32768-byte buffers.
    size_t wantMax;
  } cases[] = {{4096, 4096}, {32768, 32768}, {0, 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.up);
    PolicyHooks hooks;
    hooks.relayCopyBuffers = [c] { return config::RelayCopySizes{c.up, 32768}; };
    SetPolicyHooks(hooks);
    RelayRun r(std::make_shared<FakeProxy>());
    r.app->fromApp.put(std::string(200000, 'a'));
    r.app->fromApp.end();
    r.proxy->down.end();
    ASSERT_TRUE(r.done->WaitFor(5s));
    EXPECT_EQ(r.proxy->up.drain().size(), 200000u);
    EXPECT_EQ(r.app->fromApp.maxRead(), c.wantMax);
  }
}

TEST_F(Relay, IdleFlowsHoldNoRelayBuffer) {
  const size_t before = tcpRelayPool().Outstanding();
  std::vector<std::unique_ptr<RelayRun>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(std::make_unique<RelayRun>(std::make_shared<FakeProxy>()));
  // A burst through each flow, in both directions, then silence.
  for (auto& r : runs) {
    r->app->fromApp.put(std::string(300000, 'u'));
    r->proxy->down.put(std::string(300000, 'd'));
  }
  for (auto& r : runs) {
    ASSERT_TRUE(testsupport::Eventually([&] {
      // Both pipes are locked together for one consistent look. The pipe methods hold one pipe
      // lock at a time, so this nesting cannot deadlock with them.
      std::lock_guard a(r->proxy->up.mu);
      std::lock_guard b(r->app->toApp.mu);
      return r->proxy->up.bytes.size() == 300000 && r->app->toApp.bytes.size() == 300000;
    }));
  }
  // Every copy is waiting for more data now, holding no pooled buffer.
  EXPECT_TRUE(testsupport::Eventually([&] { return tcpRelayPool().Outstanding() == before; }));
  for (auto& r : runs) {
    // Ending both directions lets every relay return by itself; otherwise each destructor would
    // first wait out its 10 s.
    r->app->fromApp.end();
    r->proxy->down.end();
  }
  runs.clear();
}

// A source that can wait for input without a buffer is waited on first:
// each burst it hands over in one read leaves in one write, and the copy
// holds no relay buffer while it waits.
TEST_F(Relay, ABurstOfASourceThatWaitsWithoutABufferLeavesInOneWrite) {
  struct Recorder : testsupport::StubStreamConn {
    std::mutex mu;
    std::vector<size_t> writes;
    base::IoResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
    base::IoResult Write(std::span<const uint8_t> d) override {
      std::lock_guard lk(mu);
      writes.push_back(d.size());
      return {d.size(), {}};
    }
    base::Error Close() override { return {}; }
    std::vector<size_t> Writes() {
      std::lock_guard lk(mu);
      return writes;
    }
  };
  const size_t before = tcpRelayPool().Outstanding();
  testsupport::ScriptedConn src;
  Recorder dst;
  src.Push(std::string(2000, 'a'));
  src.Push(std::string(3000, 'b'));
  base::IoResult result;
  std::thread copy([&] { result = relayCopy(dst, src, tcpRelayPool().bufferSize(), &tcpRelayPool()); });
  // Waiting() has to be checked too: the second write is recorded before the copy gives its buffer
  // back, so the write count alone could let the pool check below run too early.
  ASSERT_TRUE(testsupport::Eventually([&] { return dst.Writes().size() == 2 && src.Waiting() == 1; }));
  EXPECT_EQ(dst.Writes(), (std::vector<size_t>{2000, 3000}));
  EXPECT_EQ(tcpRelayPool().Outstanding(), before) << "a waiting copy holds a relay buffer";
  src.Push(std::string(40000, 'c'));
  src.End();
  copy.join();
  EXPECT_TRUE(result.err.ok()) << result.err.Text();
  EXPECT_EQ(result.n, 45000u);
  // The 40000-byte burst fills the 32768-byte buffer once, and the second read brings the
  // remaining 7232. That read leaves the buffer part empty, which ends the burst.
  EXPECT_EQ(dst.Writes(), (std::vector<size_t>{2000, 3000, 32768, 40000 - 32768}));
  EXPECT_EQ(tcpRelayPool().Outstanding(), before);
}

// A dialer whose dials wait until their context is done or `release` fires;
// released dials succeed with a FakeProxy.
struct WaitingDialer {
  base::SignalPtr release = base::Signal::Make();
  // Counts the dials that reached the dialer, which tells a test when a call to Handle holds its
  // slot and is waiting.
  std::atomic<int> started{0};
  config::StreamDialerPtr dialer() {
    auto d = std::make_shared<config::StreamDialer>();
    // Captures a plain `this`, so the WaitingDialer must outlive every dial made through it.
    d->Dial = [this](const base::Context& ctx, std::string_view) -> base::Result<base::StreamConnPtr> {
      started.fetch_add(1);
      base::SignalPtr done = ctx.Done();
      while (!release->Fired()) {
        // Waits on the context in 5 ms steps so that the loop also notices `release`, which is a
        // separate signal.
        if (done && done->WaitFor(5ms)) return ctx.Err();
        if (!done) std::this_thread::sleep_for(5ms);
      }
      auto p = std::make_shared<FakeProxy>();
      // The server side ends at once, so a relay started on this connection waits just for the
      // app's side.
      p->down.end();
      return base::StreamConnPtr(p);
    };
    return d;
  }
};

class Dial : public ::testing::Test {
 protected:
  void TearDown() override { maxPendingDials.store(0); }
};

TEST_F(Dial, EndsWhenTheAppsFlowEnds) {
  WaitingDialer wd;
  auto h = NewTCPHandler(wd.dialer());
  auto app = std::make_shared<FakeApp>();
  base::SignalPtr handled = base::Signal::Make();
  base::Error got;
  std::thread t([&] {
    got = h->Handle(app, *base::AddrPort::Parse("10.0.0.9:80"));
    handled->Fire();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return wd.started.load() == 1; }));
  // Handle takes the slot before it calls Dial, so a started dial is already counted.
  EXPECT_EQ(pendingDialCount(), 1);
  EXPECT_FALSE(handled->WaitFor(30ms));
  // The end hook is the cancel function Handle registered with OnEnd. Running it finishes the
  // dial's context, and the dialer returns the context's error.
  app->endByStack();
  EXPECT_TRUE(handled->WaitFor(5s));
  t.join();
  EXPECT_TRUE(base::errors::Is(got, base::ErrCanceled())) << got.Text();
  EXPECT_EQ(pendingDialCount(), 0);
  std::lock_guard lk(app->hookMu);
  EXPECT_FALSE(app->endHook);  // a finished dial leaves no hook behind
}

TEST_F(Dial, BeyondTheLimitIsRefusedAtOnceAndTheSlotComesBack) {
  maxPendingDials.store(2);
  WaitingDialer wd;
  auto h = NewTCPHandler(wd.dialer());
  const auto target = *base::AddrPort::Parse("10.0.0.9:80");
  std::vector<std::shared_ptr<FakeApp>> apps;
  std::vector<std::thread> waiting;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    apps.push_back(std::make_shared<FakeApp>());
    // `app` is captured by value, because apps.back() refers to another flow after the next
    // push_back.
    waiting.emplace_back([&, app = apps.back()] {
      if (!h->Handle(app, target)) ok.fetch_add(1);
    });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return wd.started.load() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  // With both slots taken, fetch_add returns 2, which reaches the limit of 2, so Handle gives the
  // slot back and returns an error. `release` has not fired, so a call that did dial would block
  // here.
  base::Error refused = h->Handle(std::make_shared<FakeApp>(), target);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(refused);
  EXPECT_EQ(wd.started.load(), 2);  // the refused one never dialled

  wd.release->Fire();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(ok.load(), 2);
  // The slot is freed when Dial returns, before the relay task starts, so relays still running do
  // not count.
  EXPECT_EQ(pendingDialCount(), 0);
  auto app = std::make_shared<FakeApp>();
  EXPECT_FALSE(h->Handle(app, target));  // room again
  // Ends the uplink of the detached relay; its downlink has already ended with the server side.
  app->fromApp.end();
}

}  // namespace
}  // namespace tun2socks
