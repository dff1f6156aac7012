#include "platform/engine/xhttp/h1_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/sysnet.h"

namespace engine::xhttp {
namespace {

// Answers one request per connection (keep-alive in its words), then
// closes the connection: a client that pools it meets a closed socket.
class OneShotServer {
 public:
  OneShotServer() {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        ++accepted;
        std::string got;
        uint8_t b[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto r = (*c)->Read(b);
          if (r.err) break;
          got.append(reinterpret_cast<char*>(b), r.n);
        }
        static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (*c)->Write({reinterpret_cast<const uint8_t*>(kReply.data()), kReply.size()});
        (*c)->Close();
      }
    });
  }
  ~OneShotServer() {
    ln_->Close();
    th_.join();
  }
  uint16_t Port() const { return ln_->Addr().port; }
  std::atomic<int> accepted{0};

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

TEST(H1TransportTest, StalePooledConnectionIsRetriedOnANewOne) {
  OneShotServer srv;
  const uint16_t port = srv.Port();
  auto t = std::make_shared<H1Transport>(H1Options{
      .dial = [port](const base::Context& ctx) { return base::DialTCP(ctx, "127.0.0.1:" + std::to_string(port)); }});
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
