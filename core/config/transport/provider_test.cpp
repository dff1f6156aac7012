/*
 * Feeds configuration text through the YAML parser into a provider and checks the resulting pair
 * or the exact error text. The direct dialers are fakes that record the address and fail, so a
 * test can tell whether a dial was made and where to. Most checks read ConnType and FirstHop,
 * which show how the nested parsers were combined without contacting a server. Error texts are
 * compared in full, so rewording a message or adding a wrapping level in any parser on the path
 * breaks these tests. The core hooks are shared by the whole process, so a test that installs one
 * has to clear it again.
 */
#include "core/config/transport/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/configyaml/yaml.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::kBg;


// Each test gets a fresh provider and empty address lists, so addresses recorded by one test do
// not show up in another.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parser_ = NewDefaultTransportProvider(
        [this](const base::Context&, std::string_view a) -> base::Result<base::StreamConnPtr> {
          streamDials_.emplace_back(a);
          return base::NewError("direct stream dial");
        },
        [this](const base::Context&, std::string_view a) -> base::Result<base::PacketConnPtr> {
          packetDials_.emplace_back(a);
          return base::NewError("direct packet dial");
        });
  }

  // Accepts block YAML as well as the JSON-like one-liners used below, which YAML reads as flow
  // mappings.
  base::Result<TransportPairPtr> parse(std::string_view yaml) {
    auto node = configyaml::ParseConfigYAML(yaml);
    EXPECT_TRUE(node.ok()) << node.error().Text();
    return parser_->Parse(kBg, *node);
  }

  TransportParserPtr parser_;
  std::vector<std::string> streamDials_;
  std::vector<std::string> packetDials_;
};

TEST_F(ProviderTest, EmptyNodeIsAnInvalidShadowsocksConfig) {
  // At the top level an empty node is not "direct", as it is for the dialers and the listener. It
  // reaches the Shadowsocks fallback, which takes only a mapping or text.
  auto r = parser_->Parse(kBg, ConfigNode());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid shadowsocks config type nil");
}

TEST_F(ProviderTest, BareTCPUDPIsADirectPair) {
  auto r = parse(R"({"$type": "tcpudp"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& pair = **r;
  EXPECT_EQ(pair.StreamDialer->ConnType, ConnType::kDirect);
  EXPECT_EQ(pair.StreamDialer->FirstHop, "");
  EXPECT_EQ(pair.PacketListener->ConnType, ConnType::kDirect);
  EXPECT_EQ(pair.PacketListener->FirstHop, "");
  // The direct stream dialer is the one given to the provider.
  EXPECT_FALSE(pair.DialStream(kBg, "example.test:80").ok());
  // Exactly one entry shows two things: building the pair dialed nothing, and the later dial
  // passed its address on unchanged.
  EXPECT_EQ(streamDials_, std::vector<std::string>{"example.test:80"});
  // The direct listener is a system UDP socket.
  auto sock = pair.ListenPacket(kBg);
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  (*sock)->Close();
}

TEST_F(ProviderTest, TextIsADialerButNotAListener) {
  // With "udp" left out, the listener stays direct while TCP is tunneled.
  auto tcp = parse(R"({"$type": "tcpudp", "tcp": "ss://aes-128-gcm:pw@server.test:8388"})");
  ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
  EXPECT_EQ((*tcp)->StreamDialer->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*tcp)->StreamDialer->FirstHop, "server.test:8388");
  EXPECT_EQ((*tcp)->PacketListener->ConnType, ConnType::kDirect);

  auto udp = parse(R"({"$type": "tcpudp", "udp": "ss://aes-128-gcm:pw@server.test:8388"})");
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().Text(), "parser \"tcpudp\" failed: failed to parse PacketListener: parser not specified");
  // Because this is not an unsupported error, "first-supported" would stop at it instead of trying
  // the next option.
  EXPECT_FALSE(base::errors::Is(udp.error(), base::ErrUnsupported()));
}

TEST_F(ProviderTest, NestedShadowsocksAndDialNodes) {
  // The stream half nests four parses: the shadowsocks dialer asks for its endpoint, the dial
  // endpoint asks for its dialer, the link yields a second shadowsocks dialer, and that one asks
  // for the endpoint outer.test:8388. The raw string leaves the escape in the prefix for YAML to
  // turn into a single character.
  auto r = parse(R"(
$type: tcpudp
tcp:
  $type: shadowsocks
  endpoint:
    $type: dial
    address: inner.test:443
    dialer: ss://aes-128-gcm:pw@outer.test:8388
  cipher: chacha20-ietf-poly1305
  secret: s
udp:
  $type: shadowsocks
  endpoint: udp.test:8388
  cipher: aes-256-gcm
  secret: s
  prefix: "\x16"
)");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // An endpoint reached through a tunneled dialer carries that dialer's first hop.
  EXPECT_EQ((*r)->StreamDialer->ConnType, ConnType::kTunneled);
  // inner.test:443 is reached through the outer tunnel, so the first hop is the outer server and
  // not the address written next to it.
  EXPECT_EQ((*r)->StreamDialer->FirstHop, "outer.test:8388");
  EXPECT_EQ((*r)->PacketListener->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*r)->PacketListener->FirstHop, "udp.test:8388");
}

// Messages read from the outermost parser inwards, one wrapping per level, so each expected text
// also pins the path taken through the registry.
TEST_F(ProviderTest, NestedErrors) {
  struct Case {
    const char* yaml;
    const char* err;
    // True only for the two names that TransportPair does not know. "websocket" is one of them
    // although it is a valid endpoint type, since every result type has its own set of names.
    bool unsupported;
  } cases[] = {
      {R"({"$type": "tcpudp", "tcp": {"$type": "shadowsocks", "endpoint": {"$type": "dial"}, "cipher": "aes-128-gcm", "secret": "s"}})",
       "parser \"tcpudp\" failed: failed to parse StreamDialer: parser \"shadowsocks\" failed: failed to create "
       "StreamEndpoint: parser \"dial\" failed: invalid address format: missing port in address",
       false},
      {R"({"$type": "tcpudp", "tcp": {"$type": "shadowsocks", "endpoint": {"$type": "websocket", "url": "ftp://server.test/p"}, "cipher": "aes-128-gcm", "secret": "s"}})",
       "parser \"tcpudp\" failed: failed to parse StreamDialer: parser \"shadowsocks\" failed: failed to create "
       "StreamEndpoint: parser \"websocket\" failed: failed to parse websocket endpoint: port must not be empty",
       false},
      {R"({"$type": "tcpudp", "tcp": 5})",
       "parser \"tcpudp\" failed: failed to parse StreamDialer: parser not specified", false},
      {R"({"$type": "tcpudp", "tcp": {"endpoint": "s:1"}})",
       "parser \"tcpudp\" failed: failed to parse StreamDialer: parser not specified", false},
      {R"({"$type": "tcpudp", "udp": {"$type": "shadowsocks", "endpoint": 5, "cipher": "aes-128-gcm", "secret": "s"}})",
       "parser \"tcpudp\" failed: failed to parse PacketListener: parser \"shadowsocks\" failed: failed to create "
       "PacketEndpoint: endpoint config of type int is not supported",
       false},
      {R"({"$type": "websocket", "url": "wss://x"})",
       "parser \"websocket\" for type TransportPair is not available: unsupported operation", true},
      {R"({"$type": "nonsense"})", "parser \"nonsense\" for type TransportPair is not available: unsupported operation",
       true},
      {R"({"$type": 5})", "parser name must be a string, found \"int\"", false},
      {R"({"endpoint": "s:1", "cipher": "aes-128-gcm"})", "secret must not be empty", false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.yaml);
    // Ends the test at the first case that parses by mistake, because the checks after it need an
    // error to look at.
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().Text(), c.err) << c.yaml;
    EXPECT_EQ(base::errors::Is(r.error(), base::ErrUnsupported()), c.unsupported) << c.yaml;
  }
}

TEST_F(ProviderTest, CoresAreUnsupportedUntilInstalled) {
  for (const char* name : {"xray", "awg", "singbox", "vless", "hysteria2"}) {
    // Doubled braces are fmt's escape for a single one, so for xray the text becomes {"$type":
    // "xray", "config": "x"}.
    auto r = parse(fmt::format(R"({{"$type": "{}", "config": "x"}})", name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(base::errors::Is(r.error(), base::ErrUnsupported())) << r.error().Text();
    // The prefix up to "failed:" comes from the type parser and the rest from coreHook. A name
    // that is not registered at all gives the other wording, "for type TransportPair is not
    // available".
    EXPECT_EQ(r.error().Text(), fmt::format("parser \"{0}\" failed: {0} core is not available: unsupported operation",
                                            name));
  }

  // An installed hook gets the mapping without "$type".
  ConfigNode seen;
  auto pair = std::make_shared<TransportPair>();
  // Captures locals by reference, so the hook must not stay installed after this test returns.
  coreSubParserHooks().xray = [&](const base::Context&, const ConfigNode& m) -> base::Result<TransportPairPtr> {
    seen = m;
    return TransportPairPtr(pair);
  };
  auto r = parse(R"({"$type": "xray", "config": "x", "$note": "kept"})");
  // Cleared before the first assertion on the result: a failing ASSERT returns at once and would
  // otherwise leave a hook with dangling references for later tests.
  coreSubParserHooks().xray = nullptr;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The very object made by the hook comes back, neither copied nor rebuilt.
  EXPECT_EQ(r->get(), pair.get());
  // Only "$type" is removed; another key that starts with a dollar sign is passed on.
  EXPECT_EQ(seen, ConfigNode::Map({{"config", "x"}, {"$note", "kept"}}));
}

TEST_F(ProviderTest, FirstSupportedPicksTheFirstBuildableOption) {
  // The first option names a type unknown to TransportPair and the second a core without a hook,
  // so both are skipped as unsupported. The third builds and wins, and the fourth link is not
  // used.
  auto r = parse(R"(
$type: first-supported
options:
  - {"$type": "websocket"}
  - {"$type": "xray", "config": "x"}
  - ss://aes-128-gcm:pw@second.test:8388
  - ss://aes-128-gcm:pw@third.test:8388
)");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->StreamDialer->FirstHop, "second.test:8388");

  // A failure of another kind ends the search.
  auto failed = parse(R"(
$type: first-supported
options:
  - {"$type": "tcpudp", "tcp": 5}
  - ss://aes-128-gcm:pw@second.test:8388
)");
  // "tcpudp" is a known type whose content is wrong, so the error is reported even though the next
  // option would have built.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "parser \"first-supported\" failed: parser \"tcpudp\" failed: failed to parse StreamDialer: parser not "
            "specified");

  // First-supported works at the nested levels too.
  auto nested = parse(R"(
$type: tcpudp
tcp:
  $type: first-supported
  options:
    - {"$type": "websocket"}
    - ss://aes-128-gcm:pw@nested.test:8388
)");
  ASSERT_TRUE(nested.ok()) << nested.error().Text();
  EXPECT_EQ((*nested)->StreamDialer->FirstHop, "nested.test:8388");

  // The combined error still carries ErrUnsupported, so a "first-supported" nested in another one
  // can be skipped in turn.
  auto none = parse(R"({"$type": "first-supported", "options": [{"$type": "websocket"}, {"$type": "awg"}]})");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::errors::Is(none.error(), base::ErrUnsupported()));
  EXPECT_EQ(none.error().Text(), "parser \"first-supported\" failed: no supported option found: unsupported operation");
}

TEST_F(ProviderTest, LegacyFormsAtTheTop) {
  // One link sets both halves of the pair, and the double quotes inside the raw string make the
  // node plain text for YAML.
  auto link = parse(R"("ss://YWVzLTEyOC1nY206dGVzdA@server.test:8388")");
  ASSERT_TRUE(link.ok()) << link.error().Text();
  EXPECT_EQ((*link)->StreamDialer->FirstHop, "server.test:8388");
  EXPECT_EQ((*link)->PacketListener->FirstHop, "server.test:8388");
  EXPECT_EQ((*link)->StreamDialer->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*link)->PacketListener->ConnType, ConnType::kTunneled);

  // A server containing a colon is taken as an IPv6 address and bracketed before the port is
  // added: "::1" and 8388 give "[::1]:8388".
  auto legacy = parse(R"({"server": "::1", "server_port": 8388, "method": "aes-128-gcm", "password": "pw"})");
  ASSERT_TRUE(legacy.ok()) << legacy.error().Text();
  EXPECT_EQ((*legacy)->StreamDialer->FirstHop, "[::1]:8388");
  EXPECT_EQ((*legacy)->PacketListener->FirstHop, "[::1]:8388");

  // The zero port passes the config step as "s.test:0" and is refused by the endpoint parser. The
  // message names StreamEndpoint because that half is built first.
  auto zero = parse(R"({"server": "s.test", "server_port": 0, "method": "aes-128-gcm", "password": "pw"})");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Text(), "failed to create StreamEndpoint: port must not be zero");
}

TEST_F(ProviderTest, ParserOutlivesItsBuilder) {
  // The registry stays alive through the returned parser alone.
  TransportParserPtr p = NewDefaultTransportProvider(SystemStreamDial(), SystemPacketDial());
  auto r = p->Parse(kBg, ConfigNode::Map({{"$type", "tcpudp"}, {"tcp", "ss://aes-128-gcm:pw@s.test:1"}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Observes the parser without owning it, which leaves p as the only known owner. The pair in r
  // is still alive when expiry is checked, so the test also shows that a built pair does not hold
  // on to its parser.
  std::weak_ptr<const TransportParser> weak = p;
  p.reset();
  EXPECT_TRUE(weak.expired());  // and nothing keeps it alive in a cycle
}

}  // namespace
}  // namespace config
