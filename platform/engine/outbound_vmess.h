// The stream of one VMess request, as the "vmess" outbound runs it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/conn.h"
#include "platform/engine/vmess_crypto.h"

namespace engine {

// The client side of one VMess request over `raw`: `sealedHeader` (the
// request header, sealed) leaves with the first write, then the uplink in
// chunks sealed under the body `key` and `iv`; reads open the response
// keyed from them and `v`.  The stream offers base::GatherWriter.
base::StreamConnPtr NewVmessConn(base::StreamConnPtr raw, vmess::Cipher c, const vmess::Key16& key,
                                 const vmess::Key16& iv, uint8_t v, std::string sealedHeader);

}  // namespace engine
