/*
 * Exercises the configuration reader through small JSON and YAML documents, checking what is
 * accepted, the text of each refusal, and the values that come out. Most cases go through node(),
 * which wraps a fragment of members in an otherwise valid configuration, so a refusal can be
 * traced to that fragment; whole documents go through json() when a required key must be missing
 * or malformed. Refusals are compared by prefix, so a row may stop before the tail of a long
 * message. The later tests call the key, address, passthrough-value and path-MTU helpers directly.
 * The tests share only constant strings and can run in any order.
 */
#include "core/config/awg/awg_config.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/config/awg/awg_test_keys.h"

namespace config {
namespace {

using awgtest::kPriv;
using awgtest::kPubHex;
// A complete peer on its own, so a case that keeps this default is refused only for what its other
// members say.
const std::string kPeer = R"({"publicKey":")" + kPubHex + R"(","endpoint":"198.51.100.7:51820"})";

// The text must be valid JSON: the result is dereferenced right after the check. ASSERT_TRUE is
// not usable here because it needs a function returning void.
ConfigNode json(const std::string& s) {
  auto n = configyaml::ParseJSON(s);
  EXPECT_TRUE(n.ok()) << s;
  return *n;
}

// A node with the required keys plus `extra` (JSON members, with a leading comma).
ConfigNode node(const std::string& extra, const std::string& peer = kPeer) {
  // `peer` is pasted raw between the array brackets, so it may hold several objects joined by
  // commas; the two-peer refusal passes kPeer twice that way.
  return json(R"({"$type":"awg","privateKey":")" + kPriv + R"(","address":["10.8.0.2/24"],"peers":[)" + peer + "]" +
              extra + "}");
}

TEST(AWGConfig, MinimalParses) {
  auto c = parseAWGConfig(node(""));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Peers.size(), 1u);
  EXPECT_EQ(c->Peers[0].Endpoint, "198.51.100.7:51820");
  // An absent key stays nullopt instead of becoming 0, so unset and an explicit zero remain
  // distinct.
  EXPECT_FALSE(c->Jc.has_value());
  EXPECT_EQ(c->effectiveMTU(), 1280);
}

// `peer` comes last and has a default, so rows about interface keys can give just two strings.
struct Refusal {
  std::string extra;
  std::string want;
  std::string peer = kPeer;
};

TEST(AWGConfig, RefusalTexts) {
  // At two hex digits per byte this is 65536 bytes, one more than the 65535 named in the i1
  // refusal.
  const std::string big = std::string(131072, 'a');
  // Size limits are probed just past their edge. For s4 at the default mtu, 1280 + 32 = 1312
  // message bytes, and 65535 - 1312 leaves 64223, so 64224 is refused. With mtu 65535 the
  // effective value is capped at 65503, which with 32 more bytes fills 65535 exactly, so even s4=1
  // is too large. The jc of 1e30 shows an oversized number clamped to the int64 maximum before the
  // range check.
  const std::vector<Refusal> cases = {
      {R"(,"jc":"5x")", R"(awg jc="5x" is not an integer)"},
      {R"(,"jc":2.5)", "invalid awg config: "},
      {R"(,"jc":1e30)", "awg jc=9223372036854775807 is out of range (0-4294967295)"},
      {R"(,"randomTrailers":" yes ")", R"(awg randomTrailers=" yes " is not a boolean (true/false))"},
      {R"(,"randomTrailers":1)", "invalid awg config: "},
      {R"(,"jc":1,"jmin":10)",
       "awg jc=1 requires both jmin and jmax (a partial junk range makes the device allocate ~4 GB per handshake)"},
      {R"(,"jmin":10,"jmax":5)", "awg jmin=10 is greater than jmax=5"},
      {R"(,"jc":129,"jmin":1,"jmax":2)", "awg jc=129 is more than 128, AmneziaWG's documented maximum"},
      {R"(,"jmax":70000)", "awg jmax=70000 is too large: a junk packet is one UDP datagram (jmax <= 65507)"},
      {R"(,"s1":-1)", "awg s1=-1 is out of range (0-65535)"},
      {R"(,"s1":65400)",
       "awg s1=65400 is too large for this build's device buffer: padding + 148 message bytes = 65548, the device "
       "holds 65535 per datagram (s1 <= 65387)"},
      {R"(,"s4":64224)",
       "awg s4=64224 is too large for this build's device buffer: padding + 1312 message bytes = 65536, the device "
       "holds 65535 per datagram (s4 <= 64223 at mtu=1280)"},
      {R"(,"mtu":65535,"s4":1)", "awg s4=1 is too large"},
      {R"(,"mtu":67)", "awg mtu=67 is out of range (68-65535; omit it for the default 1280)"},
      {R"(,"mtu":-1)", "awg mtu=-1 is out of range"},
      {R"(,"h1":"1\n2")", "awg h1 contains a line break (the UAPI document is line-based;"},
      {R"(,"uapi":{"a b":1})", R"(awg uapi key "a b" is not a UAPI key (no '=', whitespace or line breaks))"},
      {R"(,"uapi":{"k":"x\ny"})", "awg uapi.k contains a line break"},
      {R"(,"i1":"<b 0x)" + big + R"(>")", "awg i1 is over 65535 bytes: a signature packet is one UDP datagram"},
      {R"(,"i2":"<r -1>")", "awg i2: <r -1> has a negative length (the device would panic on the first handshake)"},
      {R"(,"headerProtectionKey":")" + kPriv + R"(","s1":12,"s2":12,"s4":12)",
       "awg headerProtectionKey requires s3 >= 12 (AWG3 derives the header-protection nonce from the S1-S4 padding)"},
      {R"(,"headerProtectionKey":"nope")", "awg headerProtectionKey: not a 32-byte key in base64 or hex"},
      {"", "awg peer 0 has no publicKey", R"({"endpoint":"a:1"})"},
      {"", "awg peer 0 publicKey: not a 32-byte key in base64 or hex", R"({"publicKey":"x","endpoint":"a:1"})"},
      {"", "awg peer 0 presharedKey: not a 32-byte key", R"({"publicKey":")" + kPubHex + R"(","presharedKey":"x","endpoint":"a:1"})"},
      {"", "awg peer 0 has no endpoint", R"({"publicKey":")" + kPubHex + R"("})"},
      {"", R"(awg peer 0 endpoint ":51820" has no host)", R"({"publicKey":")" + kPubHex + R"(","endpoint":":51820"})"},
      {"", R"(awg peer 0 endpoint "h:0" has an invalid port)", R"({"publicKey":")" + kPubHex + R"(","endpoint":"h:0"})"},
      {"", R"(awg peer 0 endpoint "h:65536" has an invalid port)", R"({"publicKey":")" + kPubHex + R"(","endpoint":"h:65536"})"},
      {"", R"(awg peer 0 endpoint "nohost")", R"({"publicKey":")" + kPubHex + R"(","endpoint":"nohost"})"},
      {"", "awg config has 2 peers; this core supports exactly one (firstHop, the desktop bypass route and the route log all describe peer[0])",
       kPeer + "," + kPeer},
      {"", "awg peer 0 uapi key", R"({"publicKey":")" + kPubHex + R"(","endpoint":"h:1","uapi":{"=":1}})"},
  };
  for (const auto& tc : cases) {
    auto c = parseAWGConfig(node(tc.extra, tc.peer));
    ASSERT_FALSE(c.ok()) << tc.extra << tc.peer;
    // substr clamps to the text's length, so an error shorter than `want` fails the comparison
    // instead of throwing.
    EXPECT_EQ(c.error().Text().substr(0, tc.want.size()), tc.want) << c.error().Text();
    // Keys never reach an error text.
    EXPECT_EQ(c.error().Text().find(kPriv), std::string::npos);
    EXPECT_EQ(c.error().Text().find(kPubHex), std::string::npos);
  }
}

TEST(AWGConfig, TopLevelRefusals) {
  // Several rows break more than one rule, which pins the order of the checks: private key first,
  // then address, then peers. The row with a bad address also lacks peers, yet the address is what
  // gets reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"address":["10.0.0.1"]})", "awg config has no privateKey"},
      {R"({"privateKey":"zz"})", "awg privateKey: not a 32-byte key in base64 or hex"},
      {R"({"privateKey":")" + kPriv + R"("})", "awg config has no address (the tunnel's own IP)"},
      {R"({"privateKey":")" + kPriv + R"(","address":["x"]})", R"(awg address "x": not an IP or CIDR)"},
      {R"({"privateKey":")" + kPriv + R"(","address":["10.0.0.1"]})", "awg config has no peers"},
      {R"({"privateKey":")" + kPriv + R"(","address":"10.0.0.1"})", "invalid awg config: "},
      {R"({"config":"{not json"})", "awg config is not a JSON object: "},
  };
  for (const auto& [doc, want] : cases) {
    auto c = parseAWGConfig(json(doc));
    ASSERT_FALSE(c.ok()) << doc;
    EXPECT_EQ(c.error().Text().substr(0, want.size()), want) << c.error().Text();
  }
}

TEST(AWGConfig, CoercionAndAccepted) {
  // Counterparts of the refusals: s4=64223 fills the buffer exactly, a trailing line break passes
  // where an inner one does not, and jmin alone is fine while jc is absent or 0.
  const std::vector<std::string> ok = {
      R"(,"jc":"5","jmin":"10","jmax":" 20 ")", R"(,"jc":" ")", R"(,"jmin":10)", R"(,"jc":0,"jmin":10)",
      R"(,"s4":64223)", R"(,"mtu":65535)", R"(,"uapi":{"k":"v\n"},"h1":"7\n")",
      R"(,"headerProtectionKey":")" + kPriv + R"(","s1":12,"s2":12,"s3":12,"s4":12)",
      R"(,"i1":"<r x><zz 99999999><b>")",
  };
  for (const auto& e : ok) {
    auto c = parseAWGConfig(node(e));
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(c.ok()) << e << ": " << c.error().Text();
  }
  // jmin and jmax are there because a nonzero jc requires both. h1 as a number and h2 as text must
  // give the same string.
  auto c = parseAWGConfig(node(R"(,"jc":"5","jmin":1,"jmax":2,"randomTrailers":" TRUE ","h1":1234,"h2":"1234")"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c->Jc, 5);
  EXPECT_TRUE(*c->RandomTrailers);
  EXPECT_EQ(c->H1, "1234");
  EXPECT_EQ(c->H2, "1234");
}

TEST(AWGConfig, NodeForms) {
  // "config" as JSON text wins over the node's own keys.
  ConfigNode n = json(R"({"$type":"awg","jc":500,"config":"{\"PrivateKey\":\")" + kPriv +
                      R"(\",\"address\":[\"10.0.0.2\"],\"peers\":[)" + R"({\"public_key\":\")" + kPubHex +
                      R"(\",\"endpoint\":\"h:1\"}]}"})");
  // The outer jc of 500 would be refused if it were read, so success shows that only the inner
  // text counts.
  auto c = parseAWGConfig(n);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_FALSE(c->Jc.has_value());
  // The reader took "PrivateKey" despite its capital, but the unknown-key list matches case
  // exactly and still reports it. The alias public_key is not reported.
  EXPECT_EQ(awgUnknownKeys(n), std::vector<std::string>{"PrivateKey"});

  // YAML text.
  ConfigNode y = ConfigNode::Map({{"$type", "awg"},
                                  {"config", "private_key: " + kPriv +
                                                 "\naddress: [10.0.0.2]\npeers:\n  - publicKey: " + kPubHex +
                                                 "\n    endpoint: h:1\n    bogus: 1\n"}});
  // An unknown peer key does not make parsing fail; it only shows up in the list below.
  ASSERT_TRUE(parseAWGConfig(y).ok());
  EXPECT_EQ(awgUnknownKeys(y), std::vector<std::string>{"peers[0].bogus"});

  // A nested map under "config" is not read.
  ConfigNode m = ConfigNode::Map({{"$type", "awg"}, {"config", ConfigNode::Map({{"privateKey", kPriv}})}});
  auto r = parseAWGConfig(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "awg config has no privateKey");

  // Unknown keys of the node itself; wrapper keys and exitIP in any case are not listed.
  ConfigNode u = node(R"(,"PrivateKey":"x","EXITIP":"1.2.3.4","blockUDP":true,"zzz":1)");
  // The extra parentheses stop the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(awgUnknownKeys(u), (std::vector<std::string>{"PrivateKey", "zzz"}));
}

TEST(AWGConfig, KeyForms) {
  auto a = awgKeyHex(kPriv);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, std::string(64, '0'));
  auto b = awgKeyHex(" " + kPubHex + " ");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::string(62, '1') + "ab");
  // Near misses: 43 characters lack the base64 padding, 64 of 'g' have the hex length but no hex
  // digits, and 42 plus "==" decodes to 31 bytes.
  for (const std::string& bad : std::vector<std::string>{"", "AAAA", std::string(43, 'A'), std::string(64, 'g'), std::string(42, 'A') + "=="}) {
    EXPECT_FALSE(awgKeyHex(bad).ok()) << bad;
  }
  EXPECT_EQ(awgParseLocalAddr("10.0.0.2/24")->String(), "10.0.0.2");
  EXPECT_EQ(awgParseLocalAddr(" fd00::2 ")->String(), "fd00::2");
  EXPECT_FALSE(awgParseLocalAddr("host").ok());
}

TEST(AWGConfig, UAPIValues) {
  EXPECT_EQ(awgUAPIValue(ConfigNode()), "");
  EXPECT_EQ(awgUAPIValue(ConfigNode(int64_t{30})), "30");
  EXPECT_EQ(awgUAPIValue(ConfigNode(30.0)), "30");
  EXPECT_EQ(awgUAPIValue(ConfigNode(1.5)), "1.5");
  // 1e22 is beyond the int64 range, so this covers whole numbers that must still print in full,
  // without an exponent.
  EXPECT_EQ(awgUAPIValue(ConfigNode(1e22)), "10000000000000000000000");
  EXPECT_EQ(awgUAPIValue(ConfigNode(true)), "true");
  EXPECT_EQ(awgUAPIValue(ConfigNode(" x \n")), "x");
}

TEST(AWGConfig, PathMTUNotes) {
  // Exactly at the limit: 1420 + 32 message bytes + 8 UDP + 40 IPv6 = 1500, so no note is due.
  auto v6 = parseAWGConfig(node(R"(,"mtu":1420,"s4":0)", R"({"publicKey":")" + kPubHex + R"(","endpoint":"[2001:db8::1]:1"})"));
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->awgPathMTUNotes().empty());
  // One byte over: 1441 + 32 + 8 + 20 for IPv4 = 1501.
  auto v4 = parseAWGConfig(node(R"(,"mtu":1441)"));
  ASSERT_TRUE(v4.ok());
  auto notes = v4->awgPathMTUNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "[awg] WARNING: s4 makes every full-size transport packet larger than the 1500-byte path MTU, so it is "
            "IP-fragmented (fragments are dropped first by carriers, NATs and DPI) — lower `mtu` in the config (it "
            "does not have to match the node), or s4 on the node AND in the config together");
  awgConfig leg = *v4;
  leg.logLeg = "awg-1";
  leg.logOwner = 7;
  // Set on the copy after parsing, so validation does not run on it. 1400 + 148 + 28 bytes of IPv4
  // and UDP headers = 1576, which adds a handshake note ahead of the transport one.
  leg.S1 = 1400;
  notes = leg.awgPathMTUNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].substr(0, 54), "[awg] WARNING leg awg-1: s1 makes every handshake init");
  EXPECT_NE(notes[0].find("lower s1 on the node AND in the config together"), std::string::npos);
}

}  // namespace
}  // namespace config
