/*
 * Tests the outbound connection multiplexer at three levels: the options block that switches it
 * on, the bytes that ask for a stream, and whole streams carried through a running v2ray process.
 * The first two are tables of cases that need no network. The fixture tests start an instance
 * whose VLESS outbound dials v2ray, which redirects what it relays to the fixture's
 * H2MuxTestServer. They then compare what the streams saw with that server's counts of sessions,
 * streams and destinations. Where no v2ray binary is found they are skipped.
 */
#include "platform/singbox/mux_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/singbox/h2mux_test_server.h"
#include "platform/singbox/registry.h"
#include "tests/support/support.h"

namespace singbox {
namespace {

using nlohmann::json;

// Goes both into v2ray's client list and into the outbound's uuid; the two must be equal for the
// VLESS server to accept the connection.
const std::string kMxtUser = "5f0c4a6e-2b1d-4c3e-9a8f-7d6e5c4b3a21";

TEST(SingboxMux, TheMultiplexBlock) {
  struct Case {
    const char* outbound;
    const char* refusal;  // "" = decodes
  };
  // The disabled block names smux and padding and still decodes, while the same settings in an
  // enabled block are refused: those two checks depend on "enabled". The socks case shows that an
  // outbound type without a multiplexer reports the whole block as an unknown key.
  const Case cases[] = {
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x","multiplex":{"enabled":true}})", ""},
    {R"({"type":"shadowsocks","tag":"s","server":"a.test","server_port":8388,"method":"aes-128-gcm","password":"p",
         "multiplex":{"enabled":true,"protocol":"h2mux","max_connections":2,"min_streams":3}})",
     ""},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x",
         "multiplex":{"enabled":false,"protocol":"smux","padding":true}})",
     ""},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x",
         "multiplex":{"enabled":true,"protocol":"smux"}})",
     "outbounds[0].multiplex.protocol: only \"h2mux\" is carried"},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x",
         "multiplex":{"enabled":true,"padding":true}})",
     "outbounds[0].multiplex.padding: not supported"},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x",
         "multiplex":{"enabled":true,"brutal":{"enabled":true,"up_mbps":10,"down_mbps":10}}})",
     "outbounds[0].multiplex.brutal: not supported"},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x",
         "multiplex":{"enabled":true,"max_streams":4,"max_connections":2}})",
     "outbounds[0].multiplex.max_streams: conflicts with max_connections and min_streams"},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x","flow":"xtls-rprx-vision",
         "multiplex":{"enabled":true}})",
     "outbounds[0].multiplex: a flow cannot be multiplexed"},
    {R"({"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"x","multiplex":{"enabled":true,"x":1}})",
     "outbounds[0].multiplex.x: unknown key"},
    {R"({"type":"socks","tag":"s","server":"a.test","server_port":1080,"multiplex":{"enabled":true}})",
     "outbounds[0].multiplex: unknown key"},
  };
  for (const auto& c : cases) {
    // Each case is one outbound wrapped in a list, which is why the expected paths begin with
    // outbounds[0].
    const json doc = {{"outbounds", json::array({json::parse(c.outbound)})}};
    auto o = DecodeOptions(doc, *DefaultRegistries());
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(o) << c.outbound << ": " << o.error().Text();
      // What decodes is written back the same way.
      auto again = DecodeOptions(EncodeOptions(*o), *DefaultRegistries());
      ASSERT_TRUE(again) << again.error().Text();
      // Documents are compared because the settings sit behind an untyped shared pointer, whose
      // comparison would only compare addresses.
      EXPECT_EQ(EncodeOptions(*again), EncodeOptions(*o)) << c.outbound;
      // The comparison above would also hold if the block were dropped at the first encoding, so
      // its presence is checked separately.
      EXPECT_TRUE(EncodeOptions(*o)["outbounds"][0].contains("multiplex")) << c.outbound;
    } else {
      ASSERT_FALSE(o) << c.outbound;
      EXPECT_NE(o.error().Text().find(c.refusal), std::string::npos) << o.error().Text();
    }
  }
}

// The requests end in the port, high byte first: 443 is 1 * 256 + 187, so 0x01 0xbb. A name is
// preceded by its length in one byte, 6 for "a.test"; 256 characters no longer fit in that byte,
// so the last case is refused. Ports must be numeric, present and at most 65535.
TEST(SingboxMux, StreamRequests) {
  struct Case {
    std::string dest;
    std::vector<uint8_t> want;  // empty = refused
  };
  const Case cases[] = {
    {"10.1.2.3:443", {0, 0, 1, 10, 1, 2, 3, 0x01, 0xbb}},
    {"[2001:db8::1]:80", {0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
    {"a.test:65535", {0, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 0xff, 0xff}},
    {"a.test:65536", {}},
    {"a.test:http", {}},
    {"a.test", {}},
    {std::string(256, 'a') + ":1", {}},
  };
  for (const auto& c : cases) {
    auto r = MuxStreamRequest(c.dest);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.dest;
    } else {
      ASSERT_TRUE(r) << c.dest << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.dest;
    }
  }
}

// v2ray as the outbound's VLESS server, every connection it relays sent on
// to the multiplexer's test server (as the platform's servers take the
// multiplexer's reserved destination).
class SingboxMuxThroughV2ray : public ::testing::Test {
 protected:
  // The order matters: mux_ is already constructed, so its port can go into the config, and the
  // config must be on disk before v2ray starts. A skip here also keeps the test body from running.
  void SetUp() override {
    const std::string v2ray = testsupport::FindBinary("v2ray");
    if (v2ray.empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
    port_ = testsupport::FreePort();
    dir_.Write("v2ray.json",
               json{{"log", {{"loglevel", "warning"}}},
                    {"inbounds", json::array({{{"port", port_},
                                               {"listen", "127.0.0.1"},
                                               {"protocol", "vless"},
                                               {"settings", {{"decryption", "none"}, {"clients", json::array({{{"id", kMxtUser}}})}}}}})},
                    {"outbounds", json::array({{{"protocol", "freedom"},
                                                {"settings", {{"redirect", "127.0.0.1:" + std::to_string(mux_.Port())}}}}})}}
                   .dump());
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{v2ray, "-config", dir_.File("v2ray.json")});
    // Starting the process does not mean it listens yet, so the first dial has to wait for the
    // port.
    ASSERT_TRUE(testsupport::WaitTCP("127.0.0.1:" + std::to_string(port_))) << proc_->Log();
  }

  // Returns null on failure, and callers must check it. EXPECT is used since ASSERT returns
  // without a value, which does not compile in a function that returns one.
  std::shared_ptr<Instance> start(const json& multiplex) {
    json doc = {{"outbounds", json::array({{{"type", "vless"},
                                            {"tag", "v"},
                                            {"server", "127.0.0.1"},
                                            {"server_port", port_},
                                            {"uuid", kMxtUser},
                                            {"multiplex", multiplex}}})}};
    auto o = DecodeOptions(doc, *DefaultRegistries());
    EXPECT_TRUE(o) << o.error().Text();
    if (!o) return nullptr;
    auto inst = Instance::New(*o, {});
    EXPECT_TRUE(inst) << inst.error().Text();
    // Start returns an error, which is true on failure, hence no negation.
    if (!inst || (*inst)->Start()) return nullptr;
    return *inst;
  }

  // Members are destroyed in reverse order, so proc_ goes before the server it redirects to and
  // the directory that holds its config.
  testsupport::TempDir dir_;
  testing::H2MuxTestServer mux_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

// Bytes run from seed to seed + 60. The i / 251 term shifts the pattern by one every 251 bytes, so
// it repeats after 251 * 61 = 15311 bytes instead of 61, and lost or reordered chunks are more
// likely to show. With seed 'A', index 1 gives 'A' + 7 and index 251 gives 'A' + 1758 % 61 = 'A' +
// 50.
std::string mxtPayload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return s;
}

// Streams of one outbound share one session and each carries its own
// bytes, both ways, byte for byte; a destination the server cannot reach
// fails the stream's first read with the server's reason.
TEST_F(SingboxMuxThroughV2ray, StreamsShareASessionAndCarryTheirBytes) {
  testsupport::TCPEchoServer echo;
  auto inst = start({{"enabled", true}});
  ASSERT_TRUE(inst);
  auto out = inst->Outbounds().Get("v");
  ASSERT_TRUE(out);

  // Each thread writes only its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<std::string> got(3);
  std::vector<std::thread> users;
  for (size_t i = 0; i < got.size(); ++i) {
    users.emplace_back([&, i] {
      // One stream carries 1 MiB beside two of 5000 bytes, and the seeds differ, so bytes
      // delivered to the wrong stream would not match.
      const std::string want = mxtPayload(i == 0 ? (1 << 20) : 5000, static_cast<char>('A' + i));
      auto c = out->DialContext(base::Context::Background(), echo.address());
      if (!c) {
        got[i] = "dial: " + c.error().Text();
        return;
      }
      // Writing runs beside reading because the echo comes back during the write; sending the
      // whole MiB first could stall both directions once the buffers are full. A failed write
      // shows up in the read's result.
      std::thread writer([&] { (void)(*c)->Write({reinterpret_cast<const uint8_t*>(want.data()), want.size()}); });
      (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(10));
      std::string back(want.size(), '\0');
      auto r = base::ReadFull(**c, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
      // The writer uses want and the connection, so it must end before the close and before want
      // goes out of scope.
      writer.join();
      (*c)->Close();
      got[i] = r.err ? "read: " + r.err.Text() : (back == want ? "same" : "different bytes");
    });
  }
  for (auto& u : users) u.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "same") << "stream " << i;
  EXPECT_EQ(mux_.Sessions(), 1);
  EXPECT_EQ(mux_.Streams(), 3);
  EXPECT_EQ(mux_.Destinations(), std::vector<std::string>(3, echo.address()));
  EXPECT_EQ(mux_.BadHeaders(), 0);

  mux_.RefuseDestination("10.9.9.9:9", "no route to 10.9.9.9");
  auto c = out->DialContext(base::Context::Background(), "10.9.9.9:9");
  // The dial itself succeeds: the refusal is only reported by the read below.
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(5));
  uint8_t buf[8];
  auto r = (*c)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "mux: the server refused the stream: no route to 10.9.9.9");
  (*c)->Close();
  // The refused stream used the existing session and did not open another.
  EXPECT_EQ(mux_.Sessions(), 1);
  EXPECT_FALSE(inst->Close());
}

// With max_streams, a session takes that many streams and a new one opens
// beyond; a read deadline ends a read that the server never answers.
TEST_F(SingboxMuxThroughV2ray, MaxStreamsOpensMoreSessionsAndDeadlinesHold) {
  testsupport::TCPEchoServer echo;
  auto inst = start({{"enabled", true}, {"max_streams", 2}});
  ASSERT_TRUE(inst);
  auto out = inst->Outbounds().Get("v");
  // All three connections stay open, since a closed one could free its place in the first session.
  // Two streams fit there and the third needs a second session.
  std::vector<base::StreamConnPtr> open;
  for (int i = 0; i < 3; ++i) {
    auto c = out->DialContext(base::Context::Background(), echo.address());
    ASSERT_TRUE(c) << c.error().Text();
    open.push_back(*c);
  }
  // Nothing was written: the echo server has nothing to answer.
  open[0]->SetReadDeadline(base::Now() + std::chrono::milliseconds(300));
  uint8_t buf[4];
  const auto t0 = base::Now();
  auto r = open[0]->Read(buf);
  EXPECT_TRUE(base::IsTimeout(r.err)) << r.err.Text();
  // The bound is ten times the 300 ms deadline, which leaves room for a slow machine yet still
  // shows that the deadline ended the read.
  EXPECT_LT(base::Now() - t0, std::chrono::seconds(3));
  for (auto& c : open) c->Close();
  // The server may count a stream after the client's dial has returned, so the count is polled;
  // the sessions are read once all three streams have arrived.
  EXPECT_TRUE(testsupport::Eventually([&] { return mux_.Streams() == 3; }));
  EXPECT_EQ(mux_.Sessions(), 2);
  EXPECT_FALSE(inst->Close());
}

}  // namespace
}  // namespace singbox
