/*
 * Turns URL text into its parts and writes user-info back as escaped text. ParseURL peels the text
 * from the outside in: fragment, scheme, query, authority, then path, and each part is decoded
 * only after it has been cut out, so an escaped separator cannot move a boundary. Decoding and
 * encoding share one character table, shouldEscape, steered by a Mode for the part at hand. The
 * helpers pass views into the caller's text, while the resulting URL owns its strings. The first
 * error ends the parse and no partial URL is returned.
 */
#include "core/config/transport/url.h"

#include <fmt/format.h>

namespace config {

namespace {

// Selects the rules for one part of a URL. When decoding, kPath, kUserPassword and kFragment act
// alike; kQueryComponent also turns '+' into a space, and kHost and kZone restrict which
// characters and escapes may appear.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked the digit with isHex: anything outside the first two ranges is
// treated as 'A' to 'F'. For example 'b' gives 11.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `c` must be percent-escaped in the given part of a URL.
bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) return false;
  // These may stand raw in a host. The colon and brackets have to be here, since the text checked
  // includes the port and the brackets of an IPv6 address.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // A raw '?' in a path would be read as the start of the query.
          return c == '?';
        case Mode::kUserPassword:
          // Each of these would end the user-info or split it at the wrong place when the text is
          // parsed again.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        // Only '/', '?' and '@' get here for a host or zone, as the first switch has let the
        // others through; they end up escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  // What is left is escaped, including '%', the space and bytes from 0x80 up.
  return true;
}

// Keeps control bytes and non-ASCII out of error texts: a byte 0x01 is shown as \x01, and quotes
// and backslashes get a backslash in front.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Runs twice over the text. The first pass checks every escape and host character, so the second
// can read two digits after each '%' without bounds checks.
base::Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Catches escapes cut off by the end as well: for "%2" at i = 0, i + 2 equals the size of 2.
      // The substr calls shorten themselves to what is left.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::NewError(fmt::format("invalid URL escape {}", quoted(s.substr(i, 3))));
      }
      // In a host, an escape may only stand for a byte that is not ASCII,
      // or for '%' itself.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::NewError(fmt::format("invalid URL escape {}", quoted(s.substr(i, 3))));
      }
      if (mode == Mode::kZone) {
        int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        // A zone may escape whatever a host could hold raw, plus '%' and the space: "%41" is
        // accepted, "%2F" is not.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<char>(v), Mode::kHost)) {
          return base::NewError(fmt::format("invalid URL escape {}", quoted(s.substr(i, 3))));
        }
      }
      i += 3;
    } else {
      // Raw bytes from 0x80 up are let through, so a host name in UTF-8 needs no escaping.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(c, mode)) {
        return base::NewError(fmt::format("invalid character {} in host name", quoted(s.substr(i, 1))));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The shift binds tighter than the '|': "%2B" gives 2 * 16 + 11 = 43, a '+'. It is appended
      // as data, so it does not become a space in a query.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (shouldEscape(c, mode)) {
      out += '%';
      // The cast matters where char is signed; a byte such as 0xC3 would otherwise give a negative
      // index.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      // '%' is let through because unescape checks the escapes later, and '@' because the split is
      // made at the last one.
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, and only the characters are checked, not the size of the number.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::NewError("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return base::NewError(fmt::format("invalid port {} after host", quoted(colonPort)));
    }
    // An IPv6 zone ("%25" introduces it) is decoded with its own rules.
    size_t zone = host.substr(0, i).find("%25");
    // The three pieces are decoded apart so that the looser zone rules stop at the bracket.
    // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80" and gives
    // "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return base::NewError(fmt::format("invalid port {} after host", quoted(colonPort)));
    }
  }
  return unescape(host, Mode::kHost);
}

base::Error parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::NewError("invalid userinfo");
  URLUserinfo ui;
  // Splitting comes before decoding, so "%3A" in a user name stays part of the name.
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    ui.password = std::move(*pass);
    // Also set for "user:", whose password is empty; this keeps it distinct from "user" when
    // String() writes it back.
    ui.hasPassword = true;
  }
  u.user = std::move(ui);
  return {};
}

// Splits off the scheme; an empty scheme when the text does not start with
// one.
base::Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. Text such as "1a:b" is therefore handed on whole as
      // schemeless, and ParseURL then judges the colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::NewError("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

}  // namespace

std::string URLUserinfo::String() const {
  std::string s = escape(username, Mode::kUserPassword);
  if (hasPassword) s += ":" + escape(password, Mode::kUserPassword);
  return s;
}

base::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view frag;
  // The fragment goes first, so a '?' or '/' inside it cannot be taken for a query or path.
  size_t hash = raw.find('#');
  bool hasFrag = hash != std::string_view::npos;
  if (hasFrag) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::NewError("invalid control character in URL");
  }

  std::string_view rest;
  if (raw == "*") {
    u.path = "*";
  } else {
    if (auto err = getScheme(raw, u.scheme, rest)) return err;
    for (char& c : u.scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A single '?' at the very end is dropped and leaves rawQuery empty.
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
      u.rawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    if (rest.empty() || rest[0] != '/') {
      // With a scheme but no slash after it, the rest is opaque: "a:b/c" gives "b/c", with host
      // and path empty.
      if (!u.scheme.empty()) {
        u.opaque = std::string(rest);
        rest = {};
      } else {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        // The colon would make the text look like a scheme that failed to parse.
        if (segment.find(':') != std::string_view::npos) {
          return base::NewError("first path segment in URL cannot contain colon");
        }
      }
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      std::string_view after;
      if (slash != std::string_view::npos) {
        after = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      if (auto err = parseAuthority(authority, u)) return err;
      // The path keeps its leading slash, and is empty when the authority ran to the end.
      rest = after;
    }
    if (!rest.empty()) {
      auto p = unescape(rest, Mode::kPath);
      if (!p) return p.error();
      u.path = std::move(*p);
    }
  }
  if (hasFrag) {
    auto f = unescape(frag, Mode::kFragment);
    if (!f) return f.error();
    u.fragment = std::move(*f);
  }
  return u;
}

std::multimap<std::string, std::string> URL::Query() const {
  std::multimap<std::string, std::string> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Splits at the first '=', so "a=b=c" has the value "b=c"; a part without '=' becomes a key
    // with an empty value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) continue;
    // A multimap puts equal keys in insertion order, which keeps repeated keys as they stood in
    // the query.
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::string URL::QueryValue(std::string_view key) const {
  // The query is decoded anew on each call; callers reading many keys can keep the result of
  // Query() instead.
  auto q = Query();
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string() : it->second;
}

base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }
base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kUserPassword); }

}  // namespace config
