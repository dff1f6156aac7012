/*
 * A REALITY server for tests, listening on loopback. An acceptor thread gives each connection a
 * worker, which gathers the ClientHello and tries to authenticate it. On success the worker
 * finishes a TLS handshake with a certificate bound to the auth key and relays the decrypted data
 * to the backend; on refusal it replays the recorded bytes to the fallback site and copies raw
 * bytes from then on. The mutex guards the connection lists, the stop flag and the last refusal,
 * which the test's thread reads while workers run.
 */
#include "platform/reality/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "platform/reality/test_tls13_server.h"
#include "platform/reality/verify.h"

namespace reality::testing {

std::string PublicKeyText(const std::array<uint8_t, 32>& key) {
  std::string out(45, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), key.data(), 32);
  // 32 bytes encode to 43 digits and one '='. The result is a form that ParsePublicKey accepts.
  out.resize(43);  // no padding, URL-safe
  for (char& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return out;
}

namespace {

// The caller owns the returned descriptor; -1 means no connection, with nothing left open.
int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies both ways until either side ends.
void pumpRaw(int a, int b) {
  uint8_t buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ten seconds without traffic end the copy, as does a poll error, so an idle pair cannot hold
    // its thread for good.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      // Hang-ups and errors also go through recv, so bytes still queued are passed on before the
      // end is seen as n <= 0.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(p[1 - i].fd, {buf, static_cast<size_t>(n)})) return;
    }
  }
}

// Owns the key, which has to stay alive while the TLS session signs with it; serve keeps this
// object on its stack for the whole connection.
struct CertAndKey {
  std::vector<uint8_t> der;
  EVP_PKEY* key = nullptr;
  ~CertAndKey() { EVP_PKEY_free(key); }
};

// An Ed25519 certificate whose signature is the HMAC of its key.
bool makeCertificate(const AuthKey& auth, CertAndKey& out) {
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!out.key) return false;
  std::array<uint8_t, 32> pub;
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(out.key, pub.data(), &len);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, out.key);
  // Signing normally first fills in the signature algorithm and encodes the signed part. Only then
  // is the signature value replaced, so the result is still a well-formed certificate.
  X509_sign(x, out.key, nullptr);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  // The value depends on the auth key, so only a side that derived the same key can compute or
  // check it for this public key.
  auto hmac = CertificateSignature(auth, pub);
  bool ok = ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), hmac.data(), static_cast<int>(hmac.size())) == 1;
  unsigned char* der = nullptr;
  int n = ok ? i2d_X509(x, &der) : -1;
  if (n > 0) out.der.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return n > 0;
}

}  // namespace

// The server's half of SealSessionId. Returns the fields only after the tag has matched, so a
// wrong key and a changed hello give the same error.
base::Result<SessionFields> OpenSessionId(std::span<const uint8_t> hello, const AuthKey& key) {
  if (hello.size() < kSessionIdOffset + 32 || hello[kSessionIdOffset - 1] != 32) {
    return base::NewError("no 32-byte session id");
  }
  std::vector<uint8_t> ad(hello.begin(), hello.end());
  // The client sealed with these bytes at zero, so the copy must be put back to that state; the
  // ciphertext and tag are read from the untouched hello.
  std::fill(ad.begin() + kSessionIdOffset, ad.begin() + kSessionIdOffset + 32, 0);
  const uint8_t* sid = hello.data() + kSessionIdOffset;
  uint8_t plain[16];
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), hello.data() + kRandomOffset + 20) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(c, plain, &n, sid, 16) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sid + 16)) == 1 &&
            EVP_DecryptFinal_ex(c, plain + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::NewError("the session id does not open");
  SessionFields f;
  f.version = {plain[0], plain[1], plain[2]};
  f.unixTime = uint32_t(plain[4]) << 24 | uint32_t(plain[5]) << 16 | uint32_t(plain[6]) << 8 | plain[7];
  std::copy(plain + 8, plain + 16, f.shortId.begin());
  return f;
}

TestServer::TestServer(TestServerConfig cfg) : cfg_(std::move(cfg)) {
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port is left at 0 so the system picks a free one; getsockname below reads it back for
  // Port().
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) std::abort();
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The lock covers both the stop check and the additions, so a connection accepted during
      // destruction is closed here and never gets a worker that the destructor would miss.
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  });
}

// Shutting the sockets down wakes threads blocked in accept, poll or recv. The acceptor is joined
// first because it alone adds workers. Client descriptors are closed only after the workers have
// ended, so none of them can touch a reused number. The lock is released before joining, since
// those threads take it too.
TestServer::~TestServer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  acceptor_.join();
  for (auto& t : workers_) t.join();
  for (int c : fds_) ::close(c);
}

std::string TestServer::LastRefusal() const {
  std::lock_guard lk(mu_);
  return lastRefusal_;
}

void TestServer::refuse(std::string why) {
  std::lock_guard lk(mu_);
  lastRefusal_ = std::move(why);
}

// Checks in turn the key share, the session id's seal, the short id and the clock, and records the
// first failure as the refusal. key is written only when all of them pass.
bool TestServer::authenticate(const std::vector<uint8_t>& message, AuthKey& key) {
  auto hello = ParseClientHello(message);
  if (!hello) {
    refuse(hello.error().Text());
    return false;
  }
  // The hello's X25519 key: its X25519 share, else the hybrid share's tail.
  const std::vector<uint8_t>* pub = nullptr;
  for (const auto& [g, data] : hello->keyShares) {
    if (g == 29 && data.size() == 32) {
      pub = &data;
      break;
    }
  }
  // Declared outside the block because pub may point into it until the key is derived.
  std::vector<uint8_t> tail;
  if (!pub) {
    for (const auto& [g, data] : hello->keyShares) {
      // In a 1216-byte hybrid share the first 1184 bytes are the ML-KEM part and the last 32 the
      // X25519 key.
      if (g == 0x11EC && data.size() == 1216) {
        tail.assign(data.end() - 32, data.end());
        pub = &tail;
        break;
      }
    }
  }
  if (!pub) {
    refuse("no X25519 key in the hello");
    return false;
  }
  auto k = DeriveAuthKey(cfg_.privateKey, std::span<const uint8_t, 32>(pub->data(), 32), hello->random);
  if (!k) {
    refuse(k.error().Text());
    return false;
  }
  auto f = OpenSessionId(message, *k);
  if (!f) {
    refuse(f.error().Text());
    return false;
  }
  if (std::find(cfg_.shortIds.begin(), cfg_.shortIds.end(), f->shortId) == cfg_.shortIds.end()) {
    refuse("unknown short id");
    return false;
  }
  // With a limit of 0 the client's time is ignored. Otherwise a difference in either direction
  // counts, and one equal to the limit still passes: with 60, a clock 60 seconds off is accepted
  // and 61 is not.
  if (cfg_.maxTimeDiffSeconds > 0) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (std::llabs(now - int64_t{f->unixTime}) > cfg_.maxTimeDiffSeconds) {
      refuse("client time too far off");
      return false;
    }
  }
  key = *k;
  return true;
}

// Runs one connection on its worker thread. It does not close fd, which the destructor does once
// the thread has ended.
void TestServer::serve(int fd) {
  // The hello's records, kept for a fallback that replays them.
  std::vector<uint8_t> consumed, message;
  for (;;) {
    auto rec = ReadRecord(fd, 5000);
    if (!rec || rec->empty()) return;
    // consumed keeps whole records, headers included, so the fallback can send exactly what the
    // client sent; message gets only the handshake bytes, without the 5-byte record header.
    consumed.insert(consumed.end(), rec->begin(), rec->end());
    if ((*rec)[0] != 0x16) break;
    message.insert(message.end(), rec->begin() + 5, rec->end());
    if (message.size() >= 4) {
      // The length is the 24-bit field after the type byte, plus the 4 header bytes: 01 00 02 00
      // gives 4 + 512 = 516. A hello may span several records, so reading goes on until that many
      // bytes are in, or stops at once if the length is over 65536.
      size_t want = 4 + (size_t(message[1]) << 16 | size_t(message[2]) << 8 | message[3]);
      if (message.size() >= want || want > 65536 + 4) break;
    }
  }

  AuthKey key{};
  if (!authenticate(message, key)) {
    ++fallenBack_;
    int back = cfg_.fallbackPort ? dialLoopback(cfg_.fallbackPort) : -1;
    // The recorded hello goes first, so the real site answers it as if the client had connected
    // directly.
    if (back >= 0 && WriteAll(back, consumed)) pumpRaw(fd, back);
    if (back >= 0) ::close(back);
    return;
  }

  // authenticate has already parsed the same bytes successfully, so the result can be dereferenced
  // below.
  auto hello = ParseClientHello(message);
  CertAndKey cert;
  if (!makeCertificate(key, cert)) {
    refuse("cannot make the certificate");
    return;
  }
  ServerOptions opt{cert.der, cert.key, cfg_.preferHybrid, cfg_.alpn};
  auto session = Session::Accept(fd, *hello, opt);
  if (!session) {
    refuse(session.error().Text());
    return;
  }
  // Counted after the handshake completes, so one that fails midway raises neither this counter
  // nor fallenBack_.
  ++authenticated_;
  lastGroup_ = (*session)->Group();
  // A handler set by the test takes over the session, and the backend is not dialled.
  if (cfg_.serve) {
    cfg_.serve(fd, **session);
    return;
  }

  int back = dialLoopback(cfg_.backendPort);
  if (back < 0) {
    (*session)->CloseNotify();
    return;
  }
  uint8_t buf[16384];
  bool clientOpen = true;
  for (;;) {
    pollfd p[2] = {{fd, static_cast<short>(clientOpen ? POLLIN : 0), 0}, {back, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0 || stop_) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto data = (*session)->Read(5000);
      if (!data || data->empty()) {
        // The client has finished sending, but the backend may still have replies. Only the
        // sending side towards it is shut, and the loop goes on until the backend closes too.
        clientOpen = false;
        ::shutdown(back, SHUT_WR);
      } else {
        // Counts decrypted bytes from the client, so it stays 0 for connections that fell back.
        backendBytes_ += data->size();
        if (!WriteAll(back, *data)) break;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(back, buf, sizeof buf, 0);
      // The close alert tells the client that the data ended on purpose and was not cut off.
      if (n <= 0) {
        (*session)->CloseNotify();
        break;
      }
      if (!(*session)->Write({buf, static_cast<size_t>(n)})) break;
    }
  }
  ::close(back);
}

}  // namespace reality::testing
