/*
 * Holds the replaceable hooks for talking to the control plane and fills them with defaults that
 * seal nothing and report no key. The defaults are installed during static initialisation, and
 * calling the reset again puts them back after a hook was replaced. The default transport sends
 * https requests through its own TLS transport and hands the rest to the plain one it was given.
 */
#include "core/fetch/controlplane.h"

#include "platform/http/transport.h"
#include "platform/http/url.h"

namespace vestrel {
namespace {

// https over a fresh TLS connection per request; everything else through
// the plain transport.
class DefaultControlPlaneTransport : public http::RoundTripper {
 public:
  DefaultControlPlaneTransport(http::DialFunc dial, std::shared_ptr<http::RoundTripper> plain)
      : plain_(std::move(plain)) {
    http::TransportOptions opts;
    opts.dial = std::move(dial);
    opts.tlsHandshakeTimeout = base::seconds(10);
    tls_ = std::make_shared<http::Transport>(std::move(opts));
  }

  base::Result<http::ResponsePtr> RoundTrip(const http::Request& req) override {
    if (req.url.scheme.empty() && req.url.host.empty() && req.url.path.empty()) {
      return base::NewError("control-plane transport: request has no URL");
    }
    if (req.url.scheme == "https") return tls_->RoundTrip(req);
    return plain_->RoundTrip(req);
  }

 private:
  std::shared_ptr<http::RoundTripper> plain_;
  std::shared_ptr<http::Transport> tls_;
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Judges by the path alone; the host plays no part. The exclusions must come first, as two of them
// also start with "/app/v1/". Outside that prefix a path needs exactly two segments, the second
// longer than 15 characters: "/ab/0123456789abcdef" (16) matches, while one character less or a
// further slash does not.
bool defaultAPIEncIsOurAPI(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u) return false;
  std::string_view path = u->path;
  if (path == "/ping" || startsWith(path, "/app/v1/server/16kb") || startsWith(path, "/app/v1/qr/")) return false;
  if (startsWith(path, "/app/v1/")) return true;
  if (!startsWith(path, "/")) return false;
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view second = rest.substr(slash + 1);
  return second.find('/') == std::string_view::npos && second.size() > 15;
}

std::function<bool()> apiEncKeyPresent;
std::function<bool(std::string_view)> APIEncIsOurAPI;
std::function<SealedGET(std::string_view, int)> apiEncSealGETMode;
std::function<OpenedReply(const ReplyState&, int, const std::string&, const base::Error&)> APIEncReadReply;
std::function<std::shared_ptr<http::RoundTripper>(http::DialFunc, std::shared_ptr<http::RoundTripper>)>
    controlPlaneTransport;

void resetControlPlaneHooks() {
  apiEncKeyPresent = [] { return false; };
  APIEncIsOurAPI = defaultAPIEncIsOurAPI;
  apiEncSealGETMode = [](std::string_view url, int) {
    // Sealing needs the control plane's key; without it nothing is sealed.
    SealedGET out;
    out.url = std::string(url);
    return out;
  };
  APIEncReadReply = [](const ReplyState&, int, const std::string&, const base::Error&) { return OpenedReply{}; };
  controlPlaneTransport = [](http::DialFunc dial, std::shared_ptr<http::RoundTripper> plain) {
    return std::shared_ptr<http::RoundTripper>(
        std::make_shared<DefaultControlPlaneTransport>(std::move(dial), std::move(plain)));
  };
}

namespace {
// Installs the defaults before main runs.
const bool kHooksReady = (resetControlPlaneHooks(), true);
}  // namespace

}  // namespace vestrel
