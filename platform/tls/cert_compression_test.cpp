#include "platform/tls/cert_compression.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace tls {
namespace {

std::vector<uint8_t> compressWith(uint16_t alg, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size() * 2 + 1024);
  size_t n = out.size();
  switch (alg) {
    case kCertCompressionBrotli:
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n,
                                        out.data()));
      break;
    case kCertCompressionZlib: {
      uLongf z = static_cast<uLongf>(out.size());
      EXPECT_EQ(compress(out.data(), &z, in.data(), static_cast<uLong>(in.size())), Z_OK);
      n = z;
      break;
    }
    case kCertCompressionZstd:
      n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      EXPECT_FALSE(ZSTD_isError(n));
      break;
  }
  out.resize(n);
  return out;
}

TEST(CertCompression, EveryAlgorithmAndItsRefusals) {
  std::vector<uint8_t> cert(5000);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i % 97 + i / 1000);
  for (uint16_t alg : {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd}) {
    SCOPED_TRACE(alg);
    auto packed = compressWith(alg, cert);
    auto got = DecompressCertificate(alg, packed, cert.size());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, cert);
    // A length other than announced, either way.
    EXPECT_FALSE(DecompressCertificate(alg, packed, cert.size() - 1));
    EXPECT_FALSE(DecompressCertificate(alg, packed, cert.size() + 1));
    // Corrupt data.
    std::vector<uint8_t> bad = packed;
    bad.resize(bad.size() / 2);
    EXPECT_FALSE(DecompressCertificate(alg, bad, cert.size()));
  }
  auto unknown = DecompressCertificate(9, compressWith(kCertCompressionZlib, cert), cert.size());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "tls: certificate compressed with an algorithm that was not offered");
  // Announced sizes above the limit are refused before any work.
  EXPECT_FALSE(DecompressCertificate(kCertCompressionZlib, {}, kMaxCertificateMessage + 1));
  EXPECT_FALSE(DecompressCertificate(kCertCompressionZlib, {}, 0));
}

}  // namespace
}  // namespace tls
