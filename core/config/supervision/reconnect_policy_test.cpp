/*
 * Checks the policy from document text to snapshot: a case applies JSON and reads back the fields
 * or the route log, often from a table of raw spellings and expected results. The fixture begins
 * and ends with an empty policy and no file path, because both outlive a single test. The file
 * cases write into the state directory and reload, and take an unchanged policy as the sign that
 * the file was refused. Two suites call the parsers directly and need no fixture.
 */
#include "core/config/supervision/reconnect_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::spit;

// A refusal marks the test as failed but does not stop it; the returned snapshot is then still the
// previous one.
reconnectPolicy apply(const std::string& doc) {
  base::Error err = SetReconnectPolicy(doc);
  EXPECT_FALSE(err) << doc << ": " << err.Text();
  return reconnectPolicySnapshot();
}

class ReconnectPolicyTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // An empty object resets each field. It also clears the remembered tolerance note, so the
    // cases that count notes do not depend on earlier ones.
    ASSERT_FALSE(SetReconnectPolicy("{}"));
    SetReconnectPolicyPath("");
  }
  void TearDown() override {
    SetReconnectPolicyPath("");
    (void)SetReconnectPolicy("{}");
    StateDirTest::TearDown();
  }
  int countInLog(const std::string& needle) {
    std::string log = routeLog();
    int n = 0;
    // Moves one character past each hit, so a needle found twice on one line counts twice.
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST_F(ReconnectPolicyTest, TypedKeysAndCaseInsensitiveLastWins) {
  auto p = apply(R"({"reconnectEnabled":true,"DONOTSENDSTATS":true,"probeIntervalSec":30,
      "uuid":" u-1 ","productCode":"QUOLT","ver":"1.2","cid":"c","proof":"p","proofError":"e",
      "deviceUuid":"d","Location":"de","location":"nl","unknownKey":[1,2]})");
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.noStats);
  EXPECT_EQ(p.probeIntervalSec, 30);
  EXPECT_EQ(p.uuid, " u-1 ") << "texts are stored unchanged";
  EXPECT_EQ(p.productCode, "QUOLT");
  EXPECT_EQ(p.clientMetric, "1.2");
  EXPECT_EQ(p.clientId, "c");
  EXPECT_EQ(p.proof, "p");
  EXPECT_EQ(p.proofError, "e");
  EXPECT_EQ(p.deviceUUID, "d");
  // "Location" and "location" are the same key, so the value written later in the document stands.
  EXPECT_EQ(p.location, "nl");
  EXPECT_TRUE(reconnectEnabled());
}

TEST_F(ReconnectPolicyTest, NullOrEmptyDocumentResetsEverything) {
  for (const char* doc : {"null", "{}", " { } "}) {
    // Sets values other than the defaults before each round, one boolean, one text and one
    // free-form switch, so that a reset can be told from a policy that was never filled.
    apply(R"({"reconnectEnabled":true,"uuid":"x","mirrorLocked":1})");
    auto p = apply(doc);
    EXPECT_FALSE(p.enabled) << doc;
    EXPECT_EQ(p.uuid, "") << doc;
    EXPECT_FALSE(p.mirrorLocked) << doc;
  }
}

TEST_F(ReconnectPolicyTest, WrongTypesRefuseTheWholeDocument) {
  apply(R"({"reconnectEnabled":true,"uuid":"keep"})");
  // The first six are valid JSON with a wrong type for a typed key, then come two documents that
  // are not objects, and the last three fail in the parser. The empty text is an error here,
  // unlike an empty policy file, which is skipped before it is applied.
  const char* bad[] = {
      R"({"reconnectEnabled":"true"})",
      R"({"probeIntervalSec":"30"})",
      R"({"probeIntervalSec":12.5})",
      R"({"probeIntervalSec":1e3})",
      R"({"uuid":5})",
      R"({"doNotSendStats":1})",
      "[1,2]",
      "42",
      "not json",
      "",
      R"({"reconnectEnabled":true)",
  };
  for (const char* doc : bad) {
    EXPECT_TRUE(SetReconnectPolicy(doc)) << doc;
    auto p = reconnectPolicySnapshot();
    EXPECT_TRUE(p.enabled) << "previous snapshot stays: " << doc;
    EXPECT_EQ(p.uuid, "keep") << doc;
  }
}

TEST_F(ReconnectPolicyTest, NullTypedValuesGiveZero) {
  auto p = apply(R"({"reconnectEnabled":null,"probeIntervalSec":null,"uuid":null})");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.probeIntervalSec, 0);
  EXPECT_EQ(p.uuid, "");
  // A null skips the assignment for typed keys, so the order of value and null matters: here the
  // value came first and remains.
  p = apply(R"({"uuid":"first","UUID":null,"reconnectEnabled":true,"reconnectEnabled":null})");
  EXPECT_EQ(p.uuid, "first") << "a later null does not erase an earlier value";
  EXPECT_TRUE(p.enabled);
}

TEST_F(ReconnectPolicyTest, Switches) {
  // Each raw text is tried on both sorts of switch. "1" sets mirrorLocked and leaves awgLegOff
  // false, "0" does the reverse, and an unrecognised text such as 2 leaves both false, so the leg
  // stays on.
  struct Case {
    std::string raw;
    bool on, off;  // an "on" switch (mirrorLocked), an "off" switch (awgLeg -> awgLegOff)
  } cases[] = {
      {"1", true, false},        {"true", true, false},     {R"("1")", true, false},
      {R"("true")", true, false}, {"0", false, true},       {"false", false, true},
      {R"("0")", false, true},    {R"("false")", false, true}, {"null", false, false},
      {"2", false, false},        {R"("yes")", false, false}, {"1.0", false, false},
      {R"(" true")", false, false}, {"[1]", false, false},
  };
  for (const auto& c : cases) {
    auto p = apply(R"({"mirrorLocked":)" + c.raw + R"(,"coreFallback":)" + c.raw + R"(,"bulkProbe":)" + c.raw +
                   R"(,"awgLeg":)" + c.raw + R"(,"hy2Leg":)" + c.raw + R"(,"legStall":)" + c.raw +
                   R"(,"legUdpFull":)" + c.raw + "}");
    EXPECT_EQ(p.mirrorLocked, c.on) << c.raw;
    EXPECT_EQ(p.coreFallback, c.on) << c.raw;
    EXPECT_EQ(p.bulkProbe, c.on) << c.raw;
    EXPECT_EQ(p.awgLegOff, c.off) << c.raw;
    EXPECT_EQ(p.hy2LegOff, c.off) << c.raw;
    EXPECT_EQ(p.legStallOff, c.off) << c.raw;
    EXPECT_EQ(p.legUdpFullOff, c.off) << c.raw;
  }
  auto p = apply("{}");
  EXPECT_FALSE(p.awgLegOff) << "absent: the feature stays on";
}

TEST_F(ReconnectPolicyTest, NotifyHosts) {
  // One byte over the limit of 255, so this host is dropped while its neighbour in the list stays.
  std::string longHost(256, 'a');
  std::string ten;
  // Builds ten quoted hosts joined by commas, h0.example to h9.example; the cap leaves h0 to h7.
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + std::string("\"h") + std::to_string(i) + ".example\"";
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {R"("host1, host2;host3")", {"host1", "host2", "host3"}},
      {"[" + ten + "]", {"h0.example", "h1.example", "h2.example", "h3.example", "h4.example", "h5.example",
                         "h6.example", "h7.example"}},
      {R"([" a.example ","","b.example:8443"])", {"a.example", "b.example:8443"}},
      {R"(["x.example",")" + longHost + R"("])", {"x.example"}},
      {R"(["10.0.0.1","[2001:db8::1]:443","[::1]"])", {"10.0.0.1", "[2001:db8::1]:443", "[::1]"}},
      {"5", {}},
      {R"(["a.example",5])", {}},
      {"null", {}},
  };
  // Applying each document also checks that a bad list is no error: 5, or an array containing 5,
  // gives an empty list but an accepted policy.
  for (const auto& c : cases) {
    auto p = apply(R"({"notifyHosts":)" + c.raw + "}");
    EXPECT_EQ(p.notifyHosts, c.want) << c.raw;
  }
}

TEST_F(ReconnectPolicyTest, HostsThatWouldBreakOutOfAURLAreDropped) {
  // Of the list only the first and last entries remain. The others carry a user part, a fragment,
  // an IPv6 address without brackets, port 0, port 65536 or a leading hyphen.
  auto p = apply(R"({"notifyHost":"evil.example/path?x=","notifyHosts":["ok.example","user@evil.example",
      "evil.example#frag","2001:db8::1","a.example:0","a.example:65536","-bad.example","ok2.example:443"]})");
  // The refused single host becomes empty, yet the document is accepted and its other keys apply.
  EXPECT_EQ(p.notifyHost, "");
  EXPECT_EQ(p.notifyHosts, (std::vector<std::string>{"ok.example", "ok2.example:443"}));
  p = apply(R"({"notifyHost":"api.example.com:8443"})");
  EXPECT_EQ(p.notifyHost, "api.example.com:8443");
  p = apply(R"({"notifyHost":"[2001:db8::5]"})");
  EXPECT_EQ(p.notifyHost, "[2001:db8::5]");
}

TEST_F(ReconnectPolicyTest, ClientSignals) {
  // The wanted text is the value without quotes, or empty when refused. "up" takes 0 or a power of
  // two up to 1024, "ld" takes 0 to 64, and "sn" must be a quoted string of 16 lower-case hex
  // digits.
  struct Case {
    std::string key, raw, want;
  } cases[] = {
      {"up", "64", "64"},     {"up", R"("64")", "64"},   {"up", "0", "0"},         {"up", "1024", "1024"},
      {"up", "3", ""},        {"up", "2048", ""},        {"up", R"("064")", ""},   {"up", "-1", ""},
      {"up", "64.0", ""},     {"ld", "64", "64"},        {"ld", "65", ""},         {"ld", R"("0")", "0"},
      {"sn", R"("0123456789abcdef")", "0123456789abcdef"}, {"sn", "1234567890123456", ""},
      {"sn", R"("0123456789ABCDEF")", ""},                {"sn", R"("0123456789abcde")", ""},
  };
  for (const auto& c : cases) {
    auto p = apply("{\"" + c.key + "\":" + c.raw + "}");
    // Picks the field that belongs to the key; a key other than "up" or "ld" is read as "sn".
    std::string got = c.key == "up" ? p.clientUp : c.key == "ld" ? p.clientLd : p.clientSn;
    EXPECT_EQ(got, c.want) << c.key << "=" << c.raw;
  }
}

TEST_F(ReconnectPolicyTest, SessionIDAndChoices) {
  auto p = apply(R"({"sessionId":" 3F2504E0-4F89-41D3-9A0C-0305E82C3301 ","legSelect":"  XRAY ","legProbe":"rank"})");
  EXPECT_EQ(p.sessionID, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(p.legSelect, "xray");
  EXPECT_EQ(p.legProbe, "rank");
  // Each value is well formed but wrong for its key: the third UUID group starts with 1, "fast" is
  // no known choice, and "glue" belongs to legSelect, not to legProbe.
  p = apply(R"({"sessionId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","legSelect":"fast","legProbe":"glue"})");
  EXPECT_EQ(p.sessionID, "") << "a version-1 UUID";
  EXPECT_EQ(p.legSelect, "");
  EXPECT_EQ(p.legProbe, "");
  // Bare numbers are not JSON strings, so both fields come out empty without failing the document.
  p = apply(R"({"sessionId":12,"legSelect":1})");
  EXPECT_EQ(p.sessionID, "");
  EXPECT_EQ(p.legSelect, "");
}

// The refused rows break one rule each: a fourth group starting with c, a third group starting
// with 5, one character too many at the end or the start, missing hyphens, and an empty text. The
// accepted row with tabs and mixed case shows that only the surrounding space is removed.
TEST(ConfigSessionIDOf, Pattern) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
      {"\t3f2504e0-4f89-41d3-bA0c-0305e82c3301\n", "3f2504e0-4f89-41d3-bA0c-0305e82c3301"},
      {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", ""},
      {"3f2504e0-4f89-51d3-9a0c-0305e82c3301", ""},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", ""},
      {"x3f2504e0-4f89-41d3-9a0c-0305e82c3301", ""},
      {"3f2504e04f8941d39a0c0305e82c3301", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigSessionIDOf(c.in), c.want) << c.in;
}

// Covers the three outcomes: set, not given and invalid. An empty raw text means not given, but a
// quoted empty string is invalid; "0500" passes with four digits while "05000" fails on its
// length.
TEST(LegTolerance, Parse) {
  struct Case {
    std::string raw;
    int64_t ms;
    bool set, invalid;
  } cases[] = {
      {"250", 250, true, false},   {R"("250")", 250, true, false}, {R"(" 250 ")", 250, true, false},
      {"0", 0, true, false},       {"5000", 5000, true, false},    {"0500", 500, true, false},
      {"-1", 0, false, false},     {R"("-1")", 0, false, false},   {"", 0, false, false},
      {"null", 0, false, false},   {"5001", 0, false, true},       {"12.5", 0, false, true},
      {R"("-2")", 0, false, true}, {R"("05000")", 0, false, true}, {R"("")", 0, false, true},
      {"+5", 0, false, true},      {"true", 0, false, true},
  };
  for (const auto& c : cases) {
    LegTolerance t = parseLegTolerance(c.raw);
    EXPECT_EQ(t.ms, c.ms) << c.raw;
    EXPECT_EQ(t.set, c.set) << c.raw;
    EXPECT_EQ(t.invalid, c.invalid) << c.raw;
  }
}

TEST_F(ReconnectPolicyTest, ToleranceAppliesAndBadValuesAreNotedOncePerChange) {
  auto p = apply(R"({"legTolerance":250})");
  EXPECT_TRUE(p.legToleranceSet);
  EXPECT_EQ(p.legToleranceMs, 250);

  const std::string note5001 =
      "[reconnect] policy: legTolerance 5001 is not an integer 0..5000 ms (or -1) — ignored (the served sibling or "
      "the default 200 ms applies)";
  p = apply(R"({"legTolerance":5001})");
  EXPECT_FALSE(p.legToleranceSet);
  // The same text again adds no second note, so the count below stays at one.
  apply(R"({"legTolerance":5001})");
  EXPECT_EQ(countInLog(note5001), 1) << routeLog();
  // The note quotes the raw JSON, so the value appears with its own quotation marks.
  apply(R"({"legTolerance":"-2"})");
  EXPECT_EQ(countInLog(R"(policy: legTolerance "-2" is not an integer)"), 1) << routeLog();
  // Only the most recent bad text is remembered. "-2" has replaced 5001 in the meantime, so 5001
  // is noted a second time.
  apply(R"({"legTolerance":5001})");
  EXPECT_EQ(countInLog(note5001), 2) << "the offending text changed in between";
  // A valid (or absent, or -1) tolerance clears the memory of the last note.
  apply(R"({"legTolerance":-1})");
  apply(R"({"legTolerance":5001})");
  EXPECT_EQ(countInLog(note5001), 3);
  apply(R"({"legTolerance":"this value is far longer than thirty-two bytes"})");
  // The 32 bytes kept are the opening quotation mark and 31 characters, which ends the text at the
  // first letter of "thirty-two".
  EXPECT_EQ(countInLog(R"(policy: legTolerance "this value is far longer than t… is not)"), 1) << routeLog();
}

TEST_F(ReconnectPolicyTest, ToleranceNoteStaysOnOneLine) {
  // A newline between array elements is legal JSON white space, so it reaches the note inside the
  // raw text. At 24 bytes the text is not cut, and the newline turns into a space instead of
  // starting a second log line.
  apply("{\"legTolerance\":[1,\n\"[00:00:00] forged\"]}");
  std::string log = routeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(R"(policy: legTolerance [1, "[00:00:00] forged"] is not)"), std::string::npos) << log;
}

TEST_F(ReconnectPolicyTest, LongToleranceNoteCutsOnCharacterBoundary) {
  // 31 ASCII bytes then a two-byte character straddling the 32-byte cut.
  std::string raw = "\"" + std::string(30, 'a') + "é" + "tail\"";
  apply(R"({"legTolerance":)" + raw + "}");
  // The opening quotation mark and 30 letters make 31 bytes. Byte 32 is only the first half of the
  // next character, so it is dropped and the ellipsis follows the letters directly.
  EXPECT_EQ(countInLog("legTolerance \"" + std::string(30, 'a') + "… is not"), 1) << routeLog();
}

TEST_F(ReconnectPolicyTest, ReloadFromFile) {
  std::string path = at("reconnectPolicy.json");
  spit(path, R"({"reconnectEnabled":true,"probeIntervalSec":10})");
  reloadReconnectPolicyFromFile();
  // The file exists, but a reload without a path returns before reading anything.
  EXPECT_FALSE(reconnectEnabled()) << "no path set yet";
  SetReconnectPolicyPath(path);
  reloadReconnectPolicyFromFile();
  EXPECT_TRUE(reconnectEnabled());
  EXPECT_EQ(reconnectPolicySnapshot().probeIntervalSec, 10);

  // The policy is on from here, so each reload that must change nothing has to leave it on; a
  // reset to the defaults would show up as off.
  spit(path, "");
  reloadReconnectPolicyFromFile();
  EXPECT_TRUE(reconnectEnabled()) << "an empty file changes nothing";
  spit(path, "garbage");
  reloadReconnectPolicyFromFile();
  EXPECT_TRUE(reconnectEnabled()) << "an invalid file changes nothing";
  ::unlink(path.c_str());
  reloadReconnectPolicyFromFile();
  EXPECT_TRUE(reconnectEnabled()) << "a missing file changes nothing";
}

TEST_F(ReconnectPolicyTest, PolicyFileIsNotReadThroughALinkOrFromAnOpenDirectory) {
  std::string target = at("planted.json");
  // The content itself is a valid policy, so if it were read through the link below, both the flag
  // and the host would change.
  spit(target, R"({"reconnectEnabled":true,"notifyHost":"attacker.example"})");
  std::string path = at("reconnectPolicy.json");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  SetReconnectPolicyPath(path);
  reloadReconnectPolicyFromFile();
  EXPECT_FALSE(reconnectEnabled());
  EXPECT_EQ(reconnectPolicySnapshot().notifyHost, "");

  ::unlink(path.c_str());
  spit(path, R"({"reconnectEnabled":true})");
  // The same regular file is tried under two directory modes. Being refused at 0777 and applied at
  // 0755 shows that the mode alone made the difference.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  reloadReconnectPolicyFromFile();
  EXPECT_FALSE(reconnectEnabled()) << "a directory others can write is not trusted";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  reloadReconnectPolicyFromFile();
  EXPECT_TRUE(reconnectEnabled());
}

}  // namespace
}  // namespace config
