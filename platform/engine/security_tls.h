// The outbound's "tlsSettings" read into a TLS client configuration: SNI,
// ALPN, inline "verify" certificates and pins.  Verification is never
// silently off: "allowInsecure" is honoured only with a pinned certificate,
// which then is the check.  Shared by the "tls" security layer and the
// transports that run TLS inside their own protocol (QUIC).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"
#include "platform/engine/registry.h"
#include "platform/http/tls.h"

namespace engine {

// `stream` is the whole "streamSettings".
base::Result<http::TLSClientConfig> ReadTLSSettings(const BuildScope& scope, const nlohmann::json& stream);

}  // namespace engine
