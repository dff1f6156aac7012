// Mux.Cool against v2ray: several sessions on one carrier, and a retired
// worker that lets its live session finish, then drains and closes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/engine/handler.h"
#include "platform/engine/instance.h"
#include "platform/engine/mux_client.h"
#include "platform/engine/proto_util.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

// The server's client list and the outbound's user entry are both built from this one id, because
// v2ray accepts only ids it lists.
constexpr const char* kMuxUUID = "0f5c2a58-77a4-4a8e-b0d5-3a1f0c6e9d12";

// Each test gets its own v2ray process and its own engine instance, whose "proxy" outbound has mux
// switched on. The raw pointers handler_ and mux_ are borrowed from objects that inst_ keeps, so
// they must not be used once inst_ is gone.
class EngineMux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindBinary("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed; run scripts/install-deps.sh";
    saved_ = engine::muxSettings;
    // These settings are a process-wide global, so they are saved first and shortened before the
    // instance exists. Both periods are far below the 5 seconds that the tests allow a retired
    // worker to disappear.
    engine::muxSettings.retiredTick = base::milliseconds(100);
    engine::muxSettings.checkTick = base::milliseconds(200);
    server_ = std::make_unique<V2ray>(
        std::string(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")") + kMuxUUID +
            R"(","alterId":0}]}})",
        dir_);
    ASSERT_TRUE(server_->ok()) << server_->Log();
    // A concurrency of 4 leaves room for the three sessions that SeveralSessionsShareOneCarrier
    // opens, so they have no need of a second worker.
    auto inst = engine::Instance::New(
        R"({"outbounds":[{"tag":"proxy","protocol":"vmess","mux":{"enabled":true,"concurrency":4},"settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        std::to_string(server_->port()) + R"(,"users":[{"id":")" + kMuxUUID + R"("}]}]}}]})");
    ASSERT_TRUE(inst) << inst.error().Text();
    inst_ = *inst;
    // A handler of another type makes the cast yield null, which the assertion below turns into a
    // failed setup rather than a crash in a test.
    handler_ = dynamic_cast<engine::ProxyHandler*>(inst_->outbounds().GetHandler("proxy").get());
    ASSERT_NE(handler_, nullptr);
    mux_ = dynamic_cast<engine::ClientManager*>(handler_->muxTCP());
    ASSERT_NE(mux_, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp skipped or failed, so inst_ may still be null here.
    if (inst_) inst_->Close();
    engine::muxSettings = saved_;
  }
  // Opens a flow forced through the "proxy" outbound. ASSERT macros need a function returning
  // void, so a failed dial is recorded with EXPECT and comes back as nullptr.
  base::StreamConnPtr dial(uint16_t port) {
    auto c = inst_->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", port},
                            engine::ForcedTag("proxy"));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  engine::MuxSettings saved_;
  testsupport::TempDir dir_;
  std::unique_ptr<V2ray> server_;
  std::shared_ptr<engine::Instance> inst_;
  engine::ProxyHandler* handler_ = nullptr;
  engine::ClientManager* mux_ = nullptr;
};

TEST_F(EngineMux, SeveralSessionsShareOneCarrier) {
  PageServer page(PatternBody(200 * 1024 + 3));
  std::vector<base::StreamConnPtr> conns;
  // All three sessions are dialed before any page is fetched, so they are open on the carrier at
  // the same time.
  for (int i = 0; i < 3; ++i) conns.push_back(dial(page.port()));
  std::vector<std::thread> th;
  std::vector<std::string> got(3);
  // The index is captured by value because the loop goes on changing it while the thread runs.
  // Each thread writes only its own slot of got, so no lock is needed, and the joins come before
  // the slots are read.
  for (int i = 0; i < 3; ++i) th.emplace_back([&, i] { got[i] = FetchPage(conns[i]); });
  for (auto& t : th) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == page.body()) << "session " << i << ": " << got[i].size();
  EXPECT_EQ(mux_->picker().WorkerCount().first, 1);
}

TEST_F(EngineMux, RetiredWorkerFinishesItsSessionThenCloses) {
  PageServer page(PatternBody(64 * 1024));
  base::StreamConnPtr a = dial(page.port());
  // Make the session live on the first worker before retiring it.
  const std::string hello = "GET / HTTP/1.0\r\n";
  // The request stops short of the blank line that PageServer waits for, so no reply is sent and
  // session a stays open across the retirement.
  ASSERT_FALSE(a->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}).err);
  ASSERT_TRUE(testsupport::Eventually([&] { return mux_->picker().WorkerCount().first == 1; }, base::seconds(5)));
  handler_->RetireTransportConnections();
  // The first number counts open workers including retired ones, and the second counts the retired
  // ones alone. The single worker therefore appears in both, and the dial of b below raises the
  // first number to 2.
  EXPECT_EQ(mux_->picker().WorkerCount(), (std::pair<int, int>{1, 1}));
  base::StreamConnPtr b = dial(page.port());
  EXPECT_TRUE(FetchPage(b) == page.body()) << "a new flow gets a fresh worker";
  EXPECT_EQ(mux_->picker().WorkerCount().first, 2);
  // The retired worker's live session still completes.
  const std::string rest = "Host: page.test\r\n\r\n";
  ASSERT_FALSE(a->Write({reinterpret_cast<const uint8_t*>(rest.data()), rest.size()}).err);
  std::string got;
  uint8_t buf[16384];
  // Bounds the loop below in case the end of the stream never arrives; the end itself also shows
  // up as r.err.
  a->SetReadDeadline(base::Now() + base::seconds(10));
  for (;;) {
    auto r = a->Read(buf);
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  // The body is what remains after the header and its four separator bytes. Here the header text
  // is 38 bytes long and 65578 bytes arrive in all, so 65578 - 38 - 4 gives the 65536 bytes of the
  // page.
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, page.body().size());
  a->Close();
  b->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return mux_->picker().WorkerCount().second == 0; }, base::seconds(5)))
      << "the retired worker closes once its session ended";
}

TEST_F(EngineMux, OwnCarrierFlowGetsAWorkerOfItsOwn) {
  PageServer page("own");
  base::StreamConnPtr shared = dial(page.port());
  EXPECT_EQ(FetchPage(shared), "own");
  // The address of ownCarrierKey serves as the context key, and the value true under it asks for a
  // carrier that is not shared with other flows.
  auto own = base::WithValue(base::Context::Background(), &engine::ownCarrierKey, true);
  auto c = inst_->DialTCP(own, {engine::Network::kTCP, "127.0.0.1", page.port()}, engine::ForcedTag("proxy"));
  ASSERT_TRUE(c);
  EXPECT_EQ(FetchPage(*c), "own");
  auto [open, retired] = mux_->picker().WorkerCount();
  // The own worker may already have closed by now. If two workers are open, one of them must be
  // counted as retired; with any other count the comparison is against 0 and always holds.
  EXPECT_GE(retired, open == 2 ? 1 : 0) << "the own worker is retired at once";
  EXPECT_TRUE(testsupport::Eventually([&] { return mux_->picker().WorkerCount().second == 0; }, base::seconds(5)));
}

// Accepts connections and resets each after a moment, so a carrier fails
// after its sessions were placed on it.
class ResetServer {
 public:
  ResetServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, so the kernel picks a free one, which getsockname
    // then reads back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The wait sits inside the accept loop, so connections are reset one after another, each
        // at least 150 ms after it was accepted.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Lingering switched on with a timeout of zero makes close() send a reset instead of an
        // orderly end of stream.
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread blocked in accept(), which then fails and ends the loop. Without
  // it the join could wait forever, since closing a descriptor does not by itself wake a blocked
  // accept on Linux.
  ~ResetServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
};

TEST_F(EngineMux, CarrierFailuresReachTheSessionsWhenAsked) {
  ResetServer rst;
  uint16_t closed = rst.port();
  for (bool report : {true, false}) {
    SCOPED_TRACE(report ? "reporting" : "quiet");
    auto inst = engine::Instance::New(
        R"({"outbounds":[{"tag":"proxy","protocol":"vmess","mux":{"enabled":true},"settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        std::to_string(closed) + R"(,"users":[{"id":")" + kMuxUUID + R"("}]}]}}]})");
    ASSERT_TRUE(inst);
    auto* h = dynamic_cast<engine::HandlerControls*>((*inst)->outbounds().GetHandler("proxy").get());
    ASSERT_NE(h, nullptr);
    h->SetReportCarrierFailures(report);
    EXPECT_EQ(h->ReportsCarrierFailures(), report);
    std::mutex mu;
    std::string seen;
    engine::DispatchOptions o = engine::ForcedTag("proxy");
    // The sink may run on one of the engine's threads while the test reads seen, hence the mutex.
    o.errorSink = [&](const base::Error& e) {
      std::lock_guard lk(mu);
      seen = e.Text();
    };
    auto c = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", 80}, o);
    ASSERT_TRUE(c);
    const std::string hello = "x";
    (*c)->Write({reinterpret_cast<const uint8_t*>(hello.data()), 1});
    uint8_t b[8];
    (*c)->SetReadDeadline(base::Now() + base::seconds(5));
    EXPECT_TRUE((*c)->Read(b).err);
    // The read can fail slightly before the sink is called. The pause gives a report time to
    // arrive, which the quiet round needs as well, or an empty text could merely mean that it was
    // too early to look.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(mu);
    if (report) {
      EXPECT_TRUE(seen.starts_with("failed to process mux outbound traffic: ")) << seen;
    } else {
      EXPECT_EQ(seen, "");
    }
    (*inst)->Close();
  }
}

}  // namespace
}  // namespace enginetest
