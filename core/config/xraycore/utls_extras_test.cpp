// The node's captured ClientHello and post-quantum choice reach the engine.
#include <gtest/gtest.h>

#include "core/config/xraycore/xray_transport.h"
#include "platform/engine/tls_fork.h"
#include "platform/tls/hello_build.h"

namespace config {
namespace {

// Returns a built Safari hello as two hex digits per byte, a form the raw setting accepts. EXPECT
// is used because ASSERT needs a function returning void.
std::string safariCaptureHex() {
  auto st = tls::BuildHello(*tls::NamedSpec({"Safari", "auto"}), "capture.test", {});
  EXPECT_TRUE(st);
  std::string hex;
  for (uint8_t b : (*st)->message) hex += fmt::format("{:02x}", b);
  return hex;
}

// The engine's TLS state is process-wide, and the second half relies on the capture installed by
// the first.
TEST(XrayUTLSExtras, CaptureAndSwitchReachTheEngine) {
  xrayUTLSExtras x;
  x.raw = safariCaptureHex();
  x.disablePQ = true;
  auto notes = applyXrayUTLSExtras(x);
  auto st = engine::ForkTLSStateNow();
  ASSERT_TRUE(st.capture);
  EXPECT_TRUE(st.disablePQ);
  // An accepted capture adds no note, so the single one comes from disablePQ.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("allowPQ=false: X25519MLKEM768 stripped from the ClientHello", 0), 0u);

  // A rejected capture is cleared, not left from before.
  x.raw = "not a capture!";
  x.disablePQ = false;
  notes = applyXrayUTLSExtras(x);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "clientHelloRaw REJECTED (client_hello_raw is neither hex nor base64) — falling back to the named "
            "fingerprint");
  st = engine::ForkTLSStateNow();
  EXPECT_FALSE(st.capture);
  EXPECT_FALSE(st.disablePQ);

  // Default extras also clear both settings for later tests.
  EXPECT_TRUE(applyXrayUTLSExtras({}).empty());
}

}  // namespace
}  // namespace config
