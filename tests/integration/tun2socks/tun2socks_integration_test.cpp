// The packet path end to end: real applications in a network namespace
// whose default route is a TUN device, the tunnel object between that TUN
// and a Shadowsocks client, and real servers behind ss-server.
#include <gtest/gtest.h>

#include <string>

#include "core/tun2socks/tunnel.h"
#include "packetstack/lwip_stack.h"
#include "tests/integration/tun2socks/testbed.h"

namespace t2stest {
namespace {

#define SKIP_UNLESS_READY(bed)                                                  \
  do {                                                                          \
    if (!(bed).error().empty()) {                                               \
      std::string missing = testsupport::NamespaceSupportMissing();             \
      if (!missing.empty()) GTEST_SKIP() << "packet path test needs " << missing; \
      FAIL() << "test network: " << (bed).error();                              \
    }                                                                           \
  } while (0)

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(Tun2socksE2E, CurlFetchesASmallPage) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  auto r = bed.App("curl -sS --max-time 30 http://" + bed.serverIP() + ":8080/small.txt");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "hello through the tunnel\n");
  EXPECT_TRUE(bed.tunnel().IsConnected());
  EXPECT_GT(tun2socks::SessionTrafficUp.load(), 0u);
  EXPECT_GT(tun2socks::SessionTrafficDown.load(), 0u);
}

TEST(Tun2socksE2E, CurlFetches50MBByteForByte) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  const std::string www = bed.dir().path() + "/www";
  ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + www + "/big.bin").ok());
  auto want = testsupport::Run("sha256sum " + www + "/big.bin | cut -d' ' -f1");
  ASSERT_TRUE(want.ok());
  const std::string out = bed.dir().File("got.bin");
  auto r = bed.App("curl -sS --max-time 240 -o " + out + " http://" + bed.serverIP() + ":8080/big.bin", 250);
  ASSERT_TRUE(r.ok()) << r.output;
  auto got = testsupport::Run("sha256sum " + out + " | cut -d' ' -f1");
  EXPECT_EQ(trim(got.output), trim(want.output));
}

}  // namespace
}  // namespace t2stest
