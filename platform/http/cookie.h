// Cookies: the Set-Cookie parser and the jar interface the client uses.
//
//   auto c = http::ParseSetCookie("sid=abc; Path=/; Max-Age=3600; HttpOnly");
//
// Parsing follows the usual browser rules: the first pair is name=value
// (a missing '=' or an invalid name drops the cookie), attributes are matched
// without regard to case and unknown ones are ignored; Expires accepts the
// common date forms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/url.h"

namespace http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;    // empty = not given
  std::string domain;  // empty = not given (as written, maybe with a leading dot)
  std::optional<std::chrono::system_clock::time_point> expires;
  // Max-Age: nullopt = not given; <= 0 = expire now.
  std::optional<int64_t> maxAge;
  bool secure = false;
  bool httpOnly = false;
};

std::optional<Cookie> ParseSetCookie(std::string_view line);

// Parses a cookie date (RFC 6265 section 5.1.1).
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view s);

// What the client asks of a cookie store.  Implementations lock themselves.
class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // Stores the cookies a response for `u` set.
  virtual void SetCookies(const URL& u, const std::vector<Cookie>& cookies) = 0;
  // The cookies to send with a request for `u` (name and value filled), in
  // sending order.
  virtual std::vector<Cookie> Cookies(const URL& u) = 0;
};

}  // namespace http
