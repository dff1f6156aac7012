/*
 * Runs the leg memory and the hand-off record against a real state file. Each test gets a folder
 * of its own and a clock moved by hand, feeds notes to a store, then checks either the order that
 * comes back or the JSON on disk. Some tests read through a second store or write the file
 * themselves, so what they check has to travel through the file and not through the object. The
 * folder, the clock and the process role are global, so the fixture resets them after each test.
 */
#include "core/config/legsvc/legmem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/config/legsvc/handoff.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"
#include "tests/support/support.h"

namespace config {
namespace {

constexpr int64_t kT0 = 1'800'000'000'000;  // a fixed wall clock, Unix ms

// A fresh store over a state folder of its own, with a clock the test moves.
class LegMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSingboxLogDir(dir.path());
    now = kT0;
    setLegMemNow([this] { return now; });
  }
  void TearDown() override {
    // The clock lambda captures this fixture, so it has to go before the fixture is destroyed; a
    // later read of the clock would use a dangling pointer.
    setLegMemNow(nullptr);
    setLegProcessRole("");
    SetSingboxLogDir("");
  }
  // The 1 MiB limit is far above the store's 8192 bytes, so an overlong file would show up whole.
  // A failed read gives "", which lets the tests read "" as nothing written.
  std::string file() { return readStateFileNoFollow(legMemPath(), 1 << 20).value_or(""); }
  // With the default empty id a leg is known by its tag, which is why the tests pass tags such as
  // "a" to the note calls.
  static std::shared_ptr<xrayLeg> leg(std::string tag, int64_t order, std::string id = "") {
    auto l = std::make_shared<xrayLeg>();
    l->tag = std::move(tag);
    l->order = order;
    l->id = std::move(id);
    return l;
  }

  testsupport::TempDir dir;
  int64_t now = kT0;
  legMemStore store;
};

TEST_F(LegMemTest, LastWinnerRacesFirstWithItsHeadStartAcrossStores) {
  std::vector<std::shared_ptr<xrayLeg>> legs = {leg("a", 0), leg("b", 1), leg("c", 2)};
  store.noteGood("net1", "c", std::chrono::milliseconds(600));
  // Another process (a second store) reads the same file.
  legMemStore other;
  auto o = other.order("net1", legs);
  // Only "c" moves to the front; the others follow by their order field.
  EXPECT_EQ(o.tags, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(o.headStart, std::chrono::milliseconds(1300));
  // Another network knows nothing.
  EXPECT_EQ(other.order("net2", legs).tags, (std::vector<std::string>{"a", "b", "c"}));

  struct stat st {};
  ASSERT_EQ(stat(legMemPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact text pins the compact form: the zero death time, the empty cause, the zero count and
  // the absent hand-off are left out.
  EXPECT_EQ(file(), R"({"v":1,"nets":[{"k":"net1","l":[{"i":"c","g":1800000000000,"t":600}]}]})");
}

// A 600 ms first byte gives 1300 ms, inside the bounds. 120 ms is raised to the 400 ms minimum,
// 900 ms is cut to the 1500 ms maximum, and an entry with no time gets the default 800 ms.
TEST_F(LegMemTest, HeadStartIsClampedFromTheRememberedFirstByte) {
  std::vector<std::shared_ptr<xrayLeg>> legs = {leg("a", 0)};
  struct {
    int64_t ttfbMs;
    int64_t wantMs;
  } cases[] = {{120, 400}, {600, 1300}, {900, 1500}, {0, 800}};
  for (const auto& c : cases) {
    legMemStore s;
    now += 3'600'000;  // past the re-save window, so each note is written
    s.noteGood("hs", "a", std::chrono::milliseconds(c.ttfbMs));
    if (c.ttfbMs == 0) {
      // A note without a time keeps the last one: start from a clean file.
      writeStateFileNoFollow(legMemPath(), R"({"v":1,"nets":[{"k":"hs","l":[{"i":"a","g":)" +
                                               std::to_string(now) + "}]}]}",
                             0600);
    }
    EXPECT_EQ(s.order("hs", legs).headStart, std::chrono::milliseconds(c.wantMs)) << c.ttfbMs;
  }
}

TEST_F(LegMemTest, DeadLegsCoolOnTheBackoffLadderAndRaceLast) {
  std::vector<std::shared_ptr<xrayLeg>> legs = {leg("a", 0), leg("b", 1)};
  store.noteDead("net1", "a", "rst");
  auto o = store.order("net1", legs);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(o.cooled.size(), 1u);
  EXPECT_EQ(o.cooled[0].id, "a");
  EXPECT_EQ(o.cooled[0].cause, "rst");
  EXPECT_EQ(o.cooled[0].until.time_since_epoch(), std::chrono::milliseconds(kT0 + 600'000));
  // A second death without a success in between cools for 1800 s.
  now += 700'000;
  // An unknown cause is stored as "", yet the death still counts and moves the leg up the ladder.
  store.noteDead("net1", "a", "bogus");
  o = store.order("net1", legs);
  ASSERT_EQ(o.cooled.size(), 1u);
  EXPECT_EQ(o.cooled[0].cause, "");
  EXPECT_EQ(o.cooled[0].until.time_since_epoch(), std::chrono::milliseconds(now + 1'800'000));
  // On a private network every death cools for 600 s.
  const std::string priv = "p0123456789abcdef";
  // The key has the private form, "p" and 16 hex digits. On "net1" the second death in a row
  // reached 1800 s; here it stays at 600 s.
  store.noteDead(priv, "a", "hello");
  store.noteDead(priv, "a", "hello");
  o = store.order(priv, legs);
  ASSERT_EQ(o.cooled.size(), 1u);
  EXPECT_EQ(o.cooled[0].until.time_since_epoch(), std::chrono::milliseconds(now + 600'000));
  // A leg that died after its last success is not chosen first once cooled.
  now += 4'000'000;
  store.noteGood("net1", "b", std::chrono::milliseconds(50));
  // Success and death share one millisecond, and the tie counts against the leg. 700 s later its
  // 600 s of cooling are over, but "b" still does not lead and the plain order returns.
  store.noteDead("net1", "b", "rst");
  now += 700'000;
  EXPECT_EQ(store.order("net1", legs).tags, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LegMemTest, DeathCountStartsOverAfterALongSuccess) {
  store.noteDead("n", "a", "rst");
  now += 1000;
  store.noteGood("n", "a", {});
  // The second death comes 600,000 ms after the success, so the count restarts at 1 and does not
  // reach 2.
  now += 600'000;
  store.noteDead("n", "a", "rst");
  auto s = legMemDecode(file(), now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nets[0].legs[0].n, 1);
  // Twenty more deaths would make 21; the count is held at 16.
  for (int i = 0; i < 20; ++i) store.noteDead("n", "a", "rst");
  s = legMemDecode(file(), now);
  EXPECT_EQ(s->nets[0].legs[0].n, 16);
}

TEST_F(LegMemTest, FreezeMarkIsClearedOnlyByABulkPass) {
  std::vector<std::shared_ptr<xrayLeg>> legs = {leg("a", 0), leg("b", 1)};
  store.noteBulk("n", "b", std::chrono::milliseconds(10));  // not freeze-cooling: nothing recorded
  EXPECT_EQ(file(), "");
  store.noteDead("n", "a", "freeze");
  // A light pass leaves a leg marked "freeze" cooling; the bulk pass below lifts the mark.
  store.noteLight("n", "a", std::chrono::milliseconds(10));
  EXPECT_EQ(store.order("n", legs).cooled.size(), 1u);
  store.noteBulk("n", "a", std::chrono::milliseconds(10));
  auto o = store.order("n", legs);
  EXPECT_TRUE(o.cooled.empty());
  EXPECT_EQ(o.tags.front(), "a");
}

TEST_F(LegMemTest, RefusedKeysAndIdsAreHashedOrIgnored) {
  EXPECT_EQ(legMemLegKey(""), "");
  EXPECT_EQ(legMemLegKey("leg-1"), "leg-1");
  for (std::string id : {std::string(49, 'x'), std::string("a b"), std::string("a\"b"), std::string("a&b"),
                         std::string("<b>"), std::string("a\\b"), std::string("a\x01"), std::string("caf\xc3\xa9"),
                         std::string("#x")}) {
    // A refused id becomes "#" and 16 more characters, the same on each call, so its notes still
    // find each other. "#x" is hashed too, although its characters are otherwise plain.
    std::string k = legMemLegKey(id);
    EXPECT_EQ(k.size(), 17u) << id;
    EXPECT_EQ(k[0], '#');
    EXPECT_EQ(k, legMemLegKey(id));
  }
  // The list holds "a" twice and a broken leg with the lowest order. The expected result names "a"
  // once and leaves the broken leg out.
  std::vector<std::shared_ptr<xrayLeg>> legs = {leg("b", 1), leg("a", 0), leg("a", 2)};
  legs.push_back(leg("x", -1));
  legs.back()->broken = true;
  // Network keys are refused, not hashed: a key of 49 characters or one with a space records
  // nothing, and ordering under it falls back to the plain order and the default head start.
  store.noteGood(std::string(49, 'n'), "b", {});
  store.noteGood("a net", "b", {});
  EXPECT_EQ(file(), "");
  auto o = store.order("a net", legs);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.headStart, std::chrono::milliseconds(800));
}

TEST_F(LegMemTest, BadFilesAreTreatedAsAbsentAndReplaced) {
  std::vector<std::shared_ptr<xrayLeg>> legs = {leg("a", 0), leg("b", 1)};
  std::string good = R"({"v":1,"nets":[{"k":"n","l":[{"i":"b","g":)" + std::to_string(kT0) + "}]}]}";
  // The cases are a wrong version, a valid record padded with spaces to 8193 bytes (one over the
  // limit), an empty file, a top-level array and a string where a time belongs. Where "b" is named
  // as the winner, "a" in front shows that the record was not used.
  for (std::string bad : {std::string(R"({"v":2,"nets":[{"k":"n","l":[{"i":"b","g":1}]}]})"),
                          good + std::string(8193 - good.size(), ' '), std::string(""), std::string("[1]"),
                          std::string(R"({"v":1,"nets":[{"k":"n","l":[{"i":"b","g":"x"}]}]})")}) {
    writeStateFileNoFollow(legMemPath(), bad, 0600);
    legMemStore s;
    EXPECT_EQ(s.order("n", legs).tags.front(), "a") << bad.substr(0, 40);
  }
  // The unpadded record is accepted, so the padded case above failed for its size alone.
  writeStateFileNoFollow(legMemPath(), good, 0600);
  legMemStore s;
  EXPECT_EQ(s.order("n", legs).tags.front(), "b");
}

TEST_F(LegMemTest, CleaningClampsTimesCausesAndCounts) {
  legMemState s;
  s.v = 1;
  legMemNet n;
  n.key = "n";
  auto e = [](std::string id, int64_t g, int64_t t, int64_t d, std::string c, int cnt) {
    legMemEntry x;
    x.id = std::move(id);
    x.good = g;
    x.ttfb = t;
    x.dead = d;
    x.cause = std::move(c);
    x.n = cnt;
    return x;
  };
  // "ahead" lies 121 s in the future, past the 120 s skew, and is dropped, while "near" at 100 s
  // is pulled back to now. The second "near" is a duplicate and the first one stays, so three
  // entries remain.
  n.legs = {e("ahead", kT0 + 121'000, 5, 0, "", 0),      e("near", kT0 + 100'000, 99'999, 0, "x", 3),
            e("deadx", 0, 0, kT0 - 1, "weird", 0),       e("neg", kT0 - 5, -3, 0, "", 40),
            e("near", kT0, 1, 0, "", 0)};
  s.nets = {n};
  legMemClean(s, kT0, false);
  ASSERT_EQ(s.nets[0].legs.size(), 3u);
  const auto& near = s.nets[0].legs[0];
  EXPECT_EQ(near.good, kT0);
  EXPECT_EQ(near.ttfb, 60000);
  EXPECT_EQ(near.cause, "");
  const auto& deadx = s.nets[0].legs[1];
  // A recorded death with a count of 0 is raised to 1, and its unknown cause is emptied.
  EXPECT_EQ(deadx.cause, "");
  EXPECT_EQ(deadx.n, 1);
  EXPECT_EQ(s.nets[0].legs[2].ttfb, 0);
  EXPECT_EQ(s.nets[0].legs[2].n, 16);
}

TEST_F(LegMemTest, TheFileStaysWithinItsBoundsDroppingTheOldestFirst) {
  // Nine networks of seventeen legs with the longest ids: the caps keep
  // eight networks of sixteen, and the size limit trims the oldest network's
  // least recent legs first.
  for (int net = 0; net < 9; ++net) {
    for (int l = 0; l < 17; ++l) {
      // Each note gets a millisecond of its own, so which leg or network is oldest is never a tie.
      now += 1;
      std::string id = std::string(40, char('a' + l)) + "-" + std::to_string(net) + "-xxxx";
      store.noteDead("net-" + std::to_string(net) + std::string(40, 'k'), id, "hello");
    }
  }
  std::string f = file();
  EXPECT_LE(f.size(), legMemFileMax);
  auto s = legMemDecode(f, now);
  ASSERT_TRUE(s);
  ASSERT_LE(s->nets.size(), 8u);
  EXPECT_EQ(s->nets.front().key, "net-8" + std::string(40, 'k'));
  EXPECT_EQ(s->nets.front().legs.size(), 16u);
  // The seventeenth leg, 'a' + 16 = 'q', was noted last and stands first; the cap of sixteen
  // pushes out the oldest.
  EXPECT_EQ(s->nets.front().legs.front().id.substr(0, 40), std::string(40, 'q'));
  for (const auto& n : s->nets) EXPECT_NE(n.key, "net-0" + std::string(40, 'k'));
}

TEST_F(LegMemTest, StaleEntriesGoAtTheNextSave) {
  store.noteGood("n", "old", {});
  // Exactly seven days: an entry whose age equals the limit is already stale.
  now += 7LL * 86'400'000;
  store.noteGood("n", "new", {});
  auto s = legMemDecode(file(), now);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->nets[0].legs.size(), 1u);
  EXPECT_EQ(s->nets[0].legs[0].id, "new");
}

TEST_F(LegMemTest, HandoffIsSilentWithoutARoleAndTakenOnceWhenFresh) {
  legMemHandoffStore h(std::make_shared<legMemStore>());
  legHandoffRec rec{0xabcdef, "leg-a", "leg-u", "net1", 0};
  h.put(rec);
  EXPECT_EQ(file(), "");
  setLegProcessRole("check");
  h.put(rec);
  // The pool number is padded to 16 hex digits. The match stops before the timestamp's value.
  EXPECT_NE(file().find(R"("h":{"pool":"0000000000abcdef","tag":"leg-a","udp":"leg-u","k":"net1","ts":)"),
            std::string::npos);
  EXPECT_FALSE(h.take(0xabcdef, "net1").second);  // "check" does not take

  // A record is good at 59 s and too old at 61 s, the limit being 60 s. One dated 3 s ahead of the
  // clock is refused, as is one for another pool or another network.
  struct {
    int64_t ageMs;
    uint64_t pool;
    std::string key;
    bool want;
  } cases[] = {{59'000, 0xabcdef, "net1", true}, {61'000, 0xabcdef, "net1", false},
               {-3'000, 0xabcdef, "net1", false}, {0, 0x1, "net1", false}, {0, 0xabcdef, "net2", false}};
  for (const auto& c : cases) {
    setLegProcessRole("check");
    // The record's own time field is 0, yet it passes at an age of 59 s, so the age is counted
    // from the put and not from that field.
    h.put(rec);
    setLegProcessRole("tunnel");
    now += c.ageMs;
    auto [got, ok] = h.take(c.pool, c.key);
    now -= c.ageMs;
    EXPECT_EQ(ok, c.want) << c.ageMs << " " << c.key;
    if (ok) {
      EXPECT_EQ(got.Tag, "leg-a");
    }
    // The clock is back at the time of the put and the pool and network match, so only a record
    // already removed can make this take fail.
    EXPECT_FALSE(h.take(0xabcdef, "net1").second);  // consumed either way
  }
  setLegProcessRole("check");
  // Neither record can be taken afterwards: the first has a tag of 129 characters, the second a
  // network key with a space.
  h.put(legHandoffRec{1, std::string(129, 't'), "", "net1", 0});
  h.put(legHandoffRec{1, "t", "", "a net", 0});
  setLegProcessRole("tunnel");
  EXPECT_FALSE(h.take(1, "net1").second);
}

}  // namespace
}  // namespace config
