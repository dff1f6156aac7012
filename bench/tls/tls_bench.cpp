// TLS handshakes per second to one nginx on loopback (TLS 1.3, a P-256
// certificate under a test CA): our fingerprinted client with a cached spec
// (Chrome with and without its post-quantum share, Firefox) beside OpenSSL's
// client.  Each handshake is a fresh TCP connection, a full verified
// handshake and a close, one after another.  Prints handshakes per second
// and the client's own CPU time per handshake (nginx runs in its own
// process), and our CPU cost beside OpenSSL's against the target (at most
// 1.5x).
//
//   build/bench/tls/ztls_bench            # TLS_BENCH_HANDSHAKES=400 by default
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/base/sysnet.h"
#include "platform/http/tls.h"
#include "platform/tls/custom_hello.h"
#include "tests/integration/engine/peers.h"

namespace {

using testsupport::FindBinary;

double selfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = -1;  // seconds for all
  double cpu = 0;    // client CPU seconds for all
};

Timing timeHandshakes(int n, const std::function<bool()>& once) {
  const double cpu0 = selfCPU();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!once()) return {};
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), selfCPU() - cpu0};
}

}  // namespace

int main() {
  if (FindBinary("nginx").empty()) {
    std::fprintf(stderr, "nginx is not installed; run scripts/install-deps.sh\n");
    return 1;
  }
  const int n = std::getenv("TLS_BENCH_HANDSHAKES") ? std::atoi(std::getenv("TLS_BENCH_HANDSHAKES")) : 400;
  testsupport::TempDir dir;
  enginetest::TestCert cert = enginetest::MakeTestCert(dir);
  if (!cert.ok) {
    std::fprintf(stderr, "cannot make the test certificate\n");
    return 1;
  }
  uint16_t port = testsupport::FreePort();
  std::string d = dir.path();
  dir.Write("index.html", "ok");
  dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                              "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                              ";\n proxy_temp_path " + d + ";\n fastcgi_temp_path " + d + ";\n uwsgi_temp_path " + d +
                              ";\n scgi_temp_path " + d + ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                              " ssl;\n  ssl_protocols TLSv1.3;\n  ssl_session_tickets off;\n  ssl_certificate " +
                              cert.certFile + ";\n  ssl_certificate_key " + cert.keyFile + ";\n  root " + d +
                              ";\n }\n}\n");
  testsupport::Process nginx({FindBinary("nginx"), "-c", dir.File("nginx.conf"), "-p", d, "-e", d + "/error.log"});
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (!testsupport::WaitTCP(addr)) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.Log().c_str());
    return 1;
  }
  const auto bg = base::Context::Background();

  auto openssl = [&] {
    auto raw = base::DialTCP(bg, addr);
    if (!raw) return false;
    http::TLSClientConfig cfg;
    cfg.serverName = "server.test";
    cfg.rootsPEM = cert.caPEM;
    auto c = http::TLSClient(bg, *raw, cfg);
    if (!c) {
      std::fprintf(stderr, "openssl: %s\n", c.error().Text().c_str());
      return false;
    }
    (*c)->Close();
    return true;
  };
  // The verifier (and its parsed roots) is made once, like the hello template.
  tls::ClientConfig cfg;
  cfg.serverName = "server.test";
  cfg.verifier = tls::SystemTrustVerifier(cert.caPEM);
  auto ours = [&](const tls::CustomClientHello& custom) {
    return [&] {
      auto raw = base::DialTCP(bg, addr);
      if (!raw) return false;
      auto client = tls::NewUTLSConn(*raw, &cfg, {tls::kCustomClient, ""}, &custom);
      if (!client) return false;
      auto c = (*client)->Handshake(bg);
      if (!c) {
        std::fprintf(stderr, "ours (%s): %s\n", custom.source.c_str(), c.error().Text().c_str());
        return false;
      }
      (*c)->Close();
      return true;
    };
  };
  auto chrome = tls::CustomFromFingerprintID({"Chrome", "auto"});
  auto firefox = tls::CustomFromFingerprintID({"Firefox", "auto"});
  if (!chrome || !firefox) {
    std::fprintf(stderr, "no named fingerprint\n");
    return 1;
  }
  tls::CustomClientHello classic = *chrome;
  tls::ClientHelloSpec stripped = *chrome->spec;
  tls::StripPostQuantum(stripped);
  classic.spec = std::make_shared<const tls::ClientHelloSpec>(std::move(stripped));
  classic.source = "Chrome-auto without post-quantum";

  // Warm both paths (trust store, page cache) before timing.
  timeHandshakes(20, openssl);
  timeHandshakes(20, ours(*chrome));

  const Timing base = timeHandshakes(n, openssl);
  if (base.wall <= 0) return 1;
  std::printf("%d sequential handshakes to nginx (TLS 1.3, P-256 certificate, verified)\n", n);
  std::printf("%-36s %8.0f handshakes/s %8.0f us client CPU each\n", "OpenSSL's client (X25519 only)", n / base.wall,
              1e6 * base.cpu / n);
  struct Case {
    const char* name;
    const tls::CustomClientHello* custom;
  };
  for (const Case& c : {Case{"ours, Chrome without post-quantum", &classic}, Case{"ours, Chrome (X25519MLKEM768)", &*chrome},
                        Case{"ours, Firefox (X25519MLKEM768)", &*firefox}}) {
    const Timing t = timeHandshakes(n, ours(*c.custom));
    if (t.wall <= 0) return 1;
    const double cost = t.cpu / base.cpu;
    std::printf("%-36s %8.0f handshakes/s %8.0f us client CPU each   cost %.2fx OpenSSL's, target <= 1.50x %s\n",
                c.name, n / t.wall, 1e6 * t.cpu / n, cost, cost <= 1.5 ? "(met)" : "(NOT met)");
  }
  return 0;
}
