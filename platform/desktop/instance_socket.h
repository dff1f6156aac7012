// One running app per user: the first launch listens on a socket of the
// user's own folder; a later launch connects to it, which asks the running
// app to show itself, and ends.  Only a peer of the same user counts, on
// either side.
//
//   std::unique_ptr<desktop::InstanceSocket> sock;
//   if (desktop::InstanceSocket::Claim(locations::AppInstanceSocket(), &sock) ==
//       desktop::InstanceSocket::Outcome::reopenedOther) return 0;
//   watch(sock->fd(), [&] { if (sock->acceptReopen()) showWindow(); });
//
// Thread-safety: one thread (the main loop's).
#pragma once

#include <memory>
#include <string>

namespace desktop {

class InstanceSocket {
 public:
  enum class Outcome {
    first,          // this process is the running app; `*out` listens (or is
                    // null when the socket could not be made)
    reopenedOther,  // another process of this user runs the app and was asked to show itself
  };
  // Makes the socket's folder (0700) when missing.
  static Outcome Claim(const std::string& path, std::unique_ptr<InstanceSocket>* out);
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  // The listening socket, to watch for readability.
  int fd() const { return fd_; }
  // Takes one waiting connection; true when it came from this user.
  bool acceptReopen();

 private:
  InstanceSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace desktop
