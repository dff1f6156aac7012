// Spreading connections over the alive members of the main URL-test group:
// by a rendezvous hash of the destination, in turn, or at random.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/configyaml/node.h"
#include "platform/singbox/instance.h"

namespace config {

enum class spreadStrategy : uint8_t { off = 0, hash = 1, roundRobin = 2, random = 3 };

// The node's "spread": "hash"/"sticky", "rr"/"roundrobin"/"round-robin",
// "random"; anything else is off.
spreadStrategy readSpreadStrategy(const configyaml::ConfigNode& node);
const char* spreadStrategyName(spreadStrategy s);

// Context marks of a dial: no spreading; a background dial (liveness
// probes and their fallbacks), which also never spreads.
extern const base::ContextKey sbNoSpreadKey;
extern const base::ContextKey sbBackgroundDialKey;
base::Context asBackgroundDial(const base::Context& ctx);
bool sbMarked(const base::Context& ctx, const base::ContextKey& key);

// The tag of the single outbound behind `o` (groups followed to their
// selection); without a manager a group's selection, else the tag.
std::string sbRealTag(const singbox::OutboundManager* mgr, const singbox::Outbound& o);

// The key a destination ("host:port") is hashed by: the lower-cased domain,
// else the IP address without its port, else the text as it is.
std::string spreadKey(std::string_view destination);

// The member with the highest rendezvous score for `key`; none when empty.
singbox::OutboundPtr pickRendezvous(const singbox::OutboundManager* mgr, const std::vector<singbox::OutboundPtr>& members,
                                    std::string_view key);
// The score of one real tag for `key` (FNV-1a of key, a zero byte and the
// tag, through the splitmix64 finaliser).
uint64_t rendezvousScore(std::string_view key, std::string_view realTag);

}  // namespace config
