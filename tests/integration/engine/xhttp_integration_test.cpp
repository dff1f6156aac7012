// XHTTP through nginx: nginx terminates TLS and HTTP/2 and passes every
// request (grpc_pass, HTTP/2 without TLS) to our own XHTTP test server; each
// mode carries a 50 MB download and a 50 MB upload byte for byte.
#include <gtest/gtest.h>

#include "platform/engine/stream.h"
#include "platform/engine/xhttp/xhttp_testing.h"
#include "platform/engine/xhttp/xmux.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

using nlohmann::json;
using testsupport::FindBinary;
namespace xt = engine::xhttp::testing;

// Sends 50 MiB (52,428,800 bytes) each way through nginx for each XHTTP mode and checks the
// content. One nginx and one backend serve all modes, while each mode builds its own stream
// settings and dials separately for the download and the upload. The backend records the requests
// it saw, and these are checked once at the end, after all modes have run.
constexpr uint64_t kBytes = 50ull << 20;

TEST(XHTTPThroughNginx, EveryModeCarries50MBEachWay) {
  if (FindBinary("nginx").empty()) GTEST_SKIP() << "nginx is not installed; run scripts/install-deps.sh";
  testsupport::TempDir dir;
  TestCert cert = MakeTestCert(dir);
  ASSERT_TRUE(cert.ok);
  xt::XHTTPTestServer backend(xt::PatternApp);
  uint16_t port = testsupport::FreePort();
  std::string d = dir.path();
  // A body size limit of 0 turns the check off; nginx's default of 1 MB would refuse an upload
  // that streams 50 MiB in one request body. The location prefix must match the path in the
  // client's settings below.
  dir.Write("nginx.conf",
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                ";\n proxy_temp_path " + d + ";\n fastcgi_temp_path " + d + ";\n uwsgi_temp_path " + d +
                ";\n scgi_temp_path " + d + ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                " ssl http2;\n  server_name server.test;\n  ssl_certificate " + cert.certFile +
                ";\n  ssl_certificate_key " + cert.keyFile +
                ";\n  client_max_body_size 0;\n  client_body_timeout 60s;\n"
                "  location /xh/ {\n   grpc_pass grpc://127.0.0.1:" + std::to_string(backend.Port()) +
                ";\n   grpc_read_timeout 60s;\n   grpc_send_timeout 60s;\n  }\n }\n}\n");
  testsupport::Process nginx({FindBinary("nginx"), "-c", dir.File("nginx.conf"), "-p", d, "-e", d + "/error.log"});
  ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) << nginx.Log();

  const engine::Destination dest{engine::Network::kTCP, "127.0.0.1", port};
  for (const char* mode : {"packet-up", "stream-up", "stream-one"}) {
    SCOPED_TRACE(mode);
    json stream = {{"network", "xhttp"},
                   {"security", "tls"},
                   {"tlsSettings", {{"serverName", "server.test"}, {"certificates", xt::VerifyCerts(cert.caPEM)}}},
                   {"xhttpSettings", {{"path", "/xh/"}, {"mode", mode}}}};
    // The server name is given apart from the destination, so TLS asks for server.test while the
    // dial goes to 127.0.0.1.
    auto s = xt::BuildStream(stream);
    ASSERT_TRUE(s);
    const base::TimePoint t0 = base::Now();
    auto down = s->Dial(base::Context::Background(), dest);
    ASSERT_TRUE(down) << down.error().Text();
    // The check returns an empty string on success and otherwise the reason, which the failure
    // prints with nginx's log.
    EXPECT_EQ(xt::DownloadAndCheck(**down, kBytes), "") << nginx.Log();
    (*down)->Close();
    const base::TimePoint t1 = base::Now();
    auto up = s->Dial(base::Context::Background(), dest);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(xt::UploadAndCheck(**up, kBytes), "") << nginx.Log();
    (*up)->Close();
    const base::TimePoint t2 = base::Now();
    // The times are printed for information and not asserted; each covers the dial, the transfer
    // with its check, and the close.
    std::printf("%s: 50 MB down in %lld ms, 50 MB up in %lld ms\n", mode,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count()));
    // Both connections are closed by now, and the next mode builds new settings, so nothing uses
    // these afterwards.
    engine::ReleaseStreamSettings(s, true);
  }
  // Every request reached the backend through nginx as HTTP/2.
  auto seen = backend.Requests();
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.proto, "h2");
}

}  // namespace
}  // namespace enginetest
