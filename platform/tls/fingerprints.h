// Named ClientHello fingerprints: the hellos of current browsers, written
// as specs.
//
// A fingerprint is named by client and version ("Chrome", "auto").  Client
// names are matched ignoring case; the version "auto" (or empty) is the
// current one (for Firefox also "148").  The identifiers kCustomClient and
// kStandardClient have no spec of their own here; kRandomizedClient's is the
// process's randomized hello (randomized.h), version kRandomizedNoALPN
// without ALPN.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/tls/hello_spec.h"

namespace tls {

struct FingerprintID {
  std::string client;
  std::string version = "auto";
  friend bool operator==(const FingerprintID&, const FingerprintID&) = default;
};

// The hello template that a caller fills in itself.
inline constexpr const char* kCustomClient = "Custom";
// The standard TLS stack's own hello (OpenSSL's, made by that stack).
inline constexpr const char* kStandardClient = "Standard";
// A hello randomized per process (no browser's).
inline constexpr const char* kRandomizedClient = "Randomized";

// The spec of a named fingerprint, or none for an unknown one.
std::optional<ClientHelloSpec> NamedSpec(const FingerprintID& id);

// The client names NamedSpec knows.
std::vector<std::string> NamedClients();

}  // namespace tls
