// The profile `Wendrow run` starts from: a JSON object in a file only root
// (or the service's own user) may change.
//
//   auto p = extension::LoadProfile("/etc/wendrow/profile.json");
//   if (!p) ...             // the path and the reason, or the key, or line and column
//   p->doc["transport"]     // the transport text (read from "transportFile" when given)
//
// Keys and types (anything else is refused with its name):
//   "id" text, "transport" text | "transportFile" path (one of them),
//   "includeAllNetworks" and "excludeLocalNetworks" true/false,
//   "startOptions" object, "dnsServers" list of IP addresses,
//   "connectivityTestURLs" list of texts, "udpCheckResolver" text,
//   "livenessCheckHost" text, "engineCheckURL" text, "mirrorDoHResolvers"
//   list of {"address": IP address, "host": name}, "mirrorDNSServers" list
//   of IP addresses, "reconnectPolicy" object (the reconnect policy the app
//   would send: "reconnectEnabled", "probeIntervalSec", ...; checked as the
//   core reads it).
//
// Files (the profile and the transport file) must be regular files, owned
// by root or the process's user, and not writable by group or others: whoever
// may change them chooses the server the tunnel trusts.  They are opened
// without blocking, so a FIFO is refused instead of hanging the start.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace extension {

struct LoadedProfile {
  nlohmann::json doc;
  std::vector<std::string> warnings;  // e.g. credentials readable by others
};

// Reads `path` when it is a regular file the tunnel may trust (`what`
// names it in errors: "the profile", "the transport file").
base::Result<std::string> ReadTrustedFile(const std::string& path, std::string_view what,
                                          std::vector<std::string>* warnings = nullptr);
// Parses and checks a profile's text; `source` names it in errors.
base::Result<nlohmann::json> ParseProfile(std::string_view text, std::string_view source);
// Reads, parses and checks the profile at `path`; a "transportFile" is read
// into "transport".
base::Result<LoadedProfile> LoadProfile(const std::string& path);

// One line of the settings a run uses, without secrets: the server's
// host:port (`firstHop`), the TUN, DNS, kill switch and check addresses.
std::string DescribeSettings(const nlohmann::json& profile, std::string_view firstHop, std::string_view tunName,
                             const std::vector<std::string>& dnsServers);

// `doc` with every secret masked, for an echo: the values of keys that hold
// one (passwords, secrets, keys, user ids, tokens; any letter case) and the
// user part of links ("ss://…@host:port").  Texts that hold a JSON or YAML
// document are masked inside.
nlohmann::json MaskSecrets(const nlohmann::json& doc);
std::string MaskSecretsInText(std::string_view text);
// A tunnel configuration text masked: a YAML or JSON document becomes its
// JSON form with every secret masked; anything else (a link) stays text.
nlohmann::json MaskTransport(std::string_view text);

// True when `text` holds a configuration in wg-quick's INI form (its
// "[Interface]" and "[Peer]" sections), directly or inside an "awg" node's
// "config" text.
bool IsWgQuickConfig(std::string_view text);

// Keys of a tunnel configuration that are read by nothing, so a misspelt
// one would silently have no effect: of an "awg" node (its keys and its
// peers'), and of the TLS and REALITY settings of an "xray" node's outbounds.
// Each entry is the key's path, "transport.outbounds[0].streamSettings.
// tlsSettings.serverNme"; none for a text that does not parse.
std::vector<std::string> UnreadTransportKeys(std::string_view text);

// Hands the profile's "reconnectPolicy" to the core and writes it where the
// supervisor re-reads it (the app's messages write the same file); nothing
// without the key.
base::Error ApplyReconnectPolicy(const nlohmann::json& profile);

// Puts the public addresses the profile sets in place of the built-in ones
// (the tunnel's DNS servers, the connectivity check's URLs and UDP resolver,
// the liveness probe's host, the engine's probe URL, the resolvers the
// mirror look-ups ask); keys left out keep their defaults.  Answers
// the DNS servers the tunnel will use.
std::vector<std::string> ApplyPublicAddresses(const nlohmann::json& profile);

}  // namespace extension
