/*
 * Checks record parsing, name building, the storing rules and the whole page query against
 * hand-made keys and DNS answers. One fixture installs fresh record keys and a zone on top of the
 * state directory fixture; a second adds a DoH responder and a table that stands for the system's
 * plain TXT lookup, so records can arrive by either path. Keys, zone, lookup function, timings and
 * the remembered provenance are process-wide, so the fixtures have to set them before a test and
 * undo what would disturb the next.
 */
#include "core/config/controlplane/mirror_txt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/controlplane/doh_testing.h"
#include "core/config/controlplane/mirror_testing.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::dnsRR;
using testing::txtRData;

class MirrorTXTTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    testing::StateDirTest::SetUp();
    keys.install();
    setMirrorZone("mirrors.test");
    // The remembered source lives in a process-wide object and would carry over from a test run
    // before.
    resetMirrorLKGMemory();
  }
  void TearDown() override {
    setMirrorRecordKeys("", "");
    setMirrorZone("");
    testing::StateDirTest::TearDown();
  }
  testing::mirrorKeys keys;
};

TEST_F(MirrorTXTTest, RecordsParse) {
  // Mixes the three separators; the first and last entries are one host in canonical form, so
  // three hosts are expected.
  auto rec = keys.record("1700000000:A.example.test:443, b.example.test:8443;c.example.test a.example.test");
  auto r = parseMirrorRecord("mirror=", "  \"" + rec + "\"  ");
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.epoch, 1700000000);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"a.example.test", "b.example.test:8443", "c.example.test"}));

  EXPECT_TRUE(parseMirrorRecord("mirror=", keys.record(" 17 :h.test")).valid);
  // The last case has a good epoch but no usable entry: an underscore, no dot, a double dot and
  // the blocked port 25.
  struct {
    const char* plain;
  } invalid[] = {{"0:h.test"}, {":h.test"}, {"17:"}, {"x:h.test"}, {"17:h_x.test nodot h..test h.test:25"}};
  for (const auto& c : invalid) EXPECT_FALSE(parseMirrorRecord("mirror=", keys.record(c.plain)).valid) << c.plain;

  EXPECT_FALSE(parseMirrorRecord("other=", rec).valid);
  // A signature by another key, or a box changed after signing.
  testing::mirrorKeys other;
  std::string box = keys.seal("17:h.test");
  std::string forged = "mirror=" + other.sign(box) + "." + testing::mirrorKeys::b64(
                                                              reinterpret_cast<const uint8_t*>(box.data()), box.size());
  EXPECT_FALSE(parseMirrorRecord("mirror=", forged).valid);
  std::string flipped = box;
  // Index 13 is the second ciphertext byte, after the 12-byte nonce; the signature is made over
  // the unchanged box, so the signature check refuses the record before decryption.
  flipped[13] ^= 1;
  std::string tampered = "mirror=" + keys.sign(box) + "." +
                         testing::mirrorKeys::b64(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size());
  EXPECT_FALSE(parseMirrorRecord("mirror=", tampered).valid);
  // Signed but too short to hold a nonce and a tag.
  std::string tiny(20, 'x');
  // The signature is good here, so the refusal comes from the length check in gcmOpen: 20 bytes
  // are fewer than 12 + 16.
  EXPECT_FALSE(parseMirrorRecord("mirror=", "mirror=" + keys.sign(tiny) + "." +
                                                testing::mirrorKeys::b64(reinterpret_cast<const uint8_t*>(tiny.data()),
                                                                         tiny.size()))
                   .valid);
  setMirrorRecordKeys("", "");
  EXPECT_FALSE(parseMirrorRecord("mirror=", rec).valid);
}

TEST(MirrorEntryTest, Entries) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Mirror.Example.TEST", "mirror.example.test"},
      {"h.test:443", "h.test"},
      {"h.test:8443", "h.test:8443"},
      {"h.test:0", ""},
      {"h.test:65535", ""},
      {"h.test:25", ""},
      {"h.test:080", ""},
      {"h.test:123456", ""},
      {"h.test:", ""},
      {"nodot", ""},
      {"a..test", ""},
      {"a_b.test", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalMirrorEntry(c.in), c.want) << c.in;
  // Counts distinct ports: an entry repeated in the table in place of another would lower the sum
  // below 83.
  int blocked = 0;
  for (int p = 1; p <= 65535; ++p) blocked += mirrorPortBlocked(p);
  EXPECT_EQ(blocked, 83);
  EXPECT_TRUE(mirrorPortBlocked(4190));
  EXPECT_TRUE(mirrorPortBlocked(6566));
  EXPECT_TRUE(mirrorPortBlocked(6679));
}

TEST(MirrorEntryTest, DeviceLabels) {
  EXPECT_EQ(sanitizeDeviceID("  AB-c_1 "), "ab-c_1");
  for (const std::string& bad : std::vector<std::string>{"a", std::string(65, 'a'), "-ab", "ab.c"}) {
    EXPECT_EQ(sanitizeDeviceID(bad), "") << bad;
    EXPECT_EQ(deviceDNSLabel(bad), "") << bad;
  }
  std::string l = deviceDNSLabel("Device-1");
  EXPECT_EQ(l.size(), 33u);
  EXPECT_EQ(l[0], 'x');
  EXPECT_EQ(l, deviceDNSLabel(" device-1 "));
  EXPECT_NE(l, deviceDNSLabel("device-2"));
}

// The steps build on one another: each call meets the record and the remembered source that the
// calls before it left, so they cannot be reordered.
TEST_F(MirrorTXTTest, LastKnownGoodKeepsTheBetterRecord) {
  auto r1 = keys.record("100:one.test");
  auto r1b = keys.record("100:other.test");
  auto r2 = keys.record("200:two.test");
  saveMirrorLKG("mirror=", r1, 100, "broadcast");
  EXPECT_EQ(loadMirrorLKG(), r1);
  saveMirrorLKG("mirror=", r1, 50, "disk");  // never stored back
  saveMirrorLKG("mirror=", r1b, 100, "whitelist");  // lower rank, same epoch
  EXPECT_EQ(loadMirrorLKG(), r1);
  saveMirrorLKG("mirror=", r1b, 100, "broadcast-plain");  // plain never replaces an equal non-plain one
  EXPECT_EQ(loadMirrorLKG(), r1);
  // Same epoch, but rank 4 against the remembered 3, so the other text is written.
  saveMirrorLKG("mirror=", r1b, 100, "device");
  EXPECT_EQ(loadMirrorLKG(), r1b);
  saveMirrorLKG("mirror=", r1, 99, "device");  // older
  EXPECT_EQ(loadMirrorLKG(), r1b);
  saveMirrorLKG("mirror=", r2, 200, "whitelist-plain");  // newer wins whatever its source
  EXPECT_EQ(loadMirrorLKG(), r2);

  // A stored record of an earlier run (provenance not remembered).
  resetMirrorLKGMemory();
  auto r2b = keys.record("200:three.test");
  // Rank 2 would beat the unknown source's 0, yet a plain answer is refused at an equal epoch; the
  // same text without "-plain" then passes.
  saveMirrorLKG("mirror=", r2b, 200, "whitelist-plain");
  EXPECT_EQ(loadMirrorLKG(), r2);
  saveMirrorLKG("mirror=", r2b, 200, "whitelist");
  EXPECT_EQ(loadMirrorLKG(), r2b);
}

TEST_F(MirrorTXTTest, RefreshDue) {
  EXPECT_TRUE(mirrorLKGRefreshDue("mirror=", 1800000000));
  saveMirrorLKG("mirror=", keys.record("1800000000:h.test"), 1800000000, "device");
  EXPECT_TRUE(mirrorLKGRefreshDue("mirror=", 1800000000 + 86400));
  // The limit itself is not yet due, since the comparison is strict.
  EXPECT_FALSE(mirrorLKGRefreshDue("mirror=", 1800000000 + 82799));
  // Had epoch 1000 been stored, the next check would find a record long overdue.
  saveMirrorLKG("mirror=", keys.record("1000:h.test"), 1000, "device");  // older: not stored
  EXPECT_FALSE(mirrorLKGRefreshDue("mirror=", 1800000000 + 1));
}

class ResolveMirrorTest : public MirrorTXTTest {
 protected:
  void SetUp() override {
    MirrorTXTTest::SetUp();
    doh.install();
    // Names missing from the table give nullopt rather than an empty list. The function holds
    // `this`, so TearDown has to remove it before the fixture is gone.
    setSystemTXTLookup([this](const base::Context&, std::string_view name) -> std::optional<std::vector<std::string>> {
      std::lock_guard lk(mu);
      auto it = plainTable.find(std::string(name));
      if (it == plainTable.end()) return std::nullopt;
      return it->second;
    });
    setPlainDNSServers({});
    setMirrorQueryTimings({std::chrono::seconds(3), std::chrono::milliseconds(20), std::chrono::milliseconds(50)});
  }
  void TearDown() override {
    setSystemTXTLookup(nullptr);
    setPlainDNSServers({"77.88.8.8", "1.1.1.1", "8.8.8.8"});
    setMirrorQueryTimings({});
    setControlPlaneRootsPEM("");
    MirrorTXTTest::TearDown();
  }
  void serve(const std::string& name, const std::vector<std::string>& values) {
    std::vector<dnsRR> rrs;
    // A TXT string holds at most 255 bytes, so the value is cut at 200. The minimum keeps substr
    // from throwing on shorter values, whose second string is then empty.
    for (const auto& v : values) rrs.push_back({kDNSTypeTXT, txtRData({v.substr(0, 200), v.substr(std::min<size_t>(200, v.size()))})});
    doh.set(name + ".", {.answers = rrs});
  }
  std::string ask(const std::string& channel, const std::vector<std::string>& domains = {}) {
    nlohmann::json j = {{"marker", "mirror="}, {"deviceid", "dev-1"}, {"channel", channel}, {"domains", domains}};
    return ResolveMirrorTXT(j.dump());
  }
  testing::dohResponder doh;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> plainTable;
};

TEST_F(ResolveMirrorTest, RankBeatsEpochAndDiskComesLast) {
  serve(mirrorDeviceName("dev-1"), {keys.record("100:dev.test")});
  serve(mirrorBroadcastName(), {keys.record("500:bc.test"), "unrelated text", "mirror=garbage"});
  serve("wl.test", {keys.record("900:wl.test")});
  // The device record wins by rank, 4 against 3, although its epoch is 100 and the broadcast one's
  // is 500.
  EXPECT_EQ(ask("", {"WL.test "}), "dev.test");
  EXPECT_TRUE(parseMirrorRecord("mirror=", loadMirrorLKG()).hosts == std::vector<std::string>{"dev.test"});
  // The whitelist is asked only when nothing else answered, or by its channel.
  for (const auto& n : doh.asked()) EXPECT_NE(n, "wl.test.");
  // Epoch 900 now replaces 100 in the file; the broadcast answer after it, at epoch 500, is
  // returned though it is too old to be stored.
  EXPECT_EQ(ask("whitelist", {"wl.test"}), "wl.test");
  EXPECT_EQ(ask("broadcast"), "bc.test");
  EXPECT_EQ(ask("bogus"), "");
}

TEST_F(ResolveMirrorTest, DiskAnswersWhenNothingElseDoes) {
  auto rec = keys.record("100:disk.test");
  saveMirrorLKG("mirror=", rec, 100, "device");
  EXPECT_EQ(ask("disk"), "disk.test");
  EXPECT_EQ(loadMirrorLKG(), rec);
  EXPECT_EQ(ask(""), "disk.test");
  EXPECT_EQ(ResolveMirrorTXT("not json"), "");
  EXPECT_EQ(ResolveMirrorTXT(R"({"marker":""})"), "");
}

TEST_F(ResolveMirrorTest, PlainFallbackRecordsLoseTiesToDoH) {
  auto rec = keys.record("100:dev.test");
  {
    std::lock_guard lk(mu);
    plainTable[mirrorDeviceName("dev-1")] = {keys.record("100:plain.test")};
  }
  // Nothing over DoH: the plain record is taken.
  EXPECT_EQ(ask("device"), "plain.test");
  // The same epoch over DoH replaces the stored plain record.  The plain
  // lookup waits long enough here that a slow DoH answer on a busy machine
  // still comes first, as it does in the field.
  setMirrorQueryTimings({std::chrono::seconds(3), std::chrono::milliseconds(20), std::chrono::seconds(2)});
  serve(mirrorDeviceName("dev-1"), {rec});
  // The device channel does not read the file, so the answer is chosen from the records of this
  // call alone.
  EXPECT_EQ(ask("device"), "dev.test");
}

TEST_F(ResolveMirrorTest, RefreshLooksUpDeviceThenBroadcast) {
  // The device name is not served, so the refresh goes on to the broadcast name. The file is empty
  // at first, hence due; at 1800000200 the stored record is 200 seconds old, far below 82800.
  serve(mirrorBroadcastName(), {keys.record("1800000000:bc.test")});
  EXPECT_TRUE(refreshMirrorLKGWith("mirror=", "dev-1", 1800000100, std::chrono::seconds(3),
                                   std::chrono::milliseconds(20), dohTXTQueryDirect));
  EXPECT_EQ(parseMirrorRecord("mirror=", loadMirrorLKG()).hosts, std::vector<std::string>{"bc.test"});
  // Fresh enough now: not due.
  EXPECT_FALSE(refreshMirrorLKGWith("mirror=", "dev-1", 1800000200, std::chrono::seconds(3),
                                    std::chrono::milliseconds(20), dohTXTQueryDirect));
}

}  // namespace
}  // namespace config
