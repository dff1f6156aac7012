// The listener itself: one loopback TCP socket and its connections, all
// handled on the listener's serial queue.
#include "app/signin/auth_proof_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "app/common/serial_queue.h"
#include "platform/base/log.h"

namespace appsignin {
namespace {

// Bounds both the bytes buffered for a connection and the stack buffer of a single read.
constexpr size_t kHeadCap = 65536;
// Counts connections still waiting for a complete head. One accepted beyond that is closed at
// once.
constexpr size_t kMaxConnections = 16;
// How long a connection that got its final answer is drained before it is
// closed (closing with unread input would reset it and lose the answer).
constexpr auto kLingerAfterAnswer = std::chrono::seconds(2);

std::optional<uint16_t> loopbackPeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    return ntohs(a->sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return std::nullopt;
    return ntohs(a->sin6_port);
  }
  return std::nullopt;
}

// Writes to a non-blocking socket. When the send buffer is full it waits up to one second for
// room, then gives up; other errors end it quietly too. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a SIGPIPE that would end the process.
void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

}  // namespace

struct AuthProofListener::Impl {
  struct Conn {
    uint64_t id = 0;
    std::string buf;
  };

  AuthProofListenerOptions opts;
  // Everything below lives on `queue`.
  int64_t generation = 0;
  int listenFd = -1;
  std::map<int, Conn> connections;
  std::map<int, uint64_t> lingering;  // answered connections being drained, by id
  // Ids tell connections apart where descriptors cannot: the kernel reuses a closed number, and an
  // old timer must not close its new holder.
  uint64_t nextConnId = 1;
  std::optional<std::string> expectedRef;
  uint16_t port = 0;
  ProofCallback onProof;
  ReadyCallback readyCompletion;
  // Declared last, so it is destroyed before the state its tasks use.
  appcommon::SerialQueue queue{"roska.auth-proof-listener"};

  explicit Impl(AuthProofListenerOptions o) : opts(std::move(o)) {
    if (!opts.toMain) opts.toMain = [](std::function<void()> fn) { fn(); };
    if (!opts.log) opts.log = [](const std::string& line) { slog::Info(line); };
    // The lambda is needed because the function's third parameter has a default, which a
    // std::function of two arguments could not apply.
    if (!opts.peerOwner)
      opts.peerOwner = [](uint16_t peer, uint16_t local) { return loopbackPeerOwner(peer, local); };
  }

  // Empties readyCompletion before the callback runs, so a start is answered once however many
  // paths reach this point. The explicit null matters because a moved-from std::function has an
  // unspecified value.
  void answerReady(std::optional<uint16_t> p, std::optional<std::string> err) {
    if (!readyCompletion) return;
    auto cb = std::move(readyCompletion);
    readyCompletion = nullptr;
    opts.toMain([cb = std::move(cb), p, err = std::move(err)] { cb(p, err); });
  }

  // The watch goes before the close, since the number may be reused as soon as it is closed.
  void closeConnection(int fd) {
    queue.unwatch(fd);
    connections.erase(fd);
    close(fd);
  }

  // Ends the current listener and can be repeated. The reason reaches a caller only if its start
  // has not been answered yet. Connections without an answer are closed, while those in
  // `lingering` are left to drain.
  void shutDown(const std::string& reason) {
    ++generation;
    answerReady(std::nullopt, reason);
    if (listenFd >= 0) {
      queue.unwatch(listenFd);
      close(listenFd);
      listenFd = -1;
    }
    while (!connections.empty()) closeConnection(connections.begin()->first);
    expectedRef.reset();
    port = 0;
    onProof = nullptr;
  }

  void start(std::string ref, ProofCallback proofCb, ReadyCallback readyCb) {
    shutDown("superseded");
    if (!isValidRef(ref)) {
      // Answered directly, as readyCompletion is not yet set for this start.
      opts.toMain([readyCb = std::move(readyCb)] { readyCb(std::nullopt, "auth proof listener: invalid ref"); });
      return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel picks a free port, which becameReady reads back.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
      std::string err = std::strerror(errno);
      if (fd >= 0) close(fd);
      opts.toMain([readyCb = std::move(readyCb), err] { readyCb(std::nullopt, "auth proof listener: " + err); });
      return;
    }
    int64_t g = generation;
    listenFd = fd;
    expectedRef = std::move(ref);
    port = 0;
    onProof = std::move(proofCb);
    readyCompletion = std::move(readyCb);
    queue.watch(fd, [this, g] { acceptConnections(g); });
    // Posted rather than called, so a start or stop already in the queue runs first and this one
    // can be answered "superseded" without ever announcing a port.
    queue.post([this, g] { becameReady(g); });
    queue.postAfter(opts.readyTimeout, [this, g] {
      if (generation != g || !readyCompletion) return;
      opts.log("[auth-proof] listener not ready after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.readyTimeout).count()) + "s");
      shutDown("auth proof listener: timeout");
    });
  }

  void becameReady(int64_t g) {
    if (g != generation || listenFd < 0) return;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ntohs(a.sin_port) == 0) {
      shutDown("auth proof listener: no port");
      return;
    }
    port = ntohs(a.sin_port);
    opts.log("[auth-proof] loopback listener ready on port " + std::to_string(port));
    answerReady(port, std::nullopt);
    // The lifetime counts from readiness, not from start.
    queue.postAfter(opts.lifetime, [this, g] {
      if (generation != g) return;
      opts.log("[auth-proof] listener lifetime elapsed, closing");
      shutDown("expired");
    });
  }

  void acceptConnections(int64_t g) {
    for (;;) {
      if (g != generation || listenFd < 0) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // The listening socket is non-blocking, so an empty backlog ends the loop here instead of
      // stalling the queue.
      if (fd < 0) return;
      if (connections.size() >= kMaxConnections) {
        close(fd);
        continue;
      }
      auto peerPort = loopbackPeerPort(fd);
      if (!peerPort) {
        close(fd);
        continue;
      }
      // Only this user's programs (the browser it runs) may deliver a proof.
      auto owner = opts.peerOwner(*peerPort, port);
      // An owner that cannot be told is refused like a foreign one.
      if (!owner || *owner != getuid()) {
        opts.log("[auth-proof] connection from another user's program refused");
        close(fd);
        continue;
      }
      uint64_t id = nextConnId++;
      connections[fd] = Conn{id, {}};
      queue.watch(fd, [this, g, fd] { receiveHead(g, fd); });
      // Limits the time to send a complete head. An answered connection has left `connections`, so
      // the timer no longer finds it.
      queue.postAfter(opts.connectionTimeout, [this, g, fd, id] {
        auto it = connections.find(fd);
        if (generation == g && it != connections.end() && it->second.id == id) closeConnection(fd);
      });
    }
  }

  void receiveHead(int64_t g, int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    if (g != generation) {
      closeConnection(fd);
      return;
    }
    Conn& c = it->second;
    char chunk[kHeadCap];
    // Reads no more than the cap leaves: with 65000 bytes buffered, room is 536. The minimum of 1
    // avoids a zero-length recv, whose result of 0 would look like the peer closing.
    size_t room = std::max<size_t>(1, kHeadCap - std::min(kHeadCap, c.buf.size()));
    ssize_t n = recv(fd, chunk, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      closeConnection(fd);
      return;
    }
    c.buf.append(chunk, static_cast<size_t>(n));
    // The end marker is looked for first, so a head that ends exactly at the cap is still handled.
    if (c.buf.find("\r\n\r\n") != std::string::npos) {
      handleHead(fd);
    } else if (c.buf.size() >= kHeadCap) {
      opts.log("[auth-proof] request head over " + std::to_string(kHeadCap / 1024) + " KB cap, answering 431");
      answerAndClose(fd, headTooLargeResponse());
    }
  }

  void handleHead(int fd) {
    Conn& c = connections[fd];
    std::optional<std::string> proof;
    if (expectedRef && port != 0) proof = parseProofRequest(c.buf, *expectedRef, port);
    if (proof && onProof) {
      std::string ref = *expectedRef;
      // The ref is copied and the callback taken before shutDown, which clears both. The
      // connection also leaves the map first, or shutDown would close it before the browser got
      // its page.
      auto cb = std::move(onProof);
      queue.unwatch(fd);
      connections.erase(fd);
      shutDown("delivered");
      opts.log("[auth-proof] proof received on loopback, delivering");
      opts.toMain([cb = std::move(cb), ref, p = std::move(*proof)] { cb(ref, p); });
      answerAndLinger(fd, okResponse());
      return;
    }
    // A wrong request costs only its own connection; the listener stays open for the right one.
    answerAndClose(fd, notFoundResponse());
  }

  void answerAndClose(int fd, const std::string& response) {
    queue.unwatch(fd);
    connections.erase(fd);
    answerAndLinger(fd, response);
  }

  // Sends the final answer, then drains what the peer still sends until it
  // closes or a short time has passed, and closes.
  void answerAndLinger(int fd, const std::string& response) {
    sendAll(fd, response);
    // Closes only the sending side: the peer sees the end of the answer while this side can still
    // read its leftover input.
    shutdown(fd, SHUT_WR);
    uint64_t id = nextConnId++;
    lingering[fd] = id;
    queue.watch(fd, [this, fd] {
      char sink[4096];
      ssize_t n = recv(fd, sink, sizeof sink, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n > 0) return;
      endLinger(fd);
    });
    queue.postAfter(kLingerAfterAnswer, [this, fd, id] {
      auto it = lingering.find(fd);
      if (it != lingering.end() && it->second == id) endLinger(fd);
    });
  }

  void endLinger(int fd) {
    queue.unwatch(fd);
    lingering.erase(fd);
    close(fd);
  }

  // Also ends the draining connections, which shutDown leaves open.
  void closeAll() {
    shutDown("stopped");
    while (!lingering.empty()) endLinger(lingering.begin()->first);
  }
};

AuthProofListener& AuthProofListener::shared() {
  static AuthProofListener instance;
  return instance;
}

AuthProofListener::AuthProofListener(AuthProofListenerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

AuthProofListener::~AuthProofListener() {
  // Waits for the cleanup to finish on the queue, where this state belongs, before Impl is
  // destroyed.
  impl_->queue.sync([this] { impl_->closeAll(); });
}

void AuthProofListener::startListener(std::string ref, ProofCallback onProof, ReadyCallback readyCompletion) {
  impl_->queue.post([impl = impl_.get(), ref = std::move(ref), onProof = std::move(onProof),
                     readyCompletion = std::move(readyCompletion)]() mutable {
    impl->start(std::move(ref), std::move(onProof), std::move(readyCompletion));
  });
}

void AuthProofListener::stopListener() {
  impl_->queue.post([impl = impl_.get()] { impl->shutDown("stopped"); });
}

}  // namespace appsignin
