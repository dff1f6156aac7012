#include "platform/transport/websocket/websocket.h"
#include "platform/transport/websocket/ws_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scratch.h"
#include "platform/base/sysnet.h"
#include "tests/support/scatter_expect.h"
#include "tests/support/scripted_conn.h"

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

// A server played from a script (see ScriptedConn) that answers the
// upgrade request first; keeps what the client writes after it.
class ScriptedServer : public testsupport::ScriptedConn {
 public:
  // `prefix`: bytes sent in the same segment as the upgrade response.
  explicit ScriptedServer(std::string prefix = "") : prefix_(std::move(prefix)) {}

 protected:
  void onWriteLocked(std::string s) override {
    if (upgraded_) return ScriptedConn::onWriteLocked(std::move(s));
    upgraded_ = true;
    size_t k = s.find("Sec-WebSocket-Key: ") + 19;
    pushFrontLocked("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + AcceptKey(s.substr(k, s.find("\r\n", k) - k)) + "\r\n\r\n" +
                    prefix_);
  }

 private:
  std::string prefix_;
  bool upgraded_ = false;
};

// An unmasked frame as a server sends it.
std::string serverFrame(uint8_t first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(uint64_t(n) >> s);
  }
  return f + payload;
}

// The client's frames in `wire`, unmasked: (first byte, payload).
std::vector<std::pair<uint8_t, std::string>> clientFrames(const std::string& wire) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    uint8_t b0 = wire[at], b1 = wire[at + 1];
    size_t len = b1 & 0x7f, h = 2;
    if (len == 126) {
      len = size_t(uint8_t(wire[at + 2])) << 8 | uint8_t(wire[at + 3]);
      h = 4;
    }
    const char* mask = wire.data() + at + h;
    std::string p = wire.substr(at + h + 4, len);
    for (size_t i = 0; i < p.size(); ++i) p[i] ^= mask[i & 3];
    out.emplace_back(b0, p);
    at += h + 4 + len;
  }
  return out;
}

base::Result<ConnPtr> clientOver(std::shared_ptr<ScriptedServer> srv) {
  ClientOptions o;
  o.host = "server.test";
  return Client(base::Context::Background(), srv, o);
}

// One scattered read hands on every data byte already at hand, across
// frames, control frames and fragments, into buffers of any size, reading
// the server only while it has nothing (so never waiting once it has
// bytes); what comes after (the rest of a frame, an error, the close) comes
// with the next call.
TEST(WebSocketTest, ScatteredReadTakesEveryFrameAtHand) {
  const std::string big(1000, 'x');
  const std::string huge(kMaxFramePayload, 'h');
  using Call = testsupport::ScatterCall;
  struct Case {
    const char* name;
    std::string early;  // sent with the upgrade response
    std::vector<std::string> segments;
    std::vector<Call> calls;
    std::vector<std::pair<uint8_t, std::string>> answers;  // frames the client sends back
  };
  const std::string split = serverFrame(0x82, big);
  std::vector<std::string> tooLong;
  for (int i = 0; i < 4; ++i) tooLong.push_back(serverFrame(i == 0 ? 0x02 : 0x00, huge));
  tooLong.push_back(serverFrame(0x80, "1"));
  const Case cases[] = {
      {"three frames in one segment",
       "",
       {serverFrame(0x82, "alpha") + serverFrame(0x82, std::string(300, 'b')) + serverFrame(0x81, "gamma")},
       {{"alpha" + std::string(300, 'b') + "gamma", nullptr, 1}},
       {}},
      {"control frames between data frames",
       "",
       {serverFrame(0x82, "one") + serverFrame(0x89, "p1") + serverFrame(0x82, "two") + serverFrame(0x8a, "") +
        serverFrame(0x82, "three")},
       {{"onetwothree", nullptr, 1}},
       {{0x8a, "p1"}}},
      {"a fragmented message with a ping inside",
       "",
       {serverFrame(0x02, "frag-") + serverFrame(0x89, "") + serverFrame(0x80, "ment") + serverFrame(0x82, "!")},
       {{"frag-ment!", nullptr, 1}},
       {{0x8a, ""}}},
      {"a frame split across segments",
       "",
       {split.substr(0, 600), split.substr(600) + serverFrame(0x82, "tail")},
       {{std::string(596, 'x'), nullptr, 1}, {std::string(404, 'x') + "tail", nullptr, 1}},
       {}},
      {"bytes sent with the upgrade response",
       serverFrame(0x82, "early") + serverFrame(0x82, "bird"),
       {serverFrame(0x82, "later")},
       {{"earlybird", nullptr, 0}, {"later", nullptr, 1}},
       {}},
      {"data, then the close",
       "",
       {serverFrame(0x82, "bye") + "\x88\x02\x03\xe8"},
       {{"bye", nullptr, 1}, {"", "EOF", 0}},
       {{0x88, "\x03\xe8"}}},
      {"data, then a frame no server may send",
       "",
       {serverFrame(0x82, "ok") + "\x82\x81\x01\x02\x03\x04z"},
       {{"ok", nullptr, 1}, {"", "masked frame", 0}},
       {}},
      {"a fragmented message over the message bound", "", tooLong, {{"", "message too large", -1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = std::make_shared<ScriptedServer>(c.early);
    auto ws = clientOver(srv);
    ASSERT_TRUE(ws) << ws.error().Text();
    auto* scatter = dynamic_cast<base::ScatterReader*>(ws->get());
    ASSERT_NE(scatter, nullptr);
    for (const auto& seg : c.segments) srv->Push(seg);
    for (const Call& call : c.calls) {
      testsupport::ExpectScatteredRead(*scatter, *srv, {7, 100, 64 * 1024}, call);
    }
    EXPECT_EQ(clientFrames(srv->Written()), c.answers);
    (*ws)->Close();
  }
}

// An idle connection waits for the server holding no input buffer; bytes at
// hand (a frame, or the rest of one) end the wait at once, and a read then
// hands them on.  ReadMessage still takes whole messages, including the
// rest of one a read took part of.
TEST(WebSocketTest, IdleWaitHoldsNoBufferAndMessagesStayWhole) {
  auto srv = std::make_shared<ScriptedServer>();
  auto ws = clientOver(srv);
  ASSERT_TRUE(ws) << ws.error().Text();
  auto* waiter = dynamic_cast<base::ReadWaiter*>(ws->get());
  ASSERT_NE(waiter, nullptr);

  srv->Push(serverFrame(0x82, "first message") + serverFrame(0x02, "second ") + serverFrame(0x80, "message"));
  uint8_t buf[5];
  auto r = (*ws)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "first");
  EXPECT_GT(ReadBufferBytes(**ws), 0u);
  const int waitingBefore = srv->Waiting();
  waiter->WaitReadable();  // the rest is at hand: returns without waiting on the server
  EXPECT_EQ(srv->Waiting(), waitingBefore);
  std::string msg;
  ASSERT_FALSE((*ws)->ReadMessage(&msg));
  EXPECT_EQ(msg, " message");
  ASSERT_FALSE((*ws)->ReadMessage(&msg));
  EXPECT_EQ(msg, "second message");

  // Nothing at hand: the wait is on the server, without the buffer.
  std::atomic<bool> woke{false};
  std::thread t([&] {
    waiter->WaitReadable();
    woke = true;
  });
  for (int i = 0; i < 2000 && srv->Waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(srv->Waiting(), 1);
  EXPECT_EQ(ReadBufferBytes(**ws), 0u);
  EXPECT_FALSE(woke.load());
  srv->Push(serverFrame(0x82, "wake"));
  t.join();
  uint8_t big[64];
  r = (*ws)->Read(big);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), r.n), "wake");
  (*ws)->Close();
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
