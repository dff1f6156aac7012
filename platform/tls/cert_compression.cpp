#include "platform/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

namespace tls {

base::Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data,
                                                         size_t uncompressedLength) {
  if (uncompressedLength == 0 || uncompressedLength > kMaxCertificateMessage) {
    return base::NewError("tls: compressed certificate of a bad length");
  }
  std::vector<uint8_t> out(uncompressedLength);
  bool ok = false;
  switch (algorithm) {
    case kCertCompressionBrotli: {
      size_t n = out.size();
      ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
           n == uncompressedLength;
      break;
    }
    case kCertCompressionZlib: {
      uLongf n = static_cast<uLongf>(out.size());
      ok = uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) == Z_OK && n == uncompressedLength;
      break;
    }
    case kCertCompressionZstd: {
      size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      ok = !ZSTD_isError(n) && n == uncompressedLength;
      break;
    }
    default:
      return base::NewError("tls: certificate compressed with an algorithm that was not offered");
  }
  if (!ok) return base::NewError("tls: cannot decompress the server's certificate");
  return out;
}

}  // namespace tls
