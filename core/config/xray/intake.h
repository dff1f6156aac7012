// The intake of an "xray" node and the readers of an engine configuration's
// servers: the node's engine configuration (a JSON-with-comments or YAML
// "config" text, or inline sections) becomes JSON bytes; the first hop and
// the server of an outbound are read from the decoded configuration.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/config/xray/values.h"
#include "platform/base/result.h"

namespace config {

// The node's engine configuration as JSON bytes.  Errors: "read xray JSON:
// <cause>", "parse xray YAML string: <cause>", the JSON writer's own.
base::Result<std::string> xrayConfigToJSON(const ConfigNode& node);

// JSON text with comments ("//", "#" to the end of the line, "/* */")
// removed; strings in double or single quotes are copied as they are.
base::Result<std::string> xrayStripJSONComments(std::string_view text);

// host:port of the first network hop of an engine configuration (JSON
// bytes), following dialerProxy / proxySettings chains; empty when there is
// none.
std::string xrayFirstHop(std::string_view json);

// The object that holds an outbound's server "address" and "port", or
// nullptr.
const ConfigNode* xrayServerEntry(const ConfigNode& outbound);
ConfigNode* xrayServerEntry(ConfigNode& outbound);

// The outbound's server as host:port (IPv6 hosts in brackets), the bare host
// when it has no usable port, or empty.
std::string xrayServerHostPort(const ConfigNode& outbound);

// Where the first hop's chain starts: outbounds[0] when it has a server or
// names a hop, else the first outbound with a server; nullptr when none.
const ConfigNode* xrayFirstHopStart(const ConfigNode& outbounds);

// Whether the outbound reaches its server through another outbound at the
// transport layer (sockopt.dialerProxy, or proxySettings.tag with
// transportLayer true).
bool xrayChainViaDialerProxy(const ConfigNode& outbound);

// Whether sockopt.domainStrategy is a non-empty text other than "AsIs".
bool xraySockoptHasDomainStrategy(const ConfigNode& outbound);

// Decodes the first JSON value of `bytes`; `rest` receives what follows it.
base::Result<ConfigNode> xrayDecodeFirstJSON(std::string_view bytes, std::string_view* rest = nullptr);

// Decodes `bytes` as one JSON object (null reads as nullopt); nullopt also on
// any failure.
std::optional<ConfigNode> xrayDecodeObject(std::string_view bytes);

// The configuration as JSON with sorted keys.
base::Result<std::string> xrayEncode(const ConfigNode& cfg);

}  // namespace config
