/*
 * Checks how dial errors are sorted into refusal kinds, how router knobs change relay copy sizes,
 * and how the transport pair and the bound packet connection pass calls on. The refusal and knob
 * tests work on process-wide state, namely two hooks and the installed knobs, so a test that sets
 * one puts it back to null before it ends. The socket tests use loopback UDP with ports picked by
 * the system and need no outside network.
 */
#include "core/config/transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/sysnet.h"

namespace config {
namespace {

// The rows pin that case is ignored, that a cut-off phrase such as "connect: permission" gives "",
// and that a text starting with "remote error" is not local even when the usual local words
// follow.
TEST(RefusalKindTest, ClassifiesDialErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"dial tcp 1.2.3.4:443: connect: permission denied", "local"},
      {"dial tcp 1.2.3.4:443: CONNECT: Operation Not Permitted", "local"},
      {"write udp: sendto: operation not permitted", "local"},
      {"sendmsg: permission denied", "local"},
      {"bind: permission denied", "local"},
      {"socket: operation not permitted", "local"},
      {"remote error: tls: connect: permission denied", ""},
      {"dial tcp: connect: connection refused", ""},  // no engine hook installed
      {"connect: permission", ""},
      {"i/o timeout", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayLegRefusalKind(c.text), c.want) << c.text;
}

TEST(RefusalKindTest, RefusedComesFromTheEngineHook) {
  // Matches any text holding "refused", so the two precedence checks below have both answers on
  // offer and show which one wins.
  xrayDialRefusedHook = [](std::string_view t) { return t.find("refused") != std::string_view::npos; };
  EXPECT_EQ(xrayLegRefusalKind("dial tcp: connect: connection refused"), "refused");
  // A local refusal wins over the hook, a remote error over both.
  EXPECT_EQ(xrayLegRefusalKind("connect: permission denied; refused"), "local");
  EXPECT_EQ(xrayLegRefusalKind("remote error: refused"), "");
  // Left in place, the hook would leak into other tests; the "connection refused" row above
  // expects none.
  xrayDialRefusedHook = nullptr;
}

TEST(RouterKnobsTest, DefaultsWithoutKnobs) {
  installRouterKnobs(nullptr);
  auto s = routerRelayCopy(32768, 16384);
  EXPECT_EQ(s.up, 32768);
  EXPECT_EQ(s.down, 16384);
  // xrayLegRefusalKind calls this same text "local"; the empty answer here comes from no knobs
  // being installed.
  EXPECT_EQ(xrayLegRefusalCompletes("connect: permission denied"), "");
}

TEST(RouterKnobsTest, OverridesWhenInstalled) {
  auto knobs = std::make_shared<RouterKnobs>();
  knobs->UplinkRelayCopyKiB = 8;
  knobs->DownlinkRelayCopyKiB = 64;
  knobs->LegRefusal = true;
  installRouterKnobs(knobs);
  // The uplink override needs a pooled leg session.
  auto s = routerRelayCopy(32768, 16384);
  EXPECT_EQ(s.up, 32768);
  // 64 KiB is 64 * 1024 = 65536 bytes, in place of the 16384 passed in.
  EXPECT_EQ(s.down, 64 * 1024);
  relayPoolSessionHook = [] { return true; };
  s = routerRelayCopy(32768, 16384);
  EXPECT_EQ(s.up, 8 * 1024);
  EXPECT_EQ(xrayLegRefusalCompletes("connect: permission denied"), "local");

  // A fresh object puts the uplink size and LegRefusal back to their defaults. The session hook
  // still returns true, so the unchanged 100 shows that the default uplink size overrides nothing.
  knobs = std::make_shared<RouterKnobs>();
  knobs->DownlinkRelayCopyKiB = 0;  // below 1: downlink stays
  installRouterKnobs(knobs);
  s = routerRelayCopy(100, 200);
  EXPECT_EQ(s.up, 100);
  EXPECT_EQ(s.down, 200);
  EXPECT_EQ(xrayLegRefusalCompletes("connect: permission denied"), "");

  relayPoolSessionHook = nullptr;
  installRouterKnobs(nullptr);
}

class CountingListener : public PacketSocketListener {
 public:
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context&) const override {
    ++calls;
    return base::ListenUDP("127.0.0.1:0");
  }
  // Mutable because ListenPacket is const and still has to count.
  mutable std::atomic<int> calls{0};
};

TEST(TransportPairTest, ForwardsToItsParts) {
  std::vector<std::string> dialed;
  auto sd = std::make_shared<StreamDialer>();
  sd->ConnType = ConnType::kTunneled;
  // Fails on purpose, so no network is touched; the recorded address and the error text show that
  // both pass through the pair unchanged. The dialed vector is captured by reference and has to
  // outlive this function.
  sd->Dial = [&](const base::Context&, std::string_view a) -> base::Result<base::StreamConnPtr> {
    dialed.emplace_back(a);
    return base::NewError("no route");
  };
  auto inner = std::make_shared<CountingListener>();
  TransportPair pair{sd, std::make_shared<PacketListener>(ConnectionProviderInfo{ConnType::kTunneled, "s:1"}, inner)};

  auto c = pair.DialStream(base::Context::Background(), "example.test:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "no route");
  EXPECT_EQ(dialed, std::vector<std::string>{"example.test:80"});

  auto s = pair.ListenPacket(base::Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(inner->calls.load(), 1);
  (*s)->Close();

  // With neither half set, both calls must come back as errors.
  TransportPair empty;
  EXPECT_FALSE(empty.DialStream(base::Context::Background(), "a:1").ok());
  EXPECT_FALSE(empty.ListenPacket(base::Context::Background()).ok());
}

TEST(BoundPacketConnTest, SendsToTheBoundDestination) {
  auto server = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  // The server was bound to port 0, so the port really chosen has to be read back from the socket.
  auto serverAddr = base::AddrPort::Parse((*server)->LocalAddr().address);
  ASSERT_TRUE(serverAddr.has_value());

  CountingListener listener;
  auto conn = DialPacketThroughListener(base::Context::Background(), listener, serverAddr->String());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().address, serverAddr->String());

  const std::string ping = "ping";
  auto w = (*conn)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
  ASSERT_TRUE(w.err.ok()) << w.err.Text();
  uint8_t buf[64];
  (*server)->SetReadDeadline(base::Now() + base::seconds(5));
  auto r = (*server)->ReadFrom(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");

  const std::string pong = "pong";
  // Answers to the sender's address, which is the socket the listener opened for the client.
  ASSERT_TRUE((*server)->WriteTo({reinterpret_cast<const uint8_t*>(pong.data()), pong.size()}, r.from).err.ok());
  (*conn)->SetReadDeadline(base::Now() + base::seconds(5));
  auto back = (*conn)->Read(buf);
  ASSERT_TRUE(back.err.ok()) << back.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back.n), "pong");

  // A bad address fails before a socket is opened.
  int before = listener.calls.load();
  // "no-port" lacks a port and 70000 is above 65535, the largest UDP port; the unchanged count
  // afterwards shows the listener was not called for either.
  EXPECT_FALSE(DialPacketThroughListener(base::Context::Background(), listener, "no-port").ok());
  EXPECT_FALSE(DialPacketThroughListener(base::Context::Background(), listener, "127.0.0.1:70000").ok());
  EXPECT_EQ(listener.calls.load(), before);
  (*server)->Close();
}

}  // namespace
}  // namespace config
