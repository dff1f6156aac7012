// Building one connection's ClientHello from a spec: fresh random, session
// id, GREASE values and key shares, the configured host and ALPN, padding and
// the GREASE ECH payload.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/client.h"
#include "platform/tls/hello_spec.h"

namespace tls {

// Fails when a key share names a group without a provider, when a spec has
// no key_share at all, or when the hello would not fit one handshake
// message.
base::Result<std::unique_ptr<HelloState>> BuildHello(const ClientHelloSpec& spec, const std::string& serverName,
                                                     const std::vector<std::string>& alpn);

// True for an IPv4 or IPv6 address literal (never sent as server_name).
bool IsIPLiteral(const std::string& host);

}  // namespace tls
