// The per-leg lines of a lost race and of a failover that found no leg: a
// leg's tag on one line and cut, its entry (probes, span, distinct ends),
// the list's limits, the race's legs never started, and a failover leg's
// strongest end.
#include <gtest/gtest.h>

#include "core/config/selector/race_settings.h"
#include "core/config/selector/selector_testing.h"

namespace config {
namespace {

using namespace seltest;

// Joins n copies of a string; the argument may be a multi-byte character, which a std::string fill
// with a char could not repeat.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(SelSummary, AStageTagIsOneLineWithoutSemicolonsAndCutAt40Characters) {
  struct tc {
    std::string tag, want;
  } cases[] = {
      {repeat("x", 40), repeat("x", 40)},
      {repeat("x", 41), repeat("x", 39) + "…"},
      // Characters, not bytes: 41 two-byte characters are cut after 39.
      {repeat("é", 41), repeat("é", 39) + "…"},
      {repeat("é", 40), repeat("é", 40)},
      {"a;b", "a,b"},
      {"a\r\nb\nc", "a b c"},
      {"", "?"},
  };
  // The tag itself is printed on a mismatch, since these cases have no names.
  for (const auto& c : cases) EXPECT_EQ(legStageTag(c.tag), c.want) << c.tag;
}

// Covers both limits and what happens at their edges: the count of entries, the bytes with the
// header included, and the first entry, which is cut where later ones are dropped whole.
TEST(SelSummary, AListShowsAtMostTwelveEntriesWithin1500Bytes) {
  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; i++) thirteen.push_back("L" + std::to_string(i));
  // The expected head for thirteen entries: L0 to L11 are shown and L12 is only counted, as "1
  // more".
  std::string twelve = " — legs: L0";
  for (int i = 1; i < 12; i++) twelve += "; L" + std::to_string(i);

  // The header is 11 bytes, as its dash takes three, so a first entry has 1489 bytes before it is
  // cut.
  const std::string lead = " — legs: ";
  const std::string big(2000, 'b');
  // A first entry whose last character would straddle byte 1500.
  const std::string wide = std::string(1500 - lead.size() - 1, 'w') + "é";
  // With the header this entry fills 1488 bytes. The separator takes two more, which leaves room
  // for exactly ten: an entry of 10 bytes ends at 1500 and fits, one of 11 would end at 1501 and
  // is dropped.
  const std::string fits(1500 - lead.size() - 2 - 10, 'f');
  struct tc {
    const char* name;
    std::vector<std::string> entries;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"thirteen short entries", thirteen, twelve + "; … 1 more"},
      {"a first entry over the limit, then one more",
       {big, "L1"},
       lead + std::string(1500 - lead.size(), 'b') + "…; … 1 more"},
      {"a first entry cut before a character it would split",
       {wide},
       lead + std::string(1500 - lead.size() - 1, 'w') + "…"},
      {"a second entry that would pass the limit is left out, the next short one too",
       {fits, std::string(11, 's'), "L2"},
       lead + fits + "; … 2 more"},
      {"a second entry that just fits", {fits, std::string(10, 's')}, lead + fits + "; " + std::string(10, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = legStageList(c.entries);
    EXPECT_EQ(got, c.want);
    // Cuts off the "n more" tail, which may exceed the limit. When there is none, find gives npos
    // and the whole text is measured. The ellipsis of a cut first entry is the only excess
    // allowed.
    const size_t body = got.find("; … ");
    EXPECT_LE(std::string_view(got).substr(0, body).size(), 1500u + std::string("…").size());
  }
}

// A probe's end for the entry: its stage when traced, else its outcome.
selProbePtr ended(const std::string& tag, base::TimePoint start, base::TimePoint end, std::string outcome,
                  std::string stage = "") {
  auto p = std::make_shared<selProbe>();
  p->tag = tag;
  p->started = start;
  p->endAt = end;
  p->outcome = std::move(outcome);
  p->stage = std::move(stage);
  // A zero end builds a probe that is still running, so done has to agree with it.
  p->done = end != base::TimePoint{};
  return p;
}

// Calls legStageEntry directly with a fixed word, so the expected texts depend only on the probes,
// the start and the end passed in.
TEST(SelSummary, AnEntryNamesItsProbesSpanAndDistinctEnds) {
  harness h;
  // Legs listed without a kind show up as vless in the expected texts; the entry takes the kind
  // from the plan's leg, not from the probe.
  h.make(makePlan({{"A"}, {"B"}}));
  const base::TimePoint t0 = h.clock->Now();
  // Turns seconds after t0 into a time point, so the cases can be written in the same units as the
  // expected spans.
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s)); };
  struct tc {
    const char* name;
    std::string tag;
    std::vector<selProbePtr> probes;
    std::string entry, key;
  } cases[] = {
      {"silent, silent, then hard over 8 s",
       "A",
       {ended("A", at(0), at(5), "silent"), ended("A", at(0.5), at(5.5), "silent"), ended("A", at(1), at(8), "hard")},
       "A vless hard x3 0.0-8.0s silent then hard",
       "A vless hard silent | hard"},
      {"four distinct ends",
       "A",
       {ended("A", at(1), at(2), "a"), ended("A", at(1), at(2), "b"), ended("A", at(1), at(2), "c"),
        ended("A", at(1), at(2), "d")},
       "A vless hard x4 1.0-2.0s a then d (+2)",
       "A vless hard a | b | c | d"},
      {"a traced stage before the outcome, and a probe with neither",
       "B",
       {ended("B", at(0), at(1), "hard", "tls: handshake refused"), ended("B", at(0.2), at(1.5), "")},
       "B vless hard x2 0.0-1.5s tls: handshake refused then no result",
       "B vless hard tls: handshake refused | no result"},
      // A probe still running counts with the caller's end (here 12 s).
      {"a probe still running", "B", {ended("B", at(3), {}, "")}, "B vless hard x1 3.0-12.0s no result",
       "B vless hard no result"},
      {"no probes", "A", {}, "A vless hard", "A vless hard"},
      {"a tag that names no leg", "Z", {}, "Z ? hard", "Z ? hard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of 12 s matters only to a probe without an end of its own: started at 3 s, it spans
    // 3.0-12.0s. The others keep their own ends.
    auto [entry, key] = h.locked([&](xrayLegSel& s) { return s.legStageEntry(c.tag, "hard", c.probes, t0, at(12)); });
    EXPECT_EQ(entry, c.entry);
    EXPECT_EQ(key, c.key);
  }
}

// The lost race's tail names every started leg by how it ended, then the
// legs the race never reached.
TEST(SelSummary, TheLostRaceNamesItsLegsAndThoseNeverStarted) {
  harness h;
  h.make(makePlan({{"A"}, {"B"}, {"C"}, {"D", "trojan"}, {"E"}}));
  const base::TimePoint t0 = h.clock->Now();
  auto r = std::make_shared<selRace>();
  r->t0 = t0;
  r->started = {"A", "B", "C"};
  // A has both flags, which gives the combined word "hard after silence" rather than either one
  // alone.
  r->legs["A"].hard = true;
  r->legs["A"].silent = true;
  r->legs["B"].silent = true;
  // Creates a record with no flag set. Without it C would be skipped as a leg the race knows
  // nothing about; with it the word comes from the probe's outcome, "local".
  r->legs["C"];
  r->probes = {ended("A", t0, t0 + base::seconds(1), "hard"), ended("B", t0, {}, ""),
               ended("C", t0, t0 + base::milliseconds(200), "local")};
  // These legs have no probes and no record, so only tag and kind can be told about them. D's
  // other kind shows that the kind is looked up for queued legs too.
  r->queue = {"D", "E"};
  selEnv env;
  // B's probe has no end, so it is measured up to this moment: 0.0-2.0s.
  env.now = t0 + base::seconds(2);
  const std::string got = h.locked([&](xrayLegSel& s) { return s.raceLegsSuffix(env, r); });
  EXPECT_EQ(got,
            " — legs: A vless hard after silence x1 0.0-1.0s hard; B vless silent x1 0.0-2.0s no result; "
            "C vless local x1 0.0-0.2s local; D trojan not started; E vless not started");
}

// A failover leg is named by its strongest end: a refusal outweighs an
// answer that came too late to count.
TEST(SelSummary, AFailoverLegIsNamedByItsStrongestEnd) {
  harness h;
  h.make(makePlan({{"A"}, {"B"}, {"C"}}));
  const base::TimePoint t0 = h.clock->Now();
  selSwitch sw;
  sw.from = "A";
  sw.t0 = t0;
  // The probes of B and C are interleaved, yet each leg gets one entry, in the order first asked.
  // B's hard outranks its earlier ok. C's "weird" has no rank, so "cancelled" names the leg, while
  // both ends are still listed.
  sw.probes = {ended("B", t0, t0 + base::seconds(1), "ok"), ended("C", t0, t0 + base::seconds(5), "cancelled"),
               ended("B", t0 + base::seconds(1), t0 + base::seconds(2), "hard"),
               ended("C", t0, t0 + base::seconds(5), "weird")};
  selEnv env;
  // Gives the 6.5s of the whole failover; the legs' spans stop at 2.0 and 5.0 because every probe
  // has its own end.
  env.now = t0 + base::milliseconds(6500);
  auto [line, key] = h.locked([&](xrayLegSel& s) { return s.failoverLegsLine(env, sw); });
  EXPECT_EQ(line,
            "failover: no candidate answered (2 asked, 6.5s) — legs: B vless hard x2 0.0-2.0s ok then hard; "
            "C vless cancelled x2 0.0-5.0s cancelled then weird");
  // The key carries the leg left and the ends, but none of the counts or times found in the line.
  EXPECT_EQ(key, "failover-legs|A|B vless hard ok | hard; C vless cancelled cancelled | weird");

  // A switch that asked nobody gives neither a line nor a key, so the caller has nothing to log.
  selSwitch none;
  none.from = "A";
  auto empty = h.locked([&](xrayLegSel& s) { return s.failoverLegsLine(env, none); });
  EXPECT_EQ(empty.first, "");
  EXPECT_EQ(empty.second, "");
}

}  // namespace
}  // namespace config
