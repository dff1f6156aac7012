#include "platform/base/sysnet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/runtime.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace base {

namespace {

std::atomic<uint32_t> gMark{0};

// The shared machinery of a socket: the fd, its readiness as the reactor
// reports it, the deadlines, and the in-flight count that decides when the
// fd may really be closed (never while another call may still use it).
//
// Waiting: a call that found the socket not ready registers a Waiter and
// suspends (a pooled task) or sleeps (a thread).  The reactor's events count
// up the direction's sequence and wake its waiters; a wake (Close,
// shutdown, a deadline change, a context ending) wakes every waiter, which
// then re-checks.  A call reads the sequence before its system call and
// waits only while it has not moved since, so an event between the call
// that would block and the wait is not lost, and every waiter of a
// direction (a WaitReadable beside a Read) sees every event.
class FdCore final : public PollTarget {
 public:
  explicit FdCore(int fd) : fd_(fd) {}
  ~FdCore() override {
    // No event reaches this core once PollForget returns.
    {
      std::lock_guard lk(mu_);
      if (fd_ >= 0) closeFdLocked();
    }
    PollForget(pollKey_.load());
  }
  FdCore(const FdCore&) = delete;
  FdCore& operator=(const FdCore&) = delete;

  // Brackets one operation on the fd.  Enter fails once the socket is closed.
  int Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return -1;
    ++users_;
    return fd_;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    if (--users_ == 0 && closed_ && fd_ >= 0) closeFdLocked();
  }

  Error Close() {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    if (users_ == 0) {
      closeFdLocked();
    } else {
      ::shutdown(fd_, SHUT_RDWR);
      wakeLocked();
    }
    return Error();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Gives up ownership of the fd (after a successful connect).
  int Release() {
    std::lock_guard lk(mu_);
    int fd = fd_;
    if (pollKey_.load()) PollDetach(fd);
    fd_ = -1;
    closed_ = true;
    return fd;
  }

  Error Shutdown(int how) {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed();
    if (how == SHUT_RD || how == SHUT_RDWR) readShut_ = true;
    if (::shutdown(fd_, how) != 0 && errno != ENOTCONN) return SysErr("shutdown", errno);
    wakeLocked();
    return Error();
  }

  // The error a read (or write) must fail with before it starts: closed,
  // read side shut, or deadline passed.  A passed deadline fails the call
  // even when it could go ahead, so that setting one stops a busy loop too.
  Error Check(bool read) {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed();
    if (read && readShut_) return ErrEOF();
    const Deadline& d = read ? rd_ : wd_;
    if (d && *d <= Now()) return ErrTimeout();
    return Error();
  }

  void SetDeadline(bool read, Deadline d) {
    std::lock_guard lk(mu_);
    (read ? rd_ : wd_) = d;
    wakeLocked();
  }
  void Wake() {
    std::lock_guard lk(mu_);
    wakeLocked();
  }
  // The direction's event count, read before a system call that may find
  // the socket not ready.
  uint64_t Seq(bool read) const { return (read ? rdSeq_ : wrSeq_).load(std::memory_order_acquire); }
  // Whether the last read took all it could hold (or met the end or an
  // error): more may be waiting, which no new event would announce (events
  // mark changes, not levels).
  void NoteRead(bool mayHaveMore) { moreToRead_.store(mayHaveMore, std::memory_order_relaxed); }
  bool MayHaveMore() const { return moreToRead_.load(std::memory_order_relaxed); }

  void OnPollEvents(uint32_t ev) override {
    std::lock_guard lk(mu_);
    const bool rd = (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    const bool wr = (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    if (rd) rdSeq_.fetch_add(1, std::memory_order_release);
    if (wr) wrSeq_.fetch_add(1, std::memory_order_release);
    for (auto& w : waiters_) {
      if ((w.read && rd) || (!w.read && wr)) w.waiter->Wake();
    }
  }

  // Waits until an event for reading (`read`) or writing came after `seen`
  // (Seq before the call that found the socket not ready).  Returns the
  // empty error then (or when it cannot tell: the caller's call then finds
  // out); ErrClosed, ErrEOF (read side shut), ErrTimeout, or the context's
  // error otherwise.
  Error Wait(int fd, bool read, uint64_t seen, const Context* ctx = nullptr) {
    const bool polled = ensureRegistered(fd);
    std::shared_ptr<Waiter> w;
    for (;;) {
      Deadline dl;
      {
        // State is read and the waiter registered in one step: an event or a
        // wake after this point reaches us.
        std::lock_guard lk(mu_);
        if (closed_) return ErrClosed();
        if (read && readShut_) return ErrEOF();
        if (Seq(read) != seen) return Error();
        dl = read ? rd_ : wd_;
        if (!w) w = Waiter::Reusable();
        waiters_.push_back({w.get(), read});
      }
      Error err;
      bool ctxDeadline = false;
      if (ctx) {
        if (ctx->IsDone()) {
          err = ctx->Err();
        } else if (Deadline cd = ctx->GetDeadline(); cd && (!dl || *cd < *dl)) {
          dl = cd;
          ctxDeadline = true;
        }
      }
      if (!err && dl && *dl <= Now()) err = ctxDeadline ? ErrDeadlineExceeded() : ErrTimeout();
      // Not known to the reactor (out of resources): waits are sliced and
      // the call retried after each.
      if (!polled) {
        const TimePoint slice = Now() + milliseconds(kNoPollSliceMs);
        if (!dl || *dl > slice) dl = slice;
      }
      if (!err) (void)w->Wait(dl);
      {
        std::lock_guard lk(mu_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
          if (it->waiter == w.get()) {
            waiters_.erase(it);
            break;
          }
        }
      }
      if (err) return err;
      if (!polled) {
        pollfd p{fd, short(read ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 0) > 0) return Error();
      }
    }
  }

 private:
  static constexpr int kNoPollSliceMs = 20;
  struct waiting {
    Waiter* waiter;
    bool read;
  };

  bool ensureRegistered(int fd) {
    std::lock_guard rk(regMu_);
    if (registered_) return pollKey_.load() != 0;
    registered_ = true;
    pollKey_.store(PollRegister(fd, this));
    return pollKey_.load() != 0;
  }

  // The fd leaves the reactor before it is closed: its number may be
  // reused at once by a socket of another core.
  void closeFdLocked() {
    if (pollKey_.load()) PollDetach(fd_);
    ::close(fd_);
    fd_ = -1;
  }

  void wakeLocked() {
    for (auto& w : waiters_) w.waiter->Wake();
  }

  std::mutex regMu_;  // registration with the reactor (never under mu_)
  bool registered_ = false;  // guarded by regMu_; set once
  std::atomic<uint64_t> pollKey_{0};
  std::mutex mu_;  // guards everything below
  int fd_;
  int users_ = 0;
  bool closed_ = false;
  bool readShut_ = false;
  std::atomic<uint64_t> rdSeq_{0}, wrSeq_{0};  // moved under mu_
  std::atomic<bool> moreToRead_{false};
  Deadline rd_, wd_;
  std::vector<waiting> waiters_;
};

// Runs `fn` with the fd, bracketing it as one operation.
struct Op {
  FdCore& core;
  int fd;
  explicit Op(FdCore& c) : core(c), fd(c.Enter()) {}
  ~Op() {
    if (fd >= 0) core.Leave();
  }
  bool ok() const { return fd >= 0; }
};

// The outcome of one system call on a non-blocking socket: what the call
// returned (>= 0), or the error that ended it.
struct SysResult {
  ssize_t n = -1;
  Error err;
};

// Runs `call` (a system call on `fd`, answering -1 with errno on failure)
// until it answers: again when interrupted, after waiting for readiness when
// it would block.  A failure of the call reads as ErrClosed when the socket
// was closed under it, otherwise as the system error of `op`.
template <class Call>
SysResult retrySys(FdCore& core, int fd, bool read, const char* op, Call call) {
  for (;;) {
    const uint64_t seen = core.Seq(read);
    ssize_t n = call();
    if (n >= 0) return {n, Error()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (core.Closed()) return {-1, ErrClosed()};
      return {-1, SysErr(op, errno)};
    }
    if (Error e = core.Wait(fd, read, seen)) return {-1, e};
  }
}

NetAddr sockName(int fd, const char* network, bool peer) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return NetAddr{network, ""};
  AddrPort ap = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  ap.ip = ap.ip.Unmap();
  return NetAddr{network, ap.String()};
}

void applyMark(int fd) {
  uint32_t m = gMark.load(std::memory_order_relaxed);
  if (m) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m);
}

// What every socket kind shares over its interface `Conn`: the core, the
// local address, Close and the deadlines.
template <class Conn>
class FdSocket : public Conn {
 public:
  Error Close() override { return core_.Close(); }
  NetAddr LocalAddr() const override { return local_; }
  Error SetReadDeadline(Deadline d) override {
    core_.SetDeadline(true, d);
    return Error();
  }
  Error SetWriteDeadline(Deadline d) override {
    core_.SetDeadline(false, d);
    return Error();
  }

 protected:
  FdSocket(int fd, const char* network) : core_(fd), local_(sockName(fd, network, false)) {}
  // RawControl for the kinds that offer it: `fn` on the descriptor while
  // the socket is open.
  Error onFd(const std::function<void(int fd)>& fn) {
    Op op(core_);
    if (!op.ok()) return ErrClosed();
    fn(op.fd);
    return Error();
  }

  FdCore core_;
  NetAddr local_;
};

class TCPConn final : public FdSocket<StreamConn>, public RawControl, public GatherWriter, public ScatterReader,
                      public ReadWaiter {
 public:
  explicit TCPConn(int fd) : FdSocket(fd, "tcp"), remote_(sockName(fd, "tcp", true)) {}

  void WaitReadable() override {
    Op op(core_);
    if (!op.ok() || core_.Check(true)) return;
    // Data a read left behind: no event would tell.
    if (core_.MayHaveMore()) return;
    // Readable, hung up or failed all end the wait; the Read tells which.
    // What is there already has no event to come: a look first.
    const uint64_t seen = core_.Seq(true);
    uint8_t b;
    const ssize_t n = ::recv(op.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    (void)core_.Wait(op.fd, true, seen);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (buf.empty()) return {0, Error()};
    if (Error e = core_.Check(true)) return {0, e};
    SysResult r = retrySys(core_, op.fd, true, "read", [&] { return ::recv(op.fd, buf.data(), buf.size(), 0); });
    core_.NoteRead(r.err || r.n == 0 || size_t(r.n) == buf.size());
    if (r.err) return {0, r.err};
    if (r.n > 0) return {size_t(r.n), Error()};
    // Close shuts the socket down under a waiting call: that is not the
    // peer's end of stream.
    if (core_.Closed()) return {0, ErrClosed()};
    return {0, ErrEOF()};
  }

  // One recvmsg into up to kMaxIov buffers.
  IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override {
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    constexpr size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    size_t n = 0;
    for (size_t i = 0; i < bufs.size() && n < kMaxIov; ++i) {
      if (!bufs[i].empty()) iov[n++] = {bufs[i].data(), bufs[i].size()};
    }
    if (n == 0) return {0, Error()};
    if (Error e = core_.Check(true)) return {0, e};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    SysResult r = retrySys(core_, op.fd, true, "read", [&] { return ::recvmsg(op.fd, &m, 0); });
    size_t room = 0;
    for (size_t i = 0; i < n; ++i) room += iov[i].iov_len;
    core_.NoteRead(r.err || r.n == 0 || size_t(r.n) == room);
    if (r.err) return {0, r.err};
    if (r.n > 0) return {size_t(r.n), Error()};
    if (core_.Closed()) return {0, ErrClosed()};
    return {0, ErrEOF()};
  }

  IoResult Write(std::span<const uint8_t> data) override {
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (Error e = core_.Check(false)) return {0, e};
    size_t off = 0;
    while (off < data.size()) {
      SysResult r = retrySys(core_, op.fd, false, "write",
                             [&] { return ::send(op.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL); });
      if (r.err) return {off, r.err};
      off += size_t(r.n);
    }
    return {off, Error()};
  }

  // One sendmsg for up to kMaxIov parts; a short send goes on from the byte
  // it stopped at.
  IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (Error e = core_.Check(false)) return {0, e};
    constexpr size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    size_t total = 0;
    size_t part = 0, skip = 0;  // the first unsent byte: part index, offset in it
    for (;;) {
      size_t n = 0;
      for (size_t i = part; i < parts.size() && n < kMaxIov; ++i) {
        size_t from = i == part ? skip : 0;
        if (parts[i].size() <= from) continue;
        iov[n++] = {const_cast<uint8_t*>(parts[i].data() + from), parts[i].size() - from};
      }
      if (n == 0) return {total, Error()};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      SysResult r = retrySys(core_, op.fd, false, "write", [&] { return ::sendmsg(op.fd, &m, MSG_NOSIGNAL); });
      if (r.err) return {total, r.err};
      total += size_t(r.n);
      for (size_t sent = size_t(r.n); part < parts.size();) {
        size_t left = parts[part].size() - skip;
        if (sent < left) {
          skip += sent;
          break;
        }
        sent -= left;
        ++part;
        skip = 0;
      }
    }
  }

  Error CloseRead() override { return core_.Shutdown(SHUT_RD); }
  Error CloseWrite() override { return core_.Shutdown(SHUT_WR); }
  NetAddr RemoteAddr() const override { return remote_; }
  Error Control(const std::function<void(int fd)>& fn) override { return onFd(fn); }

 private:
  NetAddr remote_;
};

// Datagrams out in batches: one sendmmsg for up to kBatchMessages
// messages, and on an unconnected socket a run of equal-sized datagrams
// (the last may be shorter) in one message that the kernel cuts up (UDP
// segmentation offload).  A socket whose path refuses segmentation sends
// one datagram per message from then on.  Connected sockets do not
// segment: on a connection that moves between sockets (port hopping),
// segmented batches sent just after a move were lost for good now and then.
constexpr size_t kBatchMessages = 64;
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

IoResult sendDatagrams(FdCore& core, std::atomic<bool>& noSegmentation,
                       std::span<const std::span<const uint8_t>> datagrams, const sockaddr* to, socklen_t toLen) {
  size_t sent = 0;
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs;
  std::vector<size_t> counts;  // datagrams per message
  constexpr size_t kCmsgSpace = CMSG_SPACE(sizeof(uint16_t));
  std::vector<std::array<char, kCmsgSpace>> control;
  while (sent < datagrams.size()) {
    Op op(core);
    if (!op.ok()) return {sent, ErrClosed()};
    if (Error e = core.Check(false)) return {sent, e};
    const bool segment = !noSegmentation.load(std::memory_order_relaxed);
    msgs.clear();
    counts.clear();
    control.clear();
    control.reserve(kBatchMessages);
    size_t i = sent;
    while (i < datagrams.size() && msgs.size() < kBatchMessages) {
      const size_t first = i, seg = datagrams[i].size();
      size_t bytes = 0;
      do {
        iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
        bytes += datagrams[i].size();
        i++;
      } while (segment && i < datagrams.size() && i - first < kMaxSegments && datagrams[i - 1].size() == seg &&
               datagrams[i].size() <= seg && seg > 0 && bytes + datagrams[i].size() <= kMaxSegmentedBytes);
      mmsghdr m{};
      m.msg_hdr.msg_name = const_cast<sockaddr*>(to);
      m.msg_hdr.msg_namelen = toLen;
      m.msg_hdr.msg_iov = &iov[first];
      m.msg_hdr.msg_iovlen = i - first;
      if (i - first > 1) {
        auto& buf = control.emplace_back();
        std::memset(buf.data(), 0, buf.size());
        m.msg_hdr.msg_control = buf.data();
        m.msg_hdr.msg_controllen = buf.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      msgs.push_back(m);
      counts.push_back(i - first);
    }
    int err = 0;
    SysResult r = retrySys(core, op.fd, false, "write", [&] {
      auto n = static_cast<ssize_t>(::sendmmsg(op.fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_NOSIGNAL));
      err = n < 0 ? errno : 0;
      return n;
    });
    if (r.err) {
      if (segment && counts.front() > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT)) {
        noSegmentation.store(true, std::memory_order_relaxed);
        continue;  // the same datagrams again, one per message
      }
      return {sent, r.err};
    }
    for (ssize_t k = 0; k < r.n; k++) sent += counts[static_cast<size_t>(k)];
  }
  return {sent, {}};
}

class UDPConn final : public FdSocket<PacketConn>, public RawControl {
 public:
  explicit UDPConn(int fd) : FdSocket(fd, "udp"), remote_(sockName(fd, "udp", true)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (coalesced_) {
      const std::span<uint8_t> one[] = {buf};
      size_t len = 0;
      IoResult r = readCoalesced(one, {&len, 1});
      return {r.err ? 0 : len, r.err};
    }
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (Error e = core_.Check(true)) return {0, e};
    SysResult r = retrySys(core_, op.fd, true, "read", [&] { return ::recv(op.fd, buf.data(), buf.size(), 0); });
    if (r.err) return {0, r.err};
    return {size_t(r.n), Error()};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (Error e = core_.Check(false)) return {0, e};
    SysResult r = retrySys(core_, op.fd, false, "write",
                           [&] { return ::send(op.fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (r.err) return {0, r.err};
    return {size_t(r.n), Error()};
  }
  IoResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams) override {
    return sendDatagrams(core_, noSegmentation_, datagrams, nullptr, 0);
  }
  IoResult ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) override {
    if (bufs.empty()) return {0, {}};
    if (!coalesceTried_) {
      coalesceTried_ = true;
      int one = 1;
      onFd([&](int fd) {
        if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) coalesced_ = std::make_unique<Coalesced>();
      });
    }
    if (coalesced_) return readCoalesced(bufs, lens);
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (Error e = core_.Check(true)) return {0, e};
    const size_t n = std::min(bufs.size(), kBatchMessages);
    std::array<iovec, kBatchMessages> iov;
    std::array<mmsghdr, kBatchMessages> msgs{};
    for (size_t i = 0; i < n; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    SysResult r = retrySys(core_, op.fd, true, "read", [&] {
      return static_cast<ssize_t>(::recvmmsg(op.fd, msgs.data(), static_cast<unsigned>(n), 0, nullptr));
    });
    if (r.err) return {0, r.err};
    for (ssize_t i = 0; i < r.n; i++) lens[static_cast<size_t>(i)] = msgs[static_cast<size_t>(i)].msg_len;
    return {size_t(r.n), Error()};
  }
  NetAddr RemoteAddr() const override { return remote_; }
  Error Control(const std::function<void(int fd)>& fn) override { return onFd(fn); }

 private:
  // Coalesced receive (UDP_GRO), taken on by the first batched read (a
  // reader that batches is a bulk one): a run of the peer's datagrams comes
  // up whole in one message, which is split here, and what the caller's
  // buffers had no room for waits for the next read.  The kernel then
  // handles one packet per run instead of one per datagram.  From then on
  // one reader at a time.
  struct Coalesced {
    static constexpr size_t kMessages = 8, kMessageSize = 65536;
    std::vector<uint8_t> storage = std::vector<uint8_t>(kMessages * kMessageSize);
    std::array<size_t, kMessages> len{}, seg{};
    size_t messages = 0, at = 0, off = 0;  // waiting: message `at` from byte `off`, of `messages`
  };
  IoResult readCoalesced(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) {
    Coalesced& c = *coalesced_;
    if (c.at == c.messages) {
      Op op(core_);
      if (!op.ok()) return {0, ErrClosed()};
      if (Error e = core_.Check(true)) return {0, e};
      std::array<iovec, Coalesced::kMessages> iov;
      std::array<mmsghdr, Coalesced::kMessages> msgs{};
      alignas(cmsghdr) char ctl[Coalesced::kMessages][CMSG_SPACE(sizeof(int))];
      for (size_t i = 0; i < Coalesced::kMessages; i++) {
        iov[i] = {c.storage.data() + i * Coalesced::kMessageSize, Coalesced::kMessageSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
      }
      SysResult r = retrySys(core_, op.fd, true, "read", [&] {
        return static_cast<ssize_t>(::recvmmsg(op.fd, msgs.data(), Coalesced::kMessages, 0, nullptr));
      });
      if (r.err) return {0, r.err};
      for (size_t i = 0; i < size_t(r.n); i++) {
        c.len[i] = msgs[i].msg_len;
        c.seg[i] = c.len[i];  // a datagram alone: its length
        for (cmsghdr* h = CMSG_FIRSTHDR(&msgs[i].msg_hdr); h; h = CMSG_NXTHDR(&msgs[i].msg_hdr, h)) {
          int v = 0;
          if (h->cmsg_level == SOL_UDP && h->cmsg_type == UDP_GRO) std::memcpy(&v, CMSG_DATA(h), sizeof v);
          if (v > 0 && size_t(v) < c.len[i]) c.seg[i] = size_t(v);  // all of its size but the last
        }
      }
      c.messages = size_t(r.n);
      c.at = c.off = 0;
    }
    size_t n = 0;
    while (n < bufs.size() && c.at < c.messages) {
      const size_t len = c.len[c.at], k = std::min(c.seg[c.at], len - c.off);
      const size_t copy = std::min(k, bufs[n].size());  // a longer datagram is truncated, as Read does
      std::memcpy(bufs[n].data(), c.storage.data() + c.at * Coalesced::kMessageSize + c.off, copy);
      lens[n++] = copy;
      c.off += k;
      if (c.off >= len) {
        c.at++;
        c.off = 0;
      }
    }
    return {n, {}};
  }

  NetAddr remote_;
  std::atomic<bool> noSegmentation_{true};  // see sendDatagrams
  bool coalesceTried_ = false;
  std::unique_ptr<Coalesced> coalesced_;
};

class UDPSocket final : public FdSocket<PacketSocket>, public RawControl {
 public:
  UDPSocket(int fd, int family) : FdSocket(fd, "udp"), family_(family) {}
  ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    Op op(core_);
    if (!op.ok()) return {0, {}, ErrClosed()};
    if (Error e = core_.Check(true)) return {0, {}, e};
    sockaddr_storage ss;
    SysResult r = retrySys(core_, op.fd, true, "read", [&] {
      socklen_t len = sizeof ss;
      return ::recvfrom(op.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    });
    if (r.err) return {0, {}, r.err};
    AddrPort from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    from.ip = from.ip.Unmap();
    return {size_t(r.n), from, Error()};
  }
  IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& to) override {
    Op op(core_);
    if (!op.ok()) return {0, ErrClosed()};
    if (Error e = core_.Check(false)) return {0, e};
    sockaddr_storage ss;
    auto len = destination(to, &ss);
    if (!len) return {0, len.error()};
    SysResult r = retrySys(core_, op.fd, false, "write", [&] {
      return ::sendto(op.fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), *len);
    });
    if (r.err) return {0, r.err};
    return {size_t(r.n), Error()};
  }
  IoResult WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams, const AddrPort& to) override {
    sockaddr_storage ss;
    auto len = destination(to, &ss);
    if (!len) return {0, len.error()};
    return sendDatagrams(core_, noSegmentation_, datagrams, reinterpret_cast<sockaddr*>(&ss), *len);
  }
  Error Control(const std::function<void(int fd)>& fn) override { return onFd(fn); }

 private:
  Result<socklen_t> destination(const AddrPort& to, sockaddr_storage* ss) const {
    if (family_ == AF_INET6 && to.ip.Is4()) {
      // Dual-stack socket: IPv4 destinations as mapped addresses.
      AddrPort mapped{IPAddr::V6(to.ip.Bytes16().data()), to.port};
      return mapped.ToSockaddr(ss);
    }
    if (family_ == AF_INET && !to.ip.Unmap().Is4()) {
      return NewError("write: address family not supported by this socket");
    }
    AddrPort t{family_ == AF_INET ? to.ip.Unmap() : to.ip, to.port};
    return t.ToSockaddr(ss);
  }

  int family_;
  std::atomic<bool> noSegmentation_{false};
};

Result<std::pair<std::string, uint16_t>> splitPort(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const std::string& p = hp->second;
  if (p.empty() || p.size() > 5) return NewError("invalid port " + p);
  uint32_t port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return NewError("unknown port " + p);
    port = port * 10 + uint32_t(c - '0');
  }
  if (port > 65535) return NewError("invalid port " + p);
  return std::pair<std::string, uint16_t>(hp->first, uint16_t(port));
}

// Connects `fd` to `to`, waiting under the context.
Error connectWait(const Context& ctx, const std::shared_ptr<FdCore>& core, int fd, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(&ss);
  const uint64_t seen = core->Seq(false);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return Error();
  if (errno != EINPROGRESS) return SysErr("connect", errno);
  // The callback may still be running on the cancelling thread after stop()
  // (stop only unregisters): it holds the core itself, not a reference.
  auto stop = AfterFunc(ctx, [core] { core->Wake(); });
  Error e = core->Wait(fd, false, seen, &ctx);
  stop();
  if (e) return e;
  int soErr = 0;
  socklen_t sl = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
  if (soErr) return SysErr("connect", soErr);
  return Error();
}

}  // namespace

void SetSocketMark(uint32_t mark) { gMark.store(mark); }
uint32_t SocketMark() { return gMark.load(); }

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Errorf("open-file limit: {}", std::strerror(errno));
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Errorf("open-file limit: {}", std::strerror(errno));
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

// The system resolver's answer for `host` (blocking).
Result<std::vector<IPAddr>> resolveBlocking(const std::string& h) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return NewError("lookup " + h + ": " + (rc == EAI_NONAME ? std::string("no such host") : gai_strerror(rc)));
  }
  std::vector<IPAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    AddrPort ap = AddrPort::FromSockaddr(a->ai_addr);
    if (!ap.Valid()) continue;
    IPAddr ip = ap.ip.Unmap();
    bool dup = false;
    for (auto& o : out) dup |= (o == ip);
    if (!dup) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return NewError("lookup " + h + ": no such host");
  return out;
}


}  // namespace

Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host) {
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  const std::string h(host);
  if (ctx.IsDone()) return Wrap("lookup " + h, ctx.Err());
  // The system resolver cannot be interrupted: it runs in a task of its own
  // and a cancelled caller leaves it to finish alone.
  struct lookup {
    std::mutex mu;
    std::optional<Result<std::vector<IPAddr>>> answer;
    SignalPtr done = Signal::Make();
  };
  auto l = std::make_shared<lookup>();
  TaskOptions blocking;
  blocking.ownThread = true;
  Task t = spawn("dns-lookup", [l, h] {
    auto r = resolveBlocking(h);
    {
      std::lock_guard lk(l->mu);
      l->answer = std::move(r);
    }
    l->done->Fire();
  }, std::move(blocking));
  if (!t.Joinable()) return resolveBlocking(h);
  t.Detach();
  if (waitAny({l->done, ctx.Done()}, std::nullopt) != 0) return Wrap("lookup " + h, ctx.Err());
  std::lock_guard lk(l->mu);
  return std::move(*l->answer);
}

Result<StreamConnPtr> DialTCP(const Context& ctx, std::string_view address, const DialOptions& opts) {
  std::string what = "dial tcp " + std::string(address);
  auto hp = splitPort(address);
  if (!hp) return Wrap(what, hp.error());
  auto ips = LookupHost(ctx, hp->first);
  if (!ips) return Wrap(what, ips.error());
  Error last;
  for (const IPAddr& ip : *ips) {
    if (ctx.IsDone()) return Wrap(what, ctx.Err());
    AddrPort to{ip, hp->second};
    int fd = ::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Wrap(what, SysErr("socket", errno));
    applyMark(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts.keepAlive) {
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      auto setInt = [fd](int opt, long long v) {
        if (v <= 0) return;
        const int i = static_cast<int>(v);
        ::setsockopt(fd, IPPROTO_TCP, opt, &i, sizeof i);
      };
      setInt(TCP_KEEPIDLE, opts.keepAliveIdle.count());
      setInt(TCP_KEEPINTVL, opts.keepAliveInterval.count());
      setInt(TCP_KEEPCNT, opts.keepAliveCount);
    }
    if (!opts.localAddress.empty()) {
      auto la = AddrPort::Parse(opts.localAddress);
      sockaddr_storage ss;
      socklen_t len = la ? la->ToSockaddr(&ss) : 0;
      if (!la || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return Wrap(what, la ? SysErr("bind", errno) : NewError("invalid local address"));
      }
    }
    if (opts.control) {
      if (Error ce = opts.control(fd)) {
        ::close(fd);
        return Wrap(what, ce);
      }
    }
    auto waiter = std::make_shared<FdCore>(fd);  // closes fd unless released
    Error e = connectWait(ctx, waiter, fd, to);
    if (!e) return StreamConnPtr(std::make_shared<TCPConn>(waiter->Release()));
    last = e;
  }
  return Wrap(what, last);
}

Result<PacketConnPtr> DialUDP(const Context& ctx, std::string_view address) {
  std::string what = "dial udp " + std::string(address);
  auto hp = splitPort(address);
  if (!hp) return Wrap(what, hp.error());
  auto ips = LookupHost(ctx, hp->first);
  if (!ips) return Wrap(what, ips.error());
  const IPAddr& ip = ips->front();
  int fd = ::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Wrap(what, SysErr("socket", errno));
  applyMark(fd);
  sockaddr_storage ss;
  socklen_t len = AddrPort{ip, hp->second}.ToSockaddr(&ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Wrap(what, SysErr("connect", err));
  }
  return PacketConnPtr(std::make_shared<UDPConn>(fd));
}

Result<PacketSocketPtr> ListenUDP(std::string_view localAddress) {
  std::string what = "listen udp " + std::string(localAddress);
  AddrPort local;
  int family = AF_INET6;
  if (!localAddress.empty()) {
    auto la = AddrPort::Parse(localAddress);
    if (!la) return Wrap(what, NewError("invalid local address"));
    local = *la;
    family = la->ip.Is4() ? AF_INET : AF_INET6;
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && localAddress.empty()) {
    family = AF_INET;  // no IPv6 on this host
    fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Wrap(what, SysErr("socket", errno));
  applyMark(fd);
  sockaddr_storage ss;
  socklen_t len;
  if (localAddress.empty()) {
    if (family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      uint8_t any[16] = {};
      len = AddrPort{IPAddr::V6(any), 0}.ToSockaddr(&ss);
    } else {
      len = AddrPort{IPAddr::V4(0), 0}.ToSockaddr(&ss);
    }
  } else {
    len = local.ToSockaddr(&ss);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Wrap(what, SysErr("bind", err));
  }
  return PacketSocketPtr(std::make_shared<UDPSocket>(fd, family));
}

namespace {
class TCPListenerImpl final : public TCPListener {
 public:
  explicit TCPListenerImpl(int fd) : core_(fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  Result<StreamConnPtr> Accept() override {
    Op op(core_);
    if (!op.ok()) return Wrap("accept", ErrClosed());
    SysResult r = retrySys(core_, op.fd, true, "accept", [&] {
      // A connection the peer gave up on before we took it: take the next.
      int c;
      do {
        c = ::accept4(op.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      } while (c < 0 && errno == ECONNABORTED);
      return ssize_t(c);
    });
    if (r.err) return Wrap("accept", r.err);
    int c = int(r.n);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return StreamConnPtr(std::make_shared<TCPConn>(c));
  }
  Error Close() override { return core_.Close(); }
  AddrPort Addr() const override { return addr_; }

 private:
  FdCore core_;
  AddrPort addr_;
};
}  // namespace

Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view localAddress) {
  std::string what = "listen tcp " + std::string(localAddress);
  auto la = AddrPort::Parse(localAddress);
  if (!la) return Wrap(what, NewError("invalid local address"));
  int fd = ::socket(la->ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Wrap(what, SysErr("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = la->ToSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return Wrap(what, SysErr("listen", err));
  }
  return std::unique_ptr<TCPListener>(std::make_unique<TCPListenerImpl>(fd));
}

StreamConnPtr NewTCPConnFromFd(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return std::make_shared<TCPConn>(fd);
}

}  // namespace base
