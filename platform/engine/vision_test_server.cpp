/*
 * Runs a small VLESS server over TLS for tests: an accept thread gives each connection a worker,
 * which does the TLS handshake and calls ServeVless. That reads the request header, dials the IPv4
 * target and relays with one thread per direction. Both directions share one TrafficState, so a
 * ClientHello unpadded on the uplink lets the downlink recognise the ServerHello. Each direction
 * starts padded when the Vision flow was asked for, then moves to plain TLS or straight to the
 * socket. Counters and the last error go to the stats object.
 */
#include "platform/engine/vision_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/engine/vision.h"

namespace engine::visiontest {

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
  // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into a
  // false result instead of SIGPIPE.
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int dialTarget(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The TLS side of one connection; SSL calls are serialised by `mu`, and a
// read is only started once the socket is readable (or TLS holds data).
struct TLSSide : SecureSide {
  TLSSide(SSL* s, int f) : ssl(s), fd(f) {}
  SSL* ssl;
  int fd;
  std::mutex mu;

  ssize_t Read(uint8_t* out, size_t max) override {
    for (;;) {
      {
        std::lock_guard lk(mu);
        // Data already inside OpenSSL does not make the socket readable, so it must be read before
        // poll, which could otherwise wait without end.
        if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl)) {
          size_t n = 0;
          int rc = SSL_read_ex(ssl, out, max, &n);
          if (rc == 1) return static_cast<ssize_t>(n);
          int e = SSL_get_error(ssl, rc);
          if (e == SSL_ERROR_ZERO_RETURN) return 0;
          if (e != SSL_ERROR_WANT_READ) return -1;
        }
      }
      // mu is not held while waiting, so the other direction can write to an idle client.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) return -1;
      std::lock_guard lk(mu);
      size_t n = 0;
      int rc = SSL_read_ex(ssl, out, max, &n);
      if (rc == 1) return static_cast<ssize_t>(n);
      int e = SSL_get_error(ssl, rc);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ) continue;
      return -1;
    }
  }
  bool Write(const uint8_t* p, size_t n) override {
    std::lock_guard lk(mu);
    size_t w = 0;
    return n == 0 || SSL_write_ex(ssl, p, n, &w) == 1;
  }
  void CloseNotify() override {
    std::lock_guard lk(mu);
    SSL_shutdown(ssl);
  }
};

}  // namespace

VisionServer::VisionServer(std::array<uint8_t, 16> id, const std::string& certPEM, const std::string& keyPEM,
                           const std::string& listenIPv4)
    : id_(id) {
  // OpenSSL writes to the socket with write(2): a client that goes away
  // mid-reply must not end the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx_, 0);
  // Without read-ahead OpenSSL takes no bytes past the current record, so raw bytes sent after the
  // last one stay in the socket for recv.
  SSL_CTX_set_read_ahead(ctx_, 0);
  {
    BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, leaf);
    // The context holds its own reference to the leaf, so it is freed here; the extra certificates
    // below pass to the context and must not be.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx_, extra);
    // The loop ends on a failed PEM read, which leaves an entry in this thread's error queue;
    // SSL_get_error looks at that queue.
    ERR_clear_error();
    BIO_free(b);
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);
    BIO_free(kb);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, listenIPv4.c_str(), &a.sin_addr);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  // Port 0 was bound, so the kernel chose one; it is read back here.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters: the accept thread is joined first, so no worker can be added after the list
// is taken; the sockets are then shut down to free workers blocked on them; the context goes last,
// once no worker uses it.
VisionServer::~VisionServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
  SSL_CTX_free(ctx_);
}

std::string VisionStats::LastError() const {
  std::lock_guard lk(mu);
  return lastError;
}

void VisionStats::Fail(const std::string& e) {
  std::lock_guard lk(mu);
  lastError = e;
}

void VisionServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // Frees the session on every return; tls only borrows the pointer.
  std::unique_ptr<SSL, decltype(&SSL_free)> guard(ssl, SSL_free);
  if (SSL_accept(ssl) != 1) {
    stats_.Fail("tls accept failed");
    return;
  }
  TLSSide tls(ssl, fd);
  ServeVless(tls, fd, id_, stats_);
}

void ServeVless(SecureSide& tls, int fd, const std::array<uint8_t, 16>& id_, VisionStats& stats) {
  // The request header.
  std::vector<uint8_t> in;
  // Reads until in holds n bytes in total and asks for no more, so payload after the header stays
  // in tls.
  auto need = [&](size_t n) -> bool {
    uint8_t b[4096];
    while (in.size() < n) {
      ssize_t r = tls.Read(b, std::min(sizeof b, n - in.size()));
      if (r <= 0) return false;
      in.insert(in.end(), b, b + r);
    }
    return true;
  };
  if (!need(18) || in[0] != 0 || !std::equal(id_.begin(), id_.end(), in.begin() + 1)) {
    stats.Fail("bad request header");
    return;
  }
  size_t addonsLen = in[17];
  if (!need(18 + addonsLen + 4)) return;
  std::string flow;
  // Tag 0x0a is protobuf field 1 with a length; for the 16-byte flow name in[19] is 16, addonsLen
  // is 18, and the command follows at offset 36.
  if (addonsLen >= 2 && in[18] == 0x0a && in[19] + 2u <= addonsLen) {
    flow.assign(reinterpret_cast<const char*>(in.data()) + 20, in[19]);
  }
  size_t at = 18 + addonsLen;
  const uint8_t cmd = in[at];
  const uint16_t port = static_cast<uint16_t>((in[at + 1] << 8) | in[at + 2]);
  const uint8_t atyp = in[at + 3];
  at += 4;
  std::string host;
  if (atyp == 1) {
    if (!need(at + 4)) return;
    host = std::to_string(in[at]) + "." + std::to_string(in[at + 1]) + "." + std::to_string(in[at + 2]) + "." +
           std::to_string(in[at + 3]);
    at += 4;
  } else {
    stats.Fail("only IPv4 targets");
    return;
  }
  if (cmd != 1) {
    stats.Fail("only TCP");
    return;
  }
  const bool vision = flow == vision::kFlow;
  if (vision) ++stats.visionFlows;
  int target = dialTarget(host, port);
  if (target < 0) {
    stats.Fail("target unreachable");
    return;
  }
  std::vector<uint8_t> early(in.begin() + static_cast<long>(at), in.end());
  auto st = std::make_shared<vision::TrafficState>();

  // Uplink: client -> target.
  std::thread up([&, early]() mutable {
    vision::Unpadder unpad(id_);
    std::vector<uint8_t> buf(64 * 1024), out;
    bool padding = vision, direct = false;
    std::vector<uint8_t> pending = std::move(early);
    for (;;) {
      // Bytes left after the frame that ended padding are still in pending, so they are written
      // before anything new is read, also when direct is now set.
      if (pending.empty()) {
        ssize_t r = direct ? ::recv(fd, buf.data(), buf.size(), 0) : tls.Read(buf.data(), buf.size());
        if (r <= 0) break;
        pending.assign(buf.begin(), buf.begin() + r);
      }
      if (!padding) {
        if (!writeAll(target, pending.data(), pending.size())) break;
        pending.clear();
        continue;
      }
      out.clear();
      auto step = unpad.Feed(pending, out);
      if (step.err) {
        stats.Fail(step.err.Text());
        break;
      }
      // Filtering before the write sets clientHello before the target can answer, so the downlink
      // does not miss the ServerHello.
      if (!out.empty()) vision::FilterTLS(*st, out);
      if (!writeAll(target, out.data(), out.size())) break;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(step.used));
      if (step.ended) {
        padding = false;
        if (*step.ended == vision::kDirect) {
          direct = true;
          ++stats.directUp;
        }
      }
    }
    ::shutdown(target, SHUT_WR);
  });

  // Downlink: target -> client, the response header first.
  {
    vision::Padder pad(id_);
    std::vector<uint8_t> buf(64 * 1024), frame;
    bool padding = vision, direct = false;
    static const uint8_t kResponse[] = {0, 0};
    bool ok = tls.Write(kResponse, 2);
    for (; ok;) {
      ssize_t r = ::recv(target, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      std::span<const uint8_t> data(buf.data(), static_cast<size_t>(r));
      frame.clear();
      if (direct) {
        if (!writeAll(fd, data.data(), data.size())) break;
        stats.directDownBytes += data.size();
        continue;
      }
      if (!padding) {
        if (!tls.Write(data.data(), data.size())) break;
        continue;
      }
      vision::FilterTLS(*st, data);
      uint8_t c = vision::NextCommand(*st, st->downlink, data);
      pad.Frame(data, c, frame);
      if (!tls.Write(frame.data(), frame.size())) break;
      // The flags change once the frame went out through TLS; later data goes unframed, either
      // through TLS or, after kDirect, on the socket itself.
      if (c != vision::kContinue) padding = false;
      if (c == vision::kDirect) {
        direct = true;
        ++stats.directDown;
      }
    }
    // After direct copy a close_notify would be a TLS record inside the raw stream, so only the
    // socket is shut down.
    if (!direct) tls.CloseNotify();
    ::shutdown(fd, SHUT_WR);
  }
  // The uplink thread uses target and this function's locals by reference, so the join comes
  // before the close and the return.
  up.join();
  ::close(target);
}

}  // namespace engine::visiontest
