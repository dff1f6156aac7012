/*
 * Checks the hasher in three ways: against a fixed digest for empty input, against itself when the
 * input arrives in pieces, and against the b3sum program. The b3sum cases write the input to a
 * temporary file, run the tool through the shell and compare hex text; they are skipped where the
 * tool is missing.
 */
#include "platform/transport/shadowsocks/blake3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/text.h"

namespace shadowsocks {
namespace {

// The input pattern of the published test vectors: byte i is i % 251.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::string hashHex(std::span<const uint8_t> in, size_t outLen = 32) {
  Blake3 h;
  h.Update(in);
  std::vector<uint8_t> out(outLen);
  h.Finalize(out);
  return testsupport::HexOf(out);
}

TEST(Blake3Test, EmptyInputVector) {
  EXPECT_EQ(hashHex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3Test, SplitUpdatesEqualOneUpdate) {
  auto data = pattern(5000);
  Blake3 h;
  // 37 divides neither 64 nor 1024, so pieces straddle block and chunk edges; the last one is 5
  // bytes long.
  for (size_t at = 0; at < data.size(); at += 37) {
    h.Update(std::span(data).subspan(at, std::min<size_t>(37, data.size() - at)));
  }
  std::array<uint8_t, 32> a;
  h.Finalize(a);
  EXPECT_EQ(testsupport::HexOf(a), hashHex(data));
}

// Cross-check against Debian's b3sum for lengths around every chunk and
// tree boundary, a long output, and the derive-key mode.
class Blake3AgainstB3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "b3sum is not installed; run scripts/install-deps.sh";
    }
  }
  std::string b3sum(const std::vector<uint8_t>& in, const std::string& args) {
    // A file of its own: CTest runs the cases in parallel processes.
    std::string path = ::testing::TempDir() + "/blake3-input-XXXXXX";
    // mkstemp replaces the X characters in place, so path then holds the real name, which the
    // stream below reopens.
    int fd = mkstemp(path.data());
    if (fd < 0) return "<no temp file>";
    close(fd);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    std::string cmd = "b3sum --no-names " + args + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    // Room for 2047 characters; the longest output asked for, 131 bytes, is 262 hex digits.
    char buf[2048] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    unlink(path.c_str());
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

TEST_F(Blake3AgainstB3sum, HashAtEveryBoundary) {
  // Lengths at, just below and just above an edge exercise the held-back block and chunk. 31744
  // bytes are 31 chunks: 30 are on the stack as subtrees of 16, 8, 4 and 2, and the last is still
  // held.
  for (size_t n : {1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 8192, 31744, 102400}) {
    SCOPED_TRACE(n);
    auto data = pattern(n);
    EXPECT_EQ(hashHex(data), b3sum(data, ""));
  }
  auto data = pattern(1500);
  // 131 bytes are two full 64-byte output blocks and 3 bytes of a third.
  EXPECT_EQ(hashHex(data, 131), b3sum(data, "--length 131"));
}

TEST_F(Blake3AgainstB3sum, DeriveKey) {
  const std::string ctx = "shadowsocks 2022 session subkey";
  // 2000 bytes of material span two chunks, so derive-key mode is also tested with a parent node.
  for (size_t n : {size_t(48), size_t(64), size_t(2000)}) {
    auto material = pattern(n);
    std::array<uint8_t, 32> out;
    Blake3DeriveKey(ctx, material, out);
    EXPECT_EQ(testsupport::HexOf(out), b3sum(material, "--derive-key '" + ctx + "'"));
  }
}

}  // namespace
}  // namespace shadowsocks
