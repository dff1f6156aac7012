/*
 * Exercises the first-response watchdog against a local HTTP/2 test server, and the waiting reader
 * and duration text on their own. The watchdog tests open one stream on a path the server holds
 * back and vary what else happens: silence, traffic on another stream, an upload, or no limit.
 * They judge by the client's closed mark, its tracked connections and the captured log. All waits
 * are multiples of a 200 ms limit, so the tests run in real time.
 */
#include "platform/engine/xhttp/dialer_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/log_testing.h"
#include "platform/base/sysnet.h"
#include "platform/engine/pipe.h"
#include "platform/engine/xhttp/h2_transport.h"
#include "platform/engine/xhttp/xhttp_test_server.h"
#include "tests/support/support.h"

namespace engine::xhttp {
namespace {

using testing::XHTTPTestServer;

// The expected warning spells this out as "200ms", so the two must change together.
constexpr base::Duration kLimit = base::milliseconds(200);

// A dialer client over HTTP/2 without TLS to the test server, its
// connections tracked, with a short first-response limit.
std::shared_ptr<DialerClient> watchedClient(uint16_t port, base::Duration limit = kLimit) {
  // The dial function is needed to build the client it reports to, so it finds the client through
  // a slot filled afterwards; the weak pointer avoids an ownership cycle.
  auto slot = std::make_shared<std::weak_ptr<DialerClient>>();
  H2Options o;
  o.dial = [port, slot](const base::Context& ctx) -> base::Result<base::StreamConnPtr> {
    auto c = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
    if (!c) return c.error();
    auto client = slot->lock();
    return client ? client->Track(*c) : *c;
  };
  auto client = std::make_shared<DialerClient>(std::make_shared<H2Transport>(std::move(o)), "2", limit);
  *slot = client;
  return client;
}

Request get(const std::string& path) {
  Request r;
  r.method = "GET";
  r.scheme = "http";
  r.authority = "xhttp.test";
  r.path = path;
  return r;
}

// Each session sends one byte every 40 ms for a while.
void tickingApp(base::StreamConn& s) {
  // Forty ticks of 40 ms last about 1.6 s, well beyond the 600 ms the test watches.
  for (int i = 0; i < 40; ++i) {
    uint8_t b = 't';
    if (s.Write({&b, 1}).err) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

void quietApp(base::StreamConn& s) {
  // Waits for a byte and writes nothing, so once the response headers are through, the session
  // adds no traffic of its own.
  uint8_t b;
  s.Read({&b, 1});
}

int countLines(slog::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

const char kWarning[] =
    "XHTTP: no response headers and not one byte from the node within 200ms of a request on an established "
    "connection — the pooled connection is dead, closing it";

TEST(FirstResponseWatchdogTest, SilentCarrierIsKilledOnce) {
  for (bool withHook : {true, false}) {
    SCOPED_TRACE(withHook ? "with a hook" : "without a hook");
    XHTTPTestServer server(quietApp, {.holdPathsWith = "hold"});
    auto client = watchedClient(server.Port());
    slog::LogCapture log;
    std::atomic<int> calls{0};
    std::atomic<int64_t> hookStart{0};
    // Looked up by its address, so the same object must serve for storing the value and for
    // reading it in the hook.
    static const base::ContextKey kLeg{"test.leg"};
    std::atomic<bool> sawValue{false};
    if (withHook) {
      SetFirstResponseWatchdogHook([&](const base::Context& ctx, base::TimePoint start) {
        ++calls;
        hookStart = start.time_since_epoch().count();
        const auto* v = ctx.ValueAs<std::string>(&kLeg);
        sawValue = v && *v == "leg-7";
      });
    }
    // A stream that got its answer, on the same connection.
    auto warm = client->OpenStream(base::Context::Background(), get("/xh/warm"), false);
    ASSERT_FALSE(warm.err);
    // Lets the warm stream's answer arrive first; bytes read after the held request got its
    // connection would make the watchdog lapse.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(client->TrackedCount(), 1u);

    base::Context ctx = base::WithValue(base::Context::Background(), &kLeg, std::string("leg-7"));
    const base::TimePoint before = base::Now();
    auto held = client->OpenStream(ctx, get("/xh/hold-1"), false);
    // Succeeds although no headers ever come, because OpenStream returns once the request has its
    // connection.
    ASSERT_FALSE(held.err);
    EXPECT_EQ(held.remote.address, "127.0.0.1:" + std::to_string(server.Port()));
    uint8_t b[8];
    auto r = held.reader->Read(b);
    EXPECT_TRUE(r.err) << "the killed request's reader fails";
    // The limit counts from getting the connection, which comes after `before`; the 20 ms only
    // allow for timer slack.
    EXPECT_GE(base::Now() - before, kLimit - base::milliseconds(20));
    EXPECT_TRUE(client->IsClosed());
    // The watchdog cancels the request (which ends the read above) before it
    // closes the carrier's connections, on its own thread.
    EXPECT_TRUE(testsupport::Eventually([&] { return client->TrackedCount() == 0; }, std::chrono::seconds(2)));
    EXPECT_TRUE(warm.reader->Read(b).err) << "other streams of the carrier end too";
    // One more full limit gives a second expiry time to show itself before the warnings are
    // counted.
    std::this_thread::sleep_for(kLimit);
    EXPECT_EQ(countLines(log, kWarning), 1);
    if (withHook) {
      EXPECT_EQ(calls.load(), 1);
      EXPECT_GE(hookStart.load(), before.time_since_epoch().count());
      EXPECT_TRUE(sawValue.load()) << "the hook sees the dial context's values";
    }
    // The hook captures locals of this loop pass by reference, so it must leave the process-wide
    // slot before they go.
    SetFirstResponseWatchdogHook(nullptr);
    warm.reader->Close();
    held.reader->Close();
  }
}

TEST(FirstResponseWatchdogTest, LapsesWhileAnotherStreamHearsFromTheNode) {
  XHTTPTestServer server(tickingApp, {.holdPathsWith = "hold"});
  auto client = watchedClient(server.Port());
  slog::LogCapture log;
  auto busy = client->OpenStream(base::Context::Background(), get("/xh/busy"), false);
  ASSERT_FALSE(busy.err);
  // Opened on the same client as the ticking stream, whose bytes every 40 ms count as life for
  // this request too.
  auto held = client->OpenStream(base::Context::Background(), get("/xh/hold-2"), false);
  ASSERT_FALSE(held.err);
  // The check falls due after one limit; waiting for three shows that nothing fires later either.
  std::this_thread::sleep_for(3 * kLimit);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_EQ(countLines(log, "XHTTP: no response headers"), 0);
  uint8_t b[4];
  EXPECT_FALSE(busy.reader->Read(b).err);
  busy.reader->Close();
  held.reader->Close();
}

TEST(FirstResponseWatchdogTest, NeverArmedForUploadsOrWithoutALimit) {
  struct Case {
    const char* name;
    base::Duration limit;
    bool uploadOnly;
  };
  for (const Case& c : {Case{"upload-only request", kLimit, true}, Case{"no limit", base::Duration::zero(), false}}) {
    SCOPED_TRACE(c.name);
    XHTTPTestServer server(quietApp, {.holdPathsWith = "hold"});
    auto client = watchedClient(server.Port(), c.limit);
    slog::LogCapture log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Request req = get("/xh/hold-3");
    if (c.uploadOnly) {
      req.method = "POST";
      // The pipe is neither written nor closed, so the upload stays open for the whole wait.
      req.body = std::make_shared<BodyPipe>(1024);
    }
    auto held = client->OpenStream(base::Context::Background(), req, c.uploadOnly);
    ASSERT_FALSE(held.err);
    std::this_thread::sleep_for(2 * kLimit);
    EXPECT_FALSE(client->IsClosed());
    // Shows that a connection was really made and tracked, so the missing warning is not due to a
    // failed dial.
    EXPECT_EQ(client->TrackedCount(), 1u);
    EXPECT_EQ(countLines(log, "XHTTP: no response headers"), 0);
    held.reader->Close();
  }
}

TEST(FirstResponseWatchdogTest, HookSlotSwaps) {
  int a = 0, b = 0;
  // The slot starts empty, so the first install has no previous hook to return.
  EXPECT_FALSE(SetFirstResponseWatchdogHook([&](const base::Context&, base::TimePoint) { ++a; }));
  auto prev = SetFirstResponseWatchdogHook([&](const base::Context&, base::TimePoint) { ++b; });
  ASSERT_TRUE(prev);
  // Calling the returned hook shows which one came back: only `a` counts up, although the other
  // hook is now installed.
  prev({}, {});
  EXPECT_EQ(a, 1);
  auto second = SetFirstResponseWatchdogHook(nullptr);
  ASSERT_TRUE(second);
  second({}, {});
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(SetFirstResponseWatchdogHook(nullptr));
}

TEST(FirstResponseWatchdogTest, FailedRequestBuildReturnsAtOnce) {
  // Nothing needs to listen on this port, because the request is refused before any dial.
  auto client = watchedClient(1);
  slog::LogCapture log;
  Request bad = get("/xh/x");
  // The space makes this an invalid method token, which is the first thing checked.
  bad.method = "G ET";
  auto o = client->OpenStream(base::Context::Background(), bad, false);
  EXPECT_TRUE(o.err);
  EXPECT_FALSE(o.reader);
  EXPECT_EQ(countLines(log, "failed to create HTTP request for http://xhttp.test/xh/x"), 1);
}

// A body that records its close.
class RecordingBody : public StreamBody {
 public:
  explicit RecordingBody(std::atomic<int>& closes) : closes_(closes) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    // Gives one byte per read and no end, so a Read that returns 1 must have reached this body.
    if (buf.empty()) return {0, {}};
    buf[0] = 'b';
    return {1, {}};
  }
  base::Error Close() override {
    ++closes_;
    return {};
  }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }

 private:
  std::atomic<int>& closes_;
};

TEST(WaitReadCloserTest, Outcomes) {
  uint8_t b[4];
  {  // the body arrives: reads go to it
    std::atomic<int> closes{0};
    WaitReadCloser w;
    // Set may run before or after Read starts to wait; both orders must give the byte.
    std::thread t([&] { w.Set(std::make_unique<RecordingBody>(closes)); });
    auto r = w.Read(b);
    t.join();
    EXPECT_EQ(r.n, 1u);
    w.Close();
    EXPECT_EQ(closes.load(), 1);
  }
  {  // closed before the body came: the body is closed when handed over
    std::atomic<int> closes{0};
    WaitReadCloser w;
    w.Close();
    // Ownership passes to the reader even though it is closed, so it has to close the late body
    // itself.
    w.Set(std::make_unique<RecordingBody>(closes));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(w.Read(b).err, ErrClosedPipe());
  }
  {  // a failure other than a cancellation reaches the reader
    WaitReadCloser w;
    base::Error e = base::NewError("connection reset");
    w.fail(e);
    EXPECT_EQ(w.Read(b).err, e);
  }
  {  // a cancellation reads as the closed pipe
    WaitReadCloser w;
    // Wrapped on purpose: the cancellation must be recognised through the error chain, not by
    // direct comparison.
    w.fail(base::Wrap("request", base::ErrCanceled()));
    EXPECT_EQ(w.Read(b).err, ErrClosedPipe());
  }
  {  // a read deadline ends a wait for the body
    WaitReadCloser w;
    // No body ever comes, so the deadline alone ends the wait, after about 30 ms.
    w.SetReadDeadline(base::Now() + base::milliseconds(30));
    EXPECT_TRUE(base::IsTimeout(w.Read(b).err));
  }
}

TEST(DurationTextTest, AsTheLogWritesIt) {
  EXPECT_EQ(DurationText(base::seconds(10)), "10s");
  EXPECT_EQ(DurationText(base::milliseconds(300)), "300ms");
  // Not a whole number of seconds and not below one second, so it takes the fractional form.
  EXPECT_EQ(DurationText(base::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace engine::xhttp
