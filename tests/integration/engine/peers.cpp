/*
 * Runs the far ends that the engine tests talk to and the client side of a page fetch. A page
 * server accepts on its own thread and answers each connection from a detached one, while v2ray
 * runs as a child process whose configuration is written to a temporary directory first. FetchPage
 * and the page server rely on each other: the server closes after its reply, and the client reads
 * until the stream ends. Certificates come from the openssl command line and are handed on both as
 * file paths and as text.
 */
#include "tests/integration/engine/peers.h"

#include <fstream>
#include <sstream>

namespace enginetest {

// Fills the string with the low bytes of a 32-bit xorshift generator. The fixed seed makes the
// result the same on every run, and it must not be zero, because xorshift never leaves zero.
std::string PatternBody(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

PageServer::PageServer(std::string body) : body_(std::move(body)) {
  // Port 0 lets the kernel choose. The real port is stored before the accept thread starts.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ln_ = std::move(*ln);
  port_ = ln_->Addr().port;
  th_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      // The connection and the body are copied into the detached thread, so it touches no member
      // and may outlive the PageServer.
      std::thread([c = *c, body = body_] {
        std::string req;
        uint8_t buf[2048];
        // A request may arrive in pieces. Nothing is sent before the blank line, which lets a test
        // hold a session open with half a header.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto r = c->Read(buf);
          if (r.err) return;
          req.append(reinterpret_cast<char*>(buf), r.n);
        }
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        c->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
        c->Close();
      }).detach();
    }
  });
}

// Closing the listener makes Accept fail, which ends the loop. The join has to come second or it
// would wait forever.
PageServer::~PageServer() {
  ln_->Close();
  th_.join();
}

V2ray::V2ray(const std::string& inboundJSON, const testsupport::TempDir& dir)
    : V2ray(inboundJSON, dir, "", "127.0.0.1") {}

V2ray::V2ray(const std::string& inboundJSON, const testsupport::TempDir& dir, const std::string& netns,
             const std::string& host)
    : V2ray(inboundJSON, dir, netns, host, "") {}

V2ray::V2ray(const std::string& inboundJSON, const testsupport::TempDir& dir, const std::string& netns,
             const std::string& host, const std::string& policyJSON)
    : netns_(netns), host_(host) {
  port_ = testsupport::FreePort();
  std::string in = inboundJSON;
  // Replaces every PORT in the text. The search restarts from the front each time and still ends,
  // since the digits put in never contain the word.
  for (size_t at; (at = in.find("PORT")) != std::string::npos;) in.replace(at, 4, std::to_string(port_));
  // The policy brings its own trailing comma, so leaving it out keeps the JSON valid.
  std::string cfg = R"({"log":{"loglevel":"warning"},)" +
                    (policyJSON.empty() ? std::string() : R"("policy":)" + policyJSON + ",") + R"("inbounds":[)" + in +
                    R"(],"outbounds":[{"protocol":"freedom"}]})";
  // The port in the file name keeps several servers that share one directory apart.
  path_ = dir.File("v2ray-" + std::to_string(port_) + ".json");
  dir.Write("v2ray-" + std::to_string(port_) + ".json", cfg);
  Start();
}

// The path, port and process object are kept, so Start can run the same configuration again.
void V2ray::Stop() {
  if (proc_) proc_->Stop();
  ok_ = false;
}

bool V2ray::Start() {
  // Call Stop before restarting a live server: the new Process is built before the assignment
  // destroys the old one, and both want the same port.
  proc_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{testsupport::FindBinary("v2ray"), "-config", path_}, netns_);
  ok_ = testsupport::WaitTCP(host_ + ":" + std::to_string(port_), std::chrono::seconds(10), netns_);
  return ok_;
}

TestCert MakeTestCert(const testsupport::TempDir& dir) {
  TestCert t;
  std::string d = dir.path();
  // The steps are chained with &&, so the first failure ends the run and the result keeps ok
  // false. The names go in through ext.cnf at signing, as openssl x509 -req does not by default
  // copy extensions from the request.
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=zephlin-test-ca >/dev/null 2>&1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=server.test >/dev/null 2>&1"
      " && printf 'subjectAltName=DNS:server.test,IP:127.0.0.1\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile ext.cnf >/dev/null 2>&1";
  if (!testsupport::Run(cmd).ok()) return t;
  // An unreadable file gives an empty string, which the ok check below catches.
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  t.caPEM = slurp(dir.File("ca.pem"));
  t.certPEM = slurp(dir.File("server.pem"));
  t.certFile = dir.File("server.pem");
  t.keyFile = dir.File("server.key");
  t.ok = !t.caPEM.empty() && !t.certPEM.empty();
  return t;
}

// Turns the lines "A" and "B" into ["A","B"], skipping blank ones. Nothing is escaped, which suits
// PEM because its lines hold no quotes or backslashes.
std::string PemLinesJSON(const std::string& pem) {
  std::string out = "[";
  std::istringstream in(pem);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    out += (first ? "\"" : ",\"") + line + "\"";
    first = false;
  }
  return out + "]";
}

// Failures come back as text in angle brackets instead of an error, so a comparison with the
// expected body fails and shows what happened. The tests also match on the "<no header:" form, so
// keep its wording.
std::string FetchPage(const base::StreamConnPtr& conn) {
  static const std::string req = "GET / HTTP/1.0\r\nHost: page.test\r\n\r\n";
  conn->SetReadDeadline(base::Now() + base::seconds(20));
  if (conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err) return "<write failed>";
  std::string got;
  uint8_t buf[16384];
  for (;;) {
    auto r = conn->Read(buf);
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  size_t at = got.find("\r\n\r\n");
  return at == std::string::npos ? "<no header: " + got.substr(0, 200) + ">" : got.substr(at + 4);
}

}  // namespace enginetest
