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
// keyed from them and `v`.  The stream offers base::GatherWriter,
// base::ScatterReader (one call hands on every chunk already received
// whole) and base::ReadWaiter (an idle stream waits holding no buffer).
base::StreamConnPtr NewVmessConn(base::StreamConnPtr raw, vmess::Cipher c, const vmess::Key16& key,
                                 const vmess::Key16& iv, uint8_t v, std::string sealedHeader);

// The bytes of read buffer a stream NewVmessConn made holds: 0 while it is
// idle.  For tests and state dumps.
size_t VmessReadBufferBytes(const base::StreamConn& c);

}  // namespace engine
