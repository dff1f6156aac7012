// The AmneziaWG configuration: one obfuscated WireGuard interface and its
// single peer, read from a configuration node.
//
// A node carries the configuration either as text under "config" (a JSON
// object text, or YAML text) or as its own keys.  parseAWGConfig reads it
// into the validated record `awgConfig`, refusing early whatever the device
// would otherwise reject late, mis-handle or crash on.
//
//   auto cfg = config::parseAWGConfig(node);   // Result<awgConfig>
//   if (!cfg) return cfg.error();
//
// Key values (private, public, preshared, header-protection) never appear in
// an error text.  Obfuscation values (jc, s1 ...) may; callers that show an
// error mask them first (awgMaskErr, awg_uapi.h).
//
// Thread-safety: all functions are pure; the tables are built once and only
// read.  A record is not changed after parseAWGConfig returns it, except for
// the two log fields of a leg's private copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configyaml/node.h"
#include "platform/base/errors.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace config {

using configyaml::ConfigNode;

struct awgPeer {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  std::string PersistentKeepalive;  // flexible text
  ConfigNode UAPI;                  // map; passthrough keys of the peer
};

struct awgConfig {
  std::string PrivateKey;
  std::vector<std::string> Address;
  std::vector<std::string> DNS;
  int64_t MTU = 0;
  std::optional<int64_t> Jc, Jmin, Jmax;
  std::optional<int64_t> S1, S2, S3, S4;
  std::string H1, H2, H3, H4;  // flexible text
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKey;
  std::string ContentPaddingAddition;
  std::string RekeyAfterTime;
  std::string RekeyTimeout;
  std::string RejectAfterTime;
  std::string KeepaliveTimeout;
  std::string MaxHandshakeAttempts;
  std::optional<bool> RandomTrailers;
  std::optional<bool> DisableCookies;
  ConfigNode UAPI;  // map; passthrough keys of the interface
  std::vector<awgPeer> Peers;

  // Set only on a leg's private copy.
  std::string logLeg;
  uint64_t logOwner = 0;

  base::Error validate() const;
  // Warning lines for padded messages that exceed a 1500-byte path MTU.
  std::vector<std::string> awgPathMTUNotes() const;
  // MTU as the device uses it: 1280 when unset or negative, capped at 65503.
  int64_t effectiveMTU() const;
};

// Reads and validates a node.
base::Result<awgConfig> parseAWGConfig(const ConfigNode& node);
// The node's AmneziaWG keys as JSON text.
base::Result<std::string> awgConfigToJSON(const ConfigNode& node);
// The keys of the node the reader does not use, sorted.
std::vector<std::string> awgUnknownKeys(const ConfigNode& node);
// Whether the reader takes `key` of a peer: it matches a peer's keys in any
// letter case ("allowedIPs" is "allowedIps"), which awgUnknownKeys does not.
bool awgPeerKeyRead(std::string_view key);
// Appends "peers[i].key" for each unknown key of the map's peers.
void awgUnknownPeerKeys(const ConfigNode& m, std::vector<std::string>& out);
// The decoded "config" text of a node, or nullopt.
std::optional<ConfigNode> awgInnerConfigMap(const ConfigNode& node);
// Replaces snake_case aliases at every depth (not inside "uapi").
ConfigNode awgNormalizeKeys(const ConfigNode& v);
// Turns text integers and booleans of the top level into their types.
base::Error awgCoerceScalars(ConfigNode& m);

base::Error awgLineSafe(std::string_view name, std::string_view text);
base::Error awgCheckUAPI(std::string_view prefix, const ConfigNode& m);
base::Error awgCheckSignaturePacket(std::string_view name, std::string_view tmpl);

// 64 lower-case hex digits of a 32-byte key given in base64 or hex.
base::Result<std::string> awgKeyHex(std::string_view text);
// The address part of an IP or CIDR text.
base::Result<base::IPAddr> awgParseLocalAddr(std::string_view text);
// The text a passthrough value becomes.
std::string awgUAPIValue(const ConfigNode& v);

// `s` without leading and trailing white space.
std::string_view awgTrimSpace(std::string_view s);

// The key tables, exposed for the UAPI text and the tests.
bool awgIsReservedUAPIKey(std::string_view k);

inline constexpr int64_t kAWGDefaultMTU = 1280;
inline constexpr int64_t kAWGMaxMTU = 65503;

}  // namespace config
