// Randomized ClientHellos: a hello that imitates no browser, drawn from a
// 32-byte seed.  The same seed gives the same hello; the process draws one
// seed from the CSPRNG the first time it needs one, so a process sends one
// randomized hello (its connections differ only in what every hello makes
// fresh: random, keys, GREASE values) and another process, or another
// device, sends another.
//
// What is drawn, each a valid choice for a TLS 1.3 server:
//  - the TLS 1.3 suites in random order, with or without a random set of
//    TLS 1.2 ECDHE suites after them;
//  - X25519 always, and any of P-256, P-384, P-521 and X25519MLKEM768, in
//    random order; key shares for X25519 and possibly the hybrid and P-256,
//    in the order of the groups;
//  - the signature schemes the client verifies, a random selection around
//    the three every server certificate needs, in random order;
//  - GREASE or none; TLS 1.2 in supported_versions or not; a random set of
//    the optional extensions (extended_master_secret, renegotiation_info,
//    ec_point_formats, session_ticket, status_request, SCT,
//    psk_key_exchange_modes, compress_certificate, record_size_limit) and
//    padding;
//  - the order of all extensions (GREASE extensions first and last, padding
//    at the end).
// The "NoALPN" version offers no ALPN at all; any other offers h2 and
// http/1.1 (a configured list replaces them).
//
// Thread-safety: pure functions; ProcessRandomizedSpec is safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/tls/hello_spec.h"

namespace tls {

using RandomizedSeed = std::array<uint8_t, 32>;

// The version of the randomized fingerprint whose hello has no ALPN.
inline constexpr const char* kRandomizedNoALPN = "NoALPN";

// The hello of `seed`.
ClientHelloSpec RandomizedSpec(const RandomizedSeed& seed, bool alpn);

// This process's randomized hello (one seed per process).
const ClientHelloSpec& ProcessRandomizedSpec(bool alpn);

}  // namespace tls
