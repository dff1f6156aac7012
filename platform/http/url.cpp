#include "platform/http/url.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace http {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

base::Error parseErr(std::string_view raw, std::string_view reason) {
  return base::NewError(fmt::format("parse {}: {}", Quote(raw), reason));
}

// Checks that every '%' starts a two-digit hex escape.
bool validEscapes(std::string_view s, std::string* bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
    i += 2;
  }
  return true;
}

// Characters allowed in a registered host name (RFC 3986 reg-name; '%' for
// escapes) and in the brackets of an IP literal.
bool hostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

bool literalChar(char c) { return isHex(c) || c == ':' || c == '.' || c == '%' || std::isalnum(static_cast<unsigned char>(c)); }

// Bytes that may stand unescaped in a path or query on the request line.
bool pathChar(unsigned char c, bool query) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/': case '%':
      return true;
    case '?':
      return query;
    default:
      return false;
  }
}

std::string escapeFor(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (pathChar(c, query)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  bool absolute = path.front() == '/';
  size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  if (trailing && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

base::Error parseAuthority(std::string_view raw, std::string_view auth, URL& u) {
  size_t at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    host = auth.substr(at + 1);
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return parseErr(raw, "missing ']' in host");
    for (char c : host.substr(1, close - 1)) {
      if (!literalChar(c)) return parseErr(raw, fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return parseErr(raw, fmt::format("invalid port {} after host", Quote(after)));
      port = after.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (char c : name) {
      if (!hostChar(c)) return parseErr(raw, fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
    std::string bad;
    if (!validEscapes(name, &bad)) return parseErr(raw, fmt::format("invalid URL escape {}", Quote(bad)));
  }
  for (char c : port) {
    if (c < '0' || c > '9') return parseErr(raw, fmt::format("invalid port {} after host", Quote(std::string(":") + std::string(port))));
  }
  u.host = std::string(host);
  u.hasAuthority = true;
  return {};
}

}  // namespace

base::Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return parseErr(raw, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return parseErr(raw, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    if (auto err = parseAuthority(raw, auth, u)) return err;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    // An opaque URL ("mailto:x"); nothing this client can request.
    return parseErr(raw, "opaque URLs are not supported");
  } else if (u.scheme.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return parseErr(raw, "first path segment in URL cannot contain colon");
    }
  }
  std::string bad;
  if (!validEscapes(rest, &bad) || !validEscapes(u.rawQuery, &bad)) {
    return parseErr(raw, fmt::format("invalid URL escape {}", Quote(bad)));
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  std::string out(h);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return "";
    return std::string(h.substr(close + 2));
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : escapeFor(path, false);
  if (!rawQuery.empty() || forceQuery) {
    out += '?';
    out += escapeFor(rawQuery, true);
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  if (hasAuthority && !path.empty() && path.front() != '/') out += '/';
  out += path;
  if (!rawQuery.empty() || forceQuery) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

base::Result<URL> URL::Parse(std::string_view ref) const {
  auto r = ParseURL(ref);
  if (!r) return r.error();
  return ResolveReference(*r);
}

URL URL::ResolveReference(const URL& ref) const {
  URL out = ref;
  if (!ref.scheme.empty()) {
    out.path = removeDotSegments(ref.path);
    return out;
  }
  out.scheme = scheme;
  if (ref.hasAuthority) {
    out.path = removeDotSegments(ref.path);
    return out;
  }
  out.userinfo = userinfo;
  out.host = host;
  out.hasAuthority = hasAuthority;
  if (ref.path.empty()) {
    out.path = path;
    if (ref.rawQuery.empty() && !ref.forceQuery) {
      out.rawQuery = rawQuery;
      out.forceQuery = forceQuery;
    }
    return out;
  }
  if (ref.path.front() == '/') {
    out.path = removeDotSegments(ref.path);
    return out;
  }
  std::string merged;
  if (hasAuthority && path.empty()) {
    merged = "/" + ref.path;
  } else {
    size_t slash = path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ref.path;
  }
  out.path = removeDotSegments(merged);
  return out;
}

}  // namespace http
