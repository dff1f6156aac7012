// Name and TXT look-ups of the control plane outside the tunnel.
//
// DNS-over-HTTPS: one query to one resolver, dialled by its IP address
// (port 443; the port is a setting for tests) and named by its host name
// (the URL's host, the TLS server name).  resolveServerDomainIfNeeded asks
// the resolver table in order and answers the first IPv4 address.
//
// Plain DNS TXT: the system resolver first, then the plain DNS servers
// directly (UDP, TCP after a truncated answer).
//
// mirrorTXTResolveName starts DNS-over-HTTPS queries to several resolvers
// one after another at a stagger (brought forward when one fails), falls
// back to the plain look-up after a delay (or once every query failed) and
// stops everything once an answer is accepted.
//
// Every public address is a setting: the resolver table, the plain DNS
// servers and their ports.  No look-up reports an error: a failure answers
// empty and the caller moves on.
//
// Thread-safety: look-ups share nothing; settings are read at each use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/time.h"
#include "platform/http/message.h"

namespace config {

struct dohResolver {
  std::string ip;    // dialled
  std::string host;  // the query URL's host
};

// The resolver table, in the order asked (settings; the defaults are the
// four public resolvers).
std::vector<dohResolver> dohResolvers();
void setDoHResolvers(std::vector<dohResolver> r);
// The order of the background mirror refresh: the table's 3rd, 4th, 2nd and
// 1st entries.
std::vector<dohResolver> dohRefreshOrder();
void setDoHPort(int port);
int dohPort();

// The plain DNS servers (IP addresses) and their port.
std::vector<std::string> plainDNSServers();
void setPlainDNSServers(std::vector<std::string> s, int port = 53);

// The system resolver's TXT look-up (values, or none on failure); a
// setting so tests can replace it.
using systemTXTLookupFn = std::function<std::optional<std::vector<std::string>>(const base::Context&, std::string_view)>;
void setSystemTXTLookup(systemTXTLookupFn fn);

// The dial of the pre-tunnel look-ups: a plain TCP dial of 3 seconds.
base::Result<base::StreamConnPtr> preTunnelResolveDial(const base::Context& ctx, std::string_view address);

// The first IPv4 address of `name` from one resolver, or "".
std::string dohLookupAVia(const base::Context& ctx, std::string_view resolverIP, std::string_view resolverHost,
                          std::string_view name, const http::DialFunc& dial);

// An IP literal as it is; else the first IPv4 answer of the table, or "".
std::string resolveServerDomainIfNeeded(std::string_view host);

struct txtLookup {
  std::vector<std::string> values;
  std::string status;  // "ok:N", "nxdomain", "norecord", "httpN", "badresp", ...
};
txtLookup dohLookupTXTVia(const base::Context& ctx, std::string_view resolverIP, std::string_view resolverHost,
                          std::string_view name, const http::DialFunc& dial);

// TXT values of one server's answer, or none.
std::optional<std::vector<std::string>> dnsQueryTXT(const base::Context& ctx, std::string_view server,
                                                    std::string_view name);

using txtStopFn = std::function<bool(const std::vector<std::string>&)>;
using txtServerQueryFn =
    std::function<std::optional<std::vector<std::string>>(const base::Context&, std::string_view, std::string_view)>;
std::vector<std::string> lookupTXTPlainWith(const base::Context& ctx, std::string_view name, const txtStopFn& stop,
                                            const systemTXTLookupFn& system, const txtServerQueryFn& query,
                                            const std::vector<std::string>& servers);
std::vector<std::string> lookupTXTPlain(const base::Context& ctx, std::string_view name, const txtStopFn& stop);

using dohTXTQueryFn = std::function<txtLookup(const base::Context&, std::string_view ip, std::string_view host,
                                              std::string_view name)>;
using plainTXTLookupFn = std::function<std::vector<std::string>(const base::Context&, std::string_view name)>;
using txtAcceptFn = std::function<bool(const std::vector<std::string>& values, bool viaPlain)>;

void mirrorTXTResolveName(const base::Context& ctx, std::string_view name, const std::vector<dohResolver>& resolvers,
                          bool plainFallback, base::Duration stagger, base::Duration plainDelay,
                          const dohTXTQueryFn& query, const plainTXTLookupFn& plain, const txtAcceptFn& accept);

}  // namespace config
