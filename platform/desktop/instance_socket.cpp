/*
 * Lets one process hold a Unix socket at a path, so that a later launch finds it by connecting.
 * Claim knocks first, and binds and listens only when nobody answers. The connection itself is the
 * message: no bytes are sent or read. Both ends compare the peer's user with their own, and the
 * holder learns of a launch through acceptReopen.
 */
#include "platform/desktop/instance_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace desktop {
namespace {

bool unixAddress(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // One byte must stay free for the terminating null: with Linux's 108-byte sun_path, 107
  // characters pass and 108 do not.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// The folders down to the socket's, each made 0700 when missing.
void makeFolders(const std::string& path) {
  // Starting at 1 skips the root: /a/b/s makes /a, then /a/b, but not the last part.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0700);
  }
}

enum class Knock { answered, foreign, nobody };

Knock knock(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Knock::nobody;
  Knock k = Knock::nobody;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    k = sameUser(fd) ? Knock::answered : Knock::foreign;
  }
  ::close(fd);
  return k;
}

}  // namespace

InstanceSocket::Outcome InstanceSocket::Claim(const std::string& path, std::unique_ptr<InstanceSocket>* out) {
  out->reset();
  sockaddr_un a;
  if (!unixAddress(path, a)) return Outcome::first;
  makeFolders(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (knock(a)) {
      case Knock::answered: return Outcome::reopenedOther;
      case Knock::foreign: return Outcome::first;  // not ours: run, without the socket
      case Knock::nobody: break;
    }
    // Nobody listens: a file left by an app that ended goes.
    struct stat st{};
    // lstat does not follow links, so only a socket of our own is removed. Anything else stays and
    // makes the bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Outcome::first;
    // The socket file is closed to other users from the moment bind creates it. The mask is
    // process-wide, so it is put back at once.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (rc == 0 && ::listen(fd, 8) == 0) {
      out->reset(new InstanceSocket(fd, path));
      return Outcome::first;
    }
    ::close(fd);
    if (errno != EADDRINUSE) return Outcome::first;
    // Another launch bound it a moment ago: knock again.
  }
  return Outcome::first;
}

InstanceSocket::~InstanceSocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

bool InstanceSocket::acceptReopen() {
  // The listening socket is non-blocking, so this returns false at once when nobody waits. Each
  // call takes one connection.
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  bool ours = sameUser(c);
  ::close(c);
  return ours;
}

}  // namespace desktop
