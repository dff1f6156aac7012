#include "platform/transport/websocket/websocket.h"
#include "platform/transport/websocket/ws_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/scratch.h"
#include "platform/base/sysnet.h"

namespace websocket {
namespace {

TEST(WebSocketTest, FrameHeaderBoundsEveryLength) {
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    size_t used;
    uint64_t len;
  };
  const Case cases[] = {
      {{0x82}, true, 0, 0},                                    // needs more
      {{0x82, 0x05}, true, 2, 5},                              // binary, 5 bytes
      {{0x82, 0x7e, 0x01, 0x00}, true, 4, 256},                // 16-bit length
      {{0x82, 0x7e, 0x00, 0x10}, false, 0, 0},                 // non-minimal
      {{0x82, 0x7f, 0, 0, 0, 0, 0, 0x20, 0, 0}, false, 0, 0},  // 2 MiB: above the frame bound
      {{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},  // top bit set
      {{0x82, 0x85, 1, 2, 3, 4}, false, 0, 0},                 // masked by the server
      {{0x83, 0x00}, false, 0, 0},                             // unknown opcode
      {{0xc2, 0x00}, false, 0, 0},                             // reserved bit
      {{0x09, 0x00}, false, 0, 0},                             // fragmented ping
      {{0x89, 0x7e, 0x00, 0x80}, false, 0, 0},                 // long ping
  };
  for (const auto& c : cases) {
    FrameHeader h;
    auto r = ParseFrameHeader(c.in, &h);
    EXPECT_EQ(bool(r), c.ok) << testing::PrintToString(c.in);
    if (r && c.ok) {
      EXPECT_EQ(*r, c.used);
      if (*r) {
        EXPECT_EQ(h.length, c.len);
      }
    }
  }
}

TEST(WebSocketTest, ParsesURLs) {
  auto u = ParseWSURL("wss://server.test/path?ed=1");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->secure);
  EXPECT_EQ(u->host, "server.test");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/path?ed=1");
  u = ParseWSURL("ws://[::1]:8080");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/");
  EXPECT_FALSE(ParseWSURL("https://server.test:8443/p"));
}

// A scripted server: checks the upgrade, answers, echoes one masked message
// back unmasked in two fragments with a ping between, then closes.
TEST(WebSocketTest, RoundTripWithFragmentsPingAndClose) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string sawRequest;
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    sawRequest = AcceptUpgradeForTest(**c);
    uint8_t buf[4096];
    // One client frame: 0x82, 0x80|len, mask, payload.
    uint8_t hdr[2];
    base::ReadFull(**c, hdr);
    size_t len = hdr[1] & 0x7f;
    uint8_t mask[4];
    base::ReadFull(**c, mask);
    std::string p(len, '\0');
    base::ReadFull(**c, {reinterpret_cast<uint8_t*>(p.data()), len});
    for (size_t i = 0; i < len; ++i) p[i] ^= mask[i & 3];
    std::string out;
    out += "\x02";  // binary, not final
    out += static_cast<char>(2);
    out += p.substr(0, 2);
    out += "\x89";  // ping
    out += '\0';
    out += "\x80";  // continuation, final
    out += static_cast<char>(len - 2);
    out += p.substr(2);
    out += "\x88\x02\x03\xe8";  // close 1000
    (*c)->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    while (!(*c)->Read(buf).err) {
    }
  });
  auto raw = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
  ASSERT_TRUE(raw);
  ClientOptions o;
  o.host = "server.test";
  o.path = "/chat";
  auto ws = Client(base::Context::Background(), *raw, o);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::string hello = "hello, server";
  ASSERT_FALSE((*ws)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}).err);
  std::string msg;
  ASSERT_FALSE((*ws)->ReadMessage(&msg));
  EXPECT_EQ(msg, hello);
  EXPECT_TRUE(base::errors::Is((*ws)->ReadMessage(&msg), base::ErrEOF()));
  EXPECT_TRUE((*ws)->Write({reinterpret_cast<const uint8_t*>(hello.data()), 1}).err) << "writes after the close";
  (*ws)->Close();
  srv.join();
  EXPECT_NE(sawRequest.find("GET /chat HTTP/1.1\r\nHost: server.test\r\n"), std::string::npos);
}

// A gathered write leaves as one masked binary frame whose payload is the
// parts in order: the mask runs on across parts of odd sizes, and each of
// the three length forms is right.
TEST(WebSocketTest, GatheredWriteIsOneFrame) {
  const std::vector<std::vector<size_t>> layouts = {{3, 0, 5, 1}, {1, 1000, 2}, {7, 70000, 0, 3}};
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::vector<std::pair<uint8_t, std::string>> frames;  // opcode byte, unmasked payload
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    AcceptUpgradeForTest(**c);
    for (size_t i = 0; i < layouts.size(); ++i) {
      uint8_t hdr[2];
      if (base::ReadFull(**c, hdr).err) return;
      uint64_t len = hdr[1] & 0x7f;
      if (len >= 126) {
        uint8_t ext[8];
        size_t k = len == 126 ? 2 : 8;
        if (base::ReadFull(**c, {ext, k}).err) return;
        len = 0;
        for (size_t j = 0; j < k; ++j) len = len << 8 | ext[j];
      }
      uint8_t mask[4];
      if (base::ReadFull(**c, mask).err) return;
      std::string p(len, '\0');
      if (base::ReadFull(**c, {reinterpret_cast<uint8_t*>(p.data()), p.size()}).err) return;
      for (size_t j = 0; j < p.size(); ++j) p[j] ^= mask[j & 3];
      frames.emplace_back(hdr[0], std::move(p));
    }
  });
  auto raw = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
  ASSERT_TRUE(raw);
  ClientOptions o;
  o.host = "server.test";
  o.path = "/";
  auto ws = Client(base::Context::Background(), *raw, o);
  ASSERT_TRUE(ws) << ws.error().Text();
  auto* g = dynamic_cast<base::GatherWriter*>(ws->get());
  ASSERT_NE(g, nullptr);
  std::vector<std::string> want;
  char next = 'a';
  for (const auto& sizes : layouts) {
    std::vector<std::string> data;
    std::string all;
    for (size_t n : sizes) {
      std::string d(n, '\0');
      for (auto& ch : d) ch = next++;
      all += d;
      data.push_back(std::move(d));
    }
    std::vector<std::span<const uint8_t>> parts;
    for (const auto& d : data) parts.push_back({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    auto r = g->WriteGather(parts);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, all.size());
    EXPECT_EQ(base::ScratchPool::Shared().Lent(), 0u) << "the frame's staging area stayed with the connection";
    want.push_back(all);
  }
  srv.join();
  (*ws)->Close();
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(frames[i].first, 0x82) << "frame " << i;
    EXPECT_TRUE(frames[i].second == want[i]) << "frame " << i;
  }
}

TEST(WebSocketTest, RefusesHeaderInjection) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  auto raw = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
  ASSERT_TRUE(raw);
  ClientOptions o;
  o.host = "a\r\nX-Evil: 1";
  EXPECT_FALSE(Client(base::Context::Background(), *raw, o));
}

}  // namespace
}  // namespace websocket
