/*
 * Runs one exchange as a loop of hops over the transport. Do sends a copy of the current request
 * with the jar's cookies added, stores the cookies of the response, and then either returns it or
 * builds the next request from the current one and asks the redirect policy. When a time-out is
 * set, one context covers all hops; its cancel function is called by `fail` on an error and
 * otherwise passes to the ScopedBody of the returned response. Callers therefore end the exchange
 * by closing or destroying the body.
 */
#include "platform/http/client.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/base/context.h"
#include "platform/http/transport.h"

namespace http {
namespace {

// "GET" -> "Get", as error texts name the operation.
std::string opName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

base::Error urlError(const Request& req, const base::Error& cause) {
  return base::Error(std::make_shared<URLError>(opName(req.method), req.url.String(), cause));
}

// True when `host` is `base` or a name below it.
bool sameOrSubdomain(const std::string& host, const std::string& base) {
  if (host == base) return true;
  // The dot check keeps look-alikes out: for base "example.com", "a.example.com" passes and
  // "badexample.com" does not. The size test comes first so that the index cannot go below zero.
  return host.size() > base.size() && host.compare(host.size() - base.size(), base.size(), base) == 0 &&
         host[host.size() - base.size() - 1] == '.';
}

// A body that also ends the client's own context when it is closed.
class ScopedBody : public Body {
 public:
  ScopedBody(std::unique_ptr<Body> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~ScopedBody() override { ScopedBody::Close(); }
  base::IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Close() override {
    base::Error err = inner_->Close();
    // Clearing cancel_ makes it run once, although the destructor calls Close again after an
    // explicit one.
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    return err;
  }

 private:
  std::unique_ptr<Body> inner_;
  base::CancelFunc cancel_;
};

}  // namespace

std::string URLError::Text() const { return op_ + " " + Quote(url_) + ": " + cause_.Text(); }

const base::Error& ErrUseLastResponse() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("net/http: use last response"));
  return *e;
}

base::Error DefaultCheckRedirect(const Request&, const std::vector<std::shared_ptr<const Request>>& via) {
  // `via` has one entry for each request already sent, so the tenth redirect response is refused
  // and an eleventh request is never made.
  if (via.size() >= 10) return base::NewError("stopped after 10 redirects");
  return {};
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.transport) opts_.transport = std::make_shared<Transport>();
  if (!opts_.checkRedirect) opts_.checkRedirect = DefaultCheckRedirect;
}

base::Result<ResponsePtr> Client::Do(Request req) const {
  base::CancelFunc cancel;
  if (opts_.timeout > base::Duration::zero()) {
    auto [ctx, c] = base::WithTimeout(req.ctx, opts_.timeout);
    req.ctx = ctx;
    cancel = c;
  }
  auto fail = [&](const Request& r, const base::Error& err) -> base::Error {
    if (cancel) cancel();
    return urlError(r, err);
  };

  const std::string firstHost = req.url.Hostname();
  std::vector<std::shared_ptr<const Request>> via;
  auto current = std::make_shared<Request>(std::move(req));
  for (;;) {
    // The jar's cookies go only into this copy. In `current` they would be carried into the next
    // hop's header and be sent there again beside the jar's new answer.
    Request wire = *current;
    if (opts_.jar) {
      std::string cookieLine;
      for (const auto& c : opts_.jar->Cookies(wire.url)) {
        if (!cookieLine.empty()) cookieLine += "; ";
        cookieLine += c.name + "=" + c.value;
      }
      if (!cookieLine.empty()) wire.header.Add("Cookie", cookieLine);
    }
    auto resp = opts_.transport->RoundTrip(wire);
    if (!resp) return fail(*current, resp.error());
    ResponsePtr r = std::move(*resp);
    r->request = current;
    // Cookies are stored before the redirect is examined, so one set by a 302 is already there for
    // the next hop.
    if (opts_.jar) {
      std::vector<Cookie> set;
      for (const auto& line : r->header.Values("Set-Cookie")) {
        if (auto c = ParseSetCookie(line)) set.push_back(std::move(*c));
      }
      if (!set.empty()) opts_.jar->SetCookies(current->url, set);
    }

    int code = r->statusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = r->header.Get("Location");
    if (!redirect || location.empty()) {
      // The deadline must outlive Do, since the body is still unread; the body now owns the cancel
      // function, which is empty without a time-out.
      r->body = std::make_unique<ScopedBody>(std::move(r->body), cancel);
      return r;
    }
    auto target = current->url.Parse(location);
    if (!target) {
      r->body->Close();
      return fail(*current, base::Wrap(fmt::format("failed to parse Location header {}", Quote(location)),
                                       target.error()));
    }
    auto next = std::make_shared<Request>();
    next->ctx = current->ctx;
    next->url = *target;
    next->close = current->close;
    next->method = current->method;
    next->body = current->body;
    if ((code == 303 && current->method != "GET" && current->method != "HEAD") ||
        ((code == 301 || code == 302) && current->method == "POST")) {
      next->method = "GET";
    }
    if (code != 307 && code != 308) next->body.reset();
    next->header = current->header;
    // Ports are not compared, only host names. The header is copied from hop to hop, so
    // credentials dropped once do not return when a later hop leads back to the first host.
    if (!sameOrSubdomain(next->url.Hostname(), firstHost)) {
      next->header.Del("Authorization");
      next->header.Del("Www-Authenticate");
      next->header.Del("Cookie");
    }
    if (!next->body) next->header.Del("Content-Type");
    // Added before the policy is asked, so a policy can rely on `via` holding at least one
    // request.
    via.push_back(current);
    if (auto err = opts_.checkRedirect(*next, via)) {
      if (base::errors::Is(err, ErrUseLastResponse())) {
        r->body = std::make_unique<ScopedBody>(std::move(r->body), cancel);
        return r;
      }
      r->body->Close();
      // The error names the refused hop, not the URL that answered with the redirect.
      return fail(*next, err);
    }
    r->body->Close();
    current = std::move(next);
  }
}

}  // namespace http
