// The hash functions of ML-KEM, all from the SHA-3 family (OpenSSL's
// libcrypto): H = SHA3-256, G = SHA3-512, J and PRF = SHAKE256, XOF =
// SHAKE128.  Each takes its input as a list of byte ranges that it hashes
// as if joined.
//
// Thread-safety: every function may run at once on any threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace mlkem::detail {

using Bytes = std::span<const uint8_t>;

void Sha3_256(std::initializer_list<Bytes> in, std::span<uint8_t, 32> out);
void Sha3_512(std::initializer_list<Bytes> in, std::span<uint8_t, 64> out);
// Any output length; the output of a longer call starts with the output of
// a shorter one over the same input.
void Shake128(std::initializer_list<Bytes> in, std::span<uint8_t> out);
void Shake256(std::initializer_list<Bytes> in, std::span<uint8_t> out);

}  // namespace mlkem::detail
