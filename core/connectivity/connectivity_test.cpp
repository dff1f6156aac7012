/*
 * Runs the connectivity checks against loopback servers, fake sockets and injected verdict hooks,
 * and compares error codes, messages and state exactly. The tests go from the pieces (no-route
 * texts, path denial, one TCP or UDP check, retry rounds) up to the whole of CheckTCPAndUDP.
 * Settings, hooks and the deferred verdict are process-wide, so tests that change them use a
 * fixture that puts them back afterwards. Timings are shortened where a test has to sit out a
 * timeout, and several cases depend on one delay being clearly longer than another.
 */
#include "core/connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/connectivity/deferred_udp.h"
#include "core/connectivity/test_servers.h"
#include "core/platerrors/platform_error.h"
#include "platform/base/sysnet.h"

namespace connectivity {
namespace {

using testing::HTTPTestServer;
using testing::UDPResponder;
using namespace std::chrono_literals;

// Dials straight to the address with no proxy in between, so the outcome of a TCP check depends on
// the loopback server alone.
StreamDialerPtr directDialer() {
  return std::make_shared<FuncStreamDialer>(
      [](const base::Context& ctx, std::string_view addr) { return base::DialTCP(ctx, addr); });
}

// The record a check error carries, or nullptr for a plain error.
platerrors::PlatformErrorPtr recordOf(const base::Error& err) {
  auto* box = base::errors::As<platerrors::PlatformErrorBox>(err);
  return box ? box->record() : nullptr;
}

// A port on loopback where nothing listens.
std::string closedTCPAddress() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  // Port 0 makes the system choose a free port, so the address has to be read while the listener
  // is still open.
  std::string addr = (*ln)->Addr().String();
  (*ln)->Close();
  return addr;
}

// Saves the process-wide settings before each test and restores them after it, so a test may
// shorten timings or install hooks without affecting the next one.
class ConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = checkTimings();
    savedURLs_ = connectivityTestURLs();
    savedResolver_ = udpCheckResolver();
  }
  void TearDown() override {
    // A UDP probe can outlive the check that started it. Waiting comes before everything else
    // here, because a probe still running could use the restored settings or touch the deferred
    // state after its reset.
    for (const auto& l : testing::ListenersOfTest()) EXPECT_TRUE(l->WaitIdle()) << "a background probe never ended";
    testing::ListenersOfTest().clear();
    SetCheckTimings(saved_);
    SetConnectivityTestURLs(savedURLs_);
    SetUDPCheckResolver(savedResolver_);
    // Passing nullptr makes an empty function, which removes the hook. This must happen in every
    // test's teardown, since hooks capture test locals or the fixture by reference and would
    // dangle afterwards.
    SetTCPVerdictSource(nullptr);
    SetUDPVerdictSource(nullptr);
    SetUDPPathIdentity(nullptr);
    SetLocalNetRetryNote(nullptr);
    SetDevicePathDenied("");
    singleServerRoute = false;
    deferredUDPReset();
  }
  // Changes the attempt timeout and keeps the other timings as they are. With four attempts a
  // silent resolver costs about 4 * d: 50 ms gives up after roughly 200 ms.
  void shortUDPAttempts(base::Duration d) {
    auto t = checkTimings();
    t.udpAttemptTimeout = d;
    SetCheckTimings(t);
  }
  std::vector<std::string> captureNotes() {
    // The hook holds the fixture's this pointer, which stays valid because TearDown removes the
    // hook. Notes accumulate over the whole test, so a test with two runs must check the list
    // between them.
    SetLocalNetRetryNote([this](std::string_view n) {
      std::lock_guard lk(notesMu_);
      notes_.emplace_back(n);
    });
    return {};
  }
  std::vector<std::string> notes() {
    // Returns a copy taken under the lock, so the caller can inspect it while further notes may
    // still arrive.
    std::lock_guard lk(notesMu_);
    return notes_;
  }

 private:
  CheckTimings saved_;
  std::vector<std::string> savedURLs_;
  std::string savedResolver_;
  std::mutex notesMu_;
  std::vector<std::string> notes_;
};

// ---- No-route test ----

TEST(LocalNetUnreachable, MarksOnlyLocalNoRouteTexts) {
  struct Case {
    const char* text;
    // The expected marker in lower case; an empty string means the text is no local no-route
    // error.
    const char* mark;
  };
  // Some texts use capitals to show that case is ignored. The "remote error" text does contain a
  // marker and still expects none, because in that case the other end reported the failure.
  const Case cases[] = {
      {"dial tcp 10.0.0.1:443: connect: No route to host", "no route to host"},
      {"connect: network is unreachable", "network is unreachable"},
      {"write: Network is down", "network is down"},
      {"A socket operation was attempted to an unreachable network.",
       "socket operation was attempted to an unreachable network"},
      {"a socket operation encountered a dead network", "socket operation encountered a dead network"},
      {"tls: remote error: network is unreachable", ""},
      {"connection refused", ""},
  };
  for (const auto& c : cases) {
    base::Error e = base::NewError(c.text);
    EXPECT_EQ(localNetUnreachableMark(e), c.mark) << c.text;
    // The yes/no form must agree with the marker: true exactly when a marker was found.
    EXPECT_EQ(IsLocalNetUnreachable(e), std::string(c.mark) != "") << c.text;
  }
  EXPECT_EQ(localNetUnreachableMark(base::Error()), "");
  // The text of a wrapped cause counts as well.
  EXPECT_EQ(localNetUnreachableMark(base::Wrap("failed to dial", base::NewError("no route to host"))),
            "no route to host");
}

// ---- Device path denial ----

TEST_F(ConnectivityTest, DevicePathDeniedKeepsTheFirstStartAndClears) {
  EXPECT_EQ(devicePathDeniedAge(base::Now()), base::Duration::zero());
  // The surrounding blanks and the newline check that the text is trimmed before it is compared.
  SetDevicePathDenied(" 1 \n");
  // Every age is measured at this one fixed moment, so two equal ages mean the same recorded
  // start. The denial began just before it was taken, which gives an age of about 10 s; the 9 s
  // bound below leaves slack.
  const base::TimePoint later = base::Now() + 10s;
  base::Duration first = devicePathDeniedAge(later);
  EXPECT_GT(first, 9s);
  // Makes a restarted denial visible: a start recorded after this pause would give an age at least
  // 5 ms smaller than the first.
  std::this_thread::sleep_for(5ms);
  SetDevicePathDenied("1");
  EXPECT_EQ(devicePathDeniedAge(later), first) << "a second \"1\" must keep the first start";
  // A moment before the start is no denial at all.
  EXPECT_EQ(devicePathDeniedAge(base::Now() - 1h), base::Duration::zero());
  SetDevicePathDenied("0");
  EXPECT_EQ(devicePathDeniedAge(later), base::Duration::zero());
  SetDevicePathDenied("1");
  SetDevicePathDenied("");
  EXPECT_EQ(devicePathDeniedAge(later), base::Duration::zero());
  // The match is on the whole text, so "11" must not start a denial although it begins with "1".
  SetDevicePathDenied("11");
  EXPECT_EQ(devicePathDeniedAge(later), base::Duration::zero());
}

// ---- TCP ----

TEST_F(ConnectivityTest, HTTPCheckSendsAHeadRequestAndPassesOnAnyReply) {
  HTTPTestServer server;
  ASSERT_TRUE(server.ok());
  base::Error err = CheckTCPConnectivityWithHTTP(5s, directDialer(), {server.url()});
  EXPECT_FALSE(err) << err.Text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request is compared byte for byte, so an additional header or a different order would fail
  // here.
  EXPECT_EQ(reqs[0], "HEAD /generate_204 HTTP/1.1\r\nHost: " + server.address() + "\r\n\r\n");
}

TEST_F(ConnectivityTest, HTTPCheckAddsPort80ToAHostWithoutOne) {
  std::string dialed;
  std::mutex mu;
  // Records the address and then refuses, so the host names below are never resolved or contacted.
  auto dialer = std::make_shared<FuncStreamDialer>([&](const base::Context&, std::string_view addr)
                                                       -> base::Result<base::StreamConnPtr> {
    std::lock_guard lk(mu);
    dialed = std::string(addr);
    return base::NewError("refused by the test");
  });
  struct Case {
    std::string url, address;
  };
  // A missing port becomes 80, an IPv6 literal keeps its brackets ("[::1]:80"), and an explicit
  // port such as 8080 is left alone.
  for (const Case& c : {Case{"http://check.example.test/generate_204", "check.example.test:80"},
                        Case{"http://[::1]/", "[::1]:80"}, Case{"http://127.0.0.1:8080/", "127.0.0.1:8080"}}) {
    // Calls the single-URL check directly, which keeps stagger and budget out of the picture.
    base::Error err = testTCPWithOneURL(base::Context::Background(), dialer, c.url);
    auto rec = recordOf(err);
    ASSERT_TRUE(rec) << err.Text();
    EXPECT_EQ(rec->Code, platerrors::ProxyServerUnreachable);
    EXPECT_EQ(rec->Message, "failed to dial to the server");
    // The dialer's plain error must survive as the cause under the general message, otherwise the
    // real reason for the failure would be lost.
    ASSERT_TRUE(rec->Cause);
    EXPECT_EQ(rec->Cause->Message, "refused by the test");
    std::lock_guard lk(mu);
    EXPECT_EQ(dialed, c.address) << c.url;
  }
}

TEST_F(ConnectivityTest, HTTPCheckFailures) {
  // This server ends the connection without replying, which gives a read failure; the hanging one
  // keeps it open, so there only the budget can end the check.
  HTTPTestServer closing(HTTPTestServer::Mode::kCloseOnly);
  HTTPTestServer hanging(HTTPTestServer::Mode::kHang);
  ASSERT_TRUE(closing.ok() && hanging.ok());
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    base::Duration budget;
    std::string code;  // empty: a plain error
    std::string message;
  };
  // Only the hanging case has a short budget. The others get 5 s so that the expected failure is
  // reached before time runs out. A wrong scheme and an empty list are caller mistakes and give
  // plain errors without a record.
  const std::vector<Case> cases = {
      {"nothing listens", {"http://" + closedTCPAddress() + "/"}, 5s, std::string(platerrors::ProxyServerUnreachable),
       "failed to dial to the server"},
      {"closed without a reply", {closing.url()}, 5s, std::string(platerrors::ProxyServerReadFailed),
       "failed to read HTTP HEAD response from the server"},
      {"no reply in time", {hanging.url()}, 300ms, std::string(platerrors::ProxyServerUnreachable),
       "connectivity check timed out"},
      {"not http", {"https://" + closing.address() + "/"}, 5s, "",
       "connectivity test currently only supports \"http\" URLs, found \"https\""},
      {"no URLs", {}, 5s, "", "test url list is empty"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckTCPConnectivityWithHTTP(c.budget, directDialer(), c.urls);
    ASSERT_TRUE(err) << c.name;
    auto rec = recordOf(err);
    if (c.code.empty()) {
      EXPECT_FALSE(rec) << c.name;
      EXPECT_EQ(err.Text(), c.message) << c.name;
    } else {
      ASSERT_TRUE(rec) << c.name << ": " << err.Text();
      EXPECT_EQ(rec->Code, c.code) << c.name;
      EXPECT_EQ(rec->Message, c.message) << c.name;
    }
  }
  // With no budget at all the result must still be recognisable as a deadline error, even though
  // the server is there to be dialled.
  base::Error zero = CheckTCPConnectivityWithHTTP(base::Duration::zero(), directDialer(), {closing.url()});
  EXPECT_TRUE(base::errors::Is(zero, base::ErrDeadlineExceeded())) << zero.Text();
}

TEST_F(ConnectivityTest, HTTPCheckFirstSuccessWinsOverEarlierFailures) {
  HTTPTestServer good;
  ASSERT_TRUE(good.ok());
  // The first URL fails at once; the second one starts after its stagger.
  // The budget is the least a check round is given: a shorter one leaves the
  // second URL only the last 500 ms, which a loaded machine can miss.
  base::Error err = CheckTCPConnectivityWithHTTP(CheckTimings{}.retryMinBudget, directDialer(),
                                                 {"http://" + closedTCPAddress() + "/", good.url()});
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(ConnectivityTest, SingleServerRouteStopsAtTheFirstUnreachable) {
  HTTPTestServer good;
  ASSERT_TRUE(good.ok());
  // The URL pair is the same as in the previous test, where the second one rescues the check. With
  // this flag set the first refusal is final, so the good server must see no connection.
  singleServerRoute = true;
  base::Error err = CheckTCPConnectivityWithHTTP(1s, directDialer(), {"http://" + closedTCPAddress() + "/", good.url()});
  auto rec = recordOf(err);
  ASSERT_TRUE(rec) << err.Text();
  EXPECT_EQ(rec->Code, platerrors::ProxyServerUnreachable);
  EXPECT_EQ(rec->Message, "failed to dial to the server");
  EXPECT_EQ(good.accepted(), 0) << "the staggered second URL must not have been tried";
}

// ---- UDP ----

// A listener whose sockets answer every read with bytes from `from`
// (invalid = no source address).
class FakeReplySocket : public base::PacketSocket {
 public:
  explicit FakeReplySocket(base::AddrPort from) : from_(from) {}
  // Returns one byte at once, whatever deadline is set, so attempts against this socket never
  // wait. The buffer must hold at least one byte.
  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    buf[0] = 1;
    return {1, from_, base::Error()};
  }
  // Reports the whole datagram as sent and drops it; the replies do not depend on what was
  // written.
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort&) override { return {data.size(), {}}; }
  base::Error Close() override { return {}; }
  base::NetAddr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  base::AddrPort from_;
};

PacketListenerPtr fakeReplyListener(base::AddrPort from) {
  // The address is captured by value, and every listen call creates a new socket with that same
  // reply source.
  return std::make_shared<config::FuncPacketSocketListener>(
      [from](const base::Context&) -> base::Result<base::PacketSocketPtr> {
        return base::PacketSocketPtr(std::make_shared<FakeReplySocket>(from));
      });
}

TEST_F(ConnectivityTest, UDPCheckSendsTheDNSQueryAndPassesOnAReplyFromTheResolver) {
  UDPResponder resolver;
  ASSERT_TRUE(resolver.ok());
  base::Error err = CheckUDPConnectivityWithDNS(testing::NewCountingListener(), resolver.address());
  EXPECT_FALSE(err) << err.Text();
  auto got = resolver.received();
  // One datagram is enough, because an answered attempt ends the check and the remaining attempts
  // are not made.
  ASSERT_EQ(got.size(), 1u);
  const std::vector<uint8_t> query = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(got[0], query);
}

TEST_F(ConnectivityTest, UDPCheckFailures) {
  shortUDPAttempts(50ms);
  UDPResponder silent(true);
  ASSERT_TRUE(silent.ok());
  // Serves as the address that reply sources are compared with. The fake sockets send nothing, so
  // no resolver has to run here.
  const std::string resolver = "127.0.0.1:53";
  struct Case {
    std::string name;
    PacketListenerPtr listener;
    std::string resolver;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no answer", testing::NewCountingListener(), silent.address(),
       "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)"},
      {"answers without a source address", fakeReplyListener(base::AddrPort{}), resolver,
       "UDP connectivity check timed out (nil-addr reads: 4 of 4 attempts)"},
      {"answers from another address", fakeReplyListener(*base::AddrPort::Parse("127.0.0.2:53")), resolver,
       "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)"},
      {"cannot listen",
       std::make_shared<config::FuncPacketSocketListener>(
           [](const base::Context&) -> base::Result<base::PacketSocketPtr> { return base::NewError("no sockets"); }),
       resolver, "failed to listen for UDP packets"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckUDPConnectivityWithDNS(c.listener, c.resolver);
    auto rec = recordOf(err);
    ASSERT_TRUE(rec) << c.name << ": " << err.Text();
    // Failing to open a socket and getting no valid answer share one code; only the message tells
    // them apart.
    EXPECT_EQ(rec->Code, platerrors::ProxyServerUDPUnsupported) << c.name;
    EXPECT_EQ(rec->Message, c.message) << c.name;
  }
  EXPECT_EQ(silent.received().size(), 4u) << "four attempts reach the resolver";
  // A reply from the resolver's own address is success, whatever it holds.
  EXPECT_FALSE(CheckUDPConnectivityWithDNS(fakeReplyListener(*base::AddrPort::Parse(resolver)), resolver));
}

// ---- Local-network rounds ----

TEST_F(ConnectivityTest, RoundsRepeatWhileTheDeviceHasNoRoute) {
  auto t = checkTimings();
  // Two retries need about 40 ms of waiting, far inside the 2 s window and the 5 s budget, so
  // neither limit can end the rounds early.
  t.retryInterval = 20ms;
  t.retryWindow = 2s;
  t.retryMinBudget = 100ms;
  SetCheckTimings(t);
  captureNotes();
  int calls = 0;
  std::vector<base::Duration> budgets;
  RoundsResult r = localNetRetryRounds(5s, [&](base::Duration b) {
    budgets.push_back(b);
    // Rounds 1 and 2 fail without a route and round 3 passes.
    return ++calls < 3 ? base::NewError("connect: no route to host") : base::Error();
  });
  EXPECT_TRUE(r.retried);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(budgets.size(), 3u);
  EXPECT_EQ(budgets[0], 5s) << "the first round gets the whole budget";
  // Later rounds get only what is left after the time already spent and the waits.
  EXPECT_LT(budgets[2], 5s);
  auto n = notes();
  // Two notes announce rounds 2 and 3, and the last one reports the recovery.
  ASSERT_EQ(n.size(), 3u);
  // The wait is printed with one decimal, so the 20 ms interval appears as 0.0 s.
  EXPECT_EQ(n[0], "the device has no route to the server yet (no route to host) - repeating the connectivity check "
                  "in 0.0 s (round 2)");
  EXPECT_NE(n[1].find("(round 3)"), std::string::npos) << n[1];
  // Comparing rfind(text, 0) with 0 is a starts-with test; the elapsed time that follows varies
  // from run to run.
  EXPECT_EQ(n[2].rfind("connectivity check passed on round 3, ", 0), 0u) << n[2];
  EXPECT_NE(n[2].find(" s after it started: the device's route came back"), std::string::npos) << n[2];
}

TEST_F(ConnectivityTest, RoundsEndOnOtherFailuresAndWhenTheWindowIsUsedUp) {
  auto t = checkTimings();
  t.retryInterval = 20ms;
  t.retryWindow = 100ms;
  t.retryMinBudget = 10ms;
  SetCheckTimings(t);
  captureNotes();

  int calls = 0;
  RoundsResult other = localNetRetryRounds(5s, [&](base::Duration) {
    ++calls;
    // A refused connection means the device does have a route, so repeating the round would not
    // help and no note is written.
    return base::NewError("connection refused");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(other.retried);
  EXPECT_EQ(other.err.Text(), "connection refused");
  // Also makes sure that the notes read in the second half come from the second run alone.
  EXPECT_TRUE(notes().empty());

  calls = 0;
  RoundsResult noRoute = localNetRetryRounds(5s, [&](base::Duration) {
    ++calls;
    return base::NewError("network is unreachable");
  });
  EXPECT_TRUE(noRoute.retried);
  EXPECT_EQ(noRoute.err.Text(), "network is unreachable");
  EXPECT_GE(calls, 2);
  // With a 20 ms interval and a 100 ms window, rounds start at about 0, 20, 40, 60, 80 and at the
  // latest 100 ms, which makes six.
  EXPECT_LE(calls, 6) << "rounds must stop at the window";
  auto n = notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().rfind("the device still has no route to the server (network is unreachable) after ", 0), 0u)
      << n.back();
  EXPECT_NE(n.back().find(" s - reporting the failure"), std::string::npos) << n.back();
}

TEST_F(ConnectivityTest, RoundsNeedEnoughBudgetLeft) {
  auto t = checkTimings();
  t.retryInterval = 20ms;
  // The window is kept wide open so that the remaining budget is the only limit that can stop the
  // rounds.
  t.retryWindow = 10s;
  t.retryMinBudget = 5s;
  SetCheckTimings(t);
  int calls = 0;
  // 3 s of budget minus the interval is below the 5 s minimum.
  RoundsResult r = localNetRetryRounds(3s, [&](base::Duration) {
    ++calls;
    return base::NewError("no route to host");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.retried);
}

TEST_F(ConnectivityTest, AnOldPathDenialEndsTheRoundsAtOnce) {
  auto t = checkTimings();
  t.retryInterval = 20ms;
  t.necpGiveUp = 30ms;
  SetCheckTimings(t);
  captureNotes();
  SetDevicePathDenied("1");
  // Lets the denial grow older than the 30 ms limit before the first round fails. The 20 s budget
  // would otherwise leave room for retries.
  std::this_thread::sleep_for(50ms);
  int calls = 0;
  RoundsResult r = localNetRetryRounds(20s, [&](base::Duration) {
    ++calls;
    return base::NewError("no route to host");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.err);
  auto n = notes();
  // The single note is the final one about the denial; no repeat was announced before it.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_NE(n[0].find("has been denied by NECP policy for "), std::string::npos) << n[0];
  EXPECT_NE(n[0].find("(fork NECP-DENIED)"), std::string::npos) << n[0];
}

TEST_F(ConnectivityTest, APanickingNoteSinkIsSwallowed) {
  auto t = checkTimings();
  t.retryInterval = 1ms;
  t.retryMinBudget = 1ms;
  SetCheckTimings(t);
  // The sink is called between the failed first round and the second one. An exception that
  // escaped there would end the check although the second round passes.
  SetLocalNetRetryNote([](std::string_view) { throw std::runtime_error("sink broke"); });
  int calls = 0;
  RoundsResult r = localNetRetryRounds(5s, [&](base::Duration) {
    return ++calls < 2 ? base::NewError("no route to host") : base::Error();
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(calls, 2);
}

// ---- The whole check ----

TEST_F(ConnectivityTest, KnownUDPReasonIsReportedWithoutWaitingForTheProbe) {
  HTTPTestServer http;
  UDPResponder silent(true);
  ASSERT_TRUE(http.ok() && silent.ok());
  SetConnectivityTestURLs({http.url()});
  SetUDPCheckResolver(silent.address());
  // Waiting for the silent resolver would take about 1 s (four attempts of 250 ms) and end in a
  // timeout message. The expected message below carries the route's own reason instead.
  shortUDPAttempts(250ms);
  CheckResult r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "the blockUDP traffic policy drops all UDP");
  EXPECT_FALSE(r.TCPError) << r.TCPError.Text();
  auto rec = recordOf(r.UDPError);
  ASSERT_TRUE(rec) << r.UDPError.Text();
  EXPECT_EQ(rec->Code, platerrors::ProxyServerUDPUnsupported);
  EXPECT_EQ(rec->Message, "UDP is not carried by this route: the blockUDP traffic policy drops all UDP");
  EXPECT_EQ(DeferredUDPVerdictState(), "") << "nothing is deferred";
}

TEST_F(ConnectivityTest, AUDPFailureKnownWhenTCPPassesIsInTheAnswer) {
  UDPResponder silent(true);
  ASSERT_TRUE(silent.ok());
  SetUDPCheckResolver(silent.address());
  // Four attempts of 10 ms end after about 40 ms, well before the TCP source answers at 300 ms, so
  // the failure is already known when the result is put together.
  shortUDPAttempts(10ms);
  // TCP passes only after the probe has given up.
  SetTCPVerdictSource([](const StreamDialerPtr&, base::Duration) {
    std::this_thread::sleep_for(300ms);
    // The second value says that the source has answered, so the HTTP check is not needed.
    return std::pair<base::Error, bool>(base::Error(), true);
  });
  CheckResult r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "");
  EXPECT_FALSE(r.TCPError);
  auto rec = recordOf(r.UDPError);
  ASSERT_TRUE(rec) << r.UDPError.Text();
  EXPECT_EQ(rec->Message, "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)");
}

TEST_F(ConnectivityTest, ALateUDPAnswerIsDeferred) {
  HTTPTestServer http;
  // The reply comes after 400 ms: later than a loopback TCP check needs, but within the first
  // attempt's 2 s timeout.
  UDPResponder slow(false, 400ms);
  ASSERT_TRUE(http.ok() && slow.ok());
  SetConnectivityTestURLs({http.url()});
  SetUDPCheckResolver(slow.address());
  shortUDPAttempts(2s);
  CheckResult r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "");
  EXPECT_FALSE(r.TCPError) << r.TCPError.Text();
  // An empty error here means only that no failure is known yet; the pending state below shows
  // that the verdict is still open.
  EXPECT_FALSE(r.UDPError) << r.UDPError.Text();
  std::string pending = DeferredUDPVerdictState();
  // ":pending" is 8 characters long, and the size check requires something in front of it. That
  // prefix identifies the verdict and must be unchanged once it is settled.
  ASSERT_TRUE(pending.size() > 8 && pending.substr(pending.size() - 8) == ":pending") << pending;
  // Room for one value lets the sink deliver without a reader waiting. The shared pointer keeps
  // the channel alive for a sink that runs late.
  auto got = std::make_shared<base::Channel<base::Error>>(1);
  // The listener passed here is a new one, not the one that was checked, and no path identity hook
  // is installed; attaching must still succeed.
  ASSERT_TRUE(AttachDeferredUDPVerdict(testing::NewCountingListener(), [got](const base::Error& e) { got->TrySend(e); }));
  auto v = got->RecvFor(5s);
  ASSERT_TRUE(v) << "the late verdict never reached the sink";
  EXPECT_FALSE(*v) << v->Text();
  EXPECT_EQ(DeferredUDPVerdictState(), pending.substr(0, pending.size() - 8) + ":supported");
}

TEST_F(ConnectivityTest, TCPFailureAnswersWithoutWaitingForUDP) {
  UDPResponder silent(true);
  ASSERT_TRUE(silent.ok());
  SetUDPCheckResolver(silent.address());
  shortUDPAttempts(250ms);
  SetConnectivityTestURLs({"http://" + closedTCPAddress() + "/"});
  CheckResult r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "");
  auto rec = recordOf(r.TCPError);
  ASSERT_TRUE(rec) << r.TCPError.Text();
  EXPECT_EQ(rec->Code, platerrors::ProxyServerUnreachable);
  // The silent resolver can only end in a failure, so an empty UDP error shows that the answer was
  // not waited for. TearDown waits for the probe that is left over.
  EXPECT_FALSE(r.UDPError);
  EXPECT_EQ(DeferredUDPVerdictState(), "") << "a failed start arms no deferred verdict";
}

TEST_F(ConnectivityTest, VerdictSourcesReplaceTheProbes) {
  // TCP has no route in the first round, then passes; UDP is asked again
  // after the route came back and only the second answer counts.
  auto t = checkTimings();
  t.retryInterval = 10ms;
  t.retryMinBudget = 10ms;
  SetCheckTimings(t);
  // Atomic because the sources may be called from threads other than the test's own.
  std::atomic<int> tcpCalls{0}, udpCalls{0};
  SetTCPVerdictSource([&](const StreamDialerPtr&, base::Duration) {
    // The first call reports no route and so triggers a second round; the second call passes.
    base::Error e = ++tcpCalls == 1 ? base::NewError("no route to host") : base::Error();
    return std::pair<base::Error, bool>(e, true);
  });
  SetUDPVerdictSource([&](const PacketListenerPtr&) {
    auto ch = std::make_shared<base::Channel<base::Error>>(1);
    // The verdict is in the channel before it is handed over. The first one, a failure obtained
    // while the device had no route, is outdated once the route is back and must not reach the
    // result.
    ch->TrySend(++udpCalls == 1 ? udpUnsupportedError("first answer") : base::Error());
    return std::pair<UDPVerdictChan, bool>(ch, true);
  });
  CheckResult r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "");
  EXPECT_FALSE(r.TCPError) << r.TCPError.Text();
  EXPECT_FALSE(r.UDPError) << r.UDPError.Text();
  EXPECT_EQ(tcpCalls.load(), 2);
  EXPECT_EQ(udpCalls.load(), 2);
}

TEST_F(ConnectivityTest, AClosedVerdictChannelAndPanickingSources) {
  HTTPTestServer http;
  ASSERT_TRUE(http.ok());
  SetConnectivityTestURLs({http.url()});
  SetTCPVerdictSource([](const StreamDialerPtr&, base::Duration) -> std::pair<base::Error, bool> {
    throw std::runtime_error("selector broke");
  });
  SetUDPVerdictSource([](const PacketListenerPtr&) {
    auto ch = std::make_shared<base::Channel<base::Error>>(1);
    // Closed without a value, so no verdict can ever arrive. This must be reported as a failure,
    // neither waited for nor taken as the empty error that means UDP works.
    ch->Close();
    return std::pair<UDPVerdictChan, bool>(ch, true);
  });
  CheckResult r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "");
  EXPECT_FALSE(r.TCPError) << "a panicking TCP source falls back to the HTTP check: " << r.TCPError.Text();
  // The one connection proves that the HTTP check really ran after the source threw.
  EXPECT_EQ(http.accepted(), 1);
  auto rec = recordOf(r.UDPError);
  ASSERT_TRUE(rec) << r.UDPError.Text();
  EXPECT_EQ(rec->Code, platerrors::ProxyServerUDPUnsupported);
  EXPECT_EQ(rec->Message, "the UDP verdict source went away before its verdict");

  // A panicking UDP source falls back to the DNS probe.
  UDPResponder resolver;
  ASSERT_TRUE(resolver.ok());
  SetUDPCheckResolver(resolver.address());
  SetUDPVerdictSource([](const PacketListenerPtr&) -> std::pair<UDPVerdictChan, bool> {
    throw std::runtime_error("selector broke");
  });
  SetTCPVerdictSource([](const StreamDialerPtr&, base::Duration) {
    std::this_thread::sleep_for(200ms);  // let the probe answer first
    return std::pair<base::Error, bool>(base::Error(), true);
  });
  r = CheckTCPAndUDP(directDialer(), testing::NewCountingListener(), "");
  EXPECT_FALSE(r.TCPError);
  EXPECT_FALSE(r.UDPError) << r.UDPError.Text();
  // The resolver saw the query, so the passing verdict comes from the probe and is not just an
  // answer still outstanding.
  EXPECT_EQ(resolver.received().size(), 1u);
}

TEST_F(ConnectivityTest, APanickingProbeIsReportedAsUnsupported) {
  SetTCPVerdictSource([](const StreamDialerPtr&, base::Duration) {
    // Gives the probe time to throw before TCP is decided; otherwise its failure could arrive too
    // late for this result.
    std::this_thread::sleep_for(200ms);
    return std::pair<base::Error, bool>(base::Error(), true);
  });
  // Throws instead of returning an error, which must give its own message rather than the one for
  // a failed listen.
  auto throwing = std::make_shared<config::FuncPacketSocketListener>(
      [](const base::Context&) -> base::Result<base::PacketSocketPtr> { throw std::runtime_error("listener broke"); });
  CheckResult r = CheckTCPAndUDP(directDialer(), throwing, "");
  auto rec = recordOf(r.UDPError);
  ASSERT_TRUE(rec) << r.UDPError.Text();
  EXPECT_EQ(rec->Code, platerrors::ProxyServerUDPUnsupported);
  EXPECT_EQ(rec->Message, "panic in the UDP connectivity check");
}

TEST(ForkPanicLog, FirstThreeThenRateLimited) {
  // The counter is process-wide: other tests of this binary may have
  // counted a panic or two already, so only the tail is certain.
  EXPECT_TRUE(forkPanicLogWanted());
  // These two results are ignored because they depend on earlier calls. With no panic counted
  // before, they are the second and third and still allowed; with two counted before, they are the
  // fourth and fifth and held back. Either way the first three are used up afterwards.
  forkPanicLogWanted();
  forkPanicLogWanted();
  // The last permitted log is only moments old, so the limit of one per 5 s holds these calls
  // back.
  EXPECT_FALSE(forkPanicLogWanted());
  EXPECT_FALSE(forkPanicLogWanted());
}

}  // namespace
}  // namespace connectivity
