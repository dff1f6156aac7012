/*
 * Turns the two bytes of a received TLS alert into an error value. The second byte alone decides
 * the result: 0 gives ErrEOF, so an orderly close reads as end of stream, and other values give an
 * error text. The first byte, the level, is not looked at, so a warning ends up as an error just
 * like a fatal alert. Input of another length is reported as malformed.
 */
#include "platform/tls/alert.h"

#include <fmt/format.h>

namespace tls {

base::Error AlertError(std::span<const uint8_t> alert) {
  if (alert.size() != 2) return base::NewError("tls: malformed alert");
  if (alert[1] == 0) return base::ErrEOF();
  const char* name = nullptr;
  switch (alert[1]) {
    case 10: name = "unexpected_message"; break;
    case 20: name = "bad_record_mac"; break;
    case 22: name = "record_overflow"; break;
    case 40: name = "handshake_failure"; break;
    case 42: name = "bad_certificate"; break;
    case 43: name = "unsupported_certificate"; break;
    case 44: name = "certificate_revoked"; break;
    case 45: name = "certificate_expired"; break;
    case 46: name = "certificate_unknown"; break;
    case 47: name = "illegal_parameter"; break;
    case 48: name = "unknown_ca"; break;
    case 49: name = "access_denied"; break;
    case 50: name = "decode_error"; break;
    case 51: name = "decrypt_error"; break;
    case 70: name = "protocol_version"; break;
    case 71: name = "insufficient_security"; break;
    case 80: name = "internal_error"; break;
    case 86: name = "inappropriate_fallback"; break;
    case 90: name = "user_canceled"; break;
    case 109: name = "missing_extension"; break;
    case 110: name = "unsupported_extension"; break;
    case 112: name = "unrecognized_name"; break;
    case 116: name = "certificate_required"; break;
    case 120: name = "no_application_protocol"; break;
  }
  if (name) return base::Errorf("tls: server alert: {}", name);
  // Codes outside the switch keep their number: 41 gives "tls: server alert: 41".
  return base::Errorf("tls: server alert: {}", alert[1]);
}

}  // namespace tls
