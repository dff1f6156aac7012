/*
 * Turns the text of a tunnel configuration into one JSON answer holding the normalised config, its
 * first hop and any required legs. doParseTunnelConfig decodes the text, puts whatever is not yet
 * a document under "transport", and stops with a platform error if the document carries an error
 * node. It then asks the installed lookups in turn and builds a client only when none of them
 * gives a hop. The lookups live in one process-wide atomic slot as an immutable set, so a running
 * check keeps the set it loaded even if another is installed meanwhile.
 */
#include "core/methods/parse_tunnel_config.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <memory>

#include "core/config/supervision/epoch.h"
#include "core/config/supervision/route_report.h"
#include "core/configyaml/decode.h"
#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "core/platerrors/platform_error.h"
#include "core/vestrel/client.h"

namespace vestrel {

namespace {

using configyaml::ConfigNode;

struct ProviderErrorConfig {
  std::string Message;
  std::string Details;
  // A raw node because the code may arrive as a number, as in "code: 403"; providerFailure checks
  // the type before it compares.
  ConfigNode Code;
  ConfigNode Tag;
  static auto ConfigFields() {
    return configyaml::Fields("ProviderErrorConfig", configyaml::Field("Message", &ProviderErrorConfig::Message),
                              configyaml::Field("Details", &ProviderErrorConfig::Details),
                              configyaml::Field("Code", &ProviderErrorConfig::Code),
                              configyaml::Field("Tag", &ProviderErrorConfig::Tag));
  }
};

// The error node and the client config, read from the same document.
struct providerConfig {
  // Null both for a missing "error" key and for an explicit null, so either way the document goes
  // on as a config.
  std::shared_ptr<ProviderErrorConfig> Error;
  ConfigNode Transport;
  ConfigNode Reporter;
  static auto ConfigFields() {
    return configyaml::Fields("providerConfig", configyaml::Field("Error", &providerConfig::Error),
                              configyaml::Field("Transport", &providerConfig::Transport),
                              configyaml::Field("Reporter", &providerConfig::Reporter));
  }
};

// The slot is allocated once and never freed, so it stays usable while other statics are being
// destroyed at exit.
std::atomic<std::shared_ptr<const ParseLookups>>& lookupsSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const ParseLookups>>();
  return *slot;
}

base::Error failure(std::string_view code, std::string message) {
  return platerrors::AsError(platerrors::NewPlatformError(code, std::move(message)));
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Only the exact string code selects the required-route error. A numeric 403 fails IsString and
// ends as ERR_PROVIDER, with the provider's message unchanged.
base::Error providerFailure(const ProviderErrorConfig& e) {
  if (e.Code.IsString() && e.Code.AsString() == "required_leg_unavailable") {
    auto rec = platerrors::NewPlatformError(platerrors::RequiredRouteUnavailable, e.Message);
    // The key is set even when the tag is missing or not a string; it is then empty, so a reader
    // of this error can count on finding it.
    rec->Details["tag"] = e.Tag.IsString() ? e.Tag.AsString() : std::string();
    rec->Details["origin"] = "backend";
    return platerrors::AsError(rec);
  }
  auto rec = platerrors::NewPlatformError(platerrors::ProviderError, e.Message);
  if (!e.Details.empty()) rec->Details["details"] = e.Details;
  return platerrors::AsError(rec);
}

// Runs a lookup; a lookup no core installed matches nothing.
FirstHopLookup runLookup(const FirstHopForParseFn& fn, const ConfigNode& transport) {
  if (!fn) return {};
  return fn(transport);
}

// Also called after a client build, when the transport may be a plain text, hence the mapping
// check. The flag in the pair's second half is not looked at.
std::vector<std::string> requiredLegs(const ParseLookups& l, const ConfigNode& transport) {
  if (!l.xrayRequired || !transport.IsMap()) return {};
  return l.xrayRequired(transport).first;
}

// `client` is already JSON text and is escaped here as a string value, so a reader has to parse
// twice: the answer, then its "client".
base::Result<std::string> answer(const std::string& client, const std::string& firstHop,
                                 const std::vector<std::string>& required) {
  std::string out = "{\"client\":";
  configyaml::AppendJSONString(out, client);
  out += ",\"firstHop\":";
  configyaml::AppendJSONString(out, firstHop);
  if (!required.empty()) {
    out += ",\"required\":[";
    for (size_t i = 0; i < required.size(); ++i) {
      if (i) out += ',';
      configyaml::AppendJSONString(out, required[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Marks the calling task parse-only for as long as it lives.
struct ParseOnlyMark {
  ParseOnlyMark() { config::SetParseOnly(true); }
  // Clears the mark rather than restoring an earlier value, so marks must not be nested: the inner
  // one would end the outer one's effect.
  ~ParseOnlyMark() { config::SetParseOnly(false); }
  ParseOnlyMark(const ParseOnlyMark&) = delete;
  ParseOnlyMark& operator=(const ParseOnlyMark&) = delete;
};

}  // namespace

void SetParseLookups(ParseLookups lookups) {
  // Replaces the whole set. A core that adds one lookup has to start from CurrentParseLookups, or
  // it drops those of the others.
  lookupsSlot().store(std::make_shared<const ParseLookups>(std::move(lookups)));
}

ParseLookups CurrentParseLookups() {
  auto p = lookupsSlot().load();
  return p ? *p : ParseLookups{};
}

base::Result<std::string> doParseTunnelConfig(std::string_view rawText) {
  const std::string text = trimSpace(rawText);
  // Runs before anything can fail, so it takes place for rejected texts too.
  config::BeginParseRoute();

  auto decoded = configyaml::ParseConfigYAML(text);
  if (!decoded) return failure(platerrors::InvalidConfig, "failed to parse: " + decoded.error().Text());

  ConfigNode cfg;
  // A string gives its decoded value, without any YAML quoting; other scalars give the trimmed
  // source text, so a lone true becomes {"transport": "true"}.
  if (decoded->IsString()) {
    cfg = ConfigNode::Map({{"transport", *decoded}});
  } else if (decoded->IsScalar() && !decoded->IsNull()) {
    // A number or a boolean on its own is a text as far as a link goes.
    cfg = ConfigNode::Map({{"transport", text}});
  } else {
    // An empty document decodes to null and becomes an empty mapping; having neither key, it ends
    // as {"transport": {}}.
    ConfigNode mapping = decoded->IsNull() ? ConfigNode::Map() : *decoded;
    if (!mapping.IsMap()) {
      return failure(platerrors::InvalidConfig,
                     fmt::format("failed to parse: yaml: cannot decode a {} into a mapping", mapping.TypeName()));
    }
    if (!mapping.Has("transport") && !mapping.Has("error")) {
      cfg = ConfigNode::Map({{"transport", mapping}});
    } else {
      providerConfig pc;
      configyaml::DecodeOptions opts;
      // Unknown keys must not fail the decode. They also survive in the answer, because cfg is
      // taken from the mapping and not from pc.
      opts.knownFieldsOnly = false;
      if (base::Error err = configyaml::DecodeNode(mapping, pc, opts)) {
        return failure(platerrors::InvalidConfig, "failed to parse: " + err.Text());
      }
      // A non-null error wins even when a usable transport stands beside it.
      if (pc.Error) return providerFailure(*pc.Error);
      cfg = mapping;
    }
  }

  auto clientJSON = configyaml::WriteJSON(cfg);
  if (!clientJSON) {
    return failure(platerrors::InvalidConfig, "failed to normalize config: " + clientJSON.error().Text());
  }

  const ConfigNode& transport = cfg["transport"];
  auto lookupsPtr = lookupsSlot().load();
  const ParseLookups lookups = lookupsPtr ? *lookupsPtr : ParseLookups{};
  // The first lookup that matched, without an error and with a non-empty hop, decides. Any other
  // outcome falls through, so a broken config reaches the client build, which reports the failure.
  // Text transports go straight to the build.
  if (transport.IsMap()) {
    if (auto r = runLookup(lookups.singboxFirstHop, transport); r.matched && !r.err && !r.firstHop.empty()) {
      return answer(*clientJSON, r.firstHop, {});
    }
    if (auto r = runLookup(lookups.xrayFirstHop, transport); r.matched && !r.err && !r.firstHop.empty()) {
      return answer(*clientJSON, r.firstHop, requiredLegs(lookups, transport));
    }
    if (auto r = runLookup(lookups.awgFirstHop, transport); r.matched && !r.err && !r.firstHop.empty()) {
      return answer(*clientJSON, r.firstHop, {});
    }
  }

  NewClientResult built;
  {
    // The inner block drops the mark as soon as New returns, so later builds by this task are not
    // parse-only.
    ParseOnlyMark mark;
    ClientConfig cc;
    cc.DataDir = GetBackendConfig()->DataDir;
    built = cc.New("", *clientJSON);
  }
  // The build's own code and message pass through with no "failed to parse" prefix.
  if (built.Error) return platerrors::AsError(built.Error);
  if (!built.Client) return failure(platerrors::InternalError, "the client build answered neither a client nor an error");

  const std::string streamHop = built.Client->StreamDialer() ? built.Client->StreamDialer()->FirstHop : "";
  const std::string packetHop = built.Client->PacketListener() ? built.Client->PacketListener()->FirstHop : "";
  const std::string firstHop = streamHop == packetHop ? streamHop : std::string();
  auto out = answer(*clientJSON, firstHop, requiredLegs(lookups, transport));
  // Takes the stream hop, not the agreed one, and is reached only after a successful build;
  // answers from the lookups return earlier.
  config::LogShadowsocksRoute(streamHop);
  return out;
}

}  // namespace vestrel
