/*
 * Turns errors, durations and identifiers into short text and hashes for the leg services. The
 * longest path is legShortErr: it takes the redacted text, lets legErrGist narrow an engine error
 * chain through xrayErrGist and xrayErrMsg, folds the line breaks and then cuts to length. The
 * functions share no state, and an empty gist tells the caller to fall back to the full text.
 */
#include "core/config/legsvc/leg_text.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

#include "core/config/controlplane/redact.h"
#include "core/config/gofmt/gofmt.h"

namespace config {

namespace {

// The slash is required so that an ordinary leading word, as in "dial: timeout", is not taken for
// a component path and dropped.
bool legTextComponentPath(std::string_view s) {
  if (s.find('/') == std::string_view::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string legLower(std::string_view text) {
  std::string out(text);
  // The cast matters because tolower is undefined for a negative char, which UTF-8 bytes may be.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

uint64_t legFNV1a64(std::string_view bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : bytes) {
    // Without the cast a byte above 0x7F could sign-extend and change the hash. Hashed leg keys
    // are stored in the leg memory file, so another result here would orphan the saved entries.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

std::string legOneLine(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string legDur(base::Duration d) {
  if (d % std::chrono::seconds(1) == base::Duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return goDuration(d);
}

std::string legCutUTF8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Never past a byte that starts a character: step back over continuation
  // bytes (10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string legCutEllipsis(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The mark comes on top of the limit: it adds three bytes, so a limit of 160 can give 163.
  return legCutUTF8(text, limit) + "…";
}

std::string xrayErrMsg(std::string_view text) {
  size_t at = text.find(": ");
  if (at == std::string_view::npos || at == 0) return std::string(text);
  if (!legTextComponentPath(text.substr(0, at))) return std::string(text);
  return std::string(text.substr(at + 2));
}

std::string xrayErrGist(std::string_view text) {
  if (text.find(" > ") == std::string_view::npos) return "";
  constexpr std::string_view kOpen = "common/retry: [";
  constexpr std::string_view kClose = "] > common/retry: all retry attempts failed";
  // With several retry blocks the last one is used. "x > common/retry: [a > b] > common/retry: all
  // retry attempts failed" narrows to "a > b".
  if (size_t o = text.rfind(kOpen); o != std::string_view::npos) {
    size_t from = o + kOpen.size();
    size_t c = text.find(kClose, from + 1);
    if (c != std::string_view::npos) text = text.substr(from, c - from);
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(" > ", start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 3;
  }
  std::string msg = xrayErrMsg(pieces.back());
  if (pieces.size() == 1) return msg;
  // An unchanged last piece had no component path to drop and may say too little alone, so the
  // piece before it is put in front.
  if (msg == pieces.back()) return xrayErrMsg(pieces[pieces.size() - 2]) + " > " + msg;
  return msg;
}

std::string legErrGist(const base::Error& err, std::string_view full) {
  constexpr std::string_view kMark = "xray outbound: ";
  size_t at = full.find(kMark);
  if (at == std::string_view::npos) return "";
  std::string rest(full.substr(at + kMark.size()));
  // Finds the error in the chain that carries the mark itself, so that the text of its cause can
  // be trimmed from the end of the engine chain. Otherwise the last piece would still end with the
  // wrapped dial error.
  for (base::Error e = err; e; e = e.Cause()) {
    std::string own;
    if (auto* t = dynamic_cast<const base::TextError*>(e.impl().get())) {
      own = t->Message();
    } else {
      own = e.Text();
    }
    if (own.rfind(kMark, 0) != 0) continue;
    if (base::Error cause = e.Cause()) {
      std::string tail = ": " + cause.Text();
      if (rest.size() > tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0) {
        rest.resize(rest.size() - tail.size());
      }
    }
    break;
  }
  std::string gist = xrayErrGist(rest);
  if (gist.empty()) return "";
  return std::string(full.substr(0, at)) + gist;
}

std::string legShortErr(const base::Error& err) {
  if (!err) return "";
  std::string full = sbFetchErr(err);
  std::string gist = legErrGist(err, full);
  // Folding comes before the cut, so the 160 bytes are counted on the folded text.
  std::string s = legOneLine(gist.empty() ? full : gist);
  return legCutEllipsis(s, 160);
}

std::string legLocalMark(const base::Error& err) {
  if (err) {
    std::string s = legLower(err.Text());
    static constexpr std::array<std::string_view, 6> kPhrases = {
        "no route to host", "network is unreachable", "network is down",
        "unreachable host", "unreachable network",    "dead network"};
    for (auto p : kPhrases) {
      // The order of the list decides, not the position in the text, when an error holds two
      // phrases.
      if (s.find(p) != std::string::npos) return std::string(p);
    }
  }
  return "local network error";
}

bool legBlankErr(const base::Error& err) { return err && err.Text() == "io: read/write on closed pipe"; }

}  // namespace config
