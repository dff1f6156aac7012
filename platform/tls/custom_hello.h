// Captured and named ClientHellos made ready to replay.
//
// A captured browser hello arrives as text (hex in any common dump form, or
// base64).  ParseClientHelloRaw turns it into a spec: decoded, normalised to
// one TLS record, parsed, stripped of what a replay must not carry
// (resumption, early data, HelloRetryRequest cookies, QUIC parameters),
// given a server_name when it had none, and validated by building a hello
// from it.  What had to change is returned as warnings.
//
// CustomFromFingerprintID gives the same kind of spec for a named
// fingerprint, adjusted as the browser sends it; NewUTLSConn makes a client
// connection from either (per-connection GREASE ECH key, Chrome's extension
// shuffle).
//
// Every length in a capture is bounded before use; a capture can make these
// functions fail, never crash.  Nothing here logs.
//
// Thread-safety: no state of its own; a CustomClientHello is read-only
// after it is made and may be shared by any number of connections.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"

namespace tls {

inline constexpr size_t kMaxCaptureText = 131072;
inline constexpr size_t kMaxHandshakeMessage = 65535;
inline constexpr size_t kGreaseECHEncLength = 32;

struct CustomClientHello {
  std::shared_ptr<const ClientHelloSpec> spec;
  bool firefoxLike = false;  // carries delegated_credentials
  bool chromeLike = false;   // carries application_settings (either code)
  std::string source;        // "client_hello_raw", or "<client>-<version>"
  std::vector<std::string> warnings;
};

// The whole capture parse.
base::Result<CustomClientHello> ParseClientHelloRaw(std::string_view text);

// Its stages.
base::Result<std::vector<uint8_t>> DecodeClientHelloRaw(std::string_view text);
base::Result<std::vector<uint8_t>> NormalizeClientHelloRecord(std::span<const uint8_t> bytes);
// Extension type -> body length of a normalised record; never fails (stops
// at the first thing that does not fit).
std::map<uint16_t, size_t> ScanCaptureExtensions(std::span<const uint8_t> record);
// The fingerprinter: a normalised record to a spec.  Extensions without a
// model of their own stay opaque; padding is kept as the capture has it; a
// pre_shared_key becomes a placeholder.
base::Result<ClientHelloSpec> FingerprintClientHello(std::span<const uint8_t> record);

// Edits of a spec, in place.
void SanitizeSpec(ClientHelloSpec& spec, bool firefoxLike, bool chromeLike);
void ApplyFirefoxKeyShareReuse(ClientHelloSpec& spec);
bool EnsureSNIExtension(ClientHelloSpec& spec);
void AddFirefoxNormalWindowExtensions(ClientHelloSpec& spec);

bool IsFirefoxLike(const ClientHelloSpec& spec);
bool IsChromeLike(const ClientHelloSpec& spec);

// None for an empty client name, kCustomClient, kStandardClient,
// kRandomizedClient, an unknown fingerprint or a spec that does not
// validate.  The result carries no warnings.
std::optional<CustomClientHello> CustomFromFingerprintID(const FingerprintID& id);

// A client on `raw` that will send `custom`'s hello (or, without one, the
// named fingerprint's own hello).  Fails for an id without a hello.
base::Result<std::unique_ptr<Client>> NewUTLSConn(base::StreamConnPtr raw, const ClientConfig* cfg,
                                                  const FingerprintID& id, const CustomClientHello* custom);

// The client for the control plane's own HTTPS: the fingerprint's adjusted
// hello, else its plain hello; no capture and no post-quantum strip apply.
// Fails only for a fingerprint without any hello.
base::Result<std::unique_ptr<Client>> NewParrotUClient(base::StreamConnPtr raw, const ClientConfig& cfg,
                                                       const FingerprintID& id);

// Builds a complete hello (keys included) from `custom`; nothing is sent.
base::Error ValidateCustomClientHello(const CustomClientHello& custom);

// Chrome's per-connection extension order: every extension but GREASE,
// padding and pre_shared_key moves to a random place among the others.
void ShuffleChromeExtensions(ClientHelloSpec& spec);

}  // namespace tls
