/*
 * Exercises the profile code from text to effect: parsing, file checks, the settings line, the
 * applied addresses and the report of unread keys. Most checks are tables of an input and the
 * expected outcome, where an empty expectation stands for "accepted". Tests that need real files
 * share a fixture which writes them into a temporary directory with an exact mode. The test of the
 * public addresses changes settings that outlive it, so it saves the old values first and puts
 * them back at the end.
 */
#include "extension/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/controlplane/doh.h"
#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/udp_probe.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/xray/policy.h"
#include "core/connectivity/connectivity.h"
#include "platform/singbox/groups.h"
#include "extension/bridge.h"
#include "tests/support/support.h"

namespace extension {
namespace {

// Each entry is one small text, and the error is a piece that must occur in the message. Many
// texts leave out "id" and "transport" and still pass or fail for another reason, because
// ParseProfile does not ask for required keys.
TEST(Profile, KeysAndTypesAreCheckedStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"id":"a","transport":"t","includeAllNetworks":true,"dnsServers":["10.0.0.1","fd00::53"],
           "connectivityTestURLs":["http://x/"],"udpCheckResolver":"10.0.0.1:53","startOptions":{},
           "livenessCheckHost":"probe.example"})",
       ""},
      {R"({"livenessCheckHost": ["a"]})", R"("livenessCheckHost" must be a text)"},
      {R"({"mirrorDoHResolvers": [{"address":"10.0.0.1","host":"doh.test"}], "mirrorDNSServers": ["10.0.0.1"],
           "engineCheckURL": "http://10.0.0.1/204"})",
       ""},
      {R"({"mirrorDoHResolvers": [{"address":"doh.test","host":"doh.test"}]})",
       R"("mirrorDoHResolvers" must be a list of {"address": IP address, "host": name} objects)"},
      {R"({"mirrorDoHResolvers": [{"address":"10.0.0.1"}]})", R"("mirrorDoHResolvers" must be a list of)"},
      {R"({"mirrorDoHResolvers": [{"address":"10.0.0.1","host":"h","port":1}]})", R"("mirrorDoHResolvers" must be)"},
      {R"({"mirrorDNSServers": ["dns.test"]})", R"("mirrorDNSServers" must be a list of IP addresses)"},
      {R"({"includeAllNetwork": true})", R"(unknown key "includeAllNetwork")"},
      {R"({"includeAllNetworks": "yes"})", R"("includeAllNetworks" must be true or false)"},
      {R"({"excludeLocalNetworks": 1})", R"("excludeLocalNetworks" must be true or false)"},
      {R"({"dnsServers": "10.0.0.1"})", R"("dnsServers" must be a list of IP addresses)"},
      {R"({"dnsServers": ["dns.example"]})", R"("dnsServers" must be a list of IP addresses)"},
      {R"({"connectivityTestURLs": [1]})", R"("connectivityTestURLs" must be a list of texts)"},
      {R"({"startOptions": "x"})", R"("startOptions" must be an object)"},
      {R"({"id": 7})", R"("id" must be a text)"},
      {R"({"transport":"a","transportFile":"/b"})", R"(give "transport" or "transportFile", not both)"},
      {R"(["not", "an object"])", "not a JSON object"},
      {R"({"includeAllNetworks":true,"id":"a","includeAllNetworks":false})",
       R"(key "includeAllNetworks" given more than once)"},
      {R"({"startOptions":{"a":1,"a":2}})", R"(key "a" given more than once)"},
      {"{\n  \"id\": \"a\",\n  \"transport\": ss://secret\n}", "line 3, column 16: syntax error"},
      {"{\"id\": \"a\"", "line 1, column 11: syntax error"},
      {"", "line 1, column 1: syntax error"},
  };
  for (const auto& c : cases) {
    auto r = ParseProfile(c.text, "the profile p.json");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().Text();
      continue;
    }
    // ASSERT rather than EXPECT, because error() below is meaningful only for a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.text << "\n" << r.error().Text();
    // rfind with position 0 can match only at the start, so this says that the message begins with
    // the source's name.
    EXPECT_EQ(r.error().Text().rfind("the profile p.json: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << "the error echoes what it read";
  }
}

// Gives each test a directory of its own, so the same file name in two tests does not clash.
class ProfileFiles : public ::testing::Test {
 protected:
  // The mode is set by chmod after writing, since a mode given at creation would be narrowed by
  // the umask: under umask 022 a file asked for as 0602 would lose the very bit the tests need.
  // Answers the full path.
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    dir.Write(name, text);
    ::chmod(dir.File(name).c_str(), mode);
    return dir.File(name);
  }
  testsupport::TempDir dir;
};

// First the accepted files, without and with a warning, then a table of refusals. The link points
// at the accepted file and must load, because owner and mode are taken from its target.
TEST_F(ProfileFiles, OnlyRegularFilesNobodyElseMayChange) {
  const std::string ok = write("ok.json", R"({"id":"a","transport":"t"})", 0600);
  auto p = LoadProfile(ok);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->warnings.empty());
  // 0644 lets group and others read but not write, so the profile loads with exactly one warning.
  const std::string readable = write("readable.json", R"({"id":"a","transport":"t"})", 0644);
  p = LoadProfile(readable);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->warnings.size(), 1u) << "credentials others may read";

  // No writer ever opens this FIFO. A blocking open would wait for one forever, so a hang of this
  // test points at the open flags in ReadTrustedFile.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(ok.c_str(), dir.File("link.json").c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.File("fifo"), "not a regular file"},
      {dir.path(), "not a regular file"},
      {dir.File("missing.json"), "No such file or directory"},
      {write("ww.json", "{}", 0602), "other users may change it"},
      {write("gw.json", "{}", 0620), "other users may change it"},
      {write("noid.json", R"({"transport":"t"})", 0600), R"(no "id" (the tunnel id) given)"},
      {write("notransport.json", R"({"id":"a"})", 0600), R"(no "transport" or "transportFile" given)"},
      {dir.File("link.json"), ""},
  };
  // The two "{}" files have no "id" either, but the mode is checked before the text is read, so
  // the message must be about the mode. The directory can be opened for reading and is refused
  // only by the check for a regular file.
  for (const auto& c : cases) {
    auto r = LoadProfile(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    // Whatever the cause, the message must start with the path, so the user knows which file to
    // mend.
    EXPECT_EQ(r.error().Text().rfind("the profile " + c.path + ": ", 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.reason), std::string::npos) << r.error().Text();
  }
}

// Loads the same profile twice. Only the transport file's mode changes in between, so the second
// result can come from nothing but the check on that file.
TEST_F(ProfileFiles, TheTransportFileIsReadUnderTheSameRules) {
  const std::string transport = write("transport.yaml", "transport: t\n", 0600);
  auto p = LoadProfile(write("p.json", R"({"id":"a","transportFile":")" + transport + R"("})", 0600));
  ASSERT_TRUE(p) << p.error().Text();
  // The text arrives unchanged, final newline included; LoadProfile does not parse it.
  EXPECT_EQ(p->doc["transport"], "transport: t\n");
  ::chmod(transport.c_str(), 0666);
  p = LoadProfile(dir.File("p.json"));
  ASSERT_FALSE(p);
  // Compares the whole message, which shows that it names the transport file and not the profile
  // that led to it.
  EXPECT_EQ(p.error().Text(), "the transport file " + transport + ": other users may change it (chmod go-w)");
}

TEST_F(ProfileFiles, FilesOfOtherUsersAreRefused) {
  // Only a privileged process may give a file away, so without root there is nothing to test here.
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string transport = write("transport.yaml", "transport: t\n", 0600);
  const std::string profile = write("p.json", R"({"id":"a","transportFile":")" + transport + R"("})", 0600);
  // User 65534 is neither root nor the user running the test. Root can still open the file, so the
  // refusal comes from the owner check and not from the open itself.
  ASSERT_EQ(::chown(transport.c_str(), 65534, 65534), 0);
  auto p = LoadProfile(profile);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("the transport file " + transport + ": owned by user 65534"), std::string::npos)
      << p.error().Text();
  // Now both files belong to the other user. The profile is read first, so its error is the one
  // expected.
  ASSERT_EQ(::chown(profile.c_str(), 65534, 65534), 0);
  p = LoadProfile(profile);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("the profile " + profile + ": owned by user 65534"), std::string::npos);
}

// The profile holds a link with credentials, and comparing the full line proves that no part of it
// shows. Keys left out, such as the liveness host, must add no words either.
TEST(Profile, SettingsLineHoldsNoSecret) {
  nlohmann::json p = {{"transport", "transport: ss://Y2hhY2hhMjA6cHc@10.0.0.1:8388\n"},
                      {"includeAllNetworks", true},
                      {"excludeLocalNetworks", true},
                      {"connectivityTestURLs", {"http://10.0.0.1/a"}},
                      {"udpCheckResolver", "10.0.0.1:53"}};
  const std::string line = DescribeSettings(p, "10.0.0.1:8388", "wendrow0", {"10.0.0.53"});
  EXPECT_EQ(line,
            "server 10.0.0.1:8388, TUN wendrow0, DNS 10.0.0.53, kill switch on (local networks allowed), "
            "check URLs http://10.0.0.1/a, UDP check resolver 10.0.0.1:53");
}

// Every public address has a profile key; a key left out keeps the default.
TEST(Profile, PublicAddressesComeFromTheProfile) {
  // The values before any change, kept both to compare with after an empty profile and to restore
  // at the end.
  const auto dns = GetBridgeSettings().dnsServers;
  const auto urls = connectivity::connectivityTestURLs();
  const auto resolver = connectivity::udpCheckResolver();
  const auto probeHost = config::livenessCheckHost();
  const auto engineURL = config::xrayCheckURL();
  const auto doh = config::dohResolvers();
  const auto plain = config::plainDNSServers();
  const auto light = config::legLightTargets();
  const auto legDNS = config::legProbeResolver();
  const auto stun = config::legProbeSTUN();
  const auto quic = config::legProbeQUIC();
  const auto urlTest = singbox::DefaultURLTestURL();

  // An empty object has none of the keys, so the answer is the current DNS list and the settings
  // compared below must be as they were.
  EXPECT_EQ(ApplyPublicAddresses(nlohmann::json::object()), dns);
  EXPECT_EQ(singbox::DefaultURLTestURL(), urlTest);
  EXPECT_EQ(connectivity::connectivityTestURLs(), urls);
  EXPECT_EQ(connectivity::udpCheckResolver(), resolver);
  EXPECT_EQ(config::livenessCheckHost(), probeHost);
  EXPECT_EQ(config::xrayCheckURL(), engineURL);
  EXPECT_EQ(config::plainDNSServers(), plain);
  EXPECT_EQ(config::legLightTargets(), light);
  EXPECT_EQ(config::legProbeSTUN(), stun);

  // Goes through ParseProfile rather than building the object by hand, so a key missing from the
  // table of known keys fails here as well. The values differ from one another wherever a mix-up
  // of two setters would otherwise go unseen.
  auto p = ParseProfile(R"({"dnsServers":["10.9.0.53"],"connectivityTestURLs":["http://10.9.0.1/204"],
                            "udpCheckResolver":"10.9.0.53:53","livenessCheckHost":"10.9.0.1",
                            "engineCheckURL":"http://10.9.0.1/e204",
                            "mirrorDoHResolvers":[{"address":"10.9.0.2","host":"doh.test"}],
                            "mirrorDNSServers":["10.9.0.3"],
                            "legLightTargets":["10.9.0.4:80","10.9.0.5:8080"],"legDNSResolver":"10.9.0.53:53",
                            "legSTUNServer":"10.9.0.6:3478","legQUICHost":"10.9.0.7:443",
                            "urlTestURL":"http://10.9.0.8/u204"})",
                        "p");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(ApplyPublicAddresses(*p), std::vector<std::string>{"10.9.0.53"});
  EXPECT_EQ(GetBridgeSettings().dnsServers, std::vector<std::string>{"10.9.0.53"});
  EXPECT_EQ(connectivity::connectivityTestURLs(), std::vector<std::string>{"http://10.9.0.1/204"});
  EXPECT_EQ(connectivity::udpCheckResolver(), "10.9.0.53:53");
  EXPECT_EQ(config::livenessCheckHost(), "10.9.0.1");
  EXPECT_EQ(config::xrayCheckURL(), "http://10.9.0.1/e204");
  // Must hold before element 0 is read below, hence ASSERT.
  ASSERT_EQ(config::dohResolvers().size(), 1u);
  EXPECT_EQ(config::dohResolvers()[0].ip, "10.9.0.2");
  EXPECT_EQ(config::dohResolvers()[0].host, "doh.test");
  EXPECT_EQ(config::plainDNSServers(), std::vector<std::string>{"10.9.0.3"});
  EXPECT_EQ(config::legLightTargets(), (std::vector<std::string>{"10.9.0.4:80", "10.9.0.5:8080"}));
  EXPECT_EQ(config::legProbeResolver(), "10.9.0.53:53");
  EXPECT_EQ(config::legProbeSTUN(), "10.9.0.6:3478");
  EXPECT_EQ(config::legProbeQUIC(), "10.9.0.7:443");
  EXPECT_EQ(singbox::DefaultURLTestURL(), "http://10.9.0.8/u204");

  // Back to the defaults for the tests after this one.
  BridgeSettings bs = GetBridgeSettings();
  // Only the DNS list is put back into freshly read settings, which leaves the other bridge fields
  // alone.
  bs.dnsServers = dns;
  SetBridgeSettings(bs);
  connectivity::SetConnectivityTestURLs(urls);
  connectivity::SetUDPCheckResolver(resolver);
  config::setLivenessCheckHost(probeHost);
  config::setXrayCheckURL(engineURL);
  config::setDoHResolvers(doh);
  config::setPlainDNSServers(plain);
  config::setLegLightTargets(light);
  config::setLegProbeResolver(legDNS);
  config::setLegProbeSTUN(stun);
  config::setLegProbeQUIC(quic);
  singbox::SetDefaultURLTestURL(urlTest);
}

}  // namespace
}  // namespace extension

namespace extension {
namespace {

// Keys nothing reads are named with their path; the same keys in another
// letter case, and keys of kinds not checked, are not.
TEST(Profile, KeysNothingReadsAreNamed) {
  // Two outbounds with one unread key each: "serverNme" is misspelt and "minVersion" is not in the
  // engine's list. "ALPN", "shortID" and "spiderx" differ from known names only in letter case and
  // must not be reported, nor must "tag" and "protocol", which lie outside the checked blocks.
  const std::string tls =
      "transport:\n  $type: xray\n  outbounds:\n    - tag: a\n      protocol: vless\n      streamSettings:\n"
      "        security: tls\n        tlsSettings: {serverNme: vpn.test, ALPN: [h2]}\n"
      "    - tag: b\n      protocol: vless\n      streamSettings:\n        security: reality\n"
      "        realitySettings: {serverName: r.test, publicKey: k, shortID: ab, spiderx: /, minVersion: '1.3'}\n";
  // "jcc" stands next to the real "jc", and the first peer has "allowedIP" for "allowedIPs". The
  // second peer writes its keys with a capital letter, which counts as read.
  const std::string awg =
      "transport:\n  $type: awg\n  privateKey: k\n  address: [10.8.0.2/32]\n  jcc: 4\n  jc: 4\n"
      "  peers:\n    - publicKey: p\n      allowedIP: [0.0.0.0/0]\n      endpoint: 203.0.113.20:51820\n"
      "    - PublicKey: q\n      AllowedIPs: [10.0.0.0/8]\n      endpoint: 203.0.113.21:51820\n";
  // `want` lists the paths in the order they are found, as comparing vectors compares order too.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {tls,
       {"transport.outbounds[0].streamSettings.tlsSettings.serverNme",
        "transport.outbounds[1].streamSettings.realitySettings.minVersion"}},
      {awg, {"transport.jcc", "transport.peers[0].allowedIP"}},
      {"transport:\n  $type: xray\n  config: '{\"outbounds\":[{\"streamSettings\":{\"tlsSettings\":{\"sni\":\"x\"}}}]}'\n",
       {"transport.outbounds[0].streamSettings.tlsSettings.sni"}},
      {"transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.7:8388", {}},
      {"transport: [unclosed", {}},
  };
  // The third text holds its outbounds as JSON inside "config", yet its path reads as if they were
  // inline. The last two, a link and a broken document, must give an empty list and no failure.
  for (const auto& c : cases) EXPECT_EQ(UnreadTransportKeys(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace extension
