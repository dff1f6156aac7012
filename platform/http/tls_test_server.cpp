/*
 * Builds throwaway certificates with OpenSSL and runs a TLS server on loopback that forwards
 * decrypted bytes to a plain backend. TestPKI signs downwards from root to leaf, and TLSTestFront
 * loads the leaf, its key and the intermediate into one SSL_CTX that its connections share. An
 * acceptor thread records each accepted socket in `fds_` and starts a worker running serve().
 * Shutdown depends on order: raise `stop_`, wake the blocked threads, join them, and only then
 * close sockets and free the context.
 */
#include "platform/http/tls_test_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/base/netaddr.h"

namespace http {
namespace {

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For a self-signed certificate the caller passes the certificate itself as `issuer`.
  // X509_add_ext stores a copy, so the extension built here is still freed below.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

X509* NewTestCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const std::string& san, bool ca) {
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  // Serials are shared by the whole process: the first certificate gets 1000, the next 1001, so
  // one issuer never repeats a serial.
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    addExt(cert, signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers the fields and extensions set above. `issuer`
  // and `issuerKey` belong together: the name comes from one and the signature from the other.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

namespace {

std::string spkiHex(X509* cert) {
  unsigned char* der = nullptr;
  // With a null `der`, i2d allocates the buffer itself, hence the OPENSSL_free after hashing. The
  // 32-byte digest becomes 64 hex digits, with a byte of 10 written as "0a".
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out;
  for (unsigned i = 0; i < mdLen; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

// Owns one reference to each key and certificate, released in ~TestPKI.
struct TestPKI::Impl {
  EVP_PKEY* rootKey = nullptr;
  EVP_PKEY* midKey = nullptr;
  EVP_PKEY* leafKey = nullptr;
  X509* root = nullptr;
  X509* mid = nullptr;
  X509* leaf = nullptr;
};

TestPKI::TestPKI(const std::vector<std::string>& names) : impl(std::make_unique<Impl>()) {
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (base::IPAddr::Parse(n) ? "IP:" : "DNS:") + n;
  }
  impl->rootKey = EVP_EC_gen("P-256");
  impl->midKey = EVP_EC_gen("P-256");
  impl->leafKey = EVP_EC_gen("P-256");
  // Names differ between PKIs, so that trusting several roots at once does
  // not mix up issuers.
  static std::atomic<int> seq{0};
  const int n = ++seq;
  const std::string rootName = fmt::format("Zephlin Test Root {}", n);
  const std::string midName = fmt::format("Zephlin Test Intermediate {}", n);
  // Each certificate needs its issuer's name and key, so the order is root, intermediate, leaf.
  impl->root = NewTestCert(impl->rootKey, rootName.c_str(), nullptr, nullptr, "", true);
  impl->mid = NewTestCert(impl->midKey, midName.c_str(), impl->root, impl->rootKey, "", true);
  impl->leaf = NewTestCert(impl->leafKey, "leaf", impl->mid, impl->midKey, san, false);
}

TestPKI::~TestPKI() {
  X509_free(impl->leaf);
  X509_free(impl->mid);
  X509_free(impl->root);
  EVP_PKEY_free(impl->leafKey);
  EVP_PKEY_free(impl->midKey);
  EVP_PKEY_free(impl->rootKey);
}

// The leaf comes first, as TLS servers expect; the root is left out because the client must
// already hold it.
std::string TestPKI::LeafChainPEM() const { return CertPEM(impl->leaf) + CertPEM(impl->mid); }

std::string TestPKI::LeafKeyPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, impl->leafKey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string TestPKI::RootPEM() const { return CertPEM(impl->root); }

std::string TestPKI::RootSPKIHex() const { return spkiHex(impl->root); }
std::string TestPKI::IntermediateSPKIHex() const { return spkiHex(impl->mid); }
std::string TestPKI::LeafSPKIHex() const { return spkiHex(impl->leaf); }

TLSTestFront::TLSTestFront(const TestPKI& pki, std::string backendAddr) : backend_(std::move(backendAddr)) {
  // A client that drops the connection must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // These three calls take their own references, so `pki` may be destroyed once the constructor
  // has returned.
  SSL_CTX_use_certificate(ctx, pki.impl->leaf);
  SSL_CTX_add1_chain_cert(ctx, pki.impl->mid);
  SSL_CTX_use_PrivateKey(ctx, pki.impl->leafKey);
  ctx_ = ctx;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reports it.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) std::abort();
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because the thread uses `fd_` and leads to workers that use `ctx_`.
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The lock pairs with the destructor: a new socket is either in `fds_` before the shutdown
      // loop runs, or this thread sees `stop_` and closes it.
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      ++accepted_;
      fds_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  });
}

TLSTestFront::~TLSTestFront() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // After this join no worker can be added, so `workers_` and `fds_` can be walked without the
  // lock.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  // Sockets are closed only after the workers end, so a descriptor number cannot be reused while
  // serve() still holds it.
  for (int c : fds_) ::close(c);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TLSTestFront::serve(int fd) {
  while (stall_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int back = -1;
  if (SSL_accept(ssl) == 1) {
    auto ap = base::AddrPort::Parse(backend_);
    sockaddr_storage ss{};
    socklen_t sl = ap ? ap->ToSockaddr(&ss) : 0;
    back = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (back >= 0 && ::connect(back, reinterpret_cast<sockaddr*>(&ss), sl) == 0) {
      char buf[16384];
      bool clientOpen = true;
      for (;;) {
        // Bytes already decrypted inside OpenSSL do not make the socket readable, so they are
        // drained before poll, which could otherwise wait on data that has already arrived.
        if (clientOpen && SSL_pending(ssl) > 0) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0 && ::send(back, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          continue;
        }
        pollfd p[2] = {{fd, static_cast<short>(clientOpen ? POLLIN : 0), 0}, {back, POLLIN, 0}};
        // The 200 ms timeout lets the loop notice `stop_` even when both sides are silent.
        if (::poll(p, 2, 200) < 0 || stop_) break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            // The client's end is passed on as a half-close, so the backend sees the end of input
            // and can still send the rest of its response.
            clientOpen = false;
            ::shutdown(back, SHUT_WR);
          } else if (::send(back, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            break;
          }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(back, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
        }
      }
      // Sends close_notify, so the client can tell a finished response from a cut connection.
      SSL_shutdown(ssl);
    }
  }
  if (back >= 0) ::close(back);
  // SSL_set_fd leaves the socket open when the SSL is freed; serve() only shuts it down, and the
  // destructor closes it.
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace http
