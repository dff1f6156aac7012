/*
 * Carries JSON documents as single lines over a descriptor, and turns message bytes into Base64
 * text and back. ReadLine and WriteLine keep no state of their own: the caller owns the descriptor
 * and the buffer, and must pass the same buffer for each read of one connection.
 */
#include "platform/vpnservice/protocol.h"

#include "platform/base/base64.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace vpnservice {

nlohmann::json ErrorAnswer(int code, const std::string& message) {
  return {{"error", {{"domain", kErrorDomain}, {"code", code}, {"message", message}}}};
}

base::Result<std::string> ReadLine(int fd, std::string& buffer, int timeoutMs) {
  for (;;) {
    auto nl = buffer.find('\n');
    // With "a\nb" in the buffer this returns "a" and leaves "b" for the next call, which may then
    // need no read at all.
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // Keeps a peer that never sends a newline from growing the buffer without end.
    if (buffer.size() > kMaxLine) return base::NewError("line too long");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) return base::NewError("timed out");
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::NewError("poll failed");
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);  // sockets and pipes alike
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::NewError("connection closed");
    buffer.append(buf, size_t(n));
  }
}

base::Error WriteLine(int fd, const nlohmann::json& doc) {
  std::string text = doc.dump() + "\n";
  size_t off = 0;
  while (off < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. On a non-blocking
    // socket a full send buffer is an error too, perhaps after part of the line went out.
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::NewError("write failed");
    off += size_t(n);
  }
  return {};
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  return base::EncodeBase64({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text) {
  auto d = base::DecodeBase64Std(text);
  if (!d) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

}  // namespace vpnservice
