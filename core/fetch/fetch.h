// The page's resource fetch: one HTTP GET for the web interface, sent with
// the core's identity headers through the control plane's transport, sealed
// when it goes to the backend's sealed API; and its cancellation.
//
// Input of fetchResource, in this order:
//   "__rid__:" <request id> "\n"   optional: the fetch can be cancelled by id
//   "__sid__\n"                    optional: answer the reply's session id
//   <URL>
// The answer is the body, or "__sid__:" <id> "\n" <body> when the session id
// was asked for and the reply carries a version-4 UUID in "X-Session-Id".
// Every failure is a PlatformError (code ERR_FETCH_CONFIG_FAILURE) carried
// by reference in the returned error, so ToPlatformError hands it back as
// it is.
//
// Limits: 10 s to connect, 20 s for the whole fetch (redirects and body
// included), at most four redirects and none to another host or from https
// to http, bodies up to 32 MiB.
//
// Thread-safety: any number of fetches may run at once; cancelFetchResource
// may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/message.h"

namespace vestrel {

// The handler of "FetchResource".
base::Result<std::string> fetchResource(std::string_view input);

// The handler of "CancelFetchResource": cancels the running fetch tagged
// with `requestID`; an empty or unknown id does nothing.
void cancelFetchResource(std::string_view requestID);

// The redirect policy of the fetch (see above), judged against the first
// request of the chain.
base::Error fetchNoCrossHostRedirect(const http::Request& target,
                                     const std::vector<std::shared_ptr<const http::Request>>& via);

// "host:port" of a URL: the explicit port, else 443 for https and 80 for
// http (empty for other schemes); the host lower-cased, bracketed when it
// holds a colon.
std::string fetchEffectiveHostPort(const http::URL& u);

// Fetches running with a request id (diagnostics and tests).
size_t fetchCancelsPending();

}  // namespace vestrel
