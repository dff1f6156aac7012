#include "core/config/transport/shadowsocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/sysnet.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::kBg;


struct ConfigCase {
  ConfigNode node;
  // Expected result, or `err` when it fails.
  const char* cipher;
  const char* secret;
  const char* endpoint;
  const char* prefix;
  const char* err;
};

TEST(ShadowsocksConfigTest, LinkAndMappingForms) {
  const ConfigCase cases[] = {
      // SIP002, URL-safe base64 user-info.
      {"ss://YWVzLTEyOC1nY206dGVzdA@server.test:8388", "aes-128-gcm", "test", "server.test:8388", "", nullptr},
      // SIP002, standard padded base64, with a trailing slash, a prefix and a tag.
      {"ss://YWVzLTEyOC1nY206dGVzdA==@server.test:8388/?prefix=%16%03#My%20Server", "aes-128-gcm", "test",
       "server.test:8388", "\x16\x03", nullptr},
      // SIP002, plain percent-encoded user-info.
      {"ss://chacha20-ietf-poly1305:p%40ss%3Aw@[::1]:8388?prefix=%C3%A9", "chacha20-ietf-poly1305", "p@ss:w",
       "[::1]:8388", "\xc3\xa9", nullptr},
      // Any scheme goes through the SIP002 path.
      {"http://user:pass@server.test:80", "user", "pass", "server.test:80", "", nullptr},
      // Legacy base64 link; the secret may hold '@' and ':'.
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0QDEyNy4wLjAuMTo4Mzg4#tag", "aes-256-gcm", "secret", "127.0.0.1:8388", "",
       nullptr},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOndAc2VydmVyLnRlc3Q6ODM4OA", "chacha20-ietf-poly1305", "p@ss:w",
       "server.test:8388", "", nullptr},
      // Legacy link whose config part carries the prefix (the link's own query is ignored).
      {"ss://YWVzLTEyOC1nY206cHdAWzo6MV06ODM4OC8_cHJlZml4PSUxNiUwMw?prefix=zz", "aes-128-gcm", "pw", "[::1]:8388",
       "\x16\x03", nullptr},
      // Mappings.
      {ConfigNode::Map({{"endpoint", "s.test:1"}, {"cipher", "aes-192-gcm"}, {"secret", "x"}, {"prefix", "p"}}),
       "aes-192-gcm", "x", "s.test:1", "p", nullptr},
      {ConfigNode::Map({{"server", "2001:db8::1"}, {"server_port", 8388}, {"method", "aes-128-gcm"},
                        {"password", "pw"}}),
       "aes-128-gcm", "pw", "[2001:db8::1]:8388", "", nullptr},
      {ConfigNode::Map({{"server", "s.test"}, {"server_port", 0}, {"method", "m"}, {"password", "pw"}}), "m", "pw",
       "s.test:0", "", nullptr},
      // Failures.
      {"ss://not!base64@server.test:8388", nullptr, nullptr, nullptr, nullptr,
       "failed to decode host string: illegal base64 data at input byte 6"},
      {"ss://YWVzLTEyOC1nY206dGVzdA", nullptr, nullptr, nullptr, nullptr, "invalid user info"},
      {"ss://bm9jb2xvbkBoOjE", nullptr, nullptr, nullptr, nullptr, "invalid cipher info: no ':' separator"},
      {"ss://YWVzLTEyOC1nY206cHdAaDphYmM", nullptr, nullptr, nullptr, nullptr,
       "failed to parse config part: invalid port \":abc\" after host"},
      {"ss://", nullptr, nullptr, nullptr, nullptr, "host not specified"},
      {"ss://aes-128-gcm:pw@server.test:port", nullptr, nullptr, nullptr, nullptr, "string config is not a valid URL"},
      {ConfigNode::Map({{"endpoint", "s:1"}, {"server", "s"}}), nullptr, nullptr, nullptr, nullptr,
       "error decoding YAML: field \"server\" not found in type ShadowsocksConfig"},
      {ConfigNode::Map({{"server", "s"}, {"server_port", "x"}}), nullptr, nullptr, nullptr, nullptr, nullptr},
      {ConfigNode::Map({{"cipher", "aes-128-gcm"}}), nullptr, nullptr, nullptr, nullptr,
       "shadowsocks config missing endpoint"},
      {ConfigNode(5), nullptr, nullptr, nullptr, nullptr, "invalid shadowsocks config type int"},
      {ConfigNode(), nullptr, nullptr, nullptr, nullptr, "invalid shadowsocks config type nil"},
  };
  for (const auto& c : cases) {
    auto r = parseShadowsocksConfig(c.node);
    std::string what = c.node.IsString() ? c.node.AsString() : c.node.TypeName();
    if (c.cipher) {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().Text();
      EXPECT_EQ(r->Cipher, c.cipher) << what;
      EXPECT_EQ(r->Secret, c.secret) << what;
      ASSERT_TRUE(r->Endpoint.IsString()) << what;
      EXPECT_EQ(r->Endpoint.AsString(), c.endpoint) << what;
      EXPECT_EQ(r->Prefix, c.prefix) << what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << what;
    if (c.err) {
      EXPECT_EQ(r.error().Text(), c.err) << what;
    }
  }
}

TEST(ShadowsocksConfigTest, SIP002WithoutSecretFailsOnItsOwn) {
  auto u = ParseURL("ss://not!base64@server.test:8388");
  ASSERT_TRUE(u.ok());
  auto r = parseShadowsocksSIP002URL(*u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid cipher info: no secret");
}

TEST(ShadowsocksParamsTest, CheckedFields) {
  struct Case {
    ConfigNode node;
    const char* err;
  } cases[] = {
      {ConfigNode::Map({{"endpoint", "s:1"}, {"secret", "topsecret"}}), "cipher must not be empty"},
      {ConfigNode::Map({{"endpoint", "s:1"}, {"cipher", "aes-128-gcm"}}), "secret must not be empty"},
      {ConfigNode::Map({{"endpoint", "s:1"}, {"cipher", "rc4-md5"}, {"secret", "topsecret"}}),
       "invalid cipher: unsupported cipher rc4-md5 (supported: aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305)"},
      {ConfigNode::Map({{"endpoint", "s:1"}, {"cipher", "aes-128-gcm"}, {"secret", "topsecret"}, {"prefix", "\xc4\x80"}}),
       "invalid prefix: character out of range: 256"},
      {"ss://aes-128-gcm:topsecret@s:1/?prefix=%FF", "invalid prefix: character out of range: 65533"},
      {"ss://rc4-md5:topsecret@s:1", "invalid cipher: unsupported cipher rc4-md5 (supported: aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305)"},
      // A prefix as long as the salt would fix every salt of the key.
      {"ss://aes-128-gcm:topsecret@s:1/?prefix=0123456789abcdef",
       "invalid prefix: shadowsocks: a salt prefix of 16 bytes leaves 0 of the 16-byte salt random; at least 8 "
       "random bytes are needed"},
      {ConfigNode::Map({{"endpoint", "s:1"}, {"cipher", "chacha20-ietf-poly1305"}, {"secret", "topsecret"},
                        {"prefix", "0123456789abcdef012345678"}}),
       "invalid prefix: shadowsocks: a salt prefix of 25 bytes leaves 7 of the 32-byte salt random; at least 8 "
       "random bytes are needed"},
  };
  for (const auto& c : cases) {
    auto r = parseShadowsocksParams(c.node);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(r.error().Text().find("topsecret"), std::string::npos);
  }
}

TEST(ShadowsocksParamsTest, CiphersAndAliases) {
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "AES-256-GCM",
                           "AEAD_AES_128_GCM", "AEAD_AES_192_GCM", "AEAD_AES_256_GCM", "AEAD_CHACHA20_POLY1305"}) {
    auto r = parseShadowsocksParams(ConfigNode::Map({{"endpoint", "s:1"}, {"cipher", name}, {"secret", "x"}}));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Text();
    EXPECT_TRUE(r->Key);
    EXPECT_FALSE(r->SaltGenerator) << name;  // no prefix: random salts
  }
  auto withPrefix = parseShadowsocksParams("ss://aes-128-gcm:x@s:1/?prefix=abc");
  ASSERT_TRUE(withPrefix.ok());
  EXPECT_TRUE(withPrefix->SaltGenerator);
}

TEST(StringPrefixTest, OneBytePerCharacter) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
    const char* err;
  } cases[] = {
      {"", {}, nullptr},
      {"\x16\x03\x01", {0x16, 0x03, 0x01}, nullptr},
      {"\xc3\xa9", {0xe9}, nullptr},        // U+00E9
      {"\xc3\xbfz", {0xff, 'z'}, nullptr},  // U+00FF
      {std::string("a\0b", 3), {'a', 0, 'b'}, nullptr},
      {"\xff", {}, "character out of range: 65533"},
      {"\xc3", {}, "character out of range: 65533"},      // truncated
      {"\xc0\x80", {}, "character out of range: 65533"},  // overlong
      {"\xc4\x80", {}, "character out of range: 256"},
      {"\xe2\x82\xac", {}, "character out of range: 8364"},
  };
  for (const auto& c : cases) {
    auto r = parseStringPrefix(c.in);
    if (!c.err) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(CutLastTest, SplitsAtTheLastSeparator) {
  auto [b1, a1, f1] = cutLast("m:p@ss@host:1", "@");
  EXPECT_EQ(b1, "m:p@ss");
  EXPECT_EQ(a1, "host:1");
  EXPECT_TRUE(f1);
  auto [b2, a2, f2] = cutLast("nothing", "@");
  EXPECT_EQ(b2, "nothing");
  EXPECT_EQ(a2, "");
  EXPECT_FALSE(f2);
  auto [b3, a3, f3] = cutLast("a::b::c", "::");
  EXPECT_EQ(b3, "a::b");
  EXPECT_EQ(a3, "c");
  EXPECT_TRUE(f3);
}

// Endpoint parsers that dial the endpoint text directly on loopback.
ParseFunc<StreamEndpointPtr> directStreamEndpoints() {
  return [](const base::Context&, const ConfigNode& n) -> base::Result<StreamEndpointPtr> {
    if (!n.IsString()) return base::NewError("not a text");
    auto ep = std::make_shared<StreamEndpoint>();
    ep->FirstHop = n.AsString();
    ep->Connect = [a = n.AsString()](const base::Context& ctx) { return base::DialTCP(ctx, a); };
    return StreamEndpointPtr(ep);
  };
}
ParseFunc<PacketEndpointPtr> directPacketEndpoints() {
  return [](const base::Context&, const ConfigNode& n) -> base::Result<PacketEndpointPtr> {
    if (!n.IsString()) return base::NewError("not a text");
    auto ep = std::make_shared<PacketEndpoint>();
    ep->FirstHop = n.AsString();
    ep->Connect = [a = n.AsString()](const base::Context& ctx) { return base::DialUDP(ctx, a); };
    return PacketEndpointPtr(ep);
  };
}

const std::string kPrefix = "\x16\x03\x01\x7f";

// The first bytes a stream dial of `dialer` sends to the server.
std::string firstStreamBytes(const StreamDialer& dialer, base::TCPListener& server) {
  auto conn = dialer.Dial(kBg, "example.test:443");
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  if (!conn.ok()) return "";
  const std::string hello = "hello";
  (void)(*conn)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
  auto peer = server.Accept();
  EXPECT_TRUE(peer.ok());
  if (!peer.ok()) return "";
  std::string got(kPrefix.size(), '\0');
  (*peer)->SetReadDeadline(base::Now() + base::seconds(5));
  auto r = base::ReadFull(**peer, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  (*conn)->Close();
  (*peer)->Close();
  return got;
}

// The first bytes of a datagram sent through `listener`.
std::string firstDatagramBytes(const PacketSocketListener& listener, base::PacketSocket& server) {
  auto sock = listener.ListenPacket(kBg);
  EXPECT_TRUE(sock.ok()) << sock.error().Text();
  if (!sock.ok()) return "";
  const std::string ping = "ping";
  auto w = (*sock)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                            *base::AddrPort::Parse("127.0.0.1:53"));
  EXPECT_TRUE(w.err.ok()) << w.err.Text();
  uint8_t buf[2048];
  server.SetReadDeadline(base::Now() + base::seconds(5));
  auto r = server.ReadFrom(buf);
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  (*sock)->Close();
  return std::string(reinterpret_cast<char*>(buf), std::min(r.n, kPrefix.size()));
}

struct LoopbackServers {
  std::unique_ptr<base::TCPListener> tcp;
  base::PacketSocketPtr udp;
  std::string tcpAddr, udpAddr;
  LoopbackServers() {
    auto l = base::ListenTCP("127.0.0.1:0");
    tcp = std::move(*l);
    tcpAddr = tcp->Addr().String();
    udp = *base::ListenUDP("127.0.0.1:0");
    udpAddr = udp->LocalAddr().address;
  }
};

std::string linkWithPrefix(const std::string& hostPort) {
  return "ss://aes-256-gcm:pw@" + hostPort + "/?prefix=%16%03%01%7F";
}

TEST(ShadowsocksTransportTest, TopLevelPrefixShapesTCPSaltsOnly) {
  LoopbackServers s;
  // The TCP and the UDP test servers have different ports, so each kind is
  // checked through a link of its own.
  auto tcpPair = parseShadowsocksTransport(kBg, linkWithPrefix(s.tcpAddr), directStreamEndpoints(),
                                           directPacketEndpoints());
  ASSERT_TRUE(tcpPair.ok()) << tcpPair.error().Text();
  EXPECT_EQ((*tcpPair)->StreamDialer->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*tcpPair)->StreamDialer->FirstHop, s.tcpAddr);
  EXPECT_EQ((*tcpPair)->PacketListener->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*tcpPair)->PacketListener->FirstHop, s.tcpAddr);
  EXPECT_EQ(firstStreamBytes(*(*tcpPair)->StreamDialer, *s.tcp), kPrefix);

  auto udpPair = parseShadowsocksTransport(kBg, linkWithPrefix(s.udpAddr), directStreamEndpoints(),
                                           directPacketEndpoints());
  ASSERT_TRUE(udpPair.ok()) << udpPair.error().Text();
  EXPECT_NE(firstDatagramBytes(*(*udpPair)->PacketListener, *s.udp), kPrefix);
}

TEST(ShadowsocksTransportTest, PacketListenerAndDialerUseThePrefix) {
  LoopbackServers s;
  auto listener = parseShadowsocksPacketListener(kBg, linkWithPrefix(s.udpAddr), directPacketEndpoints());
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  EXPECT_EQ((*listener)->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*listener)->FirstHop, s.udpAddr);
  EXPECT_EQ(firstDatagramBytes(**listener, *s.udp), kPrefix);

  auto dialer = parseShadowsocksPacketDialer(kBg, linkWithPrefix(s.udpAddr), directPacketEndpoints());
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  EXPECT_EQ((*dialer)->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*dialer)->FirstHop, s.udpAddr);
  auto conn = (*dialer)->Dial(kBg, "example.test:53");
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const std::string q = "query";
  ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(q.data()), q.size()}).err.ok());
  uint8_t buf[2048];
  s.udp->SetReadDeadline(base::Now() + base::seconds(5));
  auto r = s.udp->ReadFrom(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kPrefix.size()), kPrefix);
  (*conn)->Close();

  auto stream = parseShadowsocksStreamDialer(kBg, "ss://aes-256-gcm:pw@" + s.tcpAddr, directStreamEndpoints());
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  EXPECT_NE(firstStreamBytes(**stream, *s.tcp), kPrefix);  // no prefix: random salt
}

TEST(ShadowsocksTransportTest, EndpointFailuresAreWrapped) {
  auto failing = [](const base::Context&, const ConfigNode&) -> base::Result<StreamEndpointPtr> {
    return base::NewError("no endpoint");
  };
  auto failingPacket = [](const base::Context&, const ConfigNode&) -> base::Result<PacketEndpointPtr> {
    return base::NewError("no endpoint");
  };
  const char* link = "ss://aes-128-gcm:pw@s.test:1";
  auto d = parseShadowsocksStreamDialer(kBg, link, failing);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "failed to create StreamEndpoint: no endpoint");
  auto l = parseShadowsocksPacketListener(kBg, link, failingPacket);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text(), "failed to create PacketEndpoint: no endpoint");
  auto pd = parseShadowsocksPacketDialer(kBg, link, failingPacket);
  ASSERT_FALSE(pd.ok());
  EXPECT_EQ(pd.error().Text(), "failed to create PacketEndpoint: no endpoint");
  auto t1 = parseShadowsocksTransport(kBg, link, failing, directPacketEndpoints());
  ASSERT_FALSE(t1.ok());
  EXPECT_EQ(t1.error().Text(), "failed to create StreamEndpoint: no endpoint");
  auto t2 = parseShadowsocksTransport(kBg, link, directStreamEndpoints(), failingPacket);
  ASSERT_FALSE(t2.ok());
  EXPECT_EQ(t2.error().Text(), "failed to create PacketEndpoint: no endpoint");
}

}  // namespace
}  // namespace config
