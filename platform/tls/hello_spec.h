// The ClientHello a fingerprinted connection sends, as an ordered list of
// extension values.
//
// A spec says everything that is fixed about a hello (cipher suites, the
// extensions in wire order, their values); what must differ per connection
// is marked and filled in when a hello is built (hello_build.h):
//  - GREASE: the placeholder kGreasePlaceholder (or any GREASE value) in the
//    cipher suites, supported_groups, key_share, supported_versions and as
//    the type of a Grease extension is replaced per connection by a fresh
//    GREASE value from the CSPRNG (one value per list, as browsers do; the
//    two GREASE extensions of a hello never share a value).
//  - key_share: a share with an empty body gets a fresh key; the one-byte
//    bodies kReuseHybridMarker (on the hybrid share) and kReuseClassicMarker
//    (on a later X25519 share) make both carry one and the same X25519 key.
//  - server_name: the configured host; ALPN: the configured list when set.
//  - padding and the GREASE ECH payload are made per connection.
//
// A spec is a plain value: copy it freely; building never changes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tls {

// Named group codes.
inline constexpr uint16_t kGroupSecp256r1 = 23;
inline constexpr uint16_t kGroupSecp384r1 = 24;
inline constexpr uint16_t kGroupSecp521r1 = 25;
inline constexpr uint16_t kGroupX25519 = 29;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;

// Extension type codes the client knows by name.
namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kECPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kALPN = 16;
inline constexpr uint16_t kSCT = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPSKKeyExchangeModes = 45;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kQUICTransportParameters = 57;
inline constexpr uint16_t kApplicationSettingsOld = 17513;
inline constexpr uint16_t kApplicationSettings = 17613;
inline constexpr uint16_t kEncryptedClientHello = 0xFE0D;
inline constexpr uint16_t kRenegotiationInfo = 0xFF01;
}  // namespace ext

// Cipher suites the client can run (TLS 1.3).
inline constexpr uint16_t kTLSAES128GCMSHA256 = 0x1301;
inline constexpr uint16_t kTLSAES256GCMSHA384 = 0x1302;
inline constexpr uint16_t kTLSChaCha20Poly1305SHA256 = 0x1303;

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

inline constexpr uint16_t kGreasePlaceholder = 0x0A0A;
// True for the sixteen GREASE values 0x0A0A, 0x1A1A, ... 0xFAFA.
constexpr bool IsGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

// Key-share bodies that ask for one X25519 key in two shares.
inline constexpr uint8_t kReuseHybridMarker = 0xF1;
inline constexpr uint8_t kReuseClassicMarker = 0xF2;

struct KeyShareEntry {
  uint16_t group = 0;
  // Empty: a fresh key.  One marker byte: see above.  A GREASE share keeps
  // its body as it is.
  std::vector<uint8_t> data;

  friend bool operator==(const KeyShareEntry&, const KeyShareEntry&) = default;
};

// One HPKE suite a GREASE ECH extension may name.
struct HPKESuite {
  uint16_t kdf = 1;
  uint16_t aead = 1;
  friend bool operator==(const HPKESuite&, const HPKESuite&) = default;
};

enum class ExtKind : uint8_t {
  Generic,              // `type` and `body` sent verbatim
  Grease,               // a GREASE extension: fresh type per connection, `body` sent
  ServerName,           // the configured host (left out for an IP address)
  SupportedGroups,      // `values`
  KeyShare,             // `shares`
  SupportedVersions,    // `values`
  SignatureAlgorithms,  // `values`
  ALPN,                 // `protocols` (the configured list replaces them)
  ApplicationSettings,  // ALPS under `type` (17513 or 17613): `protocols`
  PreSharedKey,         // a capture's resumption placeholder: never sent
  Padding,              // pads the hello to 512 bytes when it is 256..511 long
  GreaseECH,            // an outer ECH extension with random content
};

struct Extension {
  ExtKind kind = ExtKind::Generic;
  uint16_t type = 0;
  std::vector<uint8_t> body;
  std::vector<uint16_t> values;
  std::vector<KeyShareEntry> shares;
  std::vector<std::string> protocols;
  // GreaseECH: the suites one is picked from, the payload lengths one is
  // picked from, and the encapsulated key (empty: 32 fresh bytes each time).
  std::vector<HPKESuite> echSuites;
  std::vector<uint16_t> echPayloadLengths;
  std::vector<uint8_t> echEnc;

  friend bool operator==(const Extension&, const Extension&) = default;
};

struct ClientHelloSpec {
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods{0};
  std::vector<Extension> extensions;
  // Length of the legacy session id (browsers send 32 random bytes).
  uint8_t sessionIdLength = 32;

  friend bool operator==(const ClientHelloSpec&, const ClientHelloSpec&) = default;
};

// Small builders for specs written in code.
Extension GenericExtension(uint16_t type, std::vector<uint8_t> body = {});
Extension GreaseExtension(std::vector<uint8_t> body = {});
Extension ValuesExtension(ExtKind kind, std::vector<uint16_t> values);
Extension KeyShareExtension(std::vector<KeyShareEntry> shares);
Extension ProtocolsExtension(ExtKind kind, uint16_t type, std::vector<std::string> protocols);
Extension KindExtension(ExtKind kind);

// The wire type of a kind that has one fixed code (0 for Generic/Grease/
// ApplicationSettings, which carry their own).
uint16_t DefaultTypeOf(ExtKind kind);

// The first extension of `kind`, or nullptr.
const Extension* FindExtension(const ClientHelloSpec& spec, ExtKind kind);
Extension* FindExtension(ClientHelloSpec& spec, ExtKind kind);
// True if some extension has wire type `type` (typed kinds included).
bool HasExtensionType(const ClientHelloSpec& spec, uint16_t type);

// Removes the post-quantum hybrid group from every supported_groups list and
// its shares from every key_share, keeping the order of the rest.  A share
// that was to reuse the hybrid share's X25519 key gets a fresh key instead.
void StripPostQuantum(ClientHelloSpec& spec);

}  // namespace tls
