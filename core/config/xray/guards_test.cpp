/*
 * Pins how a served config is cut down before use: unsupported or unwanted parts are removed,
 * rules that could carry DNS outside the tunnel are dropped or narrowed, and policy levels and
 * probes are forced to fixed values. Inputs are parsed from JSON text, and results are compared as
 * JSON text with keys in byte order. Where whole notes are compared, their counts and wording are
 * part of the contract, so rewording a note means updating the test.
 */
#include <gtest/gtest.h>

#include "core/config/xray/dnsguard.h"
#include "core/config/xray/policy.h"
#include "core/config/xray/strip.h"
#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

// ---- Removal of unsupported and unsafe parts ----

TEST(XrayStrip, GeoAssets) {
  // The first rule is dropped for a reference in outboundTag, the second for one that is negated
  // and in capitals, so neither the field nor the case matters here. The rules on a.test and port
  // 443 carry no reference and stay.
  ConfigNode cfg = J(R"({"routing":{"rules":[{"outboundTag":"geosite:cn"},{"domain":["!GEOIP:private"]},
      {"domain":["a.test"]},{"port":443}]},
      "dns":{"servers":[{"address":"1.1.1.1","domains":["geosite:x"]},"8.8.8.8"],"hosts":{"geosite:ads":"0.0.0.0"}}})");
  auto notes = xrayStripGeoAssets(cfg);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "dropped 2 routing rule(s) referencing geoip/geosite/ext files (the client does not ship the "
                       "geo databases; such a rule fails the whole config parse)",
                       "dropped 1 dns.hosts entr(ies) keyed by geosite/ext lists",
                       "dropped 1 dns server(s) referencing geosite/geoip lists"}));
  // hosts held nothing but the geosite entry, so the emptied table goes too, while the plain-text
  // server survives.
  EXPECT_EQ(W(cfg), R"({"dns":{"servers":["8.8.8.8"]},"routing":{"rules":[{"domain":["a.test"]},{"port":443}]}})");

  // Losing its last server leaves this dns block with nothing in it, so the block itself is
  // removed and a second note says so.
  ConfigNode onlyGeo = J(R"({"dns":{"servers":[{"domains":["ext:x.dat:y"]}]},"outbounds":[]})");
  EXPECT_EQ(xrayStripGeoAssets(onlyGeo),
            (std::vector<std::string>{"dropped 1 dns server(s) referencing geosite/geoip lists",
                                      "removed the now-empty dns block (system resolver is used)"}));
  EXPECT_FALSE(onlyGeo.Has("dns"));
  // Here hosts still has an entry, so dns stays, with an empty servers list.
  ConfigNode withHosts = J(R"({"dns":{"servers":[{"domains":["geoip:x"]}],"hosts":{"a.test":"1.2.3.4"}}})");
  xrayStripGeoAssets(withHosts);
  EXPECT_EQ(W(withHosts), R"({"dns":{"hosts":{"a.test":"1.2.3.4"},"servers":[]}})");
}

TEST(XrayStrip, HostRoutingWebhooksReverseKeyLog) {
  // One config passes through four steps in turn, each seeing what the previous one left. The
  // webhook rule therefore has to survive the host step in order to be counted by the next.
  ConfigNode cfg = J(R"({"routing":{"rules":[{"domain":[],"port":443},{"ip":null,"balancerTag":"B"},"text",
      {"network":"udp","Webhook":{"url":"http://x"},"webhook":1}]},
    "outbounds":[{"protocol":"VLESS","settings":{"Reverse":{},"vnext":[{"users":[{"reverse":{"tag":"r"}}]}]}},
      {"tag":"t","protocol":"vless","settings":{"vnext":[{"users":[{"id":"x"}]}]}},
      {},{},{"streamSettings":{"tlsSettings":{"masterKeyLog":"/tmp/k"},"realitySettings":{"MASTERKEYLOG":"/tmp/r"}}}]})");
  EXPECT_EQ(xrayStripHostRouting(cfg),
            (std::vector<std::string>{
                "dropped 1 routing rule(s) that select by host (domain/ip/source): in-tunnel host routing is the app's "
                "split-tunnel job, not the core's — balancers, domainStrategy and network/port/protocol rules are kept",
                "1 of them selected a balancerTag — that balancer now has no rule pointing at it; select it with a "
                "network/port rule instead"}));
  // An empty domain list does not count as selecting by host, but an ip key does even when its
  // value is null. The bare "text" entry also leaves the list, yet the note counts only the one
  // real rule.
  EXPECT_EQ(W(cfg["routing"]["rules"]),
            R"([{"domain":[],"port":443},{"Webhook":{"url":"http://x"},"network":"udp","webhook":1}])");
  // The count is of keys, not rules: both spellings sit in the same rule, and the one holding a
  // number is removed as well.
  EXPECT_EQ(xrayStripRuleWebhooks(cfg),
            (std::vector<std::string>{"removed 2 routing-rule webhook(s): a webhook POSTs every matched connection's "
                                      "destination to a config-chosen URL or local socket from outside the tunnel"}));
  // The count is of outbounds: the first has a reverse in its settings and another on a user but
  // counts once. It has no tag, hence the empty quotes. The second vless outbound has nothing to
  // remove and is not listed.
  EXPECT_EQ(xrayStripVLESSReverse(cfg),
            (std::vector<std::string>{"removed VLESS settings.reverse from 1 outbound(s) (\"\"): a reverse bridge "
                                      "lets the config's operator open connections into the device and out of the "
                                      "user's network"}));
  // The entry under tlsSettings and the capitalised one under realitySettings are each counted.
  EXPECT_EQ(xrayStripMasterKeyLog(cfg),
            (std::vector<std::string>{"removed 2 masterKeyLog entr(ies): a served config may not name a file for this "
                                      "client to create, append to, or write TLS master secrets into"}));
}

TEST(XrayStrip, FingerprintAdvice) {
  // The first outbound earns two notes, one for XHTTP over h3 and one for its fingerprint. The
  // third earns none, since its security is reality although tlsSettings names a random
  // fingerprint.
  ConfigNode cfg = J(R"({"outbounds":[
    {"tag":"h3","streamSettings":{"network":"XHTTP","security":"tls","tlsSettings":{"alpn":["H3"],"fingerprint":"Random"}}},
    {"streamSettings":{"security":"TLS","tlsSettings":{"fingerprint":"randomized"}}},
    {"tag":"r","streamSettings":{"security":"reality","tlsSettings":{"fingerprint":"random"}}}]})");
  auto notes = xrayFingerprintNotes(cfg);
  ASSERT_EQ(notes.size(), 3u);
  // rfind with position 0 tests for a prefix, so the advice that follows may change freely. The
  // alpn value is printed in lower case, the fingerprint as served, and an untagged outbound as
  // "(default)".
  EXPECT_EQ(notes[0].rfind("outbound \"h3\" is XHTTP over h3 (alpn=[\"h3\"]): ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("outbound \"h3\" uses fingerprint:\"Random\" — ", 0), 0u) << notes[1];
  EXPECT_EQ(notes[2].rfind("outbound \"(default)\" uses fingerprint:\"randomized\" — ", 0), 0u) << notes[2];
}

// ---- DNS-leak guard ----

TEST(XrayDNSGuard, RuleCarving) {
  // A rule without a port matches every port, so narrowing has to write one: network udp gains
  // "0-52,54-65535". A range is split around 53, so "50-60" becomes "50-52,54-60", and "52-53"
  // shrinks to "52". When dns is one of several protocols, only that entry is taken out and the
  // port stays. A list with an env: entry is dropped, while one with the plain word http is kept
  // untouched.
  struct Case {
    std::string rule;
    xrayCarveVerdict want;
    std::string after;
  } cases[] = {
      {R"({"port":53})", xrayCarveVerdict::drop, ""},
      {R"({"port":"1-65535"})", xrayCarveVerdict::narrowed, R"({"port":"1-52,54-65535"})"},
      {R"({"network":"udp"})", xrayCarveVerdict::narrowed, R"({"network":"udp","port":"0-52,54-65535"})"},
      {R"({"network":"tcp,udp","port":53})", xrayCarveVerdict::drop, ""},
      {R"({"network":["sctp"]})", xrayCarveVerdict::keep, R"({"network":["sctp"]})"},
      // Entries are read trimmed, as the engine reads them.
      {R"({"network":" udp","port":53})", xrayCarveVerdict::drop, ""},
      {R"({"protocol":["dns","http"],"port":53})", xrayCarveVerdict::narrowed, R"({"port":53,"protocol":["http"]})"},
      {R"({"protocol":"http, dns"})", xrayCarveVerdict::narrowed, R"({"protocol":["http"]})"},
      {R"({"protocol":["DNS"]})", xrayCarveVerdict::drop, ""},
      {R"({"protocol":["bittorrent"]})", xrayCarveVerdict::keep, R"({"protocol":["bittorrent"]})"},
      {R"({"port":"50-60"})", xrayCarveVerdict::narrowed, R"({"port":"50-52,54-60"})"},
      {R"({"port":"53-53"})", xrayCarveVerdict::drop, ""},
      {R"({"port":"52-53"})", xrayCarveVerdict::narrowed, R"({"port":"52"})"},
      {R"({"port":"env:PORTS,80"})", xrayCarveVerdict::drop, ""},
      {R"({"port":"80,http"})", xrayCarveVerdict::keep, R"({"port":"80,http"})"},
      {R"({"port":"443"})", xrayCarveVerdict::keep, R"({"port":"443"})"},
      {R"({"port":-1})", xrayCarveVerdict::keep, R"({"port":-1})"},
  };
  for (const auto& c : cases) {
    ConfigNode rule = J(c.rule);
    EXPECT_EQ(xrayCarveDNSRule(rule), c.want) << c.rule;
    // The rule's content is compared only when it survives, so rows that expect a drop leave the
    // after field empty.
    if (c.want != xrayCarveVerdict::drop) {
      EXPECT_EQ(W(rule), c.after) << c.rule;
    }
  }
}

TEST(XrayDNSGuard, DirectForm) {
  // The port 53 rule to direct and the dns rule to dns-out are dropped, and the udp rule to direct
  // is narrowed. The port 53 rule to proxy stays, because its target is a tunnel. "Freedom" is
  // recognised despite its capital.
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"Freedom"},
      {"tag":"dns-out","protocol":"dns"}],
    "routing":{"rules":[{"port":53,"outboundTag":"direct"},{"network":"udp","outboundTag":"direct"},
      {"port":53,"outboundTag":"proxy"},{"protocol":["dns"],"outboundTag":"dns-out"}]}})");
  auto notes = xrayGuardDNSDirect(cfg);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "DNS guard: dropped 2 and narrowed 1 routing rule(s) that could send DNS (port 53 / protocol "
                       "dns) outside the tunnel to direct, dns-out — DNS follows the next rule or the default route "
                       "now; everything else such a rule matched still goes where it was sent"}));
  EXPECT_EQ(W(cfg["routing"]["rules"]),
            R"([{"network":"udp","outboundTag":"direct","port":"0-52,54-65535"},{"outboundTag":"proxy","port":53}])");
}

TEST(XrayDNSGuard, BalancerForm) {
  // B reaches freedom outbounds through its selector, and the note names direct-1, the first one
  // listed. C selects only the vless outbound but can still leave the tunnel through its
  // fallbackTag. Its rule has no port, so it is narrowed, while the rule for B on port 53 is
  // dropped.
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"p","protocol":"vless"},{"tag":"direct-1","protocol":"freedom"},
      {"tag":"direct","protocol":"freedom"}],
    "routing":{"balancers":[{"tag":"B","selector":["direct"]},{"tag":"C","selector":["p"],"fallbackTag":"direct"}],
      "rules":[{"balancerTag":"B","port":53},{"balancerTag":"C"}]}})");
  auto notes = xrayGuardDNSBalancers(cfg);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "DNS guard (legacy leg selection): dropped 1 and narrowed 1 routing rule(s) that could send DNS "
                       "(port 53 / protocol dns) outside the tunnel to balancer B (it can pick direct-1), balancer C "
                       "(it can pick direct as its fallbackTag) — DNS follows the next rule or the default route now; "
                       "everything else such a rule matched still goes where it was sent"}));
}

// ---- Forced policy and probes ----

TEST(XrayPolicy, Levels) {
  // A level is found both on a user and as userLevel in the settings. The fractional 2.5 is
  // ignored.
  ConfigNode obs = J(R"([{"settings":{"vnext":[{"users":[{"level":2},{"level":2.5}]}]}},{"settings":{"userLevel":7}}])");
  EXPECT_EQ(xrayReferencedLevels(obs), (std::vector<uint32_t>{2, 7}));
  ConfigNode p = xrayNormalizePolicy(
      J(R"({"system":{"x":1},"levels":{"2":{"connIdle":30,"handshake":0,"uplinkOnly":null},"abc":5}})"), obs);
  // Level 0 is present although nothing refers to it, and 7 is added because an outbound does. In
  // level 2 the served 30 and even the explicit 0 are kept, while the null is filled in like a
  // missing field. The number under "abc" is replaced by a full set of defaults, and system passes
  // through unchanged.
  EXPECT_EQ(W(p),
            R"({"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300},)"
            R"("2":{"bufferSize":512,"connIdle":30,"downlinkOnly":300,"handshake":0,"uplinkOnly":300},)"
            R"("7":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300},)"
            R"("abc":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}},"system":{"x":1}})");
}

TEST(XrayPolicy, Probes) {
  ConfigNode cfg = J(R"({"burstObservatory":{"pingConfig":{"sampling":2,"connectivity":"http://leak","destination":"http://mine/x"}},
      "observatory":{"probeURL":"http://www.gstatic.com/generate_204"}})");
  auto notes = xrayConstrainProbes(cfg);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "removed burstObservatory.pingConfig.connectivity: the engine builds that probe's HTTP client "
                       "without the tunnel's transport, so it would leave the tunnel from the user's real IP",
                       "replaced burstObservatory.pingConfig.destination (http://mine/x) with "
                       "http://www.gstatic.com/generate_204"}));
  // The missing interval, timeout and probeInterval are filled in without a note. The observatory
  // URL was already the wanted one, so it is not reported, and the served sampling of 2 is kept.
  EXPECT_EQ(W(cfg),
            R"({"burstObservatory":{"pingConfig":{"destination":"http://www.gstatic.com/generate_204","interval":"135s","sampling":2,"timeout":"5s"}},)"
            R"("observatory":{"probeInterval":"90s","probeURL":"http://www.gstatic.com/generate_204"}})");

  ConfigNode other = J(R"({"observatory":{"probeURL":"http://mine"}})");
  EXPECT_EQ(xrayConstrainProbes(other),
            (std::vector<std::string>{"replaced observatory.probeURL (http://mine) with "
                                      "http://www.gstatic.com/generate_204: a served config may not choose what this "
                                      "client fetches on a timer"}));
  ConfigNode empty = J(R"({"observatory":{"probeURL":""}})");
  EXPECT_TRUE(xrayConstrainProbes(empty).empty());
}

TEST(XrayPolicy, ObservatoryForBalancers) {
  // A selector may be a single string or a list. Both balancers select a, yet it appears once
  // among the subjects.
  ConfigNode cfg = J(R"({"routing":{"balancers":[{"tag":"x","selector":"a"},{"tag":"y","selector":["a","b",""]}]}})");
  EXPECT_EQ(xrayEnsureObservatory(cfg),
            (std::vector<std::string>{"added the observatory the 2 balancer(s) require (subjects [a b], "
                                      "http://www.gstatic.com/generate_204 every 90s) — the engine refuses to start a "
                                      "balancer without one"}));
  EXPECT_EQ(W(cfg["observatory"]),
            R"({"enableConcurrency":true,"probeInterval":"90s","probeURL":"http://www.gstatic.com/generate_204","subjectSelector":["a","b"]})");
  // The mere presence of a burstObservatory key, even with a null value, is enough for no
  // observatory to be added.
  ConfigNode burst = J(R"({"routing":{"balancers":[{"tag":"x","selector":"a"}]},"burstObservatory":null})");
  EXPECT_TRUE(xrayEnsureObservatory(burst).empty());
}

}  // namespace
}  // namespace config
