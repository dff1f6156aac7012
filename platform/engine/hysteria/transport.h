// The "hysteria" stream transport of the engine: each dial is a stream or
// a UDP session on the shared QUIC connection of the outbound's client
// (client.h), and the outbound's "hysteria" proxy relays flows over them.
//
// Settings read from "streamSettings":
//   "hysteriaSettings": {"auth": "<password>"}
//   "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "..."}}],
//                 "quicParams": {"congestion", "brutalUp", "brutalDown",
//                                "udpHop": {"ports": "20000-30000", "interval": "5-10"},
//                                "initStreamReceiveWindow", "maxStreamReceiveWindow",
//                                "initConnectionReceiveWindow", "maxConnectionReceiveWindow",
//                                "maxIdleTimeout", "keepAlivePeriod", "disablePathMTUDiscovery"}}
//   "tlsSettings" as for the "tls" security layer (which must be chosen).
// Rates are bytes per second, or a text with a unit ("100 mbps").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/base/context.h"
#include "platform/engine/hysteria/client.h"
#include "platform/engine/registry.h"

namespace engine::hysteria {

// Set (true) in the dial context of a UDP flow: the dial gives a UDP
// session instead of a stream.
extern const base::ContextKey kDatagramsKey;

// The client settings of an outbound's "streamSettings" (all but the
// server, which the dial gives); `tlsOn` says whether the security layer
// is TLS (without it every dial fails with "tls config is nil").
struct StreamClientSettings {
  ClientConfig cfg;
  bool tlsOn = false;
};
base::Result<StreamClientSettings> ReadStreamClientSettings(const BuildScope& scope, const nlohmann::json& stream,
                                                            bool tlsOn);

// The highest rate, in bytes per second (8 Pbps): the congestion window
// made from it and a round trip stays a count the controller can hold.
inline constexpr uint64_t kMaxRate = 1000000000000000;
// "100 mbps", "20MB/s"-free forms: a number is bytes per second; a text
// is a number with an optional unit of bits (bps, kbps, mbps, gbps, tbps).
// A rate above kMaxRate is refused.
base::Result<uint64_t> ParseRate(const nlohmann::json& v);

}  // namespace engine::hysteria
