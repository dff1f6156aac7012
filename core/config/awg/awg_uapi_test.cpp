/*
 * Checks the exact text of both UAPI documents, the route-log lines around the passthrough, and
 * the masking of errors. The cases build their configurations from JSON through the real parser,
 * so they also depend on its rules for defaults and ranges. Expected documents are compared whole,
 * which makes the order of the lines part of what is tested. The passthrough case shares the route
 * log with other code and drains it before reading.
 */
#include "core/config/awg/awg_uapi.h"

#include <gtest/gtest.h>

#include "core/config/routelog/routelog.h"
#include "core/configyaml/json.h"
#include "core/config/awg/awg_test_keys.h"

namespace config {
namespace {

using awgtest::kPriv;
using awgtest::kPubHex;

// Splices extra members into a valid one-peer node: extra goes after the peers array and peerExtra
// inside the peer, so each must start with a comma.
awgConfig parse(const std::string& extra, const std::string& peerExtra = "") {
  auto n = configyaml::ParseJSON(R"({"privateKey":")" + kPriv + R"(","address":["10.8.0.2/24"],"peers":[{"publicKey":")" +
                                 kPubHex + R"(","endpoint":"vpn.example.test:51820")" + peerExtra + "}]" + extra + "}");
  EXPECT_TRUE(n.ok());
  auto c = parseAWGConfig(*n);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

const std::string kPrivHex = std::string(64, '0');
// The shared key ends in upper-case AB; the document is expected to carry it in lower case.
const std::string kPubLower = std::string(62, '1') + "ab";

TEST(AWGUAPI, MinimalDocument) {
  auto doc = awgIPC(parse(""), "");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, "private_key=" + kPrivHex + "\npublic_key=" + kPubLower +
                      "\nendpoint=vpn.example.test:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(AWGUAPI, FullDocumentOrderAndOverride) {
  // Covers the difference between zero and absent: jc, jmin, jmax and s1 are written as 0, s2 gets
  // no line, and the blank h1 is dropped.
  auto c = parse(R"(,"jc":0,"jmin":0,"jmax":0,"s1":0,"s3":5,"h1":"  ","h2":77,"i1":"<r 4>",)"
                 R"("rekeyTimeout":3,"disableCookies":false,"randomTrailers":true)",
                 R"(,"allowedIps":["10.8.0.0/24"," "],"persistentKeepalive":25)");
  auto doc = awgIPC(c, "198.51.100.9:51820");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, "private_key=" + kPrivHex +
                      "\njc=0\njmin=0\njmax=0\ns1=0\ns3=5\nh2=77\ni1=<r 4>\nrekey_timeout=3\nrandom_trailers=true\n"
                      "disable_cookies=false\npublic_key=" +
                      kPubLower +
                      "\nendpoint=198.51.100.9:51820\nallowed_ip=10.8.0.0/24\nallowed_ip=\n"
                      "persistent_keepalive_interval=25\n");
}

TEST(AWGUAPI, Passthrough) {
  // The raw jc and endpoint belong to typed fields, so they must show up among the shadowed names
  // and not in the document.
  auto c = parse(R"(,"uapi":{"b":1,"a":"x","jc":3})", R"(,"uapi":{"endpoint":"1.2.3.4:1","k1":true,"k2":1.5})");
  EXPECT_EQ(awgExtraUAPI(c), "a=x\nb=1\npublic_key=" + kPubLower + "\nupdate_only=true\nk1=true\nk2=1.5\n");
  EXPECT_EQ(awgShadowedUAPIKeys(c), (std::vector<std::string>{"peers[0].uapi.endpoint", "uapi.jc"}));
  EXPECT_EQ(awgPassthroughKeyCount(awgExtraUAPI(c)), 4);
  EXPECT_EQ(awgPassthroughKeyCount(""), 0);

  // Empties the log first, so the searches below see just what this call writes.
  drainRouteLog();
  std::string got;
  awgApplyExtraUAPI([&](std::string_view d) { got = d; return base::Error(); }, c);
  EXPECT_EQ(got, awgExtraUAPI(c));
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; set that field instead): "
                     "peers[0].uapi.endpoint, uapi.jc"),
            std::string::npos);
  EXPECT_NE(log.find("[awg] passthrough `uapi`: 4 key(s) applied verbatim"), std::string::npos);

  // A failing set operation must leave a log line that quotes its error.
  awgApplyExtraUAPI([](std::string_view) { return base::NewError("invalid UAPI key: b"); }, c);
  log = drainRouteLog();
  EXPECT_NE(log.find("[awg] passthrough `uapi` REJECTED by the core (invalid UAPI key: b) — the tunnel is up WITHOUT"),
            std::string::npos);
}

TEST(AWGUAPI, FirstHopAndMasking) {
  auto bad = configyaml::ParseJSON(R"({"$type":"AWG"})");
  EXPECT_FALSE(AWGFirstHopForParse(*bad).isAWG);
  // A jc of 500 is refused by the parser; the error must name jc without showing the value.
  auto n = configyaml::ParseJSON(R"({"$type":"awg","jc":500,"jmin":1,"jmax":2,"privateKey":")" + kPriv +
                                 R"(","address":["10.0.0.2"],"peers":[{"publicKey":")" + kPubHex +
                                 R"(","endpoint":"h.test:1"}]})");
  auto fh = AWGFirstHopForParse(*n);
  EXPECT_TRUE(fh.isAWG);
  ASSERT_TRUE(fh.err);
  EXPECT_EQ(fh.err.Text().find("500"), std::string::npos) << fh.err.Text();
  EXPECT_NE(fh.err.Text().find("jc=…"), std::string::npos);
  n->Set("jc", 1);
  fh = AWGFirstHopForParse(*n);
  EXPECT_FALSE(fh.err);
  EXPECT_EQ(fh.hop, "h.test:1");

  // The quoted value holds an escaped quote, which must not end the match early, and mtu must stay
  // readable.
  EXPECT_EQ(awgMaskObfsValues(R"(jc=5 s1=120 h1="a\"b" mtu=1400)"), "jc=… s1=… h1=… mtu=1400");
  EXPECT_EQ(awgMaskObfsValues("padding + 148 message bytes = 65548"), "padding + 148 message bytes = …");
  EXPECT_EQ(awgMaskObfsValues("i3: <b 0xdead>"), "i3: <…>");
  EXPECT_EQ(awgMaskObfsValues(R"(Failed to parse H1: bad value "123")"), R"(Failed to parse H1: bad value "…")");
  base::Error masked = awgMaskErr(base::NewError("awg jc=129 is more"));
  EXPECT_EQ(masked.Text(), "awg jc=… is more");
  EXPECT_FALSE(awgMaskErr(base::Error()));
}

}  // namespace
}  // namespace config
