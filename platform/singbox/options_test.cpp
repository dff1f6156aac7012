/*
 * Feeds JSON documents to DecodeOptions with the default registries and checks what comes out:
 * typed settings, encoded JSON, or the text of the error. One document that should decode serves
 * both the field checks and the round trip, while the refusals come from tables of small
 * documents, each paired with the error piece it must produce. Duration texts are tested directly
 * first and then once inside a document, where the key's path has to lead the error. The tests
 * share only constant data and the read-only registries, so they can run in any order.
 */
#include "platform/singbox/options.h"

#include <gtest/gtest.h>

#include "platform/singbox/groups.h"
#include "platform/singbox/registry.h"

namespace singbox {
namespace {

using nlohmann::json;

// Holds one outbound of each registered type. The tests below reach them by position, so a new
// entry belongs at the end: index 1 is the VLESS one, 3 the Hysteria2 one, 5 the selector. The
// Hysteria2 entry gives server_ports and no server_port, which shows that the single port may be
// left out.
const char* kGoodDocument = R"({
  "log": {"disabled": false, "level": "warn", "timestamp": true},
  "dns": {"servers": [{"type": "udp", "tag": "dns-default", "server": "1.1.1.1"}], "final": "dns-default"},
  "inbounds": [{"type": "socks", "tag": "in", "listen": "127.0.0.1", "listen_port": 1080}],
  "outbounds": [
    {"type": "urltest", "tag": "auto", "outbounds": ["vl", "ss"], "url": "http://10.0.0.1/gen", "interval": "1m",
     "tolerance": 80},
    {"type": "vless", "tag": "vl", "server": "a.example", "server_port": 443, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
     "flow": "xtls-rprx-vision", "tls": {"enabled": true, "server_name": "a.example", "alpn": ["h2"],
     "utls": {"enabled": true, "fingerprint": "chrome"}}},
    {"type": "shadowsocks", "tag": "ss", "server": "10.0.0.2", "server_port": 8388, "method": "aes-256-gcm",
     "password": "pw", "routing_mark": 255},
    {"type": "hysteria2", "tag": "hy", "server": "10.0.0.3", "server_ports": ["20000:20100"], "hop_interval": "30s",
     "password": "p", "obfs": {"type": "salamander", "password": "o"}, "tls": {"enabled": true}},
    {"type": "socks", "tag": "sk", "server": "10.0.0.4", "server_port": 1080, "username": "u", "password": "p"},
    {"type": "selector", "tag": "pick", "outbounds": ["vl", "ss"], "default": "ss"},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"}
  ],
  "route": {"final": "auto", "rules": [{"domain": ["x"], "outbound": "direct"}], "default_mark": 7,
            "default_domain_resolver": "dns-default"},
  "experimental": {"cache_file": {"enabled": true}}
})";

TEST(SingboxOptions, DecodesEveryRegisteredType) {
  // The explicit string_view picks the overload that parses text. A bare char pointer would
  // convert to a json value just as well, and the call would be ambiguous.
  auto o = DecodeOptions(std::string_view(kGoodDocument), *DefaultRegistries());
  ASSERT_TRUE(o) << o.error().Text();
  ASSERT_EQ(o->outbounds.size(), 8u);
  // The settings are stored without their type, so the struct named in As must be the one that
  // belongs to the type at this index.
  const auto* vl = o->outbounds[1].As<VLESSOutbound>();
  EXPECT_EQ(vl->server.serverPort, 443);
  ASSERT_TRUE(vl->tls && vl->tls->utls);
  EXPECT_EQ(vl->tls->utls->fingerprint, "chrome");
  // routing_mark is a shared dial key, so it is found in dial and not in the Shadowsocks settings.
  EXPECT_EQ(o->outbounds[2].dial.routingMark, 255u);
  const auto* hy = o->outbounds[3].As<Hysteria2Outbound>();
  ASSERT_EQ(hy->serverPorts.size(), 1u);
  ASSERT_TRUE(hy->obfs);
  EXPECT_EQ(hy->obfs->type, "salamander");
  EXPECT_EQ(o->outbounds[5].As<SelectorOutbound>()->defaultTag, "ss");
  EXPECT_EQ(o->outbounds[0].As<URLTestOutbound>()->tolerance, 80u);
  ASSERT_TRUE(o->route);
  EXPECT_EQ(o->route->final, "auto");
  EXPECT_EQ(o->route->defaultMark, 7u);
  // Route rules and the experimental block stay raw JSON, so only their shape is checked here.
  EXPECT_TRUE(o->route->rules.is_array());
  EXPECT_TRUE(o->experimental.contains("cache_file"));
}

TEST(SingboxOptions, EncodeDecodeKeepsTheDocument) {
  auto o = DecodeOptions(std::string_view(kGoodDocument), *DefaultRegistries());
  ASSERT_TRUE(o) << o.error().Text();
  // The first encoding is compared with a second one, not with the source, because encoding
  // normalises: the Hysteria2 outbound gains a server_port key that the source leaves out. A key
  // lost on the first pass would go unnoticed by that comparison, so two nested values are also
  // checked by hand.
  json once = EncodeOptions(*o);
  auto again = DecodeOptions(once, *DefaultRegistries());
  ASSERT_TRUE(again) << again.error().Text() << "\n" << once.dump();
  EXPECT_EQ(EncodeOptions(*again), once);
  EXPECT_EQ(once["outbounds"][1]["tls"]["utls"]["fingerprint"], "chrome");
  EXPECT_EQ(once["outbounds"][3]["server_ports"][0], "20000:20100");
}

TEST(SingboxOptions, RegistriesHoldExactlyTheAllowList) {
  auto reg = DefaultRegistries();
  // Types sorts its answer, so the names are expected in alphabetical order whatever the order of
  // registration.
  EXPECT_EQ(reg->Types("outbound"), (std::vector<std::string>{"block", "direct", "hysteria2", "selector", "shadowsocks",
                                                             "socks", "urltest", "vless"}));
  EXPECT_EQ(reg->Types("inbound"), std::vector<std::string>{"socks"});
  EXPECT_EQ(reg->Types("dns"), (std::vector<std::string>{"hosts", "tcp", "udp"}));
  // A kind with no registered types gives an empty list, not an error.
  EXPECT_TRUE(reg->Types("endpoint").empty());
}

TEST(SingboxOptions, RefusesWithTheKeyPath) {
  struct Case {
    const char* doc;
    const char* want;  // a piece of the error text
  };
  // Ports are refused both as text ("80") and above the range (70000). A block outbound does not
  // dial, so the shared key detour is unknown to it. Of two equal tags the later one is blamed,
  // hence outbounds[1].
  const Case cases[] = {
    {R"({"outbounds":[{"type":"vmess","tag":"v"}]})",
     "outbounds[0].type: unknown outbound type \"vmess\" (registered: block, direct, hysteria2, selector, shadowsocks, "
     "socks, urltest, vless)"},
    {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"vless","tag":"v","uuid":"x","tls":{"enabled":true,"sni":"a"}}]})",
     "outbounds[1].tls.sni: unknown key"},
    {R"({"outbounds":[{"type":"vless","tag":"v","uuid":"x","tls":{"utls":{"enabled":true,"bogus":1}}}]})",
     "outbounds[0].tls.utls.bogus: unknown key"},
    {R"({"outbounds":[{"type":"shadowsocks","tag":"s","server":"a","server_port":"80","method":"m"}]})",
     "outbounds[0].server_port: want a whole number from 0 to 65535"},
    {R"({"outbounds":[{"type":"socks","tag":"s","server":"a","server_port":70000}]})",
     "outbounds[0].server_port: want a whole number from 0 to 65535"},
    {R"({"outbounds":[{"type":"block","tag":"b","detour":"x"}]})", "outbounds[0].detour: unknown key"},
    {R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"a"}]})", "outbounds[1].tag: duplicate tag"},
    {R"({"inbounds":[{"type":"mixed","tag":"m"}]})", "inbounds[0].type: unknown inbound type \"mixed\" (registered: socks)"},
    {R"({"endpoints":[{"type":"wireguard","tag":"w"}]})", "endpoints[0].type: unknown endpoint type \"wireguard\""},
    {R"({"services":[{"type":"resolved"}]})", "services[0].type: unknown service type"},
    {R"({"dns":{"servers":[{"type":"https","tag":"d","server":"x"}]}})",
     "dns.servers[0].type: unknown DNS server type \"https\" (registered: hosts, tcp, udp)"},
    {R"({"route":{"final":"x","bogus":true}})", "route.bogus: unknown key"},
    {R"({"outbound":[]})", "outbound: unknown key"},
    {R"({"log":{"level":3}})", "log.level: want a text"},
    {R"([1,2])", "document: want an object"},
    {R"({"outbounds":[{"type":"selector","tag":"s"}]})", "outbounds[0].outbounds: missing"},
  };
  for (const auto& c : cases) {
    auto o = DecodeOptions(std::string_view(c.doc), *DefaultRegistries());
    ASSERT_FALSE(o) << c.doc;
    // A substring is enough, so a case may give just the start of a long message, as the endpoint
    // case does by leaving out the list of registered types.
    EXPECT_NE(o.error().Text().find(c.want), std::string::npos) << c.doc << "\n got: " << o.error().Text();
  }
}

// Duration texts as the platform writes them, and the ones no signed
// 64-bit count of nanoseconds holds, refused rather than wrapped.
TEST(SingboxOptions, DurationTexts) {
  using std::chrono::nanoseconds;
  // A null err marks a text that must read, and only then is ns compared.
  struct Case {
    const char* text;
    int64_t ns;        // when it reads
    const char* err;   // else a piece of the error
  };
  // 1h30m is 3600 + 1800 = 5400 seconds, the same as 1.5h. The largest signed 64-bit count is
  // 9223372036854775807 ns, so 9223372036s still fits and one second more does not. In
  // 9000000000s9000000000s each part fits alone but the sum, 18000000000 seconds, does not, so the
  // running total needs its own check.
  for (const auto& c : std::vector<Case>{
           {"30s", 30000000000, nullptr},
           {"1h30m", 5400000000000, nullptr},
           {"1.5h", 5400000000000, nullptr},
           {"250ms", 250000000, nullptr},
           {".5us", 500, nullptr},
           {"-5s", -5000000000, nullptr},
           {"0", 0, nullptr},
           {"9223372036s", 9223372036000000000, nullptr},
           {"9223372037s", 0, "duration out of range"},
           {"99999999999999999999s", 0, "duration out of range"},
           {"9000000000s9000000000s", 0, "duration out of range"},
           {"", 0, "invalid duration"},
           {"5", 0, "missing unit"},
           {"5x", 0, "unknown unit"},
           {"s", 0, "invalid duration"},
       }) {
    auto d = ReadDurationText(c.text);
    if (c.err) {
      ASSERT_FALSE(d) << c.text;
      EXPECT_NE(d.error().Text().find(c.err), std::string::npos) << c.text << ": " << d.error().Text();
      // ParseDurationText has to refuse the same texts as ReadDurationText; it is tested here only
      // for failure.
      EXPECT_FALSE(ParseDurationText(c.text)) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
      EXPECT_EQ(*d, nanoseconds(c.ns)) << c.text;
    }
  }
  // In a document, the key's path.
  auto o = DecodeOptions(std::string_view(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["d"],)"
                                          R"("idle_timeout":"soon"},{"type":"direct","tag":"d"}]})"),
                         *DefaultRegistries());
  // The whole text is compared this time, so the message can hold nothing beyond the path and the
  // reason, and the value "soon" must not appear in it.
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "outbounds[0].idle_timeout: invalid duration");
}

TEST(SingboxOptions, ErrorsNeverQuoteValues) {
  // The digit 7 occurs only as the password's value, so finding it in the error means the value
  // leaked. The missing method does not get in first, because the decoder checks for it after the
  // password has been read.
  auto o = DecodeOptions(std::string_view(R"({"outbounds":[{"type":"shadowsocks","tag":"s","password":7}]})"),
                         *DefaultRegistries());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text().find('7'), std::string::npos) << o.error().Text();
}

}  // namespace
}  // namespace singbox
