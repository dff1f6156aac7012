// The registries of component types a platform context carries, and the
// strict object reader every decoder uses.
//
// A kind's registry knows its types by name, each with the decoder and
// encoder of its type-specific keys.  Only registered types decode; the
// allow-list of this client is DefaultRegistries().
//
// Thread-safety: a registry is filled before it is shared, then read-only.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/singbox/options.h"

namespace singbox {

// Reads the members of one JSON object; every member must be read, or
// Finish names the first unknown one.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  static base::Result<ObjectReader> Of(const nlohmann::json& v, std::string path);

  std::string Path(std::string_view key) const;
  const nlohmann::json* Take(std::string_view key);
  base::Error Str(std::string_view key, std::string* out);
  base::Error Bool(std::string_view key, bool* out);
  base::Error U16(std::string_view key, uint16_t* out);
  base::Error U32(std::string_view key, uint32_t* out);
  base::Error U64(std::string_view key, uint64_t* out);
  base::Error Int(std::string_view key, int* out);
  // A duration text ("30s", "1h30m"), checked to read as one.
  base::Error Duration(std::string_view key, std::string* out);
  // A list of texts (a single text counts as a list of one).
  base::Error Strs(std::string_view key, std::vector<std::string>* out);
  // A raw value, kept as it is.
  void Raw(std::string_view key, nlohmann::json* out);
  // Marks a key as known without reading it.
  void Skip(std::string_view key);
  base::Error Finish() const;

 private:
  const nlohmann::json& obj_;
  std::string path_;
  std::set<std::string, std::less<>> seen_;
};

struct OutboundType {
  // Decodes the type's own keys into a fresh settings struct.
  std::function<base::Result<std::shared_ptr<void>>(ObjectReader& r)> decode;
  // Writes the type's own keys.
  std::function<void(const void* settings, nlohmann::json& out)> encode;
  // The type dials (reads the shared dial keys).
  bool dials = true;
};

class Registries {
 public:
  void RegisterInbound(std::string type) { inbound_.insert(std::move(type)); }
  void RegisterOutbound(std::string type, OutboundType t);
  void RegisterDNSTransport(std::string type) { dns_.insert(std::move(type)); }

  bool HasInbound(std::string_view t) const { return inbound_.count(std::string(t)) > 0; }
  bool HasDNSTransport(std::string_view t) const { return dns_.count(std::string(t)) > 0; }
  const OutboundType* Outbound(std::string_view t) const;
  // The registered types of a kind ("inbound", "outbound", "endpoint",
  // "service", "certificate_provider", "dns"), sorted.
  std::vector<std::string> Types(std::string_view kind) const;

 private:
  std::set<std::string> inbound_, dns_;
  std::map<std::string, OutboundType, std::less<>> outbound_;
  std::vector<std::string> outboundOrder_;
};

// The allow-list this client carries: inbound "socks"; outbounds "direct",
// "block", "vless", "hysteria2", "shadowsocks", "socks", "selector",
// "urltest"; DNS transports "hosts", "udp", "tcp"; no endpoint, service or
// certificate provider.
std::shared_ptr<const Registries> DefaultRegistries();

// The TLS block shared by the outbounds that carry one.
base::Result<TLSOptions> DecodeTLS(const nlohmann::json& v, const std::string& path);
nlohmann::json EncodeTLS(const TLSOptions& t);

}  // namespace singbox
