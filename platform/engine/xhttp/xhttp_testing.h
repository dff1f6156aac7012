// Helpers the XHTTP tests share: stream settings from JSON, and the
// client side of the test server's pattern app.
#pragma once

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/engine/stream_build.h"
#include "platform/engine/xhttp/xhttp_test_server.h"

namespace engine::xhttp::testing {

inline StreamSettingsPtr BuildStream(const nlohmann::json& stream) {
  auto s = BuildStreamSettings(BuildScope{"xhttp-test"}, &stream, std::make_shared<SystemDialer>());
  return s ? *s : nullptr;
}

// Turns a PEM text into the certificate setting: a one-element array whose object lists the PEM
// line by line. Empty lines are dropped, and a last line without a newline is kept, so "A\n\nB"
// gives the lines "A" and "B".
inline nlohmann::json VerifyCerts(const std::string& pem) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < pem.size()) {
    size_t nl = pem.find('\n', at);
    if (nl == std::string::npos) nl = pem.size();
    if (nl > at) lines.push_back(pem.substr(at, nl - at));
    at = nl + 1;
  }
  return nlohmann::json::array({{{"usage", "verify"}, {"certificate", lines}}});
}

// Builds the nine bytes that open a session: the operation, then `n` with its highest byte first.
// For n = 258 the last two bytes are 01 and 02 and the six before them are 0.
inline std::string CountHeader(char op, uint64_t n) {
  std::string h(1, op);
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((n >> (i * 8)) & 0xff));
  return h;
}

// Asks for `n` pattern bytes and checks each; the error text or "".
inline std::string DownloadAndCheck(base::StreamConn& c, uint64_t n) {
  std::string h = CountHeader('D', n);
  if (auto w = c.Write({reinterpret_cast<const uint8_t*>(h.data()), h.size()}); w.err) return w.err.Text();
  std::vector<uint8_t> b(64 * 1024);
  for (uint64_t at = 0; at < n;) {
    auto r = c.Read(b);
    if (r.err) return "after " + std::to_string(at) + " bytes: " + r.err.Text();
    // Reads may split the stream anywhere, so the expected byte follows from the offset in the
    // whole download, not from the place in the buffer.
    for (size_t i = 0; i < r.n; ++i) {
      if (b[i] != PatternByte(at + i)) return "wrong byte at " + std::to_string(at + i);
    }
    at += r.n;
  }
  return "";
}

// Sends `n` bytes and compares the server's SHA-256 with ours; the error
// text or "".
inline std::string UploadAndCheck(base::StreamConn& c, uint64_t n) {
  std::string h = CountHeader('U', n);
  if (auto w = c.Write({reinterpret_cast<const uint8_t*>(h.data()), h.size()}); w.err) return w.err.Text();
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<uint8_t> b(256 * 1024);
  for (uint64_t at = 0; at < n;) {
    // The last block is cut to what is left: n = 300000 is sent as 262144 and then 37856 bytes.
    size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), n - at));
    for (size_t i = 0; i < k; ++i) b[i] = static_cast<uint8_t>((at + i) * 7 + 3);
    EVP_DigestUpdate(sha, b.data(), k);
    if (auto w = c.Write({b.data(), k}); w.err) return "write: " + w.err.Text();
    at += k;
  }
  uint8_t want[32], got[32];
  EVP_DigestFinal_ex(sha, want, nullptr);
  EVP_MD_CTX_free(sha);
  // The answer is the raw 32-byte digest, not hex text, and may arrive in pieces.
  if (auto r = base::ReadFull(c, got); r.err) return "digest: " + r.err.Text();
  return std::equal(want, want + 32, got) ? "" : "digest differs";
}

}  // namespace engine::xhttp::testing
