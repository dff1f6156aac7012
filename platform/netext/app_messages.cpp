/*
 * Carries length-prefixed messages over a Unix stream socket and holds both ends, the server and
 * the one-shot sender. Listen() vets the path, binds it and hands the descriptor to the
 * constructor, whose thread accepts connections, checks each sender and starts a task per
 * connection. That task reads the request, runs the handler, waits for its reply and writes the
 * answer. The list conns_, guarded by connMu_, enforces the connection limit and tells Close()
 * which connections it still has to wait for. Reads and writes go through helpers that work
 * against an absolute deadline.
 */
#include "platform/netext/app_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/memory.h"
#include "platform/base/task.h"
#include "platform/netext/defaults.h"
#include "platform/base/sync.h"

namespace netext {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline is a point in time, so a poll restarted after EINTR gets just what is left of it.
// Less than one millisecond left truncates to 0 and counts as expired. A hang-up or socket error
// also makes poll return above 0; the recv or send that follows then reports it.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A stream may deliver the bytes in pieces, so this loops until n have arrived, with one deadline
// for all of them. A peer that closes early gives r == 0 and the read fails, leaving buf partly
// filled.
bool readFull(int fd, void* buf, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    if (!waitFd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    if (!waitFd(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; a SIGPIPE would by default end
    // the whole process.
    ssize_t r = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Most significant byte first, each assignment keeping the low 8 bits: 258 becomes 0, 0, 1, 2.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}
uint32_t getU32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// True when a server accepts connections at `path`.
bool someoneListens(const std::string& path) {
  // Probes by connecting. A socket file left behind by a server that has ended refuses the
  // connection, which is how Listen() tells it from one in use.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof sa.sun_path - 1));
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return live;
}

}  // namespace

base::Result<std::unique_ptr<AppMessageServer>> AppMessageServer::Listen(const std::string& path,
                                                                          std::vector<uid_t> allowedUids,
                                                                          Handler handler, AppMessageLimits limits) {
  sockaddr_un sa{};
  // The size test is >= so that the terminating NUL still fits in sun_path.
  if (path.empty() || path.size() >= sizeof sa.sun_path || path[0] != '/') {
    return base::Errorf("message socket path {:?} is not usable", path);
  }
  // "/run/a/app.sock" gives "/run/a"; "/app.sock" gives an empty string, which stands for the root
  // folder on the next line. The folder is checked before anything at the path itself is touched.
  const std::string dir = path.substr(0, path.find_last_of('/'));
  if (base::Error e = CheckServiceFolder(dir.empty() ? "/" : dir, "message folder")) return e;
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at the path is refused as not being a socket.
  // A socket nobody listens on is removed, because bind fails on a name that exists.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Errorf("{} exists and is not a socket", path);
    if (someoneListens(path)) return base::Errorf("message socket {} is in use by another server", path);
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("message socket: {}", std::strerror(errno));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    // Kept before close(), which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Errorf("message socket {}: {}", path, std::strerror(e));
  }
  // Anyone may connect; the credentials decide who is heard.
  ::chmod(path.c_str(), 0666);
  return std::unique_ptr<AppMessageServer>(
      new AppMessageServer(fd, path, std::move(allowedUids), std::move(handler), limits));
}

AppMessageServer::AppMessageServer(int fd, std::string path, std::vector<uid_t> allowed, Handler h,
                                   AppMessageLimits limits)
    : fd_(fd), path_(std::move(path)), allowed_(std::move(allowed)), handler_(std::move(h)), limits_(limits) {
  // Without the pipe both ends stay -1, and run() polls the listening socket alone, noticing
  // closed_ when its one-second timeout passes.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started in the constructor's body because run() uses members declared after th_, such as
  // connMu_ and conns_, which must exist by then.
  th_ = std::thread([this] { run(); });
}

AppMessageServer::~AppMessageServer() { Close(); }

void AppMessageServer::Close() {
  // The first call does the work and later ones return at once, so the destructor may follow an
  // explicit Close().
  if (closed_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The accepting thread ends first, so no connection can join conns_ while the wait below empties
  // it.
  if (th_.joinable()) th_.join();
  {
    // Wake the connections still served and wait until they are done.
    std::unique_lock lk(connMu_);
    // Shut down, not closed: blocked reads and writes end, while the descriptor stays with its
    // serving task, which closes it and removes it from the list.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    connCv_.wait(lk, [&] { return conns_.empty(); });
  }
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
  ::unlink(path_.c_str());
}

bool AppMessageServer::allowed(uid_t uid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  return std::find(allowed_.begin(), allowed_.end(), uid) != allowed_.end();
}

// Counts and closes first, so the log interval affects logging alone. Takes connMu_, which is not
// recursive, so the caller must not hold it.
void AppMessageServer::refuse(int c, const char* why, const ucred& cred) {
  refused_.fetch_add(1);
  ::close(c);
  int unlogged = 0;
  {
    std::lock_guard lk(connMu_);
    const auto now = Clock::now();
    // A default time_point means nothing was logged yet, so the first refusal gets a line. With a
    // 10 s interval, refusals at 0, 3 and 12 s give a line, a count, and a line reporting 1
    // unlogged.
    if (lastRefusalLog_ != Clock::time_point{} && now - lastRefusalLog_ < limits_.refusalLogInterval) {
      ++unloggedRefusals_;
      return;
    }
    lastRefusalLog_ = now;
    unlogged = unloggedRefusals_;
    unloggedRefusals_ = 0;
  }
  slog::Warn(std::string("app message refused: ") + why, "uid", static_cast<long>(cred.uid), "pid",
             static_cast<long>(cred.pid), "unlogged_refusals_before", unlogged);
}

void AppMessageServer::run() {
  while (!closed_.load()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, 1000);
    // The wake-up byte is not read: closed_ is set before it is written, so the loop condition
    // ends the thread next.
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed getsockopt must refuse by itself, because the zeroed cred would read as uid 0,
    // which allowed() accepts.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !allowed(cred.uid)) {
      refuse(c, "sender not allowed", cred);
      continue;
    }
    {
      std::lock_guard lk(connMu_);
      if (static_cast<int>(conns_.size()) >= limits_.maxConnections) {
        // Marks the refusal in c while keeping the descriptor: 7 becomes -8 and -(-8) - 1 is 7
        // again. The extra 1 keeps descriptor 0 distinguishable.
        c = -c - 1;  // refused below, outside the lock
      } else {
        conns_.push_back(c);
      }
    }
    if (c < 0) {
      refuse(-c - 1, "too many connections at once", cred);
      continue;
    }
    // serve() waits for the app's socket in poll(): a thread of its own.
    base::TaskOptions own;
    own.ownThread = true;
    base::Task t = base::spawn("app-message", [this, c] {
      serve(c);
      // Closing and erasing share one lock because Close() calls shutdown on the numbers in
      // conns_; a closed number still listed could already belong to another file.
      std::lock_guard lk(connMu_);
      ::close(c);
      std::erase(conns_, c);
      // Notified with connMu_ held, so Close() cannot leave its wait, and the server be destroyed,
      // before this call has returned.
      connCv_.notify_all();
    }, own);
    // With no task to clean up, the entry is removed here. Left in conns_, it would use up a place
    // and keep Close() waiting forever.
    if (!t.Joinable()) {
      std::lock_guard lk(connMu_);
      ::close(c);
      std::erase(conns_, c);
      connCv_.notify_all();
    }
  }
}

namespace {

// Sends the answer: none, data or an error text.
void answer(int c, uint8_t flag, const Bytes* body, Clock::time_point deadline) {
  // A null body ends the answer after the flag byte; this is the "no reply" form.
  if (!writeFull(c, &flag, 1, deadline) || !body) return;
  uint8_t hdr[4];
  putU32(hdr, static_cast<uint32_t>(body->size()));
  if (!writeFull(c, hdr, 4, deadline)) return;
  (void)writeFull(c, body->data(), body->size(), deadline);
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

void AppMessageServer::serve(int c) {
  // One deadline covers header and body together, so sending slowly does not extend it.
  const auto deadline = Clock::now() + limits_.readDeadline;
  uint8_t hdr[4];
  if (!readFull(c, hdr, 4, deadline)) return;
  const uint32_t n = getU32(hdr);
  // Checked before the buffer is allocated, so a header alone cannot demand up to 4 GiB.
  if (n > kMaxAppMessage) {
    const Bytes text = textBytes(fmt::format("message too long ({} bytes, at most {})", n, kMaxAppMessage));
    answer(c, 2, &text, Clock::now() + limits_.writeDeadline);
    return;
  }
  Bytes msg(n);
  if (n > 0 && !readFull(c, msg.data(), n, deadline)) return;

  // Shared by this call and the reply callbacks. The handler may keep a callback and use it after
  // serve() has given up, so the slot is held by shared_ptr and not on the stack.
  struct Slot {
    std::mutex mu;
    base::CondVar cv;
    bool done = false;
    uint8_t flag = 0;
    std::optional<Bytes> body;
  };
  auto slot = std::make_shared<Slot>();
  auto finish = [slot](uint8_t flag, std::optional<Bytes> body) {
    std::lock_guard lk(slot->mu);
    // The first answer wins; later ones are dropped.
    if (slot->done) return;
    slot->done = true;
    slot->flag = flag;
    slot->body = std::move(body);
    slot->cv.notify_all();
  };
  {
    // Covers the handler call but not the wait for its reply, so a reply still pending does not
    // hold up other messages. slot->mu is not held here, as a handler that answers at once locks
    // it in finish().
    std::lock_guard lk(handlerMu_);
    // A moved-from optional still reports a value, so the flag is right whichever argument is
    // evaluated first.
    handler_(std::move(msg), ReplyHandler([finish](std::optional<Bytes> r) { finish(r ? 1 : 0, std::move(r)); },
                                          [finish](const std::string& text) { finish(2, textBytes(text)); }));
  }
  std::unique_lock lk(slot->mu);
  const auto replyBy = Clock::now() + limits_.replyDeadline;
  // Close() sets closed_ without notifying this slot, hence the wait in steps of 100 ms. An answer
  // given inside the handler skips the loop.
  while (!slot->done && !closed_.load() && Clock::now() < replyBy) {
    slot->cv.wait_for(lk, std::chrono::milliseconds(100));
  }
  // No answer in time: the connection is closed without a byte, which SendAppMessage() reports as
  // "no answer".
  if (!slot->done) return;
  answer(c, slot->flag, slot->body ? &*slot->body : nullptr, Clock::now() + limits_.writeDeadline);
  lk.unlock();
  // Handling a long message (a split list of tens of thousands of networks,
  // say) leaves the allocator holding many times its size in freed pages;
  // hand them back, so one message does not raise the idle footprint for
  // good.  Short messages, the usual ones, cost nothing here.
  if (n >= kReturnMemoryAfter) base::ReturnFreeMemory();
}

base::Result<std::optional<Bytes>> SendAppMessage(const std::string& path, const Bytes& message,
                                                  std::chrono::milliseconds timeout) {
  if (message.size() > kMaxAppMessage) return base::NewError("app message too long");
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return base::NewError("socket path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("connect {}: {}", path, std::strerror(e));
  }
  // The clock starts once connected and spans sending the request and receiving the whole answer.
  const auto deadline = Clock::now() + timeout;
  uint8_t hdr[4];
  putU32(hdr, static_cast<uint32_t>(message.size()));
  // Stays the result whenever a step below falls short: a timeout, an early close or an answer
  // longer than kMaxAppMessage.
  base::Result<std::optional<Bytes>> out = base::NewError("app message: no answer");
  uint8_t flag = 0;
  if (writeFull(fd, hdr, 4, deadline) && (message.empty() || writeFull(fd, message.data(), message.size(), deadline)) &&
      readFull(fd, &flag, 1, deadline)) {
    if (flag == 0) {
      out = std::optional<Bytes>();
    } else if (readFull(fd, hdr, 4, deadline) && getU32(hdr) <= kMaxAppMessage) {
      Bytes b(getU32(hdr));
      if (b.empty() || readFull(fd, b.data(), b.size(), deadline)) {
        if (flag == 2) {
          out = base::Errorf("app message refused: {}", std::string(b.begin(), b.end()));
        } else {
          out = std::optional<Bytes>(std::move(b));
        }
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace netext
