/*
 * Tests the streak rule on its own, then the watch and the socket option on real loopback
 * connections. The streak test feeds tables of made-up samples with chosen times straight into
 * step(), so it needs no waiting. The watch tests replace the kernel sampler with a lambda and set
 * the tick to 0, which keeps watch() from arming its timer and leaves any sweep to the test. The
 * settings are globals shared by the tests, so a test that changes them first creates a guard that
 * puts them back.
 */
#include "core/config/xraycore/xray_watchdog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xraycore/xray_tcpinfo.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

#include <sys/socket.h>

namespace config {
namespace {

// Saves the three settings when created and restores them when destroyed, which also covers the
// early return of a failed ASSERT.
struct watchdogSettings {
  int64_t fire = xrayAcklossFireMs.load(), gap = xrayAcklossGapMs.load(), tick = xrayAcklossTickMs.load();
  ~watchdogSettings() {
    xrayAcklossFireMs.store(fire);
    xrayAcklossGapMs.store(gap);
    xrayAcklossTickMs.store(tick);
  }
};

// A streak counts sweeps in which segments came in while the engine read
// nothing and nothing waited unread; it fires at the sixth counted 5 s tick.
TEST(XrayAckloss, StreakTable) {
  watchdogSettings g;
  using std::chrono::seconds;
  struct Sample {
    int at;  // seconds
    uint64_t rx, prog, nread;
    bool est;
  };
  // In the first case the sample at 0 s primes, the one at 5 s starts the streak, and the one at
  // 30 s is the sixth counted and 25 s old, so index 6 fires. In the read and unread cases the
  // sample at 15 s clears the streak; it restarts at 20 s and is only 10 s old at the end. In the
  // last case each growing sample comes more than 90 s after the previous counted one, so the
  // count never passes 1.
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    int fireAt;  // index of the sample that fires, -1 = never
  } cases[] = {
      {"six counted ticks over 25 s",
       {{0, 0, 0, 0, true}, {5, 4, 0, 0, true}, {10, 8, 0, 0, true}, {15, 12, 0, 0, true}, {20, 16, 0, 0, true},
        {25, 20, 0, 0, true}, {30, 24, 0, 0, true}},
       6},
      {"an app read restarts it",
       {{0, 0, 0, 0, true}, {5, 4, 0, 0, true}, {10, 8, 0, 0, true}, {15, 12, 9, 0, true}, {20, 16, 9, 0, true},
        {25, 20, 9, 0, true}, {30, 24, 9, 0, true}},
       -1},
      {"unread bytes restart it",
       {{0, 0, 0, 0, true}, {5, 4, 0, 0, true}, {10, 8, 0, 0, true}, {15, 12, 0, 3, true}, {20, 16, 0, 0, true},
        {25, 20, 0, 0, true}, {30, 24, 0, 0, true}},
       -1},
      {"not established",
       {{0, 0, 0, 0, true}, {5, 4, 0, 0, true}, {10, 8, 0, 0, false}, {15, 12, 0, 0, true}, {20, 16, 0, 0, true},
        {25, 20, 0, 0, true}, {30, 24, 0, 0, true}},
       -1},
      {"growth of one (keep-alive) never counts",
       {{0, 0, 0, 0, true}, {5, 1, 0, 0, true}, {10, 2, 0, 0, true}, {15, 3, 0, 0, true}, {20, 4, 0, 0, true},
        {25, 5, 0, 0, true}, {30, 6, 0, 0, true}, {35, 7, 0, 0, true}},
       -1},
      {"ticks more than 90 s apart",
       {{0, 0, 0, 0, true}, {5, 4, 0, 0, true}, {100, 4, 0, 0, true}, {196, 8, 0, 0, true}, {292, 12, 0, 0, true},
        {388, 16, 0, 0, true}},
       -1},
  };
  const base::TimePoint t0 = base::Now();
  for (const auto& c : cases) {
    xrayAcklossState st;
    int fired = -1;
    for (size_t i = 0; i < c.samples.size(); i++) {
      const auto& s = c.samples[i];
      // step() stands first in the condition so that it runs for every sample; `fired` keeps only
      // the first hit.
      if (st.step(t0 + seconds(s.at), s.rx, s.prog, s.nread, s.est) && fired < 0) fired = static_cast<int>(i);
    }
    EXPECT_EQ(fired, c.fireAt) << c.name;
  }
}

// A watched socket whose samples show the streak is reset (linger 0) and
// logged with its tag, count and age; sockets that are gone leave the table.
TEST(XrayAckloss, WatchResetsTheSocketAndLogsIt) {
  watchdogSettings g;
  xrayAcklossTickMs.store(0);  // sweeps by hand
  // With no age to reach, only the floor of three counted ticks decides when the streak fires.
  xrayAcklossFireMs.store(0);
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto c = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
  ASSERT_TRUE(c.ok());
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer.ok());
  uint64_t rx = 0;
  xrayAcklossWatch w([&](const base::StreamConnPtr&) -> std::optional<xrayAcklossSample> {
    // Each sample shows ten more segments and no bytes read, so every sweep after the priming one
    // counts.
    rx += 10;
    return xrayAcklossSample{rx, 0, 0, true};
  });
  w.watch(*c, "px-a");
  {
    auto gone = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
    ASSERT_TRUE(gone.ok());
    // The table holds only a weak reference, so this connection is gone once the block ends.
    w.watch(*gone, "px-b");
  }
  // size() doesn't prune: the dead entry is counted until a sweep removes it.
  EXPECT_EQ(w.size(), 2u);
  sessionLogGatesStart();
  drainRouteLog();
  EXPECT_EQ(w.sweep(), 0);  // primes; the gone socket leaves
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.sweep(), 0);
  EXPECT_EQ(w.sweep(), 0);
  // The fourth sweep is the third counted one, after one that primed and two that counted without
  // firing.
  EXPECT_EQ(w.sweep(), 1);
  EXPECT_EQ(w.closed(), 1);
  EXPECT_EQ(w.size(), 0u);
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[xray] uplink of px-a 127.0.0.1:"), std::string::npos) << log;
  // The priming sample isn't among the three, and sweeps run back to back round down to 0 whole
  // seconds.
  EXPECT_NE(log.find("(3 times over 0 s)"), std::string::npos) << log;
  EXPECT_NE(log.find("(fix78 ACK-loss watchdog, #1 this process)"), std::string::npos) << log;
  // The peer sees a reset, not an orderly end.
  uint8_t b[4];
  auto r = (*peer)->Read(b);
  EXPECT_TRUE(r.err);
  // An orderly close would reach the peer as end of file, so a different error shows that linger
  // zero took effect.
  EXPECT_FALSE(base::errors::Is(r.err, base::ErrEOF())) << r.err.Text();
}

// The retransmission limit lands on the socket.
TEST(XrayAckloss, UserTimeoutControl) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto c = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
  ASSERT_TRUE(c.ok());
  auto* raw = dynamic_cast<base::RawControl*>(c->get());
  ASSERT_NE(raw, nullptr);
  // The control answers no error even if the option could not be set, so the proof is the value
  // read back below.
  raw->Control([](int fd) { EXPECT_FALSE(xrayUplinkRxtControl(fd)); });
  // Starting from zero, a failed read can't pass for the expected value.
  unsigned got = 0;
  raw->Control([&](int fd) {
    socklen_t len = sizeof got;
    ::getsockopt(fd, 6 /* IPPROTO_TCP */, 18 /* TCP_USER_TIMEOUT */, &got, &len);
  });
  EXPECT_EQ(got, 30000u);
}

// The guards are announced once, at the first socket watched while the
// route log has a file.
TEST(XrayAckloss, AnnouncesTheGuardsOnce) {
  watchdogSettings g;
  xrayAcklossTickMs.store(0);
  testsupport::TempDir dir;
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Holds the connections open for the whole test, as the watch itself doesn't own them.
  std::vector<base::StreamConnPtr> socks;
  for (int i = 0; i < 3; ++i) {
    auto c = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
    ASSERT_TRUE(c.ok());
    socks.push_back(*c);
  }
  // No sweep runs here, so the sampler is only a placeholder.
  xrayAcklossWatch w([](const base::StreamConnPtr&) { return std::nullopt; });
  SetSingboxLogDir("");
  w.watch(socks[0], "px-a");
  // The first attempt must leave the flag clear, or the line would never be written once a file
  // exists.
  EXPECT_FALSE(w.announced()) << "no route log file yet";
  SetSingboxLogDir(dir.path());
  w.watch(socks[1], "px-a");
  w.watch(socks[2], "px-b");
  EXPECT_TRUE(w.announced());
  std::ifstream f(singboxLogPath());
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  const std::string line =
      "[xray] uplink guards: TCP_USER_TIMEOUT 30 s on every proxy engine TCP socket; ACK-loss watchdog on (a TCP "
      "connection that for 25 s receives only data it already has is closed, its app flows reconnect)";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // The search starts just past the first hit, so it finds only a second announcement, which the
  // third watch() would have caused.
  EXPECT_EQ(log.find("uplink guards", at + line.size()), std::string::npos) << "written once: " << log;
  SetSingboxLogDir("");
}

}  // namespace
}  // namespace config
