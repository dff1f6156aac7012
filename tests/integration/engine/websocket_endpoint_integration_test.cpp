// A "websocket" endpoint under a Shadowsocks node carries TCP through nginx
// (wss, a test CA) to v2ray's Shadowsocks inbound over WebSocket.
#include <gtest/gtest.h>

#include "core/config/transport/provider.h"
#include "core/configyaml/yaml.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

using testsupport::FindBinary;

// Fetches a page through a chain of real programs: the parsed transport speaks Shadowsocks inside
// a WebSocket over TLS to nginx, which ends the TLS and passes the upgraded connection to v2ray,
// which dials the page server. Each hop must be listening before the next step uses it, and the
// trusted root must be in the environment before the transport is parsed and dialled. A match of
// the whole body shows that no layer lost or changed bytes.
TEST(WebsocketEndpoint, ShadowsocksThroughNginxToV2ray) {
  if (FindBinary("nginx").empty() || FindBinary("v2ray").empty()) {
    GTEST_SKIP() << "nginx or v2ray is not installed; run scripts/install-deps.sh";
  }
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  V2ray ss(R"({"port":PORT,"listen":"127.0.0.1","protocol":"shadowsocks","settings":{"method":"aes-256-gcm","password":"ws-ss-pw"},"streamSettings":{"network":"ws","wsSettings":{"path":"/ss"}}})",
           dir);
  ASSERT_TRUE(ss.ok()) << ss.Log();
  uint16_t port = testsupport::FreePort();
  std::string d = dir.path();
  // The temporary paths all point into the test's folder, so nginx needs no system directories.
  // HTTP/1.1 and the two upgrade headers are needed because nginx does not forward a WebSocket
  // upgrade by default.
  dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                              "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                              ";\n proxy_temp_path " + d + ";\n fastcgi_temp_path " + d + ";\n uwsgi_temp_path " + d +
                              ";\n scgi_temp_path " + d + ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                              " ssl;\n  server_name server.test;\n  ssl_certificate " + cert.certFile +
                              ";\n  ssl_certificate_key " + cert.keyFile +
                              ";\n  location /ss {\n   proxy_pass http://127.0.0.1:" + std::to_string(ss.port()) +
                              ";\n   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
                              "   proxy_set_header Connection \"upgrade\";\n   proxy_set_header Host $host;\n  }\n }\n}\n");
  testsupport::Process nginx({FindBinary("nginx"), "-c", dir.File("nginx.conf"), "-p", d, "-e", d + "/error.log"});
  ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) << nginx.Log();

  // The test CA stands in for the system trust store.
  dir.Write("roots.pem", cert.caPEM);
  testsupport::ScopedEnv roots("SSL_CERT_FILE", dir.File("roots.pem").c_str());

  auto parser = config::NewDefaultTransportProvider(
      [](const base::Context& c, std::string_view a) { return base::DialTCP(c, a); },
      [](const base::Context& c, std::string_view a) { return base::DialUDP(c, a); });
  // The URL gives the name server.test, which the certificate must match, while the inner endpoint
  // gives the address to dial, so the name needs no DNS entry.
  auto node = configyaml::ParseConfigYAML(
      R"({"$type": "tcpudp", "tcp": {"$type": "shadowsocks", "cipher": "aes-256-gcm", "secret": "ws-ss-pw",
          "endpoint": {"$type": "websocket", "url": "wss://server.test/ss", "endpoint": "127.0.0.1:)" +
      std::to_string(port) + "\"}}}");
  ASSERT_TRUE(node.ok());
  auto pair = parser->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair) << pair.error().Text();
  PageServer page(PatternBody(150 * 1024 + 5));
  // The address is dialled by v2ray at the far end; it works as loopback because everything runs
  // on one machine.
  auto conn = (*pair)->DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(page.port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string got = FetchPage(*conn);
  // Compared as a bool so that a mismatch prints the size and both logs instead of 153,605 bytes
  // of body.
  EXPECT_TRUE(got == page.body()) << got.size() << "\nnginx:\n" << nginx.Log() << "\nv2ray:\n" << ss.Log();
  (*conn)->Close();
}

}  // namespace
}  // namespace enginetest
