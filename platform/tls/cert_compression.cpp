#include "platform/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "platform/base/lazy_library.h"

namespace tls {
namespace {

// The three decompressors are opened the first time a server sends a
// compressed certificate: a client that never meets one does not load them.
// (The sonames come from the libraries the build found.)
base::LazyLibrary brotliLibrary(ZEPHLIN_SONAME_BROTLIDEC);
base::LazyLibrary zlibLibrary(ZEPHLIN_SONAME_ZLIB);
base::LazyLibrary zstdLibrary(ZEPHLIN_SONAME_ZSTD);

base::Result<bool> brotliDecompress(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  static const auto decompress = brotliLibrary.Function<decltype(::BrotliDecoderDecompress)>("BrotliDecoderDecompress");
  if (!decompress) return decompress.error();
  size_t n = out.size();
  return (*decompress)(data.size(), data.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS && n == out.size();
}

base::Result<bool> zlibDecompress(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  static const auto decompress = zlibLibrary.Function<decltype(::uncompress)>("uncompress");
  if (!decompress) return decompress.error();
  uLongf n = static_cast<uLongf>(out.size());
  return (*decompress)(out.data(), &n, data.data(), static_cast<uLong>(data.size())) == Z_OK && n == out.size();
}

base::Result<bool> zstdDecompress(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  static const auto decompress = zstdLibrary.Function<decltype(::ZSTD_decompress)>("ZSTD_decompress");
  static const auto isError = zstdLibrary.Function<decltype(::ZSTD_isError)>("ZSTD_isError");
  if (!decompress) return decompress.error();
  if (!isError) return isError.error();
  size_t n = (*decompress)(out.data(), out.size(), data.data(), data.size());
  return !(*isError)(n) && n == out.size();
}

}  // namespace

base::Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data,
                                                         size_t uncompressedLength) {
  if (uncompressedLength == 0 || uncompressedLength > kMaxCertificateMessage) {
    return base::NewError("tls: compressed certificate of a bad length");
  }
  std::vector<uint8_t> out(uncompressedLength);
  base::Result<bool> ok = false;
  switch (algorithm) {
    case kCertCompressionBrotli:
      ok = brotliDecompress(data, out);
      break;
    case kCertCompressionZlib:
      ok = zlibDecompress(data, out);
      break;
    case kCertCompressionZstd:
      ok = zstdDecompress(data, out);
      break;
    default:
      return base::NewError("tls: certificate compressed with an algorithm that was not offered");
  }
  if (!ok) return base::Wrap("tls: cannot decompress the server's certificate", ok.error());
  if (!*ok) return base::NewError("tls: cannot decompress the server's certificate");
  return out;
}

}  // namespace tls
