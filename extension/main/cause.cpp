/*
 * Guesses a one-line cause from an error's code and its nested JSON details. Every string value is
 * gathered into one newline-separated text, which is then searched for known phrases, group by
 * group. The first match wins, so the order of the tests matters: specific findings such as a bad
 * certificate or a refusal come before the broader readings of a closed or silent connection,
 * which also require a certain code.
 */
#include "extension/main/cause.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wendrowcli {

namespace {

// Every text of the document and its causes, one a line.
void collectTexts(const nlohmann::json& j, std::string& out, int depth = 0) {
  // Bounds the recursion: values nested more than 32 levels below the root are left out.
  if (depth > 32) return;
  if (j.is_string()) {
    // The newline keeps a marker from matching across two texts, and the decoder check in
    // LikelyCause relies on it as well.
    out += j.get<std::string>() + "\n";
  } else if (j.is_object() || j.is_array()) {
    // Iterating an object yields its values, so key names are never searched.
    for (const auto& v : j) collectTexts(v, out, depth + 1);
  }
}

// Markers must be in lower case, because the texts passed in have been lowered.
bool has(const std::string& texts, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return texts.find(m) != std::string::npos; });
}

// One URL gives "the check URL A", two give "the check URLs A, B".
std::string urlsText(const std::vector<std::string>& urls) {
  if (urls.empty()) return "the check URL";
  std::string s;
  for (const auto& u : urls) s += (s.empty() ? "" : ", ") + u;
  return (urls.size() == 1 ? "the check URL " : "the check URLs ") + s;
}

}  // namespace

std::string LikelyCause(std::string_view code, std::string_view detailsJSON, const CauseHints& hints) {
  const std::vector<std::string>& checkURLs = hints.checkURLs;
  std::string original;
  // The false turns exceptions off: bad JSON gives a discarded value, the text stays empty and no
  // marker matches.
  auto doc = nlohmann::json::parse(detailsJSON, nullptr, false);
  if (!doc.is_discarded()) collectTexts(doc, original);
  std::string texts = original;
  // Only the copy is lowered, since the unknown key is quoted from the original with its case
  // kept. The unsigned char matters: tolower is undefined for negative values.
  std::transform(texts.begin(), texts.end(), texts.begin(), [](unsigned char c) { return std::tolower(c); });
  // A decoder's text names the key it does not know.
  constexpr std::string_view kField = "field \"", kNotFound = "\" not found in type ";
  if (const auto at = original.find(kField); at != std::string::npos) {
    const auto end = original.find(kNotFound, at + kField.size());
    // Both markers must lie in the same line. For field "cypher" the opening marker is 7
    // characters long and the end lies at + 13, so 13 - 7 = 6 characters are cut out: cypher.
    if (end != std::string::npos && original.find('\n', at) > end) {
      return fmt::format("unknown key \"{}\" in the tunnel configuration",
                         original.substr(at + kField.size(), end - at - kField.size()));
    }
  }
  if (has(texts, {"certificate verify failed", "unable to get local issuer certificate", "self-signed certificate",
                  "self signed certificate", "hostname mismatch", "certificate is not trusted",
                  "unknown certificate authority", "unknown ca", "certificate signed by unknown authority"})) {
    return "the server's certificate is not trusted for this name: its CA is not in the system's trust store (or "
           "given inline), or the name asked for (serverName, sni) is not the certificate's";
  }
  if (has(texts, {"certificate has expired", "certificate expired"})) return "the server's certificate has expired";
  if (has(texts, {"connection refused"})) {
    return "the server refused the connection: nothing listens at its address and port";
  }
  if (has(texts, {"no route to host", "network is unreachable", "host is unreachable"})) {
    return "the server's address cannot be reached from this machine";
  }
  // Such a short marker as "eof" is tried only with this code, which limits chance matches.
  if (code == "ERR_PROXY_SERVER_READ_FAILURE" && has(texts, {"eof", "connection reset"})) {
    return fmt::format(
        "the server closed the connection without an answer: it refused the authentication (a wrong password, key "
        "or user id?) or could not reach {}",
        urlsText(checkURLs));
  }
  // A dial through a tunnel's own packet stack (AmneziaWG's) that got no
  // answer ends aborted.
  if (code == "ERR_PROXY_SERVER_UNREACHABLE" &&
      has(texts, {"timed out", "deadline exceeded", "timeout", "software caused connection abort"})) {
    // A plain WireGuard server drops an obfuscated handshake without a word.
    if (hints.awgObfuscation) {
      return fmt::format(
          "no answer through the server in time: AmneziaWG obfuscation values the server does not use (a plain "
          "WireGuard server takes none: leave out jc to h4), a wrong key, or no answer from {}",
          urlsText(checkURLs));
    }
    return fmt::format(
        "no answer through the server in time: a wrong password, key or user id (a server stays silent to a client "
        "it cannot authenticate), AmneziaWG obfuscation values the server does not use, or no answer from {}",
        urlsText(checkURLs));
  }
  // Also reached by a timeout text under another code, because the last two groups need their own
  // code.
  return "";
}

}  // namespace wendrowcli
