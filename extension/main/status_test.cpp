/*
 * Tests the status record through its whole life: written, read back, rendered, compared with a
 * later snapshot, and removed with its recorder. One healthy sample record is the base, and most
 * tests alter it and look for fragments of the output, because formatted times depend on the local
 * time zone. The recorder and the liveness check run against real files, threads and processes, so
 * those tests poll for a result instead of expecting it at once.
 */
#include "extension/main/status.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace wendrowcli {
namespace {

// The byte counts are chosen to print exactly: 1536 is "1.5 KiB" and 5 << 20 is "5.0 MiB". The
// text test below relies on them, and on the kill switch letting local networks pass.
TunnelStatus sample() {
  TunnelStatus s;
  s.pid = 4242;
  s.sinceUnixMs = 1'800'000'000'000;
  s.server = "203.0.113.7:8388";
  s.tun = "wendrow0";
  s.killSwitch = true;
  s.excludeLocalNetworks = true;
  s.udp = true;
  s.messageSocket = "/run/wendrow/app.sock";
  s.bytesUp = 1536;
  s.bytesDown = 5u << 20;
  return s;
}

TEST(Status, TheFileRoundTripsAndABadOneReadsAsNone) {
  testsupport::TempDir dir;
  ASSERT_FALSE(WriteStatusFile(dir.File("s.json"), sample()));
  auto back = ReadStatusFile(dir.File("s.json"));
  ASSERT_TRUE(back);
  // TunnelStatus has no operator==, so the two records are compared through their JSON.
  EXPECT_EQ(StatusToJSON(*back), StatusToJSON(sample()));

  // Each text fails at another step: the first two do not parse, the third is no object, the
  // fourth lacks "since", and the last has a pid of the wrong type.
  for (const char* bad : {"", "not json", "[]", R"({"pid":1})", R"({"pid":"x","since":0})"}) {
    dir.Write("bad.json", bad);
    EXPECT_FALSE(ReadStatusFile(dir.File("bad.json"))) << bad;
  }
  // Complete and well typed, so only the check of the pid can turn it down.
  auto zeroPid = StatusToJSON(sample());
  zeroPid["pid"] = 0;
  EXPECT_FALSE(StatusFromJSON(zeroPid));
  EXPECT_FALSE(ReadStatusFile(dir.File("missing.json")));
}

TEST(Status, TextAndJSONOfUpAndDown) {
  const LastErrorText err{"ERR_PROXY_SERVER_UNREACHABLE", R"({"code":"ERR_PROXY_SERVER_UNREACHABLE","message":"no"})"};
  const std::string up = StatusText(sample(), std::nullopt);
  for (const char* want : {"Wendrow: up (pid 4242, since ", "  server:      203.0.113.7:8388\n", "  TUN:         wendrow0\n",
                           "  kill switch: on (local networks pass)\n", "  UDP:         on\n",
                           "  traffic:     1.5 KiB sent, 5.0 MiB received\n", "  last error:  none\n"}) {
    EXPECT_NE(up.find(want), std::string::npos) << want << "\n" << up;
  }
  // Default notes say that no kill switch was left, so the text goes from the first line straight
  // to the last error.
  EXPECT_EQ(StatusText(std::nullopt, err), "Wendrow: down\n  last error:  ERR_PROXY_SERVER_UNREACHABLE: no\n");

  auto j = StatusJSON(sample(), err);
  EXPECT_EQ(j["state"], "up");
  EXPECT_EQ(j["server"], "203.0.113.7:8388");
  EXPECT_EQ(j["bytesDown"], 5u << 20);
  EXPECT_EQ(j["lastError"], (nlohmann::json{{"code", "ERR_PROXY_SERVER_UNREACHABLE"}, {"message", "no"}}));
  auto down = StatusJSON(std::nullopt, std::nullopt);
  // Comparing the whole object also proves that no "unreadable" key appears when the state could
  // be read.
  EXPECT_EQ(down, (nlohmann::json{{"state", "down"}, {"killSwitchLeft", false}, {"lastError", nullptr}}));
}

TEST(Status, ABlockedNetworkAndUnreadableStateAreSaid) {
  // `absent` guards against the opposite claim. In the first case "cannot" would betray an
  // admission of ignorance although the answer is known; in the second, "none" would hide the
  // failed read.
  struct Case {
    bool up;
    StateNotes notes;
    std::vector<std::string> says;
    const char* absent;
  } cases[] = {
      {false, {.unreadable = "", .killSwitchLeft = true},
       {"  kill switch: ON, left by a run that did not end cleanly: the network is blocked; `sudo Wendrow down` "
        "clears it\n"},
       "cannot"},
      {false, {.unreadable = "/var/lib/wendrow/preferences/x.json: Permission denied", .killSwitchLeft = std::nullopt},
       {"  kill switch: cannot tell (run as root", "  last error:  cannot read the state (/var/lib/wendrow/"},
       "last error:  none"},
      {true, {.unreadable = "denied", .killSwitchLeft = false}, {"  last error:  cannot read the state (denied)\n"}, "kill switch: ON,"},
      {false, {}, {"Wendrow: down\n  last error:  none\n"}, "kill switch"},
  };
  for (const auto& c : cases) {
    const std::string text = StatusText(c.up ? std::optional<TunnelStatus>(sample()) : std::nullopt, std::nullopt,
                                        c.notes);
    for (const auto& want : c.says) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent << "\n" << text;
  }
  // Null has to stay apart from false here, or a caller would take "could not tell" for "no kill
  // switch left".
  auto j = StatusJSON(std::nullopt, std::nullopt, {.unreadable = "denied", .killSwitchLeft = std::nullopt});
  EXPECT_EQ(j["unreadable"], "denied");
  EXPECT_TRUE(j["killSwitchLeft"].is_null());
  EXPECT_EQ(StatusJSON(std::nullopt, std::nullopt, {.unreadable = "", .killSwitchLeft = true})["killSwitchLeft"], true);
}

// A snapshot of a supervisor that runs and probes. The round trip follows from `alive`: 35 ms for
// an answer, 5000 ms for none, and the expected texts quote both.
SupervisionStatus probing(int64_t lastProbe, bool alive, int64_t outageSince, int redials) {
  SupervisionStatus v;
  v.running = v.probing = true;
  v.probeIntervalSec = 10;
  v.lastProbeUnixMs = lastProbe;
  v.lastProbeAlive = alive;
  v.lastProbeRttMs = alive ? 35 : 5000;
  v.outageSinceUnixMs = outageSince;
  v.redials = redials;
  return v;
}

TEST(Status, WhatTheSupervisorSawIsShownAndKept) {
  constexpr int64_t t0 = 1'800'000'000'000;
  TunnelStatus s = sample();
  // An outage that began at t0 and still has no answer 20 s later, after two re-dials; two also
  // brings out the plural "re-dials".
  s.supervision = probing(t0 + 20'000, false, t0, 2);
  // Round trip, and a record without the field (an older Wendrow's) still reads.
  EXPECT_EQ(StatusFromJSON(StatusToJSON(s))->supervision, s.supervision);
  auto old = StatusToJSON(sample());
  // Removing the key is not the same as the null that StatusToJSON writes; both must read as no
  // supervision.
  old.erase("supervision");
  ASSERT_TRUE(StatusFromJSON(old));
  EXPECT_FALSE(StatusFromJSON(old)->supervision);

  const std::string dead = StatusText(s, std::nullopt);
  for (const char* want : {", but the server has not answered since ", "  supervisor:  probing every 10 s; last probe ",
                           " got NO ANSWER (5000 ms)\n", "  outage:      since ", ", 2 re-dials\n"}) {
    EXPECT_NE(dead.find(want), std::string::npos) << want << "\n" << dead;
  }
  EXPECT_EQ(StatusJSON(s, std::nullopt)["supervision"]["outageSince"], t0);
  // "reconnecting" is said of an outage being re-dialed, not of a healthy
  // tunnel whose policy lets the supervisor probe.
  EXPECT_EQ(StatusJSON(s, std::nullopt)["supervision"]["reconnecting"], true);
  TunnelStatus healthy = sample();
  healthy.supervision = probing(t0, true, 0, 0);
  EXPECT_EQ(StatusJSON(healthy, std::nullopt)["supervision"]["reconnecting"], false);
  EXPECT_EQ(StatusJSON(healthy, std::nullopt)["supervision"]["probing"], true);
  // An older Wendrow's record said "reconnecting" for probing.
  auto older = StatusToJSON(healthy);
  // The healthy record was written with "reconnecting" false, so setting it to true here means
  // that a true `probing` can only have come from the fallback key.
  older["supervision"].erase("probing");
  older["supervision"]["reconnecting"] = true;
  EXPECT_TRUE(StatusFromJSON(older)->supervision->probing);

  // One case for each form of the supervisor line, in turn: answered, policy off, no probe yet,
  // not running, and no supervision at all, where the line is left out.
  struct Case {
    std::optional<SupervisionStatus> seen;
    const char* want;
    const char* absent;
  } cases[] = {
      {probing(t0, true, 0, 0), " answered (35 ms)\n", "outage:"},
      {SupervisionStatus{.running = true}, "  supervisor:  off (the profile's \"reconnectPolicy\" does not set", "probe"},
      {probing(0, false, 0, 0), "  supervisor:  probing every 10 s, waiting for its first probe\n", "off"},
      {SupervisionStatus{}, "  supervisor:  none (the kinds \"xray\", \"awg\", \"singbox\", \"vless\" and \"hysteria2\" are probed",
       "outage:"},
      {std::nullopt, "  last error:  none\n", "supervisor:"},
  };
  for (const auto& c : cases) {
    TunnelStatus u = sample();
    u.supervision = c.seen;
    const std::string text = StatusText(u, std::nullopt);
    EXPECT_NE(text.find(c.want), std::string::npos) << c.want << "\n" << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent << "\n" << text;
    // None of these cases has an outage stamp, so the headline must not speak of one, even where
    // the last probe is not alive because there was none.
    EXPECT_EQ(text.find("has not answered"), std::string::npos) << text;
  }
}

TEST(Status, OutagesTheirRedialsAndTheirEndAreNews) {
  constexpr int64_t t0 = 1'800'000'000'000;
  // The cases follow one outage in order: quiet, begins, first re-dial, a failed probe with no new
  // re-dial, then the answer. The outage lasts from t0 + 10 s to t0 + 200 s, so 190 s are reported
  // as "3 min". Last, a supervisor that stopped running is no news.
  struct Case {
    SupervisionStatus before, now;
    const char* want;  // nullptr: nothing to say
    bool warning;
  } cases[] = {
      {probing(t0, true, 0, 0), probing(t0 + 10'000, true, 0, 0), nullptr, false},
      {probing(t0, true, 0, 0), probing(t0 + 10'000, false, t0 + 10'000, 0),
       "the tunnel's server does not answer: the liveness probe of ", true},
      {probing(t0 + 10'000, false, t0 + 10'000, 0), probing(t0 + 15'000, false, t0 + 10'000, 1), "): re-dial #1",
       true},
      {probing(t0 + 15'000, false, t0 + 10'000, 1), probing(t0 + 25'000, false, t0 + 10'000, 1), nullptr, false},
      {probing(t0 + 25'000, false, t0 + 10'000, 1), probing(t0 + 200'000, true, 0, 0),
       "the tunnel's server answers again (35 ms) after 3 min without an answer", false},
      {probing(t0, true, 0, 0), SupervisionStatus{}, nullptr, false},
  };
  for (const auto& c : cases) {
    auto news = SupervisionChange(c.before, c.now);
    if (!c.want) {
      // The message is evaluated only when the expectation fails, that is when `news` holds a
      // value, so the dereference is sound.
      EXPECT_FALSE(news) << news->line;
      continue;
    }
    ASSERT_TRUE(news) << c.want;
    EXPECT_NE(news->line.find(c.want), std::string::npos) << news->line;
    EXPECT_EQ(news->warning, c.warning) << news->line;
  }
}

TEST(Status, TrafficMovingToAnotherServerIsNews) {
  struct Case {
    // An empty `before` gets a wording of its own, since there is no earlier server to name.
    const char *before, *now, *want;  // want nullptr: nothing to say
  } cases[] = {
      {"10.0.0.1:8443", "10.0.0.1:8443", nullptr},
      {"10.0.0.1:8443", "", nullptr},  // no route chosen yet (or none with a server)
      {"", "10.0.0.1:8443", "traffic goes through 10.0.0.1:8443"},
      {"10.0.0.1:8443", "10.0.0.1:8445", "traffic now goes through 10.0.0.1:8445 instead of 10.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    auto line = ServerChange(c.before, c.now);
    if (!c.want) {
      EXPECT_FALSE(line) << *line;
    } else {
      EXPECT_EQ(line, std::optional<std::string>(c.want));
    }
  }
}

TEST(Status, HumanBytes) {
  // The values sit on both sides of the first unit step, 1023 and 1024, and past the last unit,
  // where the number grows instead of the unit.
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
               {uint64_t(3) << 30, "3.0 GiB"}, {uint64_t(2048) << 40, "2048.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Status, TheRecorderRefreshesTheBytesAndRemovesTheFile) {
  testsupport::TempDir dir;
  const std::string path = dir.File("status.json");
  // The sampling callback reads this on the refresher's thread while the test writes it, hence the
  // atomic. It is declared outside the inner block so that it outlives the recorder.
  std::atomic<uint64_t> down{0};
  {
    StatusRecorder rec(
        path, sample(),
        [&](TunnelStatus& s) {
          s.bytesUp = 7;
          s.bytesDown = down.load();
        },
        std::chrono::milliseconds(10));
    // Read without waiting: the constructor must have written the file already. The 7 shows that
    // the callback ran before that first write, as sample() itself says 1536.
    auto first = ReadStatusFile(path);
    ASSERT_TRUE(first) << "written at once";
    EXPECT_EQ(first->bytesUp, 7u);
    down = 1000;
    // The new value reaches the file only with a later refresh, so the test polls.
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto s = ReadStatusFile(path);
      return s && s->bytesDown == 1000;
    }));
  }
  // The block's end ran the recorder's destructor, which removes the file after the refresher has
  // ended.
  EXPECT_FALSE(ReadStatusFile(path)) << "removed with the recorder";
}

TEST(Status, OnlyALiveWendrowCounts) {
  // This process is certainly alive, so the answer rests on the program's name alone. The next two
  // pids are turned down before kill() sees them, and the last lies above the highest pid Linux
  // hands out.
  EXPECT_FALSE(WendrowRuns(::getpid())) << "this test program is not Wendrow";
  EXPECT_FALSE(WendrowRuns(0));
  EXPECT_FALSE(WendrowRuns(-1));
  EXPECT_FALSE(WendrowRuns(999'999'999));

  // A program named Wendrow counts while it runs.
  testsupport::TempDir dir;
  // A copy and not a symbolic link, because /proc/<pid>/exe names the resolved file, which for a
  // link would be the original program.
  ASSERT_TRUE(testsupport::Run("cp /bin/sleep " + dir.File("Wendrow")).ok());
  testsupport::Process p({dir.File("Wendrow"), "30"});
  // Right after the start the child may still show the program it was forked from, so the name is
  // polled for.
  EXPECT_TRUE(testsupport::Eventually([&] { return WendrowRuns(p.pid()); }));
  p.Stop();
  EXPECT_FALSE(WendrowRuns(p.pid()));
}

}  // namespace
}  // namespace wendrowcli
