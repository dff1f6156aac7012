// Peers of the engine's integration tests: a page server, v2ray with given
// inbounds, a test CA with a server certificate.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace enginetest {

// Serves `body` to every HTTP request on 127.0.0.1.
class PageServer {
 public:
  explicit PageServer(std::string body);
  ~PageServer();
  uint16_t port() const { return port_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::unique_ptr<base::TCPListener> ln_;
  uint16_t port_ = 0;
  std::thread th_;
};

// A body of `n` bytes that no simple framing bug leaves intact.
std::string PatternBody(size_t n);

// v2ray with one inbound (JSON of the inbound object, "PORT" replaced by
// the port it listens on) and a freedom outbound.
class V2ray {
 public:
  V2ray(const std::string& inboundJSON, const testsupport::TempDir& dir);
  // The same inside network namespace `netns`, reached on `host` (the
  // inbound's "listen").
  V2ray(const std::string& inboundJSON, const testsupport::TempDir& dir, const std::string& netns,
        const std::string& host);
  // The same with the server's own "policy" object (JSON).
  V2ray(const std::string& inboundJSON, const testsupport::TempDir& dir, const std::string& netns,
        const std::string& host, const std::string& policyJSON);
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }
  // Ends the server (its port closes).
  void Stop();
  // Starts it again on the same port with the same configuration; true once
  // it listens.
  bool Start();

 private:
  uint16_t port_ = 0;
  bool ok_ = false;
  std::string path_, netns_, host_ = "127.0.0.1";
  std::unique_ptr<testsupport::Process> proc_;
};

// A test CA and a certificate for "server.test" and 127.0.0.1 signed by it.
struct TestCert {
  std::string caPEM, certFile, keyFile, certPEM;
  bool ok = false;
};
TestCert MakeTestCert(const testsupport::TempDir& dir);

// JSON list of the PEM's lines, for "certificate": [...].
std::string PemLinesJSON(const std::string& pem);

// GET / through `conn`, returning the body (after the header).
std::string FetchPage(const base::StreamConnPtr& conn);

}  // namespace enginetest
