/*
 * Decodes percent escapes and splits a URL's text into its parts. `SplitUrl` cuts off the scheme,
 * then the fragment, the query and the authority, and what remains is the path. Apart from the
 * scheme, put in lower case, the text parts stay as written: decoding has to come after the split,
 * or an escaped "?" would act as a separator.
 */
#include "app/shell/url_text.h"

#include "app/common/percent.h"
#include "platform/base/text.h"

namespace appshell {

std::optional<std::string> PercentDecode(std::string_view s) {
  auto out = appcommon::percentDecode(s);
  // A zero byte would end the name early in C calls: "a%00b" would open "a".
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  UrlParts p;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto scheme = url.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  p.scheme = base::LowerASCII(scheme);
  auto rest = url.substr(colon + 1);
  // The fragment goes before the query, because in "a#b?c" the "?" belongs to the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    p.hasAuthority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" counts: "a@b@host" has the user "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      auto c = userinfo.find(':');
      p.user = std::string(userinfo.substr(0, c));
      p.hasPassword = c != std::string_view::npos;
      if (p.user.empty() && !p.hasPassword) p.user = "@";  // an empty userinfo still counts
      authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority, portPart;
    bool hasPort = false;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:80" gives host "::1"
    // and port 80.
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(1, close - 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        hasPort = true;
        portPart = after.substr(1);
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      hostPart = authority.substr(0, c);
      hasPort = true;
      portPart = authority.substr(c + 1);
    }
    p.host = std::string(hostPart);
    if (hasPort && !portPart.empty()) {
      auto n = base::ParseDecimalU64(portPart);
      // A port out of range does not reject the URL: 70000 is recorded as -1, while "host:" leaves
      // the field untouched.
      p.port = (n && *n <= 65535) ? static_cast<int>(*n) : -1;
    }
  }
  p.path = std::string(rest);
  return p;
}

}  // namespace appshell
