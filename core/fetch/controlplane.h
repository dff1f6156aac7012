// What the page's resource fetch needs from the control plane: request
// sealing for the backend's sealed API and the control plane's transport.
//
// These are hooks: the control plane installs its own functions at start
// (before any fetch runs); until then the defaults below hold, which seal
// nothing and refuse nothing.
//
//   apiEncKeyPresent       () -> bool            default: false
//   APIEncIsOurAPI         (url) -> bool         default: the sealed API's path
//                                                rules (see below)
//   apiEncSealGETMode      (url, mode) -> SealedGET
//                                                default: seals when a key is
//                                                present and the URL is ours,
//                                                which the default key never is
//   APIEncReadReply        (state, status, raw, readErr) -> OpenedReply
//                                                default: cannot open anything
//   controlPlaneTransport  (dial, plain) -> RoundTripper
//                                                default: https over a fresh
//                                                TLS connection made with `dial`
//                                                (system trust store, 10 s
//                                                handshake, HTTP/1.1); other
//                                                schemes through `plain`
//
// Thread-safety: install the hooks before fetches start; they are read
// without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/http/message.h"

namespace vestrel {

// What a sealed reply needs to be opened; opaque to the fetch.
using ReplyState = std::shared_ptr<const void>;

struct SealedGET {
  std::string url;    // the URL to request (unchanged when not sealed)
  ReplyState state;   // set only when sealed
  bool sealed = false;
};

struct OpenedReply {
  std::string body;  // the plain body
  bool ok = false;
};

// The one sealing mode this system uses.
inline constexpr int kSealModeDefault = 0;

extern std::function<bool()> apiEncKeyPresent;
extern std::function<bool(std::string_view url)> APIEncIsOurAPI;
extern std::function<SealedGET(std::string_view url, int mode)> apiEncSealGETMode;
extern std::function<OpenedReply(const ReplyState& state, int status, const std::string& raw,
                                 const base::Error& readErr)>
    APIEncReadReply;
extern std::function<std::shared_ptr<http::RoundTripper>(http::DialFunc dial,
                                                         std::shared_ptr<http::RoundTripper> plain)>
    controlPlaneTransport;

// The default path rules of the sealed API: "/ping", "/app/v1/server/16kb…"
// and "/app/v1/qr/…" are not sealed; any other "/app/v1/…" path and a
// two-segment path whose second segment is longer than 15 characters are.
// An unparsable URL is not ours.
bool defaultAPIEncIsOurAPI(std::string_view url);

// Restores every hook to its default (tests).
void resetControlPlaneHooks();

}  // namespace vestrel
