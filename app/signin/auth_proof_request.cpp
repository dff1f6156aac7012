// The checks of the sign-in proof request and the listener's responses.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/signin/auth_proof_listener.h"
#include "app/common/percent.h"
#include "app/common/utf8.h"
#include "platform/base/text.h"

namespace appsignin {
namespace {

// Checks one HTTP request that carries a sign-in proof and holds the fixed answers for it.
// parseProofRequest takes the buffer through head, request line, query and Host header in that
// order, and returns the proof only if every step passes; a refusal is a bare nullopt with no
// reason. The validators and the comparison keep no state, and the three responses are built once,
// on first use. loopbackPeerOwner stands apart: it searches a kernel socket table for the user who
// owns the other end of a loopback connection.
std::string response(std::string_view status, std::string_view type, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: ";
  r += type;
  r += "\r\nContent-Length: " + std::to_string(body.size());
  r += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff"
       "\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

constexpr std::string_view kOkPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>OK</title></head><body "
    "style=\"font-family:-apple-system,system-ui,sans-serif;text-align:center;padding:64px 16px;line-height:1.5\">"
    "<p>You can return to the app.</p><p>Можно вернуться в приложение.</p></body></html>";
// Counts bytes, not characters: each Cyrillic letter takes two in UTF-8. An edit that changes the
// page's length stops the build until this number follows.
static_assert(kOkPage.size() == 361);

// Percent-decoding ("+" stays "+"); nullopt for a broken escape or a result
// that is not UTF-8.
using appcommon::percentDecode;

// White space other than line ends.
std::string_view trimBlanks(std::string_view s) {
  // Line ends are left out on purpose of the set: a lone "\r" or "\n" at the end of a header value
  // stays there and makes the Host comparison fail.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// parseProofRequest does not call this; there the ref only has to equal expectedRef.
bool isValidRef(std::string_view ref) {
  if (ref.size() != 32) return false;
  for (char c : ref)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isValidProof(std::string_view proof) {
  if (proof.size() < 16 || proof.size() > 256) return false;
  for (char c : proof)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length, so the time does not tell where the first one
  // is; volatile keeps the loop from being cut short. Only unequal lengths return early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> parseProofRequest(std::string_view buffer, std::string_view expectedRef, uint16_t port) {
  size_t end = buffer.find("\r\n\r\n");
  // An unfinished head gives the same nullopt as a refused one, so a caller that reads in pieces
  // must look for the blank line itself.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = buffer.substr(0, end);
  if (!appcommon::isValidUtf8(head)) return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = head.find("\r\n", pos);
    // Pushing before the end test gives at least one entry, so lines[0] exists even for an empty
    // head.
    lines.push_back(head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 2;
  }
  // The request line: exactly three pieces split at single spaces.
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t sp = lines[0].find(' ', pos);
    // Two spaces in a row yield an empty piece: "GET  /x HTTP/1.1" makes four parts and is
    // refused.
    parts.push_back(lines[0].substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  if (parts.size() != 3 || parts[0] != "GET" || parts[2].rfind("HTTP/1.", 0) != 0) return std::nullopt;
  std::string_view target = parts[1];
  size_t q = target.find('?');
  if (q == std::string_view::npos || target.substr(0, q) != "/auth-proof") return std::nullopt;
  std::optional<std::string> ref, proof;
  std::string_view query = target.substr(q + 1);
  // For "a=1&" (size 4) the second pass starts at 4, finds an empty piece and sets pos to 5, which
  // ends the loop.
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = piece.substr(0, eq);
    // Only the value is decoded; the key is compared as sent. A broken escape refuses the request
    // even under an unknown key, while a well-formed unknown key is ignored.
    auto value = percentDecode(piece.substr(eq + 1));
    if (!value) return std::nullopt;
    if (key == "ref") {
      if (ref) return std::nullopt;
      ref = std::move(*value);
    } else if (key == "proof") {
      if (proof) return std::nullopt;
      proof = std::move(*value);
    }
  }
  if (!ref || !proof || !constantTimeEquals(*ref, expectedRef) || !isValidProof(*proof)) return std::nullopt;
  std::optional<std::string_view> host;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (base::LowerASCII(trimBlanks(lines[i].substr(0, colon))) != "host") continue;
    if (host) return std::nullopt;
    host = trimBlanks(lines[i].substr(colon + 1));
  }
  if (!host || *host != "127.0.0.1:" + std::to_string(port)) return std::nullopt;
  return proof;
}

const std::string& okResponse() {
  static const std::string r = response("200 OK", "text/html; charset=utf-8", kOkPage);
  return r;
}
const std::string& notFoundResponse() {
  static const std::string r = response("404 Not Found", "text/plain; charset=utf-8", "Not Found");
  return r;
}
const std::string& headTooLargeResponse() {
  static const std::string r = response("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                                        "Request Header Fields Too Large");
  return r;
}

std::optional<uid_t> loopbackPeerOwner(uint16_t peerPort, uint16_t localPort, const std::string& procNetTcp) {
  // Each row: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", addresses as
  // the kernel's 32-bit value and the port, in hex.  The peer's row has the peer's port as its local end.
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", peerPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", localPort);
  std::ifstream in(procNetTcp);
  std::string line;
  // Drops the heading row. If the file cannot be opened, the reads fail and the result is nullopt.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, la, ra, st, queues, timer, retr;
    long uid = -1;
    if (!(f >> sl >> la >> ra >> st >> queues >> timer >> retr >> uid)) continue;
    if (la == local && ra == remote && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace appsignin
