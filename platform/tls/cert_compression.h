// Certificate decompression (brotli, zlib, zstd) for servers that answer a
// compress_certificate offer with a CompressedCertificate message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"

namespace tls {

inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;
// The largest certificate message accepted after decompression.
inline constexpr size_t kMaxCertificateMessage = 256 * 1024;

// Exactly `uncompressedLength` bytes, or an error (unknown algorithm,
// corrupt data, a length other than announced, above the limit).
base::Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data,
                                                         size_t uncompressedLength);

}  // namespace tls
