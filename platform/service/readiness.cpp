/*
 * Sends state lines as one datagram to the Unix socket named in NOTIFY_SOCKET. NotifyReady and
 * NotifyStopping only build the text for Notify. Each call opens and closes its own socket, so
 * nothing is kept between calls.
 */
#include "platform/service/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace service {

base::Error Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(name);
  // At least one byte of sun_path stays zero to end a file path.
  if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path) {
    return base::Errorf("NOTIFY_SOCKET {:?} is not a socket path", name);
  }
  std::memcpy(addr.sun_path, name, len);
  // "@name" is a socket in the abstract namespace.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // Counts just the name's bytes: in the abstract namespace, trailing zeros would belong to the
  // name.
  const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("notify socket: {}", std::strerror(errno));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addrLen);
  } while (n < 0 && errno == EINTR);
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("notify {}: {}", name, std::strerror(err));
  return {};
}

base::Error NotifyReady(std::string_view status) {
  // A newline in the status would start another KEY=value line, so it becomes a space.
  std::string msg = "READY=1\nSTATUS=";
  // The status is one line.
  for (char c : status) msg += c == '\n' ? ' ' : c;
  return Notify(msg);
}

base::Error NotifyStopping() { return Notify("STOPPING=1"); }

}  // namespace service
