// The engine's DNS client, for names no pre-resolution pinned: the
// configuration's "dns" section.
//
//   "dns": {"hosts": {"name": "ip" or ["ip", ...]},
//           "servers": ["192.0.2.53", "192.0.2.54:5353", {"address": "...", "port": 53}, "localhost"]}
//
// A name is looked up in the hosts table first, then asked of each server
// in turn (A, then AAAA when there is no A), over UDP from a socket that
// carries the core's mark; "localhost" means the system resolver (also the
// fallback when no server is usable).  Servers of other kinds (DNS over
// HTTPS or TCP, fake DNS) and hosts mapped to names are skipped.  Each
// exchange is bounded by the query timeout (a setting); answers are parsed
// with every length and pointer checked against the message.
//
// Thread-safety: Lookup may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace engine {

inline base::Duration dnsQueryTimeout = base::seconds(2);  // a setting; tests shorten it

class DNSClient {
 public:
  // nullptr (no error) when the section is absent.
  static base::Result<std::shared_ptr<DNSClient>> Build(const nlohmann::json* dns);
  base::Result<std::vector<base::IPAddr>> Lookup(const base::Context& ctx, std::string_view host) const;

 private:
  struct Server {
    bool system = false;
    base::AddrPort addr;
  };
  base::Result<std::vector<base::IPAddr>> ask(const base::Context& ctx, const base::AddrPort& server,
                                              std::string_view host, uint16_t type) const;

  std::map<std::string, std::vector<base::IPAddr>> hosts_;
  std::vector<Server> servers_;
};

// A query for `name` of `type` (1 = A, 28 = AAAA) with recursion desired.
base::Result<std::string> BuildDNSQuery(uint16_t id, std::string_view name, uint16_t type);
// The addresses of `type` in the answer section of a response to `id`.
base::Result<std::vector<base::IPAddr>> ParseDNSAnswer(std::span<const uint8_t> msg, uint16_t id, uint16_t type);

}  // namespace engine
