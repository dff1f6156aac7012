#include "platform/engine/xhttp/h1_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/sysnet.h"

namespace engine::xhttp {
namespace {

// Answers every request "ok", one connection at a time.  `oneShot`: closes
// the connection after its first answer (keep-alive in its words), so a
// client that pools it meets a closed socket.  Counts the connections it
// accepted and those the client closed.
class ReplyServer {
 public:
  explicit ReplyServer(bool oneShot) {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    th_ = std::thread([this, oneShot] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        ++accepted;
        std::string got;
        uint8_t b[4096];
        for (;;) {
          auto r = (*c)->Read(b);
          if (r.err) {
            ++closedByClient;
            break;
          }
          got.append(reinterpret_cast<char*>(b), r.n);
          if (got.find("\r\n\r\n") == std::string::npos) continue;
          got.clear();
          static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (*c)->Write({reinterpret_cast<const uint8_t*>(kReply.data()), kReply.size()});
          if (oneShot) break;
        }
        (*c)->Close();
      }
    });
  }
  ~ReplyServer() {
    ln_->Close();
    th_.join();
  }
  uint16_t Port() const { return ln_->Addr().port; }
  std::atomic<int> accepted{0};
  std::atomic<int> closedByClient{0};

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

std::shared_ptr<H1Transport> h1To(uint16_t port, base::Duration idleTimeout = base::seconds(90)) {
  return std::make_shared<H1Transport>(H1Options{
      .dial = [port](const base::Context& ctx) { return base::DialTCP(ctx, "127.0.0.1:" + std::to_string(port)); },
      .idleTimeout = idleTimeout});
}

// One GET read to its end; the response text or the error's.
std::string getOK(H1Transport& t, const std::string& path) {
  Request r;
  r.method = "GET";
  r.scheme = "http";
  r.authority = "h1.test";
  r.path = path;
  auto resp = t.RoundTrip(base::Context::Background(), std::move(r), {});
  if (!resp) return resp.error().Text();
  std::vector<uint8_t> b(8);
  auto rd = resp->body->Read(b);
  std::string text(b.begin(), b.begin() + static_cast<long>(rd.n));
  resp->body->Read(b);  // the end: the connection goes back to the pool
  resp->body->Close();
  return text;
}

TEST(H1TransportTest, StalePooledConnectionIsRetriedOnANewOne) {
  ReplyServer srv(true);
  auto t = h1To(srv.Port());
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.method = "POST";
    r.scheme = "http";
    r.authority = "h1.test";
    r.path = "/up/" + std::to_string(i);
    r.body = BodyPipe::Fixed({'a', 'b'});
    r.contentLength = 2;
    auto resp = t->RoundTrip(base::Context::Background(), std::move(r), {});
    ASSERT_TRUE(resp) << i << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    std::vector<uint8_t> b(8);
    auto rd = resp->body->Read(b);
    EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(rd.n)), "ok");
    EXPECT_TRUE(resp->body->Read(b).err);  // the end: the connection goes back to the pool
    resp->body->Close();
    // Let the server's close reach us before the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(srv.accepted.load(), 3);
}

TEST(H1TransportTest, PooledConnectionClosesAfterItsIdleTime) {
  constexpr auto kIdle = std::chrono::milliseconds(250);
  ReplyServer srv(false);
  auto t = h1To(srv.Port(), kIdle);
  EXPECT_EQ(getOK(*t, "/a"), "ok");
  EXPECT_EQ(t->IdleCount(), 1u);
  // Reused before its idle time is up; giving it back starts the time anew.
  std::this_thread::sleep_for(kIdle / 2);
  EXPECT_EQ(getOK(*t, "/b"), "ok");
  std::this_thread::sleep_for(kIdle * 3 / 4);
  EXPECT_EQ(t->IdleCount(), 1u) << "the first idle time ran out while the connection was in use";
  EXPECT_EQ(srv.accepted.load(), 1);
  EXPECT_EQ(srv.closedByClient.load(), 0);
  // Idle for longer: closed by the client, and the next request dials anew.
  std::this_thread::sleep_for(kIdle);
  EXPECT_EQ(t->IdleCount(), 0u);
  for (int i = 0; i < 50 && srv.closedByClient.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(srv.closedByClient.load(), 1);
  EXPECT_EQ(getOK(*t, "/c"), "ok");
  EXPECT_EQ(srv.accepted.load(), 2);
  t->CloseIdleConnections();
}

TEST(H1TransportTest, RequestHeadRefusesWhatCannotBeSentSafely) {
  struct Case {
    const char* what;
    Request req;
  };
  auto base = [] {
    Request r;
    r.method = "GET";
    r.scheme = "http";
    r.authority = "h1.test";
    r.path = "/x";
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"method", base()});
  cases.back().req.method = "GET /evil";
  cases.push_back({"path", base()});
  cases.back().req.path = "/x HTTP/1.1\r\nX: y";
  cases.push_back({"host", base()});
  cases.back().req.authority = "h\r\nX: y";
  cases.push_back({"header", base()});
  cases.back().req.header.Set("X-A", "b\r\nX-B: c");
  for (const auto& c : cases) EXPECT_FALSE(H1RequestHead(c.req)) << c.what;
  auto ok = H1RequestHead(base());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "GET /x HTTP/1.1\r\nHost: h1.test\r\n\r\n");
}

}  // namespace
}  // namespace engine::xhttp
