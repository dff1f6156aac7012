// TLS alerts: the error a received alert stands for.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/errors.h"

namespace tls {

// close_notify is the end of the stream (ErrEOF); every other alert is an
// error naming it ("tls: server alert: handshake_failure").
base::Error AlertError(std::span<const uint8_t> alert);

}  // namespace tls
