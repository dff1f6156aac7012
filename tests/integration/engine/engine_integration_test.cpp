// The engine against real servers on loopback: every protocol and stream
// transport fetches a page byte for byte through Dispatch with a forced
// outbound tag.
#include <gtest/gtest.h>

#include "platform/engine/instance.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

// Each Case pairs a v2ray inbound with the engine outbound that must be able to talk to it. The
// parameterized test fills the placeholders, starts v2ray, builds an engine instance from the
// outbound and downloads a page through the forced tag "proxy". The order matters: certificates
// come first because both sides need them, then the server, and only then the outbound, which
// needs the server's port. Errors from the outbound and the server log are gathered to explain a
// failed download.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "engine-test-password";

// One protocol and transport pairing. The two JSON halves have to agree on credentials, path and
// security, since nothing but the test run compares them.
struct Case {
  // Becomes part of the gtest test name, so it must be unique in the list and use only letters,
  // digits and underscores.
  const char* name;
  // v2ray inbound; PORT, CERT and KEY are filled in.
  std::string inbound;
  // The engine's outbound tagged "proxy"; PORT and CA are filled in.
  std::string outbound;
  // Has to be true whenever the JSON contains @CERT@, @KEY@ or @CA@; otherwise no certificate is
  // made and the placeholders stay in the config.
  bool tls = false;
};

// Replaces every occurrence of each key. The position moves past the inserted value, so a value
// that contains its own key is not expanded again. With PORT set to 8080, "port":PORT becomes
// "port":8080; the lower-case field name is left alone because the search is case-sensitive. Keys
// without an entry in vars remain in the text.
std::string fill(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    for (size_t at = 0; (at = s.find(k, at)) != std::string::npos; at += v.size()) s.replace(at, k.size(), v);
  }
  return s;
}

// A bare member without enclosing braces, to be appended after a comma inside an inbound object.
// The placeholders sit within quotes, as they are replaced by plain file paths.
const std::string kTLSIn =
    R"("streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"@CERT@","keyFile":"@KEY@"}]}})";
// Here @CA@ has no quotes, because PemLinesJSON supplies a complete JSON value. The engine dials
// an IP address, so the name to verify in the certificate has to be given explicitly.
const std::string kTLSOut =
    R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"server.test","certificates":[{"usage":"verify","certificate":@CA@}]}})";

// Builds the table of pairings. Spellings may differ between the halves on purpose: shadowsocks_ws
// uses chacha20-poly1305 for v2ray and chacha20-ietf-poly1305 for the engine. vless_h2 and
// vmess_h2 likewise cover both network names, "h2" and "http". A new case needs PORT in both
// halves and the outbound tag "proxy".
std::vector<Case> cases() {
  // std::string copies are needed because two character literals or pointers cannot be joined with
  // +.
  std::string id = kUUID, pw = kPassword;
  return {
      {"socks", R"({"port":PORT,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"noauth"}})",
       R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":PORT}]}})"},
      {"socks_auth",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}]}})",
       R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"users":[{"user":"u","pass":"p"}]}]}})"},
      {"http", R"({"port":PORT,"listen":"127.0.0.1","protocol":"http","settings":{"accounts":[{"user":"u","pass":"p"}]}})",
       R"({"tag":"proxy","protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"users":[{"user":"u","pass":"p"}]}]}})"},
      {"shadowsocks",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"shadowsocks","settings":{"method":"aes-256-gcm","password":")" + pw +
           R"(","network":"tcp,udp"}})",
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"method":"aes-256-gcm","password":")" +
           pw + R"("}]}})"},
      {"trojan_tls",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"trojan","settings":{"clients":[{"password":")" + pw + R"("}]},)" +
           kTLSIn + "}",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"password":")" + pw +
           R"("}]},)" + kTLSOut + "}",
       true},
      {"vless_tcp",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" + id +
           R"("}]}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"(","encryption":"none"}]}]}})"},
      {"vless_tls",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" + id +
           R"("}]},)" + kTLSIn + "}",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"(","encryption":"none"}]}]},)" + kTLSOut + "}",
       true},
      {"vmess_aes",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id +
           R"(","alterId":0}]}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"(","security":"aes-128-gcm"}]}]}})"},
      {"vmess_chacha_tls",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id +
           R"(","alterId":0}]},)" + kTLSIn + "}",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"(","security":"chacha20-poly1305"}]}]},)" + kTLSOut + "}",
       true},
      {"vmess_ws",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id +
           R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"("}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm","headers":{"Host":"cdn.test"}}}})"},
      {"vless_ws_tls",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" + id +
           R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vl"},"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"@CERT@","keyFile":"@KEY@"}]}}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"(","encryption":"none"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vl"},"security":"tls","tlsSettings":{"serverName":"server.test","certificates":[{"usage":"verify","certificate":@CA@}]}}})",
       true},
      {"shadowsocks_ws",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"shadowsocks","settings":{"method":"chacha20-poly1305","password":")" +
           pw + R"("},"streamSettings":{"network":"ws","wsSettings":{"path":"/ss"}}})",
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":PORT,"method":"chacha20-ietf-poly1305","password":")" +
           pw + R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ss"}}})"},
      {"vless_h2",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" + id +
           R"("}]},"streamSettings":{"network":"h2","httpSettings":{"path":"/h2","host":["server.test"]},"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"@CERT@","keyFile":"@KEY@"}]}}})",
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"("}]}]},"streamSettings":{"network":"h2","httpSettings":{"path":"/h2","host":["server.test"]},"security":"tls","tlsSettings":{"serverName":"server.test","certificates":[{"usage":"verify","certificate":@CA@}]}}})",
       true},
      {"vmess_h2",
       R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id +
           R"(","alterId":0}]},"streamSettings":{"network":"http","httpSettings":{"path":"/vm"},"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"@CERT@","keyFile":"@KEY@"}]}}})",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
           id + R"("}]}]},"streamSettings":{"network":"http","httpSettings":{"path":"/vm"},"security":"tls","tlsSettings":{"serverName":"server.test","certificates":[{"usage":"verify","certificate":@CA@}]}}})",
       true},
  };
}

class EngineAgainstV2ray : public ::testing::TestWithParam<Case> {};

// Runs one pairing from server start to the compared download. A missing v2ray skips the test,
// whereas a server that fails to start fails it and prints its log.
TEST_P(EngineAgainstV2ray, FetchesAPageByteForByte) {
  if (testsupport::FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
  const Case& c = GetParam();
  testsupport::TempDir dir;
  std::map<std::string, std::string> vars;
  // For plain cases vars stays empty and fill returns the inbound unchanged.
  if (c.tls) {
    TestCert cert = MakeTestCert(dir);
    ASSERT_TRUE(cert.ok) << "openssl could not make the test certificates";
    vars = {{"@CERT@", cert.certFile}, {"@KEY@", cert.keyFile}, {"@CA@", PemLinesJSON(cert.caPEM)}};
  }
  // PORT is not in vars yet, so it survives this fill; the V2ray helper picks the port and puts it
  // in.
  V2ray server(fill(c.inbound, vars), dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  // From here on the port is known, and the same map completes the outbound.
  vars["PORT"] = std::to_string(server.port());
  // The freedom outbound could reach the page without any server, so the download tests the
  // protocol only because the dispatch below forces "proxy".
  std::string cfg = R"({"outbounds":[{"tag":"direct","protocol":"freedom"},)" + fill(c.outbound, vars) + "]}";
  auto inst = engine::Instance::New(cfg);
  ASSERT_TRUE(inst) << inst.error().Text();
  // Start returns an error value, and an empty one means success.
  ASSERT_FALSE((*inst)->Start());

  // 300 * 1024 + 17 is 307217 bytes: enough for many reads and writes, with a length that is no
  // multiple of 1024, so the last piece is a partial one.
  PageServer page(PatternBody(300 * 1024 + 17));
  // The sink below writes to this variable by reference, so it has to outlive the flow. It is used
  // only in the failure message.
  base::Error outboundErr;
  engine::DispatchOptions o = engine::ForcedTag("proxy");
  o.errorSink = [&](const base::Error& e) { outboundErr = e; };
  auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", page.port()}, o);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string got = FetchPage(*conn);
  // The sizes are compared first, so a truncated download shows up as two numbers, with at most
  // 200 bytes of the body as a hint.
  EXPECT_EQ(got.size(), page.body().size()) << got.substr(0, 200) << "\noutbound: " << outboundErr.Text()
                                            << "\nv2ray:\n" << server.Log();
  // A plain boolean comparison keeps gtest from printing two bodies of 300 KB when they differ.
  EXPECT_TRUE(got == page.body());
  (*conn)->Close();
  (*inst)->Close();
}

// The last argument turns each case name into the test suffix, giving for example
// Protocols/EngineAgainstV2ray.FetchesAPageByteForByte/vless_tcp.
INSTANTIATE_TEST_SUITE_P(Protocols, EngineAgainstV2ray, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
