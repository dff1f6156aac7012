// TLS in front of a loopback test server, and a small PKI for it: a root,
// an intermediate and a leaf for the given names.
//
//   http::TestServer plain(handler);
//   http::TestPKI pki({"doh.test", "127.0.0.1"});
//   http::TLSTestFront front(pki, plain.Addr());
//   // https://doh.test:<front.Port()>/ with roots pki.RootPEM()
//
// Each accepted connection gets its own thread: the TLS handshake, then a
// byte pump to a fresh connection to the plain server until either side
// ends.  The destructor closes the listener and every connection and joins.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {

// A test certificate for `key`, signed by `issuer` (self-signed without
// one): a CA, or a leaf for the subject-alternative-name text `san`
// ("DNS:a.test,IP:127.0.0.1").  The caller frees it.
X509* NewTestCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const std::string& san, bool ca);
// The certificate in PEM.
std::string CertPEM(X509* cert);

class TestPKI {
 public:
  // `names`: DNS names and IP literals of the leaf.
  explicit TestPKI(const std::vector<std::string>& names);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string RootPEM() const;
  // The leaf and the intermediate (a server's chain), and the leaf's key.
  std::string LeafChainPEM() const;
  std::string LeafKeyPEM() const;
  // SHA-256 of each certificate's SubjectPublicKeyInfo, lower-case hex.
  std::string RootSPKIHex() const;
  std::string IntermediateSPKIHex() const;
  std::string LeafSPKIHex() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

class TLSTestFront {
 public:
  TLSTestFront(const TestPKI& pki, std::string backendAddr);
  ~TLSTestFront();
  TLSTestFront(const TLSTestFront&) = delete;
  TLSTestFront& operator=(const TLSTestFront&) = delete;

  int Port() const { return port_; }
  // Stalls every handshake (before the server's first byte) while set.
  void SetStall(bool stall) { stall_ = stall; }
  int Accepted() const { return accepted_; }

 private:
  void serve(int fd);

  void* ctx_;
  std::string backend_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

}  // namespace http
