// The HTTP client: redirects, cookies and an overall time-out on top of a
// RoundTripper.
//
//   http::Client client({.transport = std::make_shared<http::Transport>(opts),
//                        .timeout = base::seconds(20),
//                        .checkRedirect = myPolicy});
//   auto resp = client.Do(std::move(req));
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed: 303, and
// 301/302 answering a POST, continue as GET without a body; 307 and 308
// repeat the method and body.  Before each hop the redirect policy is asked
// with the next request and the earlier ones, oldest first; its error ends
// the exchange.  The default policy stops after 10 redirects.  The request's
// header fields are carried to every hop, except that "Authorization" and
// "Cookie" fields are dropped on a hop to a host that is neither the first
// host nor below it.
//
// With a cookie jar, each hop sends the jar's cookies for its URL and stores
// the cookies its response sets.
//
// `timeout` (zero = none) bounds the whole exchange: connecting, redirects
// and reading the body.  Errors of Do read `<Method> "<url>": <cause>` and
// keep the cause in the chain.
//
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "platform/base/time.h"
#include "platform/http/cookie.h"
#include "platform/http/message.h"

namespace http {

using CheckRedirectFunc =
    std::function<base::Error(const Request& next, const std::vector<std::shared_ptr<const Request>>& via)>;

struct ClientOptions {
  // nullptr = a Transport with the system dialer.
  std::shared_ptr<RoundTripper> transport;
  // nullptr = stop after 10 redirects.
  CheckRedirectFunc checkRedirect;
  base::Duration timeout{0};
  std::shared_ptr<CookieJar> jar;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  base::Result<ResponsePtr> Do(Request req) const;

 private:
  ClientOptions opts_;
};

// The error of a failed Do: the request's method and URL, and the cause.
// Text: `<Method> "<url>": <cause>`.
class URLError : public base::ErrorImpl {
 public:
  URLError(std::string op, std::string url, base::Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return cause_.impl(); }
  const std::string& URL() const { return url_; }
  const base::Error& Inner() const { return cause_; }

 private:
  std::string op_;
  std::string url_;
  base::Error cause_;
};

// A redirect policy that answers this error (or one wrapping it) stops
// following: Do returns the redirect response itself, without an error.
const base::Error& ErrUseLastResponse();

// The default redirect policy: an error after 10 redirects.
base::Error DefaultCheckRedirect(const Request& next, const std::vector<std::shared_ptr<const Request>>& via);

}  // namespace http
