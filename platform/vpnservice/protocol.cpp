#include "platform/vpnservice/protocol.h"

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
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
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
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::NewError("write failed");
    off += size_t(n);
  }
  return {};
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

}  // namespace vpnservice
