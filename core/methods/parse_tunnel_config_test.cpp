/*
 * Drives the configuration check through InvokeMethod, so the tests see the same answer text and
 * platform errors as a caller of the method. The lookups, the vless hook and the backend config
 * are process-wide, so the fixture points the directories at temporary ones and resets this state
 * after each test. The tests cover the accepted forms, provider and decode errors, and real client
 * builds. The last ones replace the vless hook to observe whether a build happens and in which
 * mode.
 */
#include "core/methods/parse_tunnel_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/transport/provider.h"
#include "core/connectivity/connectivity.h"
#include "core/methods/check.h"
#include "core/methods/methods.h"
#include "core/vestrel/client.h"
#include "tests/support/support.h"

namespace vestrel {
namespace {

using configyaml::ConfigNode;
using nlohmann::json;

const std::string kLinkA = "ss://chacha20-ietf-poly1305:secret-a@127.0.0.1:8388";

class ParseTunnelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetSingboxLogDir(state_.path());
    // Saved because the backend config is shared by the whole process; TearDown puts it back.
    savedDataDir_ = GetBackendConfig()->DataDir;
    GetBackendConfig()->DataDir = data_.path();
  }
  void TearDown() override {
    SetParseLookups({});
    // The tests' hooks capture local variables by reference, so one left installed would point at
    // dead variables in the next test.
    config::coreSubParserHooks().vless = nullptr;
    GetBackendConfig()->DataDir = savedDataDir_;
    config::SetSingboxLogDir("");
  }

  // Runs the check through the method channel; the answer as JSON.
  json ok(const std::string& text) {
    InvokeMethodResult r = InvokeMethod(MethodParseTunnelConfig, text);
    // The streamed text is evaluated only when the expectation fails, which is when r.Error is
    // set, so the dereference never meets null.
    EXPECT_FALSE(r.Error) << r.Error->Error();
    // Hands back a null JSON value instead of throwing on an empty text; a caller can check
    // is_object.
    if (r.Error) return json();
    return json::parse(r.Value);
  }
  platerrors::PlatformErrorPtr fails(const std::string& text) {
    InvokeMethodResult r = InvokeMethod(MethodParseTunnelConfig, text);
    EXPECT_TRUE(r.Error) << "answered " << r.Value;
    EXPECT_EQ(r.Value, "");
    return r.Error;
  }

  // Members outlive TearDown, so the directories still exist while the configuration points at
  // them.
  testsupport::TempDir state_;
  testsupport::TempDir data_;
  std::string savedDataDir_;
};

TEST_F(ParseTunnelConfigTest, TheAcceptedFormsAndTheirNormalisedClient) {
  struct Case {
    std::string name;
    std::string text;
    json client;
  };
  // Each case stresses one step: the blanks and line feed around the bare link test trimming,
  // "note" shows that unknown keys are kept, the null error stays in the client, and the root
  // mapping has neither key and so is wrapped under "transport".
  const std::vector<Case> cases = {
      {"bare link", "  " + kLinkA + "\n", {{"transport", kLinkA}}},
      {"provider document", "transport: " + kLinkA + "\nnote: kept\n", {{"note", "kept"}, {"transport", kLinkA}}},
      {"null error beside the transport", "{\"error\": null, \"transport\": \"" + kLinkA + "\"}",
       {{"error", nullptr}, {"transport", kLinkA}}},
      {"transport mapping at the root", "server: 127.0.0.1\nserver_port: 8388\nmethod: aes-128-gcm\npassword: pw\n",
       {{"transport", {{"method", "aes-128-gcm"}, {"password", "pw"}, {"server", "127.0.0.1"}, {"server_port", 8388}}}}},
  };
  for (const auto& c : cases) {
    json a = ok(c.text);
    ASSERT_TRUE(a.is_object()) << c.name;
    EXPECT_EQ(json::parse(a["client"].get<std::string>()), c.client) << c.name;
    EXPECT_EQ(a["firstHop"], "127.0.0.1:8388") << c.name;
    EXPECT_FALSE(a.contains("required")) << c.name;
    // Keys in this order, the client's keys sorted.
    InvokeMethodResult raw = InvokeMethod(MethodParseTunnelConfig, c.text);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(raw.Value.rfind("{\"client\":", 0), 0u) << raw.Value;
    // The pattern starts with the quote that closes the client string. Quotes inside that string
    // are escaped, so only the answer's real firstHop key can match.
    EXPECT_NE(raw.Value.find("\",\"firstHop\":\""), std::string::npos) << raw.Value;
  }
  // Compares the full text byte for byte: "note" comes before "transport" although the source has
  // them the other way round.
  EXPECT_EQ(InvokeMethod(MethodParseTunnelConfig, "transport: " + kLinkA + "\nnote: kept\n").Value,
            "{\"client\":\"{\\\"note\\\":\\\"kept\\\",\\\"transport\\\":\\\"" + kLinkA +
                "\\\"}\",\"firstHop\":\"127.0.0.1:8388\"}");
}

TEST_F(ParseTunnelConfigTest, TheRouteOfAPlainShadowsocksClientIsRecorded) {
  InstallCoreHooks();
  // Cleared first so that a later true can come only from this check, and cleared again at the end
  // because TearDown does not touch it.
  connectivity::singleServerRoute = false;
  // The answer is not used; the test is about the route the check records on the way.
  ok(kLinkA);
  InvokeMethodResult decision = InvokeMethod("GetLastRouteDecision", "");
  ASSERT_FALSE(decision.Error);
  ASSERT_FALSE(decision.Value.empty()) << "the check records the route it found";
  json d = json::parse(decision.Value);
  EXPECT_EQ(d["chosen"]["protocol"], "Shadowsocks");
  EXPECT_EQ(d["chosen"]["server"], "127.0.0.1:8388");
  EXPECT_TRUE(connectivity::singleServerRoute.load()) << "a plain Shadowsocks route has one server";
  connectivity::singleServerRoute = false;
}

TEST_F(ParseTunnelConfigTest, ProviderErrors) {
  // The transport here is a usable link, so the case also proves that the error takes precedence
  // over it.
  auto req = fails(
      "error:\n  message: Route is down\n  code: required_leg_unavailable\n  tag: leg-7\ntransport: " + kLinkA);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Code, "ERR_REQUIRED_ROUTE_UNAVAILABLE");
  EXPECT_EQ(req->Message, "Route is down");
  auto js = platerrors::MarshalJSONString(req);
  ASSERT_TRUE(js);
  EXPECT_EQ(json::parse(*js)["details"], json({{"origin", "backend"}, {"tag", "leg-7"}}));

  // The tag is the number 7, not a string: the key stays in the details with an empty value.
  auto untagged = fails("error: {message: down, code: required_leg_unavailable, tag: 7}");
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->Code, "ERR_REQUIRED_ROUTE_UNAVAILABLE");
  EXPECT_EQ(json::parse(*platerrors::MarshalJSONString(untagged))["details"]["tag"], "");

  // A numeric code must decode without trouble and take the general branch; with no details given,
  // the record's map stays empty.
  auto numbered = fails("error:\n  message: Account suspended\n  code: 403\n");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->Code, "ERR_PROVIDER");
  EXPECT_EQ(numbered->Message, "Account suspended");
  EXPECT_TRUE(numbered->Details.empty());

  // JSON input goes through the same YAML decoder as the block-style documents above.
  auto detailed = fails("{\"error\": {\"message\": \"Try later\", \"details\": \"maintenance\"}}");
  ASSERT_TRUE(detailed);
  EXPECT_EQ(detailed->Code, "ERR_PROVIDER");
  EXPECT_EQ(json::parse(*platerrors::MarshalJSONString(detailed))["details"], json({{"details", "maintenance"}}));
}

TEST_F(ParseTunnelConfigTest, DocumentsThatDoNotParse) {
  // The three texts fail at different steps: the unclosed list in the YAML decoder, the root list
  // at the mapping check, and the text under "error" when it is decoded into the error fields. All
  // share one code and prefix.
  for (std::string text : {"transport: [unclosed", "- a\n- b\n", "error: just a text\n"}) {
    auto e = fails(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->Code, "ERR_INVALID_CONFIG") << text;
    EXPECT_EQ(e->Message.rfind("failed to parse: ", 0), 0u) << e->Message;
  }
}

TEST_F(ParseTunnelConfigTest, ClientBuildErrorsPassThrough) {
  // Without a "transport" key the whole mapping becomes the transport. The exact message, free of
  // the "failed to parse" prefix, shows that the error comes from the client build.
  auto unsupported = fails("$type: no-such-kind\n");
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->Code, "ERR_INVALID_CONFIG");
  EXPECT_EQ(unsupported->Message, "unsupported config");

  auto direct = fails("transport: {}\n");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Code, "ERR_INVALID_CONFIG");
}

TEST_F(ParseTunnelConfigTest, DifferentFirstHopsAnswerNone) {
  json a = ok("$type: tcpudp\ntcp: " + kLinkA +
              "\nudp: {$type: shadowsocks, endpoint: \"127.0.0.2:8389\", cipher: aes-256-gcm, secret: b}\n");
  EXPECT_EQ(a["firstHop"], "");
}

TEST_F(ParseTunnelConfigTest, CoreLookupsAnswerWithoutABuild) {
  int builds = 0;
  // Counts the builds and refuses each one, so an unwanted build shows up both in the counter and
  // as an error.
  config::coreSubParserHooks().vless = [&](const base::Context&, const ConfigNode&)
      -> base::Result<config::TransportPairPtr> {
    ++builds;
    return base::NewError("no build expected");
  };
  ParseLookups l;
  l.xrayFirstHop = [](const ConfigNode& t) {
    FirstHopLookup r;
    // Other kinds leave `matched` false, which sends the check on to its next step.
    if (t["$type"].IsString() && t["$type"].AsString() == "vless") {
      r.matched = true;
      r.firstHop = "edge.example.test:443";
    }
    return r;
  };
  l.xrayRequired = [](const ConfigNode& t) {
    std::vector<std::string> legs;
    if (t["requiredLegs"].IsList()) {
      for (const auto& n : t["requiredLegs"].AsList()) legs.push_back(n.AsString());
    }
    return std::make_pair(legs, true);
  };
  // Stores a copy, so `l` can be changed below without effect until it is installed again.
  SetParseLookups(l);
  json with = ok("transport:\n  $type: vless\n  requiredLegs: [a, b]\n");
  EXPECT_EQ(with["firstHop"], "edge.example.test:443");
  EXPECT_EQ(with["required"], json({"a", "b"}));
  // With no legs the key is left out altogether rather than answered as an empty list.
  json without = ok("transport:\n  $type: vless\n");
  EXPECT_FALSE(without.contains("required"));
  EXPECT_EQ(builds, 0);

  // A lookup that fails (or finds no hop) leaves the answer to the build,
  // which reports the real failure.
  l.xrayFirstHop = [](const ConfigNode&) { return FirstHopLookup{"edge:443", true, base::NewError("bad config")}; };
  // This lookup reports a match and a hop as well as an error, so the error alone must be enough
  // to disqualify it.
  SetParseLookups(l);
  auto e = fails("transport:\n  $type: vless\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "ERR_INVALID_CONFIG");
  // The counter was 0 after the two lookup answers, so this one build belongs to the failed
  // lookup.
  EXPECT_EQ(builds, 1);
}

TEST_F(ParseTunnelConfigTest, TheBuildRunsParseOnly) {
  // Empty until the hook runs, which tells "never built" apart from "built without the mark".
  std::optional<config::BuildClass> seen;
  config::coreSubParserHooks().vless = [&](const base::Context&, const ConfigNode&)
      -> base::Result<config::TransportPairPtr> {
    // Has to be read inside the hook, because the mark exists only while the client is being
    // built.
    seen = config::classifyBuild();
    return base::NewError("refused by the test");
  };
  auto e = fails("$type: vless\n");
  ASSERT_TRUE(e);
  // The hook's own text is not the message of the outer record.
  EXPECT_EQ(e->Message, "failed to create transport");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->parseOnly);
  EXPECT_TRUE(seen->exact);
  EXPECT_FALSE(config::classifyBuild().parseOnly) << "the mark is removed after the build";
}

}  // namespace
}  // namespace vestrel
