/*
 * Runs telemetry sessions under a fake wall clock, a fake steady clock and fake probes, then
 * compares the record files and ring events with exact JSON texts, so member order and left-out
 * members are checked too. The telemetry state belongs to the process, not to the fixture, so the
 * fixture closes sessions and resets policy, probes and mode around a test. A session's start time
 * is its "sid", and that number ties health, stop and last-exit records together. Tests that play
 * a session which died write its health file by hand before starting a new one.
 */
#include "core/config/supervision/telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/config/platformmode/platformmode.h"
#include "core/config/supervision/method_answers.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::exists;
using testing::fakeSteady;
using testing::fakeUnixMilli;
using testing::slurp;
using testing::spit;

// Sizes go in as bytes and come out of the records in MiB, so multiples of this give whole
// numbers.
constexpr int64_t kMiB = 1024 * 1024;

// Its members feed the probes, which read them at call time, so a test changes what the next
// sample sees by assigning to them.
class TelemetryTest : public testing::StateDirTest {
 protected:
  // Brings the process-wide telemetry state to a known start: no open session, empty policy, app
  // mode and a fixed clock.
  void SetUp() override {
    StateDirTest::SetUp();
    // Saved because the flag is a process global; TearDown gives it back to whatever runs next.
    wasExtension_ = appleNativeDesktop.load();
    appleNativeDesktop = false;
    // The call answers an error, so false means success. The empty policy also clears a
    // "doNotSendStats" left behind by another test.
    ASSERT_FALSE(SetReconnectPolicy("{}"));
    footprint_ = 300 * kMiB;
    // The order is that of TelemetryProbes: footprint, boot time, core kind, tasks. The first two
    // capture the fixture, and the constant 12 turns up as "gor".
    setTelemetryProbes({[this] { return footprint_; }, [this] { return bootMs_; }, [] { return std::string("xray"); },
                        [] { return int64_t{12}; }});
    // Closes a session that may still be open. That close can write a stop record, which is why
    // the file is removed after it and not before.
    telemSessionEnd("close");
    ::unlink(at("roska-tunnel-stop").c_str());
    // Set last, so sessions opened by the tests get the sid 1700000000000.
    fakeUnixMilli() = 1'700'000'000'000;
  }
  void TearDown() override {
    // Ends the session while the fixture's probes are still installed.
    telemSessionEnd("close");
    // The installed probes hold a pointer to this fixture and must be gone before it is destroyed.
    setTelemetryProbes({});
    (void)SetReconnectPolicy("{}");
    appleNativeDesktop = wasExtension_;
    StateDirTest::TearDown();
  }
  std::string health() const { return slurp(at("roska-tunnel-health")); }
  std::string stop() const { return slurp(at("roska-tunnel-stop")); }
  std::string lastExit() const { return slurp(at("roska-tunnel-lastexit")); }

  // Value of appleNativeDesktop before the test.
  bool wasExtension_ = false;
  // Bytes answered by the footprint probe; a negative value means unknown.
  int64_t footprint_ = 0;
  // Unix ms answered by the boot probe; 0 means unknown.
  int64_t bootMs_ = 0;
};

std::string pidText() { return std::to_string(::getpid()); }

TEST_F(TelemetryTest, SessionStartAndSamplesWriteHealth) {
  telemSessionStart(512 * kMiB);
  EXPECT_TRUE(telemHasSession());
  // The start takes a sample itself, so the file is there at once. "sysMB" is 0 because no core
  // statistics have been passed yet, and the limit of 512 MiB reads 512.
  EXPECT_EQ(health(), R"({"v":1,"sid":1700000000000,"pid":)" + pidText() +
                          R"(,"proc":"darwin","core":"xray","ts":1700000000000,"fpMB":300,"peakFpMB":300,)"
                          R"("availMB":-1,"sysMB":0,"gor":12,"limMB":512,"rc":0})");
  // A minute later "ts" moves on while "sid" stays. The footprint falls from 300 to 200 MiB, so
  // "fpMB" follows it and "peakFpMB" keeps 300.
  fakeUnixMilli() += 60'000;
  footprint_ = 200 * kMiB;
  telemSample(telemMemStats{64 * kMiB});
  EXPECT_EQ(health(), R"({"v":1,"sid":1700000000000,"pid":)" + pidText() +
                          R"(,"proc":"darwin","core":"xray","ts":1700000060000,"fpMB":200,"peakFpMB":300,)"
                          R"("availMB":-1,"sysMB":64,"gor":12,"limMB":512,"rc":0})");
  EXPECT_EQ(telemFootprintMB(), 200);
  // Unknown must come through as -1. A plain division of -1 by 1 MiB would give 0, which reads as
  // a real measurement.
  footprint_ = -1;
  telemSample(std::nullopt);
  EXPECT_EQ(telemHealthSnapshot().fpMB, -1);
  EXPECT_EQ(telemHealthSnapshot().sysMB, 64) << "kept without new statistics";
}

TEST_F(TelemetryTest, SessionEndWritesStopRecord) {
  telemSessionStart(0);
  // Moves the clock so that "sid" (the start) and "ts" (the end) differ in the record.
  fakeUnixMilli() += 5000;
  telemSessionEnd("close");
  EXPECT_FALSE(telemHasSession());
  EXPECT_EQ(stop(), R"({"v":1,"sid":1700000000000,"ts":1700000005000,"reason":"close"})");
  EXPECT_EQ(telemFootprintMB(), -1);
}

TEST_F(TelemetryTest, SystemStopReasonStays) {
  telemSessionStart(0);
  // The reason is written at once, without waiting for the session to end. The later "close" finds
  // a record for the same sid and must leave it alone.
  NoteTunnelStop("ne:2");
  EXPECT_EQ(stop(), R"({"v":1,"sid":1700000000000,"ts":1700000000000,"reason":"ne:2"})");
  telemSessionEnd("close");
  EXPECT_EQ(stop(), R"({"v":1,"sid":1700000000000,"ts":1700000000000,"reason":"ne:2"})");
}

TEST_F(TelemetryTest, ForeignStopTextsIgnored) {
  telemSessionStart(0);
  // Each text breaks the form in its own way: four digits, no digit, a letter after the digit, a
  // leading space, or a word that is a reason only for telemSessionEnd. The session stays open, so
  // the text alone is the cause of the refusal.
  for (const char* text : {"ne:1234", "ne:", "close", "ne:1a", " ne:1", "abandoned"}) {
    NoteTunnelStop(text);
    EXPECT_FALSE(exists(at("roska-tunnel-stop"))) << text;
  }
}

TEST_F(TelemetryTest, EndWithoutSessionWritesNothing) {
  // A stop record names the session it ends, and without one there is no sid to name. Even the
  // well-formed "ne:5" is dropped here.
  telemSessionEnd("close");
  NoteTunnelStop("ne:5");
  EXPECT_FALSE(exists(at("roska-tunnel-stop")));
}

TEST_F(TelemetryTest, UncleanEndFiledOnceInExtensionMode) {
  // The search for an unclean end runs only in this mode.
  appleNativeDesktop = true;
  // A session with another sid and process, and no stop record beside it: that combination counts
  // as an unclean end.
  const std::string old =
      R"({"v":1,"sid":1600000000000,"pid":42,"proc":"sysext","core":"xray","ts":1600000060000,"fpMB":90,)"
      R"("peakFpMB":95,"availMB":-1,"sysMB":30,"gor":40,"limMB":512,"rc":2})";
  spit(at("roska-tunnel-health"), old);
  telemSessionStart(512 * kMiB);
  // The expected text is the old record with its closing brace cut off and "detectedAt" added as
  // the last member, so the old values must survive unchanged.
  std::string want = old.substr(0, old.size() - 1) + R"(,"detectedAt":1700000000000})";
  EXPECT_EQ(lastExit(), want);

  // Already recorded: a second look at the same session writes nothing.
  spit(at("roska-tunnel-health"), old);
  // The first start replaced the health file with its own record, hence the second write of the
  // old one. With the clock a second further on, a repeated filing would show as "detectedAt"
  // 1700000001000.
  fakeUnixMilli() += 1000;
  telemSessionStart(512 * kMiB);
  EXPECT_EQ(lastExit(), want);
}

TEST_F(TelemetryTest, CleanEndOrAppModeFilesNothing) {
  // This record has no "core", which is allowed.
  const std::string old = R"({"v":1,"sid":1600000000000,"pid":42,"proc":"sysext","ts":1,"fpMB":1,"peakFpMB":1,)"
                          R"("availMB":-1,"sysMB":0,"gor":1,"limMB":0,"rc":0})";
  spit(at("roska-tunnel-health"), old);
  telemSessionStart(0);  // not the extension: no check
  EXPECT_FALSE(exists(at("roska-tunnel-lastexit")));

  // Now in the mode that does check, so only the stop record can hold the filing back. The health
  // file is written again because the start above replaced it.
  appleNativeDesktop = true;
  spit(at("roska-tunnel-health"), old);
  // Its sid equals that of the health record, which marks that very session as ended regularly.
  spit(at("roska-tunnel-stop"), R"({"v":1,"sid":1600000000000,"ts":2,"reason":"close"})");
  telemSessionStart(0);
  EXPECT_FALSE(exists(at("roska-tunnel-lastexit")));
}

TEST_F(TelemetryTest, StatsOff) {
  // Extension mode, so that the policy is the only thing that can suppress the unclean-exit check.
  appleNativeDesktop = true;
  telemSessionStart(0);
  // This file has to be left over from a session with statistics on; otherwise its absence further
  // down would prove nothing.
  ASSERT_TRUE(exists(at("roska-tunnel-health")));
  // The session ends without its stop record: an unclean end to find.
  telemSessionEnd("close");
  ::unlink(at("roska-tunnel-stop").c_str());
  ASSERT_FALSE(SetReconnectPolicy(R"({"doNotSendStats":true})"));
  EXPECT_TRUE(telemStatsOff());
  // Opens a session under noStats, with both a leftover health file and no stop record to react
  // to.
  telemSessionStart(0);
  EXPECT_FALSE(exists(at("roska-tunnel-lastexit"))) << "no unclean-exit check";
  EXPECT_FALSE(exists(at("roska-tunnel-health"))) << "the health file goes at the sample";
  // The probe still offers 300 MiB, so -1 shows that no footprint was taken into the record.
  EXPECT_EQ(telemHealthSnapshot().peakFpMB, -1);
  telemNoteInCoreReconnect("xray", true, true, std::nullopt, 1, "");
  telemNoteLeg("leg-a", "vless", "up", "ok");
  EXPECT_TRUE(telemEventsSnapshot().empty());
  // Both the ring and the reconnect counter stay untouched by the calls above.
  EXPECT_EQ(telemHealthSnapshot().rc, 0);
}

TEST_F(TelemetryTest, InCoreReconnectEvent) {
  telemSessionStart(0);
  fakeUnixMilli() += 10;
  // Copied before the steady clock moves on, so the event's "tMs" total is the 1500 ms between the
  // two. The wall clock stands still meanwhile and "ts" is unaffected.
  base::TimePoint began = fakeSteady();
  fakeSteady() += base::milliseconds(1500);
  // Attempt 20 is reported as 16, the cap. A failure gives the outcome "fail" with the phase
  // "probe".
  telemNoteInCoreReconnect("xray", true, false, began, 20, "singbox");
  // Without a start time there is no "tMs", and an empty switch text leaves out "coreSwitch".
  telemNoteInCoreReconnect("awg", false, true, std::nullopt, 2, "");
  auto ev = telemEventsSnapshot();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].dump(),
            R"({"t":"connect","v":1,"ts":1700000000010,"trigger":"liveness","inCore":true,"outcome":"fail",)"
            R"("phase":"probe","core":"xray","fresh":true,"attempt":16,"tMs":{"total":1500},"coreSwitch":"singbox"})");
  EXPECT_EQ(ev[1].dump(),
            R"({"t":"connect","v":1,"ts":1700000000010,"trigger":"liveness","inCore":true,"outcome":"ok",)"
            R"("phase":"connected","core":"awg","fresh":false,"attempt":2})");
  // The failed reconnect counts as well as the successful one.
  EXPECT_EQ(telemHealthSnapshot().rc, 2);
}

TEST_F(TelemetryTest, LegEventWords) {
  // 80 characters, to be cut to the limit of 64.
  std::string longTag(80, 't');
  // A bad "why" costs only that member; the event itself is kept. A bad event word or an empty tag
  // refuses the whole event.
  telemNoteLeg(longTag, "vless", "down", "Timeout!");
  telemNoteLeg("leg", "", "bad word", "x");  // refused: the event word
  telemNoteLeg("", "vless", "down", "x");    // refused: no tag
  auto ev = telemEventsSnapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["tag"], std::string(64, 't'));
  EXPECT_EQ(ev[0]["ev"], "down");
  EXPECT_EQ(ev[0]["kind"], "vless");
  EXPECT_FALSE(ev[0].contains("why")) << "not a word";

  // A cut never leaves half a character behind.
  telemDropEvents();
  // 63 bytes plus a two-byte character make 65. A cut at 64 would split the character, so it goes
  // entirely and 63 bytes remain. The empty kind is accepted here.
  telemNoteLeg(std::string(63, 't') + "é", "", "up", "");
  ev = telemEventsSnapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["tag"], std::string(63, 't'));
}

TEST_F(TelemetryTest, RingKeepsNewestFourLegsAndEightOthers) {
  for (int i = 0; i < 16; ++i) {
    // Mixes the kinds in runs of three legs and five others, so that each limit is passed
    // separately.
    if (i % 8 < 3) {
      telemNoteLeg("leg" + std::to_string(i), "k", "ev", "");
    } else {
      telemNoteInCoreReconnect("c" + std::to_string(i), false, true, std::nullopt, 1, "");
    }
  }
  // Legs at 0,1,2,8,9,10 (six); others at 3..7 and 11..15 (ten).
  std::vector<std::string> got;
  // Leg events are known by "tag", reconnects by "core".
  for (const auto& e : telemEventsSnapshot()) got.push_back(e.value("tag", e.value("core", "")));
  // The limits work per kind: six legs lose leg0 and leg1, ten others lose c3 and c4. The twelve
  // left stay in order of arrival across both kinds.
  EXPECT_EQ(got, (std::vector<std::string>{"leg2", "c5", "c6", "c7", "leg8", "leg9", "leg10", "c11", "c12", "c13",
                                           "c14", "c15"}));
}

TEST_F(TelemetryTest, TakeAddsHealthAndPutBackKeepsOrder) {
  telemSessionStart(0);
  telemNoteInCoreReconnect("a", false, true, std::nullopt, 1, "");
  telemNoteInCoreReconnect("b", false, true, std::nullopt, 1, "");
  fakeUnixMilli() += 7000;
  // Three events come out but n is 2, since the "health" event is made for the upload and was not
  // in the ring.
  auto [events, n] = telemTakeEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(events[2]["t"], "health");
  EXPECT_EQ(events[2]["sessionMs"], 7000);
  EXPECT_EQ(events[2]["rc"], 2);
  EXPECT_TRUE(telemEventsSnapshot().empty());

  // Arrives while the taken events are out, as during a running upload.
  telemNoteInCoreReconnect("c", false, true, std::nullopt, 1, "");
  // Cutting to n removes the health event, which stands last and must not enter the ring.
  events.resize(n);  // the upload failed: the ring's events go back
  telemPutBack(events);
  std::vector<std::string> cores;
  for (const auto& e : telemEventsSnapshot()) cores.push_back(e["core"]);
  EXPECT_EQ(cores, (std::vector<std::string>{"a", "b", "c"}));
  telemDropEvents();
  EXPECT_TRUE(telemEventsSnapshot().empty());
}

TEST_F(TelemetryTest, ExitInfoNothingKnown) {
  // Boot time unknown and no session opened, so there is no member to report.
  bootMs_ = 0;
  EXPECT_EQ(ReadTunnelExitInfo(), "{}");
  EXPECT_EQ(getTunnelExitInfoAnswer(), "{}");
}

TEST_F(TelemetryTest, ExitInfoMembersInOrderAndSanitised) {
  // A boot time above 0 is enough for "bootAt" to appear.
  bootMs_ = 1'690'000'000'000;
  spit(at("roska-tunnel-health"),
       R"({"v":1,"sid":5,"pid":1,"proc":"<script>","core":"x-ray","ts":1,"fpMB":1,"peakFpMB":1,"availMB":-1,)"
       R"("sysMB":0,"gor":1,"limMB":0,"rc":0,"extra":"dropped"})");
  spit(at("roska-tunnel-stop"), R"({"v":1,"sid":5,"ts":9,"reason":"ne:99999"})");
  spit(at("roska-tunnel-lastexit"), R"({"v":1,"sid":0,"detectedAt":3})");  // sid 0: absent
  // The records are decoded and encoded anew, so "extra" is lost. Foreign words become empty:
  // "proc" and "reason" stay as "", while an empty "core" is left out altogether. "ne:99999" has
  // five digits, two too many.
  EXPECT_EQ(getTunnelExitInfoAnswer(),
            R"({"bootAt":1690000000000,"health":{"v":1,"sid":5,"pid":1,"proc":"","ts":1,"fpMB":1,"peakFpMB":1,)"
            R"("availMB":-1,"sysMB":0,"gor":1,"limMB":0,"rc":0},"stop":{"v":1,"sid":5,"ts":9,"reason":""}})");
}

TEST_F(TelemetryTest, DamagedRecordsCountAsAbsent) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"v":1,"sid":5})", true},
      {R"({"v":1,"sid":-5})", false},
      {R"({"v":1,"sid":"5"})", false},
      {R"({"v":1,"sid":5.5})", false},
      {R"({"v":1,"sid":5,"proc":7})", false},
      {"[]", false},
      {"garbage", false},
  };
  // Members other than "sid" may be absent, but a wrong type spoils the whole record: a number as
  // "proc" is refused, unlike a foreign text, which is only emptied. A "sid" given as text or
  // fraction is not converted.
  for (const auto& c : cases) EXPECT_EQ(parseTunnelHealth(c.text).has_value(), c.valid) << c.text;
}

}  // namespace
}  // namespace config
