/*
 * Shortens host names, addresses, UUIDs, URLs and transport errors into text for the log.
 * sbRedactFetchURL has the longest path: it splits off the query, hides a token in the path,
 * passes the rest to sbRedactURL, and then rewrites the query key by key. Both sbRedactURL and
 * sbRedactHost ask sbRedactIP first and fall back to the first four bytes when it returns none.
 * Lengths are counted in bytes throughout, and nothing is kept between calls.
 */
#include "core/config/controlplane/redact.h"

#include <fmt/format.h>

#include <vector>

#include "core/config/controlplane/text.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/transport/url.h"
#include "platform/base/netaddr.h"
#include "platform/http/client.h"
#include "platform/base/text.h"

namespace config {
namespace {

constexpr std::string_view kEllipsis = "…";


// Whether s[i..] starts an 8-4-4-4-12 hexadecimal piece.
bool uuidAt(std::string_view s, size_t i) {
  // The groups add up to 32 digits and four dashes, 36 bytes in all, which is what kUUIDLen holds.
  // The bounds test comes before each read, so a piece cut off at the end of s returns false.
  static constexpr int groups[] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 5; ++g) {
    for (int k = 0; k < groups[g]; ++k, ++i) {
      if (i >= s.size() || !base::IsHexDigit(s[i])) return false;
    }
    if (g < 4) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
  }
  return true;
}

constexpr size_t kUUIDLen = 36;

}  // namespace

bool isHexUUID(std::string_view s) { return s.size() == kUUIDLen && uuidAt(s, 0); }

namespace {

std::string cut64(std::string_view v) {
  if (v.size() <= 64) return std::string(v);
  return std::string(v.substr(0, 64)) + std::string(kEllipsis);
}

std::string unescapeOr(std::string_view v) {
  auto u = QueryUnescape(v);
  return u ? *u : std::string(v);
}

// Splits "host:port" or "[v6]:port"; none when there is no port part.
std::optional<std::string> hostOfAuthority(std::string_view a) {
  // A bracketed address is returned without its brackets: "[2001:db8::1]:80" gives "2001:db8::1".
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 == a.size()) return std::nullopt;
    if (a[close + 1] != ':') return std::nullopt;
    return std::string(a.substr(1, close - 1));
  }
  auto colon = a.find(':');
  // More than one colon without brackets means a bare IPv6 address, which must not be split at its
  // first colon.
  if (colon == std::string_view::npos || a.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::string(a.substr(0, colon));
}

}  // namespace

std::optional<std::string> sbRedactIP(std::string_view s) {
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  auto ip = base::IPAddr::Parse(s);
  if (!ip) return std::nullopt;
  if (ip->Is4() || ip->Is4In6()) {
    uint32_t v = ip->Unmap().V4Value();
    return fmt::format("{}{}{}", v >> 24, kEllipsis, v & 0xff);
  }
  std::string t = ip->String();
  if (t == "::" || t == "::1") return t;
  std::string f = t.substr(0, t.find(':'));
  std::string l = t.substr(t.rfind(':') + 1);
  // When the text starts or ends with "::", one of the outer groups is empty, so the remaining one
  // stands alone: "::2" gives "…2" and "2001:db8::" gives "2001…".
  if (t.front() == ':') return std::string(kEllipsis) + l;
  if (t.back() == ':') return f + std::string(kEllipsis);
  return f + std::string(kEllipsis) + l;
}

std::string sbRedactHost(std::string_view host) {
  if (auto ip = sbRedactIP(host)) return *ip;
  if (host.size() > 4) return std::string(host.substr(0, 4)) + std::string(kEllipsis);
  return std::string(host);
}

std::string sbShortenUUIDs(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (uuidAt(s, i)) {
      out.append(s.substr(i, 4));
      out.append(kEllipsis);
      out.append(s.substr(i + kUUIDLen - 4, 4));
      i += kUUIDLen;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string sbRedactURL(std::string_view url) {
  if (url.size() >= 8 && url.substr(0, 8) == "https://") url.remove_prefix(8);
  if (url.substr(0, 7) == "http://") url.remove_prefix(7);
  std::string_view authority = url;
  std::string_view rest;
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    authority = url.substr(0, slash);
    rest = url.substr(slash);
  }
  // Without a port the authority goes on as it stands; sbRedactIP strips brackets itself, so
  // "[::1]" still parses.
  std::string host = hostOfAuthority(authority).value_or(std::string(authority));
  std::string a;
  if (auto ip = sbRedactIP(host)) {
    a = *ip;
  } else {
    a = std::string(authority.substr(0, 4));
  }
  return sbShortenUUIDs(a + std::string(rest));
}

// The refetch by access token puts the token in the path ("/<brand>/<token>").
// A token of the UUID form is shortened with every other UUID of the path; any
// other token would be logged whole, so it is replaced by its length, as the
// query's "token" is.
static std::string withPathTokenHidden(std::string_view base) {
  std::string_view rest = base;
  if (rest.size() >= 8 && rest.substr(0, 8) == "https://") rest.remove_prefix(8);
  if (rest.substr(0, 7) == "http://") rest.remove_prefix(7);
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return std::string(base);
  const size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::string(base);
  std::string_view token = rest.substr(second + 1);
  // The replacement applies to a path of exactly two segments. A longer one, such as
  // "/app/v1/user", has another slash after the second and stays as it is; a UUID is left for
  // sbShortenUUIDs.
  if (token.empty() || token.find('/') != std::string_view::npos || isHexUUID(token)) return std::string(base);
  // The token is the tail of base as well as of rest, so its offset holds although rest has lost
  // its scheme.
  const size_t at = base.size() - token.size();
  return std::string(base.substr(0, at)) + fmt::format("<{}B>", token.size());
}

std::string sbRedactFetchURL(std::string_view url, bool sealed) {
  std::string_view base = url;
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    query = url.substr(q + 1);
  }
  std::string out = sbRedactURL(withPathTokenHidden(base));
  std::vector<std::string> parts;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::string_view rawKey = part;
    std::string_view value;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      rawKey = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    // Comparing the decoded key means that a token key written with percent escapes is still
    // recognised.
    std::string key = unescapeOr(rawKey);
    if (key == "ver" || key == "type" || key == "location" || key == "proof_error") {
      parts.push_back(key + "=" + cut64(value));
    } else if (key == "proof") {
      parts.push_back(fmt::format("{}=<{}B>", key, unescapeOr(value).size()));
    } else if (key == "token") {
      std::string v = unescapeOr(value);
      if (isHexUUID(v)) {
        parts.push_back("token=" + v.substr(0, 4) + std::string(kEllipsis) + v.substr(v.size() - 4));
      } else {
        parts.push_back(fmt::format("{}=<{}B>", key, value.size()));
      }
    } else if (key == "sessionId") {
      std::string v = unescapeOr(value);
      if (!ConfigSessionIDOf(v).empty()) {
        parts.push_back(v.size() <= 8 ? "sessionId=" + v : "sessionId=" + v.substr(0, 8) + std::string(kEllipsis));
      } else {
        parts.push_back(fmt::format("sessionId=<{}B>", v.size()));
      }
    } else {
      // An unlisted key shows its name and drops its value, so a newly added parameter does not
      // reach the log with its content until it is listed above.
      parts.push_back(key);
    }
  }
  if (!parts.empty()) out += "?" + fmt::format("{}", fmt::join(parts, "&"));
  if (sealed) out += " [sealed]";
  return out;
}

std::string sbFetchErr(const base::Error& err) {
  if (!err) return "";
  const auto* ue = base::errors::As<http::URLError>(err);
  if (ue && ue->Inner()) {
    std::string text = ue->Inner().Text();
    auto u = http::ParseURL(ue->URL());
    if (u) {
      std::string host = u->Hostname();
      if (!host.empty()) {
        std::string red = sbRedactHost(host);
        size_t pos = 0;
        while ((pos = text.find(host, pos)) != std::string::npos) {
          text.replace(pos, host.size(), red);
          // Moving past the replacement ends the loop: a host of four bytes or less is replaced by
          // itself and would otherwise be found again forever.
          pos += red.size();
        }
      }
    }
    return text;
  }
  return err.Text();
}

}  // namespace config
