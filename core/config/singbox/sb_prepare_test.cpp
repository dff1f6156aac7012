/*
 * Runs each preparation step of a served singbox document on literal JSON, then the typed gate on
 * decoded options, and last the whole path through the transport provider. Most tests loop over a
 * table of input and expected output. A changed document is compared as parsed JSON, so key order
 * and spacing don't count, while one that must pass unchanged is compared as the same string. The
 * last two tests read the shared route log, so they drain it before the call whose lines they
 * check.
 */
#include "core/config/singbox/sb_prepare.h"

#include <gtest/gtest.h>

#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/json.h"
#include "platform/singbox/registry.h"

namespace config {
namespace {

using nlohmann::json;

// Text that does not parse is recorded as a failure but does not stop the test: the caller gets an
// empty node instead of a dereferenced error.
ConfigNode sbpNode(const std::string& text) {
  auto n = configyaml::ParseJSON(text);
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : ConfigNode();
}

// Used for failure messages: one note per line, so a wrong note count shows which notes came.
std::string sbpJoined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(SingboxPrepare, ExtrasOfTheNode) {
  struct Case {
    const char* node;
    const char* raw;
    bool disablePQ;
  };
  // Either switch turns post-quantum off: a true disablePQ or a false allowPQ. Served strings are
  // read without regard to case or outer spaces, so " No " counts as false. A value that reads as
  // neither, such as "maybe", leaves the default of false, and a ClientHello that is not a string
  // becomes empty.
  const Case cases[] = {
    {R"({"clientHelloRaw":"1603","disablePQ":true})", "1603", true},
    {R"({"clientHelloRaw":7,"allowPQ":false})", "", true},
    {R"({"allowPQ":" No "})", "", true},
    {R"({"disablePQ":"YES"})", "", true},
    {R"({"disablePQ":"0","allowPQ":"true"})", "", false},
    {R"({"disablePQ":"maybe","allowPQ":1})", "", false},
    {R"({})", "", false},
  };
  for (const auto& c : cases) {
    auto x = utlsExtrasFrom(sbpNode(c.node));
    EXPECT_EQ(x.raw, c.raw) << c.node;
    EXPECT_EQ(x.disablePQ, c.disablePQ) << c.node;
  }
}

TEST(SingboxPrepare, StampsClientHelloExtras) {
  const std::string vlessUTLS =
    R"({"outbounds":[{"type":"vless","tag":"v","tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"chrome"}}}]})";
  const std::string hy2UTLS =
    R"({"outbounds":[{"type":"hysteria2","tag":"h","tls":{"enabled":true,"utls":{"enabled":true},"reality":{}}}]})";
  const std::string noUTLS = R"({"outbounds":[{"type":"vless","tag":"v","tls":{"enabled":true}}]})";
  struct Case {
    std::string doc;
    std::string raw;
    bool disablePQ;
    int applied, stripped;
    std::string wantDoc;   // "" = unchanged
    std::string wantNote;  // "" = no note
  };
  // The length cap is inclusive: 131072 characters are stamped, while 131073 leave the document
  // unchanged and give a note. Stamping needs a utls block but not an enabled one, as the first
  // case shows, and the raw value is trimmed on its way in. Without such a block only a served
  // ClientHello earns a note; disablePQ alone passes silently. A wantDoc of "*" means the result
  // is not compared, which spares spelling out the long value.
  const Case cases[] = {
    {vlessUTLS, " 1603ab ", true, 1, 0,
     R"({"outbounds":[{"type":"vless","tag":"v","tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"chrome",
        "client_hello_raw":"1603ab","disable_pq":true}}}]})",
     ""},
    {vlessUTLS, std::string(131073, 'a'), false, 0, 0, "", "client_hello_raw ignored: 131073 chars exceeds the 131072-char cap"},
    {vlessUTLS, std::string(131072, 'a'), false, 1, 0, "*", ""},
    {noUTLS, "1603", false, 0, 0, "", "client_hello_raw was served but NO outbound has tls.utls"},
    {noUTLS, "", true, 0, 0, "", ""},
    // QUIC outbounds lose both blocks whatever the extras say.
    {hy2UTLS, "1603", true, 0, 1, R"({"outbounds":[{"type":"hysteria2","tag":"h","tls":{"enabled":true}}]})", ""},
    {"not json", "1603", false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto [doc, rep] = stampUTLSExtras(c.doc, c.raw, c.disablePQ);
    // The trace gives the ClientHello's length, not its text, which reaches 131073 characters in
    // one case.
    SCOPED_TRACE(c.doc.substr(0, 80) + " raw=" + std::to_string(c.raw.size()));
    EXPECT_EQ(rep.applied, c.applied);
    EXPECT_EQ(rep.stripped, c.stripped);
    if (c.wantDoc.empty()) {
      // String equality, not JSON equality: a document that needed no stamp must come back without
      // being parsed and written out again. The "not json" case could not be compared any other
      // way.
      EXPECT_EQ(doc, c.doc);
    } else if (c.wantDoc != "*") {
      EXPECT_EQ(json::parse(doc), json::parse(c.wantDoc));
    }
    if (c.wantNote.empty()) {
      EXPECT_TRUE(rep.notes.empty()) << sbpJoined(rep.notes);
    } else {
      // Fatal on a wrong count, because the next line indexes the first note.
      ASSERT_EQ(rep.notes.size(), 1u);
      EXPECT_NE(rep.notes[0].find(c.wantNote), std::string::npos) << rep.notes[0];
    }
  }
}

TEST(SingboxPrepare, PinsHysteria2WireSettings) {
  struct Case {
    const char* name;
    std::string outbound;
    bool pinWindows;
    std::string want;                    // the outbound after the pin
    std::vector<std::string> noteHeads;  // the notes, by their beginnings
  };
  // Hop intervals are raised only when they are duration strings above zero and below 5s: "4999ms"
  // becomes "5s", while "0s" and the number 2 stay. For windows, a served 0 counts as absent and
  // is filled with 2 MiB (2 * 1048576 = 2097152) or 6 MiB (6291456), but an unreadable "lots"
  // counts as served and stays. The parrot setting is forced to true under its exact lower-case
  // key, and a differently capitalised spelling is removed.
  const Case cases[] = {
    {"capitalised opt-out refused", R"({"type":"hysteria2","tag":"h","Disable_Chrome_Parrot":false})", false,
     R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true})",
     {"[hysteria2] Chrome parrot opt-in ignored: the opt-in is broken with the fingerprint library this client uses "
      "(served disable_chrome_parrot: false on outbound(s) \"h\";"}},
    {"exact true left alone", R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true})", false,
     R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true})", {}},
    {"absent is set without a note", R"({"type":"hysteria2","tag":"h"})", false,
     R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true})", {}},
    {"short hop interval raised", R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"hop_interval":"2s",
       "hop_interval_max":"4999ms"})",
     false, R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"hop_interval":"5s","hop_interval_max":"5s"})",
     {"[hysteria2] outbound \"h\" hop_interval 2s raised to 5s: ", "[hysteria2] outbound \"h\" hop_interval_max 4999ms raised to 5s"}},
    {"5s, zero and numbers stay", R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"hop_interval":"5s",
       "hop_interval_max":"0s","HOP_INTERVAL":2})",
     false, R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"hop_interval":"5s","hop_interval_max":"0s",
       "HOP_INTERVAL":2})", {}},
    {"realm port mapping removed", R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,
       "realm":{"port_mapping":true,"id":"x"}})",
     false, R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"realm":{"id":"x"}})",
     {"[hysteria2] realm.port_mapping removed from outbound \"h\": "}},
    {"windows under a small ceiling", R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,
       "stream_receive_window":0})",
     true, R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"stream_receive_window":2097152,
       "connection_receive_window":6291456})",
     {"[hysteria2] QUIC receive windows capped at 2 MiB/stream, 6 MiB/connection on 1 outbound(s)"}},
    {"served windows win", R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,
       "Stream_Receive_Window":"1MB","connection_receive_window":"lots"})",
     true, R"({"type":"hysteria2","tag":"h","disable_chrome_parrot":true,"Stream_Receive_Window":"1MB",
       "connection_receive_window":"lots"})", {}},
    {"engine other than go removed on any outbound", R"({"type":"vless","tag":"v","tls":{"engine":"apple"}})", false,
     R"({"type":"vless","tag":"v","tls":{}})", {"[utls] tls.engine \"apple\" removed from outbound \"v\": "}},
    {"go engine and other types alone", R"({"type":"shadowsocks","tag":"s","tls":{"engine":"go"},"hop_interval":"1s"})",
     false, R"({"type":"shadowsocks","tag":"s","tls":{"engine":"go"},"hop_interval":"1s"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by joining strings, so that the exact input bytes are at hand for the unchanged check
    // below.
    const std::string doc = R"({"outbounds":[)" + c.outbound + "]}";
    auto [out, notes] = pinSingboxWireDefaultsFor(doc, c.pinWindows);
    EXPECT_EQ(json::parse(out)["outbounds"][0], json::parse(c.want));
    ASSERT_EQ(notes.size(), c.noteHeads.size()) << sbpJoined(notes);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // explanatory tail of each note free to change.
    for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i].rfind(c.noteHeads[i], 0), 0u) << notes[i];
    // No notes does not imply no change: an absent disable_chrome_parrot is set silently. The byte
    // comparison therefore also needs the wanted outbound to equal the served one.
    if (c.noteHeads.empty() && json::parse(c.want) == json::parse(c.outbound)) {
      EXPECT_EQ(out, doc);
    }
  }
  // This client's memory ceiling never asks for the window pin.
  EXPECT_FALSE(singboxPinsHy2Windows());
}

TEST(SingboxPrepare, ExperimentalSanitising) {
  struct Case {
    const char* doc;
    const char* want;  // nullptr = unchanged
  };
  // Keys match in any capitalisation, and the experimental block keeps its served spelling when
  // something remains in it. In the first case debug was its only member, so the emptied block
  // goes too. A block or a root that is not an object passes unchanged.
  const Case cases[] = {
    {R"({"experimental":{"debug":{"listen":":6060"}},"outbounds":[]})", R"({"outbounds":[]})"},
    {R"({"Experimental":{"Cache_File":{"path":"/tmp/x"},"clash_api":{}}})", R"({"Experimental":{"clash_api":{}}})"},
    {R"({"experimental":{"clash_api":{}}})", nullptr},
    {R"({"experimental":"debug"})", nullptr},
    {R"([1])", nullptr},
  };
  for (const auto& c : cases) {
    auto [out, removed] = singboxSanitizeExperimental(c.doc);
    // The flag must be true exactly when something was removed, since it decides whether the
    // removal is logged.
    EXPECT_EQ(removed, c.want != nullptr) << c.doc;
    if (c.want) {
      EXPECT_EQ(json::parse(out), json::parse(c.want)) << c.doc;
    } else {
      EXPECT_EQ(out, c.doc);
    }
  }
}

TEST(SingboxPrepare, UnsupportedFeatureNotes) {
  auto notes = singboxUnsupportedFeatures(
    R"({"inbounds":[{"type":"tun","tag":"tun-in"},{"type":"socks","tag":"s"}],
        "outbounds":[{"type":"vless","tag":"v"},{"type":"tuic","tag":"t"}],
        "endpoints":[{"type":"wireguard","tag":"wg"}],"experimental":{"v2ray_api":{},"clash_api":{}}})");
  // Five notes: the tun inbound, the tuic outbound, the wireguard endpoint and the two
  // experimental APIs. The socks inbound and the vless outbound are registered and give none. The
  // notes come grouped in that order, and clash_api precedes v2ray_api although it was served
  // after it.
  ASSERT_EQ(notes.size(), 5u) << sbpJoined(notes);
  EXPECT_EQ(notes[0],
            "inbound \"tun-in\" (type tun) is not part of this client's proxy platform (registered inbound types: "
            "socks) — the config is rejected");
  EXPECT_EQ(notes[1],
            "outbound \"t\" (type tuic) is not part of this client's proxy platform (registered outbound types: block, "
            "direct, hysteria2, selector, shadowsocks, socks, urltest, vless) — the config is rejected");
  EXPECT_NE(notes[2].find("(registered endpoint types: none)"), std::string::npos) << notes[2];
  EXPECT_EQ(notes[3].rfind("experimental.clash_api ", 0), 0u);
  EXPECT_EQ(notes[4].rfind("experimental.v2ray_api ", 0), 0u);
  // A view that does not decode gives no notes.
  EXPECT_TRUE(singboxUnsupportedFeatures(R"({"outbounds":[{"type":"tuic"}],"inbounds":"x"})").empty());
}

TEST(SingboxPrepare, RulesThatCarryDNSToDirect) {
  struct Case {
    const char* rule;
    bool carries;
  };
  // A rule counts when it can match DNS traffic, by port 53 or by protocol dns. Open ranges
  // include their missing side, so ":60" and "50:" both cover 53, while "54:60" and the unreadable
  // "x:60" do not. Further conditions can rule it out: network icmp, or protocol quic beside port
  // 53. Invert cancels a plain rule but is ignored on a logical one, which counts as soon as a
  // nested rule does.
  const Case cases[] = {
    {R"({"port":53})", true},
    {R"({"port":[80,53]})", true},
    {R"({"port":53,"invert":true})", false},
    {R"({"port_range":":60"})", true},
    {R"({"port_range":["50:"]})", true},
    {R"({"port_range":"54:60"})", false},
    {R"({"port_range":"x:60"})", false},
    {R"({"protocol":"dns","network":"tcp"})", true},
    {R"({"protocol":" DNS "})", true},
    {R"({"protocol":"dns","network":"icmp"})", false},
    {R"({"port":53,"protocol":"quic"})", false},
    {R"({"domain":"a"})", false},
    {R"({"type":"logical","rules":[{"domain":"a"},{"type":"logical","rules":[{"port":53}]}]})", true},
    {R"({"type":"logical","invert":true,"rules":[{"port":53}]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sbRuleCarriesDNS(json::parse(c.rule), 0), c.carries) << c.rule;
  // Nesting deeper than 8 levels never counts.
  json deep = {{"port", 53}};
  // Nine wrappers put the port rule at depth 9, one past the limit.
  for (int i = 0; i < 9; ++i) deep = {{"type", "logical"}, {"rules", json::array({deep})}};
  EXPECT_FALSE(sbRuleCarriesDNS(deep, 0));
  // Peels off one wrapper, which leaves the port rule at depth 8, the deepest level still read.
  // The child is copied before the parent is replaced, because json assignment takes its argument
  // by value.
  deep = deep["rules"][0];
  EXPECT_TRUE(sbRuleCarriesDNS(deep, 0));

  const std::set<std::string> direct = {"d"};
  // Without an action, or with route, the outbound tag decides. A bypass is direct unless it names
  // an outbound that is not, and the action direct needs no tag. A reject does not count even when
  // it names a direct outbound, since it sends nothing there.
  const std::pair<const char*, bool> targets[] = {
    {R"({"outbound":"d"})", true},         {R"({"action":"Route","outbound":"p"})", false},
    {R"({"action":"bypass"})", true},      {R"({"action":"bypass","outbound":"p"})", false},
    {R"({"action":" direct "})", true},    {R"({"action":"reject","outbound":"d"})", false},
  };
  for (const auto& [rule, want] : targets) EXPECT_EQ(sbRuleTargetsDirect(json::parse(rule), direct), want) << rule;
}

TEST(SingboxPrepare, DNSNotesAndTheCoreResolver) {
  // The type " Direct " still makes "d" a direct tag, so type names are trimmed and compared
  // without case. The marks sit in four places and come as numbers and as a string, to show that
  // the form does not matter.
  const std::string doc = R"({"outbounds":[{"type":" Direct ","tag":"d"},{"type":"vless","tag":"v","routing_mark":7}],
    "endpoints":[{"tag":"e","routing_mark":"0x10"}],"ntp":{"enabled":true,"routing_mark":1},
    "dns":{"servers":[{"tag":"a","detour":"d"},{"tag":"b","detour":"v"},{"tag":"c","detour":"d"}],"rules":[{"server":"a"}]},
    "route":{"final":"v","default_mark":9,"default_domain_resolver":"a",
      "rules":[{"port":53,"outbound":"d"},{"protocol":"dns","action":"direct"},{"port":53,"outbound":"v"}]}})";
  auto notes = singboxDNSDirectNotes(doc);
  ASSERT_EQ(notes.size(), 2u);
  // The two rules are the port 53 rule to "d" and the dns rule with action direct; the third goes
  // to "v" and is left out. Likewise servers "a" and "c" detour to "d", but "b" does not.
  EXPECT_EQ(notes[0].rfind("[singbox] ignored 2 served route rule(s) that send DNS", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("[singbox] ignored 2 served dns server(s) that detour to a direct outbound", 0), 0u);

  std::vector<std::string> marks;
  auto out = injectDefaultDNSNotes(doc, [&](std::string n) { marks.push_back(std::move(n)); });
  ASSERT_TRUE(out) << out.error().Text();
  auto j = json::parse(*out);
  // The whole block is replaced, not merged: the served servers and the rule that names "a" are
  // both gone.
  EXPECT_EQ(j["dns"], json::parse(R"({"servers":[{"type":"udp","tag":"dns-default","server":"1.1.1.1"}]})"));
  // The served resolver "a" went with the old block, so the route has to name the new server's tag
  // instead. The rest of the route, such as final, is kept.
  EXPECT_EQ(j["route"]["default_domain_resolver"], json::parse(R"({"server":"dns-default"})"));
  EXPECT_FALSE(j["route"].contains("default_mark"));
  EXPECT_FALSE(j["outbounds"][1].contains("routing_mark"));
  EXPECT_FALSE(j["endpoints"][0].contains("routing_mark"));
  EXPECT_FALSE(j["ntp"].contains("routing_mark"));
  EXPECT_EQ(j["route"]["final"], "v");
  // One note for each dropped mark, in the order route, outbounds, endpoints, ntp.
  ASSERT_EQ(marks.size(), 4u) << sbpJoined(marks);
  EXPECT_EQ(marks[0].rfind("[route] dropped the backend's route.default_mark: ", 0), 0u);
  EXPECT_EQ(marks[1].rfind("[route] dropped routing_mark from outbound \"v\": ", 0), 0u);
  EXPECT_EQ(marks[2].rfind("[route] dropped routing_mark from endpoint \"e\": ", 0), 0u);
  EXPECT_EQ(marks[3].rfind("[route] dropped routing_mark from the ntp block: ", 0), 0u);
  // The same content gives the same bytes.
  EXPECT_EQ(*injectDefaultDNSNotes(j.dump(2), nullptr), *out);

  // A served non-map route is replaced; a document that is no object fails.
  auto r = injectDefaultDNSNotes(R"({"route":"x"})", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(*r)["route"], json::parse(R"({"default_domain_resolver":{"server":"dns-default"}})"));
  // Two ways to fail: valid JSON that is not an object, and text that does not parse. Both errors
  // carry the same prefix.
  for (const char* bad : {"[]", "{oops"}) {
    auto e = injectDefaultDNSNotes(bad, nullptr);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Text().rfind("inject dns: ", 0), 0u) << e.error().Text();
  }
}

TEST(SingboxPrepare, TypedGate) {
  auto opts = singbox::DecodeOptions(
    std::string_view(R"({"experimental":{"cache_file":{"enabled":true},"debug":{}},"ntp":{"enabled":true,"interval":"10m",
        "write_to_system":true},
        "outbounds":[{"type":"vless","tag":"v","server":"a","server_port":1,"uuid":"x","tls":{"enabled":true,
          "engine":"apple"}},
        {"type":"hysteria2","tag":"h","server":"a","server_port":1,"password":"p","hop_interval":"1s",
          "hop_interval_max":"10s","tls":{"enabled":true,"engine":"go"}}]})"),
    *singbox::DefaultRegistries());
  ASSERT_TRUE(opts) << opts.error().Text();
  // The return value reports only the experimental removal. The other corrections below are made
  // without being reflected in it, as the second document shows by returning false.
  EXPECT_TRUE(singboxEnforceTypedOptions(&*opts));
  EXPECT_TRUE(opts->experimental.is_null());
  // An NTP interval below 30 minutes is raised to that floor: 10m becomes 30m, while the 45m
  // further down stays.
  EXPECT_EQ(opts->ntp->interval, "30m");
  EXPECT_FALSE(opts->ntp->writeToSystem);
  // An engine other than go is cleared to the empty string; the hysteria2 outbound's "go" is kept.
  EXPECT_EQ(opts->outbounds[0].template As<singbox::VLESSOutbound>()->tls->engine, "");
  const auto* h = opts->outbounds[1].template As<singbox::Hysteria2Outbound>();
  // The 5s floor applies to each hop value separately, so 1s is raised while the maximum of 10s
  // stays.
  EXPECT_EQ(h->hopInterval, "5s");
  EXPECT_EQ(h->hopIntervalMax, "10s");
  EXPECT_EQ(h->tls->engine, "go");
  EXPECT_TRUE(h->disableChromeParrot);
  EXPECT_EQ(h->streamReceiveWindow, 0u);  // no small ceiling here

  auto keep = singbox::DecodeOptions(std::string_view(R"({"ntp":{"interval":"45m"},"experimental":{"clash_api":{}}})"),
                                     *singbox::DefaultRegistries());
  ASSERT_TRUE(keep);
  EXPECT_FALSE(singboxEnforceTypedOptions(&*keep));
  EXPECT_EQ(keep->ntp->interval, "45m");

  // With the pin off nothing is touched. With it on, only a window that is still 0 is filled: the
  // stream window gets 2 MiB, while the connection window keeps its 1, however small. True means
  // that a window was set.
  singbox::Hysteria2Outbound w;
  w.connectionReceiveWindow = 1;
  EXPECT_FALSE(singboxCapHy2QUICWindows(w, false));
  EXPECT_TRUE(singboxCapHy2QUICWindows(w, true));
  EXPECT_EQ(w.streamReceiveWindow, 2097152u);
  EXPECT_EQ(w.connectionReceiveWindow, 1u);
}

TEST(SingboxPrepare, Hysteria2NodeHopInterval) {
  struct Case {
    const char* hop;
    const char* want;  // nullptr = no hop interval
    bool line;
  };
  // An interval that does not parse is left out of the outbound rather than passed on or raised,
  // and no log line is written for it. Only a value that was really raised is logged.
  const Case cases[] = {{"1s", "5s", true}, {"10s", "10s", false}, {"soon", nullptr, false}, {"", nullptr, false}};
  for (const auto& c : cases) {
    // Empties the log first, so that a line from an earlier case or test cannot satisfy the check
    // below.
    drainRouteLog();
    auto doc = singleOutboundDocument(
      "hysteria2",
      sbpNode(std::string(R"({"server":"192.0.2.3","port":443,"password":"p","hop_interval":")") + c.hop + R"("})"),
      nullptr);
    ASSERT_TRUE(doc) << doc.error().Text();
    const json out = json::parse(*doc)["outbounds"][0];
    if (c.want) {
      EXPECT_EQ(out.value("hop_interval", ""), c.want) << c.hop;
    } else {
      EXPECT_FALSE(out.contains("hop_interval")) << c.hop;
    }
    EXPECT_EQ(drainRouteLog().find(std::string("[hysteria2] hop_interval ") + c.hop + " raised to 5s: ") !=
                std::string::npos,
              c.line)
      << c.hop;
  }
}

// Through the sub-parser the tunnel builds with: the prepared document
// starts, and the route log carries the report in its order.
TEST(SingboxPrepare, BuildLogsTheReportInOrder) {
  installSingbox();
  auto provider = NewDefaultTransportProvider(nullptr, nullptr);
  drainRouteLog();
  auto pair = provider->Parse(base::Context::Background(), sbpNode(R"({"$type":"singbox","clientHelloRaw":"1603",
    "outbounds":[{"type":"direct","tag":"d","routing_mark":3},
      {"type":"vless","tag":"v","server":"127.0.0.1","server_port":9,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
       "tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}}}],
    "dns":{"servers":[{"type":"udp","tag":"x","server":"192.0.2.1","detour":"d"}]},
    "experimental":{"debug":{}},"route":{"final":"d"}})"));
  ASSERT_TRUE(pair) << pair.error().Text();
  const std::string log = drainRouteLog();
  // The experimental removal is logged last although that step runs before the DNS ones, so this
  // order is that of the report and not of the pipeline.
  const char* inOrder[] = {"[utls] backend fingerprint settings applied to 1 outbound(s)",
                           "[singbox] ignored 1 served dns server(s)", "[route] dropped routing_mark from outbound \"d\"",
                           "[singbox] experimental.debug / experimental.cache_file REMOVED"};
  size_t at = 0;
  for (const char* want : inOrder) {
    // Each search starts where the previous line was found, so a line that appears only earlier in
    // the log gives npos and fails the test.
    size_t p = log.find(want, at);
    ASSERT_NE(p, std::string::npos) << want << "\n" << log;
    at = p;
  }

  // A refused type fails the decoding before the report is written.
  drainRouteLog();
  auto bad = provider->Parse(base::Context::Background(),
                             sbpNode(R"({"$type":"singbox","outbounds":[{"type":"tuic","tag":"t"}]})"));
  ASSERT_FALSE(bad);
  // Preparation merely notes the tuic type and passes it on; it is the decoding that refuses it,
  // so the error carries the decoder's prefix.
  EXPECT_NE(bad.error().Text().find("parse singbox options: "), std::string::npos) << bad.error().Text();
  EXPECT_EQ(drainRouteLog().find("is not part of this client's"), std::string::npos);
  // These hooks are shared by the whole process, so they are cleared to keep the singbox parsers
  // out of tests that run later.
  coreSubParserHooks().singbox = nullptr;
  coreSubParserHooks().vless = nullptr;
  coreSubParserHooks().hysteria2 = nullptr;
}

}  // namespace
}  // namespace config
