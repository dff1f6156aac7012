/*
 * Runs one HTTP GET for the web interface and turns the outcome into a string or a platform error.
 * The input passes through prefix parsing, cancel registration, client setup, sealing, sending and
 * reply checks in a fixed order, and the first failure ends the fetch. The control-plane hooks
 * supply the transport and decide on sealing, while the HTTP client calls back the redirect policy
 * between hops. Running fetches that carry an id share a mutex-guarded map of cancel functions,
 * through which another thread can abort them.
 */
#include "core/fetch/fetch.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <mutex>

#include "core/fetch/controlplane.h"
#include "core/platerrors/platform_error.h"
#include "core/useragent/useragent.h"
#include "platform/base/context.h"
#include "platform/base/sysnet.h"
#include "platform/http/client.h"
#include "platform/http/transport.h"

namespace vestrel {
namespace {

constexpr std::string_view kRequestIDPrefix = "__rid__:";
constexpr std::string_view kSessionIDRequest = "__sid__\n";
constexpr size_t kMaxBodyBytes = 32 << 20;

std::mutex fetchCancelsMu;
// Guarded by fetchCancelsMu. The transparent comparator lets cancelFetchResource look up a
// string_view without building a string.
std::map<std::string, base::CancelFunc, std::less<>> fetchCancels;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

using Details = platerrors::DetailsMap;

base::Error fetchError(std::string message, Details details, const base::Error& cause = {}) {
  auto e = platerrors::NewPlatformError(platerrors::FetchConfigFailed, std::move(message));
  e->Details = std::move(details);
  if (cause) e->Cause = platerrors::ToPlatformError(cause);
  return platerrors::AsError(e);
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Five groups 8-4-4-4-12 of hex digits, version 4, variant 8/9/a/b.
bool isUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // Index 14 opens the third group and index 19 the fourth: in
  // 0f8fad5b-d9cb-469f-a165-70867728950e they hold 4 and a, so it passes. The size check above
  // keeps both in range.
  char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
  return s[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

base::Result<base::StreamConnPtr> dialWithConnectLimit(const base::Context& ctx, std::string_view address) {
  // The limit covers connecting and not the later exchange. Cancelling right after the dial
  // releases the timeout's context on success and failure alike.
  auto [dialCtx, cancel] = base::WithTimeout(ctx, base::seconds(10));
  auto conn = base::DialTCP(dialCtx, address);
  cancel();
  return conn;
}

// Removes this fetch's entry and ends its context on every way out.
struct CancelEntry {
  std::string id;
  base::CancelFunc cancel;
  ~CancelEntry() {
    if (!id.empty()) {
      // The lock ends with this block, so cancel below runs without the mutex held.
      std::lock_guard lk(fetchCancelsMu);
      fetchCancels.erase(id);
    }
    if (cancel) cancel();
  }
};

}  // namespace

std::string fetchEffectiveHostPort(const http::URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    if (iequals(u.scheme, "https")) {
      port = "443";
    } else if (iequals(u.scheme, "http")) {
      port = "80";
    }
  }
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Error fetchNoCrossHostRedirect(const http::Request& target,
                                     const std::vector<std::shared_ptr<const http::Request>>& via) {
  if (via.empty()) return {};
  // via starts with the original request, so size 4 means the fourth redirect is being judged and
  // size 5 the fifth, which is refused.
  if (via.size() > 4) return base::NewError("refused: redirect chain too long");
  const http::URL& first = via.front()->url;
  if (!iequals(fetchEffectiveHostPort(target.url), fetchEffectiveHostPort(first))) {
    bool upgrade = false;
    if (iequals(first.scheme, "http") && iequals(target.url.scheme, "https")) {
      http::URL upgraded = first;
      upgraded.scheme = "https";
      // An explicit 80 would survive the change of scheme and compare as h.test:80 against
      // h.test:443. Dropping the three characters of ":80" lets the https default apply, so http
      // on h.test:80 may move to https on h.test.
      if (upgraded.Port() == "80") {
        std::string host = upgraded.host;
        upgraded.host = host.substr(0, host.size() - 3);
      }
      upgrade = iequals(fetchEffectiveHostPort(upgraded), fetchEffectiveHostPort(target.url));
    }
    if (!upgrade) return base::NewError("refused: redirect to another host (the config URL carries the access token)");
  }
  // Reached with equal host and port, for instance from https on h.test to http on h.test:443.
  // With default ports, 443 and 80 differ and the check above has already refused.
  if (iequals(first.scheme, "https") && !iequals(target.url.scheme, "https")) {
    return base::NewError(
        fmt::format("refused: https -> {} redirect (the config URL carries the access token)", target.url.scheme));
  }
  return {};
}

size_t fetchCancelsPending() {
  std::lock_guard lk(fetchCancelsMu);
  return fetchCancels.size();
}

void cancelFetchResource(std::string_view requestID) {
  if (requestID.empty()) return;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(fetchCancelsMu);
    auto it = fetchCancels.find(requestID);
    if (it == fetchCancels.end()) return;
    // The function is copied under the lock and called after its release, since the fetch may be
    // removing its entry at the same moment and needs the same mutex for that.
    cancel = it->second;
  }
  cancel();
}

base::Result<std::string> fetchResource(std::string_view input) {
  // 1. Prefixes.
  std::string requestID;
  if (input.substr(0, kRequestIDPrefix.size()) == kRequestIDPrefix) {
    size_t nl = input.find('\n', kRequestIDPrefix.size());
    if (nl != std::string_view::npos) {
      requestID = std::string(input.substr(kRequestIDPrefix.size(), nl - kRequestIDPrefix.size()));
      input = input.substr(nl + 1);
    }
  }
  bool wantSessionID = false;
  if (input.substr(0, kSessionIDRequest.size()) == kSessionIDRequest) {
    input.remove_prefix(kSessionIDRequest.size());
    wantSessionID = true;
  }
  const std::string url(input);

  // 2. Cancellation.
  base::Context ctx = base::Context::Background();
  // Declared before the client, request and response, so it is destroyed after them and the
  // context is cancelled last.
  CancelEntry entry;
  if (!requestID.empty()) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    {
      std::lock_guard lk(fetchCancelsMu);
      fetchCancels[requestID] = cancel;
    }
    entry.id = requestID;
    entry.cancel = cancel;
  }

  // 3. Client.
  http::TransportOptions plainOpts;
  plainOpts.dial = dialWithConnectLimit;
  auto plain = std::make_shared<http::Transport>(std::move(plainOpts));
  http::ClientOptions copts;
  copts.transport = controlPlaneTransport(dialWithConnectLimit, plain);
  copts.timeout = base::seconds(20);
  copts.checkRedirect = fetchNoCrossHostRedirect;
  http::Client client(std::move(copts));

  // 4. Sealing.
  std::string requestURL = url;
  SealedGET sealed = apiEncSealGETMode(url, kSealModeDefault);
  if (sealed.sealed) {
    // From here on, error details name the sealed URL rather than the one asked for.
    requestURL = sealed.url;
  } else if (apiEncKeyPresent() && APIEncIsOurAPI(url)) {
    return fetchError("refused: the request to our API could not be sealed", {});
  }

  // 5. The request.
  auto req = http::NewRequest(ctx, "GET", requestURL);
  if (!req) return fetchError("failed to create request", {{"url", requestURL}}, req.error());
  auto identity = useragent::currentClientIdentity("");
  req->header.Set("User-Agent", identity.userAgent);
  req->header.Set("Product-Code", identity.productCode);
  req->header.Set("X-Client-Features", "proof");

  // 6. Send.
  auto resp = client.Do(std::move(*req));
  if (!resp) return fetchError("failed to fetch the URL", {{"url", requestURL}}, resp.error());

  // 7. Read the body whole.
  auto all = (*resp)->ReadBody(kMaxBodyBytes);
  (*resp)->body->Close();
  std::string body = std::move(all.data);
  // A read error is held back here, because APIEncReadReply judges a sealed reply together with
  // it, and a bad status takes precedence over it.
  base::Error readErr = all.err;
  const int status = (*resp)->statusCode;
  const std::string statusLine = (*resp)->status;

  // 8. Open a sealed reply.
  if (sealed.sealed) {
    OpenedReply opened = APIEncReadReply(sealed.state, status, body, readErr);
    // An empty 401 or 402 fails here even if the hook accepted it; an empty 404 that it accepts
    // goes on to the status check.
    if (!opened.ok || (body.empty() && (status == 401 || status == 402))) {
      std::string message = readErr            ? "failed to read the body"
                            : !body.empty()    ? "failed to unseal the response"
                                               : "empty response to a sealed request";
      return fetchError(std::move(message), {{"httpStatus", statusLine}});
    }
    body = std::move(opened.body);
    // The hook has already been given the read error; left set, it would make step 10 refuse a
    // reply that was opened.
    readErr = {};
  }

  // 9. Status.
  if (status > 299) return fetchError("non-successful HTTP status", {{"status", statusLine}, {"body", body}});

  // 10. Read errors of a plain reply.
  if (readErr) return fetchError("failed to read the body", {{"url", requestURL}}, readErr);

  // 11. The answer.
  if (wantSessionID) {
    std::string sid = trimSpace((*resp)->header.Get("X-Session-Id"));
    // A missing or malformed id is no failure: the caller gets the bare body and can tell by the
    // missing prefix.
    if (isUUIDv4(sid)) return "__sid__:" + sid + "\n" + body;
  }
  return body;
}

}  // namespace vestrel
