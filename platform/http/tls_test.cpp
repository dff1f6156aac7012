#include "platform/http/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/scratch.h"
#include "platform/base/sysnet.h"
#include "platform/http/client.h"
#include "platform/http/tls_test_server.h"
#include "platform/http/transport.h"
#include "tests/support/support.h"

namespace http {
namespace {

// The record buffers (about 16 KiB each) OpenSSL's record layer takes,
// counted per thread; installed as the binary starts, before OpenSSL
// allocates anything.
thread_local size_t recordBuffersTaken = 0;
void countRecordBuffer(size_t n, const char* file) {
  if (n >= 16 * 1024 && file && std::strstr(file, "ssl/record/")) ++recordBuffersTaken;
}
void* countingMalloc(size_t n, const char* file, int) {
  countRecordBuffer(n, file);
  return std::malloc(n);
}
void* countingRealloc(void* p, size_t n, const char* file, int) {
  countRecordBuffer(n, file);
  return std::realloc(p, n);
}
void countingFree(void* p, const char*, int) { std::free(p); }
const bool recordBuffersCounted = CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) == 1;

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// A one-CA PKI and a TLS server on 127.0.0.1 that answers every request
// with a fixed HTTP response and records the SNI it was given.
class TLSServer {
 public:
  explicit TLSServer(const char* san, bool echo = false) : echo_(echo) {
    caKey_ = newKey();
    ca_ = NewTestCert(caKey_, "Test Root", nullptr, nullptr, "", true);
    leafKey_ = newKey();
    leaf_ = NewTestCert(leafKey_, "leaf", ca_, caKey_, san, false);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf_);
    SSL_CTX_use_PrivateKey(ctx_, leafKey_);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TLSServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(leaf_);
    X509_free(ca_);
    EVP_PKEY_free(leafKey_);
    EVP_PKEY_free(caKey_);
  }
  std::string CAPEM() const { return CertPEM(ca_); }
  // The SHA-256 digest of the leaf certificate (DER), as pins hold it.
  std::string LeafSHA256() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(leaf_, EVP_sha256(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }
  int Port() const { return port_; }
  std::string SNI() {
    std::lock_guard lk(mu_);
    return sni_;
  }
  std::string Request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      const bool accepted = SSL_accept(ssl) == 1;
      if (accepted && echo_) {
        char buf[16 * 1024];
        for (;;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
        }
        SSL_shutdown(ssl);
      } else if (accepted) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lk(mu_);
          sni_ = name ? name : "";
          request_ = req;
        }
        const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
        SSL_write(ssl, resp, sizeof resp - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  bool echo_;
  EVP_PKEY* caKey_;
  X509* ca_;
  EVP_PKEY* leafKey_;
  X509* leaf_;
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string sni_;
  std::string request_;
};

// Dials 127.0.0.1 whatever the host name, so certificate names can be
// tested without a resolver.
DialFunc loopbackDial() {
  return [](const base::Context& ctx, std::string_view addr) {
    std::string port(addr.substr(addr.rfind(':') + 1));
    return base::DialTCP(ctx, "127.0.0.1:" + port);
  };
}

struct Outcome {
  std::string body;
  base::Error err;
};

Outcome get(const std::string& url, const std::string& roots) {
  TransportOptions t;
  t.dial = loopbackDial();
  t.tlsRootsPEM = roots;
  ClientOptions o;
  o.transport = std::make_shared<Transport>(t);
  Client client(o);
  auto req = NewRequest({}, "GET", url);
  auto resp = client.Do(std::move(*req));
  if (!resp) return {"", resp.error()};
  auto all = (*resp)->ReadBody(1024);
  return {all.data, all.err};
}

TEST(TLSTest, VerifiedRequestSendsServerName) {
  TLSServer srv("DNS:server.test");
  auto out = get("https://Server.Test:" + std::to_string(srv.Port()) + "/x", srv.CAPEM());
  EXPECT_TRUE(out.err.ok()) << out.err.Text();
  EXPECT_EQ(out.body, "secret");
  EXPECT_EQ(srv.SNI(), "server.test");
  EXPECT_EQ(srv.Request().rfind("GET /x HTTP/1.1\r\n", 0), 0u) << srv.Request();
}

TEST(TLSTest, IPAddressNamesAreCheckedAgainstIPEntries) {
  TLSServer srv("IP:127.0.0.1");
  auto out = get("https://127.0.0.1:" + std::to_string(srv.Port()) + "/", srv.CAPEM());
  EXPECT_TRUE(out.err.ok()) << out.err.Text();
  EXPECT_EQ(srv.SNI(), "");  // no SNI for an address
}

TEST(TLSTest, RefusesWrongNameAndUnknownIssuer) {
  TLSServer srv("DNS:server.test");
  std::string port = std::to_string(srv.Port());
  struct Case {
    std::string url;
    std::string roots;
  } cases[] = {
      {"https://other.test:" + port + "/", srv.CAPEM()},
      {"https://evil.server.test:" + port + "/", srv.CAPEM()},
      {"https://127.0.0.1:" + port + "/", srv.CAPEM()},
      {"https://server.test:" + port + "/", ""},  // the system store does not know the test root
  };
  for (const auto& tc : cases) {
    auto out = get(tc.url, tc.roots);
    ASSERT_FALSE(out.err.ok()) << tc.url;
    EXPECT_NE(out.err.Text().find("tls: failed to verify certificate"), std::string::npos)
        << tc.url << ": " << out.err.Text();
    EXPECT_EQ(out.body, "");
  }
}

// A verified TLS connection to `srv` (an echo server for server.test).
base::Result<base::StreamConnPtr> echoClient(const TLSServer& srv) {
  auto raw = base::DialTCP({}, "127.0.0.1:" + std::to_string(srv.Port()));
  if (!raw) return raw.error();
  TLSClientConfig cfg;
  cfg.serverName = "server.test";
  cfg.rootsPEM = srv.CAPEM();
  return TLSClient({}, *raw, cfg);
}

TEST(TLSTest, ConcurrentReadAndWrite) {
  TLSServer srv("DNS:server.test", /*echo=*/true);
  auto conn = echoClient(srv);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  std::vector<uint8_t> sent(1 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Plain writes take turns with gathered ones (an empty part, one larger
  // than a record).
  auto* gather = dynamic_cast<base::GatherWriter*>(conn->get());
  ASSERT_NE(gather, nullptr);
  std::thread writer([&] {
    bool gathered = false;
    for (size_t off = 0; off < sent.size(); gathered = !gathered) {
      if (!gathered) {
        size_t n = std::min<size_t>(3000, sent.size() - off);
        ASSERT_TRUE((*conn)->Write({sent.data() + off, n}).err.ok());
        off += n;
        continue;
      }
      std::vector<std::span<const uint8_t>> parts;
      for (size_t want : {size_t{1000}, size_t{0}, size_t{20000}, size_t{7}}) {
        size_t n = std::min(want, sent.size() - off);
        parts.push_back({sent.data() + off, n});
        off += n;
      }
      auto r = gather->WriteGather(parts);
      ASSERT_TRUE(r.err.ok());
      ASSERT_EQ(r.n, size_t(parts[0].size() + parts[2].size() + parts[3].size()));
    }
  });
  std::vector<uint8_t> got(sent.size());
  auto r = base::ReadFull(**conn, got);
  writer.join();
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_TRUE(got == sent);
  // Between writes the connection holds no output buffer of its own.
  EXPECT_EQ(base::ScratchPool::Shared().Lent(), 0u);
  (*conn)->Close();
}

// A copy loop waits for input before it takes a buffer: it waits while the
// server is silent, returns once a record comes, and at once while bytes of
// a record are already decrypted and not yet read.
TEST(TLSTest, WaitReadableWaitsForRecordsAndSeesDecryptedBytes) {
  TLSServer srv("DNS:server.test", /*echo=*/true);
  auto conn = echoClient(srv);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_NE(dynamic_cast<base::ReadWaiter*>(conn->get()), nullptr);
  auto waitAsync = [&] { return std::async(std::launch::async, [&] { base::WaitReadable(**conn); }); };
  const auto settle = std::chrono::milliseconds(30);
  const auto bound = std::chrono::seconds(5);
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };

  // One round trip first: the server's session tickets are taken with it.
  ASSERT_TRUE((*conn)->Write(bytes("x")).err.ok());
  uint8_t one[1];
  ASSERT_EQ((*conn)->Read(one).n, 1u);

  auto w = waitAsync();
  EXPECT_EQ(w.wait_for(settle), std::future_status::timeout) << "returned while the server was silent";
  const std::string msg = "a record of thirty-four bytes, ok.";
  ASSERT_TRUE((*conn)->Write(bytes(msg)).err.ok());
  ASSERT_EQ(w.wait_for(bound), std::future_status::ready);
  std::vector<uint8_t> part(10);
  auto r = (*conn)->Read(part);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_EQ(r.n, part.size());
  // The rest of the record is decrypted already: no wait.
  w = waitAsync();
  ASSERT_EQ(w.wait_for(bound), std::future_status::ready);
  std::vector<uint8_t> rest(msg.size() - part.size());
  ASSERT_TRUE(base::ReadFull(**conn, rest).err.ok());
  EXPECT_EQ(std::string(part.begin(), part.end()) + std::string(rest.begin(), rest.end()), msg);
  // Closing releases a wait.
  w = waitAsync();
  EXPECT_EQ(w.wait_for(settle), std::future_status::timeout);
  (*conn)->Close();
  EXPECT_EQ(w.wait_for(bound), std::future_status::ready);
}

// A quiet connection holds no record buffer: reading the server's session
// tickets (messages after the handshake) makes OpenSSL set up a write
// buffer of about 16 KiB, which it would otherwise keep until the next write.
TEST(TLSTest, QuietConnectionKeepsNoRecordBufferAfterSessionTickets) {
#if defined(ZEPHLIN_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator does not report the heap in use";
#endif
  TLSServer srv("DNS:server.test", /*echo=*/true);
  auto conn = echoClient(srv);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Heap in use while a read waits on the quiet connection; the write after
  // it ends the wait with the echo.
  auto inUseWhileQuiet = [&] {
    auto reader = std::async(std::launch::async, [&] {
      uint8_t b[1];
      return (*conn)->Read(b).n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long inUse = static_cast<long>(mallinfo2().uordblks);
    uint8_t q[1] = {'q'};
    EXPECT_TRUE((*conn)->Write(q).err.ok());
    EXPECT_EQ(reader.get(), 1u);
    return inUse;
  };
  // The first wait reads the tickets; by the second, a write has released
  // the write buffer in any case.  The server, idle in its read, holds the
  // same at both points.
  const long afterTickets = inUseWhileQuiet();
  const long afterWrite = inUseWhileQuiet();
  EXPECT_LT(afterTickets - afterWrite, 8 * 1024) << "after the tickets " << afterTickets << ", after a write "
                                                 << afterWrite;
}

// A streaming read keeps its record buffer from record to record while more
// is at hand (here: every record already at the socket), and gives it back
// only once a read waits for the quiet server; the next record then takes a
// buffer again.
TEST(TLSTest, StreamingReadKeepsItsRecordBufferUntilItWaits) {
  ASSERT_TRUE(recordBuffersCounted) << "OpenSSL allocated before the test binary could count its allocations";
  TLSServer srv("DNS:server.test", /*echo=*/true);
  auto raw = base::DialTCP({}, "127.0.0.1:" + std::to_string(srv.Port()));
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  auto* control = dynamic_cast<base::RawControl*>(raw->get());
  ASSERT_NE(control, nullptr);
  // Room at the socket for every record echoed back.
  control->Control([](int fd) {
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  });
  TLSClientConfig cfg;
  cfg.serverName = "server.test";
  cfg.rootsPEM = srv.CAPEM();
  auto conn = TLSClient({}, *raw, cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  constexpr size_t kRecords = 16, kRecord = 16384;
  std::string sent(kRecords * kRecord, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 11 + i / 509);
  ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(sent.data()), sent.size()}).err.ok());
  auto atSocket = [&] {
    int queued = 0;
    control->Control([&queued](int fd) { ::ioctl(fd, FIONREAD, &queued); });
    return static_cast<size_t>(queued);
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return atSocket() >= kRecords * (kRecord + 22); }))
      << "the echo did not arrive whole: " << atSocket() << " bytes at the socket";

  const uint64_t releasesBefore = TLSBufferReleases(**conn);
  auto streamed = std::async(std::launch::async, [&] {
    recordBuffersTaken = 0;
    std::string got(sent.size(), '\0');
    auto r = base::ReadFull(**conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_TRUE(got == sent);
    return recordBuffersTaken;
  }).get();
  // The first read sets up a read and a write buffer; the records after it
  // take none.
  EXPECT_LE(streamed, 2u) << "record buffers taken while reading " << kRecords << " records that were all at hand";
  EXPECT_EQ(TLSBufferReleases(**conn), releasesBefore) << "buffers given back while records were at hand";

  // Nothing more is coming: the next read waits without buffers.
  auto waited = std::async(std::launch::async, [&] {
    recordBuffersTaken = 0;
    uint8_t b[16];
    auto r = (*conn)->Read(b);
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "ping");
    return recordBuffersTaken;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return TLSBufferReleases(**conn) > releasesBefore; }))
      << "the waiting read kept its buffers";
  ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>("ping"), 4}).err.ok());
  EXPECT_GE(waited.get(), 1u) << "the record after the wait found a buffer still held";
  (*conn)->Close();
}

// A scattered read takes every record already at hand in one call, and
// once it has bytes it never waits for more to fill its buffers.
TEST(TLSTest, ScatteredReadTakesTheRecordsAtHandAndNeverWaitsForMore) {
  TLSServer srv("DNS:server.test", /*echo=*/true);
  auto raw = base::DialTCP({}, "127.0.0.1:" + std::to_string(srv.Port()));
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  auto* control = dynamic_cast<base::RawControl*>(raw->get());
  ASSERT_NE(control, nullptr);
  TLSClientConfig cfg;
  cfg.serverName = "server.test";
  cfg.rootsPEM = srv.CAPEM();
  auto conn = TLSClient({}, *raw, cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto* scatter = dynamic_cast<base::ScatterReader*>(conn->get());
  ASSERT_NE(scatter, nullptr);
  auto atSocket = [&] {
    int queued = 0;
    control->Control([&queued](int fd) { ::ioctl(fd, FIONREAD, &queued); });
    return static_cast<size_t>(queued);
  };
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(16384));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  // Reads on a task of its own, so a read that waits fails the test rather than hanging it.
  auto scatterRead = [&]() -> base::IoResult {
    auto f = std::async(std::launch::async, [&] { return scatter->ReadScatter(spans); });
    if (f.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "the scattered read waited for more than was at hand";
      (*conn)->Close();
    }
    return f.get();
  };

  constexpr size_t kRecords = 4, kRecord = 16384;
  std::string sent(kRecords * kRecord, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 331);
  ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(sent.data()), sent.size()}).err.ok());
  ASSERT_TRUE(testsupport::Eventually([&] { return atSocket() >= kRecords * (kRecord + 22); }))
      << "the echo did not arrive whole: " << atSocket() << " bytes at the socket";
  auto r = scatterRead();
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_EQ(r.n, sent.size()) << "one call should take all " << kRecords << " records at hand";
  std::string got;
  for (const auto& b : bufs) got.append(reinterpret_cast<const char*>(b.data()), b.size());
  EXPECT_TRUE(got.substr(0, sent.size()) == sent);

  ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>("ping"), 4}).err.ok());
  r = scatterRead();
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bufs[0].data()), r.n), "ping");
  (*conn)->Close();
}

// Pinned connections share a context without the system store, verified
// ones one with it: whatever order they come in, a pin is the whole check
// of the one and never loosens the other.
TEST(TLSTest, PinnedAndVerifiedConnectionsKeepTheirOwnChecks) {
  ::signal(SIGPIPE, SIG_IGN);  // the server may write to a client that refused it
  TLSServer srv("DNS:server.test", /*echo=*/true);
  struct Case {
    const char* name;
    bool verifyChain;
    std::vector<std::string> pins;
    const char* error;  // empty: the connection carries data
  } cases[] = {
      {"pinned", false, {srv.LeafSHA256()}, ""},
      {"verified by the system store", true, {}, "tls: failed to verify certificate"},
      {"wrong pin", false, {std::string(32, 'x')}, "holds no pinned certificate"},
      {"pinned again", false, {std::string(32, 'x'), srv.LeafSHA256()}, ""},
      {"verified and pinned", true, {srv.LeafSHA256()}, "tls: failed to verify certificate"},
      {"neither", false, {}, "cannot be turned off without a pinned certificate"},
  };
  for (const auto& tc : cases) {
    auto raw = base::DialTCP({}, "127.0.0.1:" + std::to_string(srv.Port()));
    ASSERT_TRUE(raw.ok());
    TLSClientConfig cfg;
    cfg.serverName = "server.test";
    cfg.verifyChain = tc.verifyChain;
    cfg.pinnedCertSHA256 = tc.pins;
    auto conn = TLSClient({}, *raw, cfg);
    if (*tc.error) {
      ASSERT_FALSE(conn.ok()) << tc.name;
      EXPECT_NE(conn.error().Text().find(tc.error), std::string::npos) << tc.name << ": " << conn.error().Text();
      (*raw)->Close();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << tc.name << ": " << conn.error().Text();
    const std::string ping = "ping";
    ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}).err.ok()) << tc.name;
    std::vector<uint8_t> got(ping.size());
    EXPECT_TRUE(base::ReadFull(**conn, got).err.ok()) << tc.name;
    EXPECT_EQ(std::string(got.begin(), got.end()), ping) << tc.name;
    (*conn)->Close();
  }
}

TEST(TLSTest, HandshakeIsBoundedByTheContext) {
  // A listener that accepts and never speaks.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto raw = base::DialTCP({}, (*l)->Addr().String());
  ASSERT_TRUE(raw.ok());
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer.ok());
  TLSClientConfig cfg;
  cfg.serverName = "server.test";
  cfg.handshakeTimeout = base::milliseconds(100);
  auto out = TLSClient({}, *raw, cfg);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::IsTimeout(out.error())) << out.error().Text();
}

}  // namespace
}  // namespace http
