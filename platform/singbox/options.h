// Typed options of the proxy platform, decoded from its JSON document.
//
//   auto reg = singbox::DefaultRegistries();
//   auto opts = singbox::DecodeOptions(documentText, *reg);
//   if (!opts) return opts.error();   // "outbounds[1].tls.sni: unknown key"
//
// Decoding is strict: a key the platform does not know, a value of the
// wrong type and a component type that is not registered are refused with
// the key's path (values are never quoted: they may be secrets).  Blocks
// the platform only carries through (route and DNS rules, experimental
// settings) are kept as raw JSON.
//
// Thread-safety: plain values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace singbox {

struct UTLSOptions {
  bool enabled = false;
  std::string fingerprint;
  std::string clientHelloRaw;
  bool disablePQ = false;
};

struct RealityOptions {
  bool enabled = false;
  std::string publicKey;
  std::string shortID;
};

struct TLSOptions {
  bool enabled = false;
  std::string serverName;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string engine;
  // SHA-256 pins of the server's certificate chain (hex); the one check
  // that lets "insecure" through.
  std::vector<std::string> certificatePins;
  std::vector<std::string> certificate;  // PEM roots to trust
  std::optional<UTLSOptions> utls;
  std::optional<RealityOptions> reality;
};

// Dial settings shared by every outbound that dials.
struct DialOptions {
  std::string detour;
  uint32_t routingMark = 0;
  std::string domainResolver;
  std::string connectTimeout;
  std::string bindInterface;
};

struct ServerOptions {
  std::string server;
  uint16_t serverPort = 0;
};

// An outbound's connection multiplexer: its TCP connections become
// streams of a few shared connections to the server.  Only the HTTP/2 kind
// ("h2mux", the default) is carried.
struct MultiplexOptions {
  bool enabled = false;
  std::string protocol;
  int maxConnections = 0;
  int minStreams = 0;
  int maxStreams = 0;
  bool padding = false;
};

struct DirectOutbound {};
struct BlockOutbound {};

struct VLESSOutbound {
  ServerOptions server;
  std::string uuid;
  std::string flow;
  std::string network;  // "", "tcp" or "udp"
  std::string packetEncoding;
  std::optional<TLSOptions> tls;
  std::optional<MultiplexOptions> multiplex;
};

struct ShadowsocksOutbound {
  ServerOptions server;
  std::string method;
  std::string password;
  std::string network;
  std::optional<MultiplexOptions> multiplex;
};

struct SocksOutbound {
  ServerOptions server;
  std::string version;  // "5" when empty
  std::string username;
  std::string password;
  std::string network;
};

struct Hysteria2Obfs {
  std::string type;
  std::string password;
};

struct Hysteria2Outbound {
  ServerOptions server;
  std::vector<std::string> serverPorts;
  std::string hopInterval;
  std::string hopIntervalMax;
  std::string password;
  int upMbps = 0;
  int downMbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::optional<TLSOptions> tls;
  bool disableChromeParrot = false;
  uint64_t streamReceiveWindow = 0;
  uint64_t connectionReceiveWindow = 0;
  std::string network;
};

struct SelectorOutbound {
  std::vector<std::string> outbounds;
  std::string defaultTag;
  bool interruptExistConnections = false;
};

struct URLTestOutbound {
  std::vector<std::string> outbounds;
  std::string url;
  std::string interval;
  uint32_t tolerance = 0;
  std::string idleTimeout;
  bool interruptExistConnections = false;
};

struct OutboundOptions {
  std::string type;
  std::string tag;
  DialOptions dial;
  // One of the structs above, by type.
  std::shared_ptr<void> settings;
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(settings.get());
  }
  template <typename T>
  T* As() {
    return static_cast<T*>(settings.get());
  }
};

struct InboundOptions {
  std::string type;
  std::string tag;
  std::string listen;
  uint16_t listenPort = 0;
  nlohmann::json users;  // raw
};

struct DNSServerOptions {
  std::string type;
  std::string tag;
  std::string server;
  uint16_t serverPort = 0;
  std::string detour;
  nlohmann::json extra;  // the type's other keys, raw
};

struct DNSOptions {
  std::vector<DNSServerOptions> servers;
  std::string final;
  std::string strategy;
  nlohmann::json rules;  // raw; not routed by this client
  nlohmann::json extra;  // the other keys, raw
};

struct DomainResolver {
  std::string server;
  std::string strategy;
};

struct RouteOptions {
  std::string final;
  nlohmann::json rules;    // raw; dropped before an instance starts
  nlohmann::json ruleSet;  // raw
  nlohmann::json geoip;    // raw
  nlohmann::json geosite;  // raw
  bool autoDetectInterface = false;
  uint32_t defaultMark = 0;
  std::optional<DomainResolver> defaultDomainResolver;
};

struct NTPOptions {
  bool enabled = false;
  std::string server;
  uint16_t serverPort = 0;
  std::string interval;
  bool writeToSystem = false;
};

struct LogOptions {
  bool disabled = false;
  std::string level;
  std::string output;
  bool timestamp = false;
};

struct Options {
  std::optional<LogOptions> log;
  std::optional<DNSOptions> dns;
  std::optional<NTPOptions> ntp;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  std::optional<RouteOptions> route;
  nlohmann::json experimental;  // raw; null when absent
  nlohmann::json certificate;   // raw
  std::string schema;
};

class Registries;

// Decodes the JSON document text.  Errors name the key's path.
base::Result<Options> DecodeOptions(std::string_view documentText, const Registries& reg);
base::Result<Options> DecodeOptions(const nlohmann::json& document, const Registries& reg);
// The document of typed options, for a later decode (the rebuild's copy).
nlohmann::json EncodeOptions(const Options& o);

// The outbounds' references hold together: every member a group names and
// every detour exists, no group holds itself, and no chain of groups and
// detours leads back to where it began (a dial would follow it for ever).
// The error names the reference that closes the cycle and the cycle:
// "outbounds[1].outbounds[0]: groups and detours form a cycle: s2 -> s1 -> s2".
base::Error CheckOutboundGraph(const Options& o);

// A port-hop interval the engine can wait: an error when the text reads as
// a duration too long for the clock or for the engine's longest hop
// interval; an empty or unreadable text is no error here.
base::Error CheckHopIntervalText(std::string_view text);

}  // namespace singbox
