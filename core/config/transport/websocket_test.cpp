/*
 * Runs the websocket endpoint against small servers on loopback, from configuration text to bytes
 * on the wire. Cases about parsing go through the default provider with the websocket node nested
 * inside a shadowsocks one, while cases about a live connection call the sub-parsers directly with
 * a plain TCP dialer. StillServer plays the far end: it answers one upgrade and then either stays
 * idle or echoes messages, which decides whether a client's read or write blocks. The last case
 * runs its dials against half-answering servers and checks that a context's end also ends the
 * dial.
 */
#include "core/config/transport/websocket.h"

#include <gtest/gtest.h>


#include <thread>

#include "core/config/transport/dial_endpoint.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/yaml.h"
#include "platform/base/sysnet.h"
#include "platform/transport/websocket/ws_testing.h"
#include "tests/support/half_answering_server.h"
#include "tests/support/text.h"
#include "platform/base/sync.h"

namespace config {
namespace {

using testsupport::kBg;

// A WebSocket server that answers the upgrade and then neither reads nor
// writes until the client goes away; it records the request head.
class StillServer {
 public:
  // With `echo`, every message is sent back as one unmasked message.
  explicit StillServer(bool echo = false) {
    // Port 0 lets the system pick a free port; tests read it back through port(). The listener
    // exists before the thread starts, so a client can connect as soon as the constructor returns.
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    th_ = std::thread([this, echo] {
      auto c = ln_->Accept();
      // Accept also fails when the destructor closes the listener before a client has come; the
      // thread then simply ends.
      if (!c) return;
      std::string req = websocket::AcceptUpgradeForTest(**c);
      {
        std::lock_guard lk(mu_);
        request_ = req;
      }
      recorded_.notify_all();
      conn_ = *c;
      // The loop leaves only on a failed read or a long message and does not look at done_, so in
      // echo mode the client has to close before the server is destroyed, or the join would wait.
      while (echo) {
        uint8_t h[2];
        if (base::ReadFull(**c, h).err) break;
        // The top bit of the second byte is the mask flag and the low seven are the length:
        // "second" arrives as 0x86, which gives 6. The values 126 and 127 announce a longer length
        // field, which is not handled here.
        size_t len = h[1] & 0x7f;
        if (len >= 126) break;  // the test sends short messages only
        uint8_t mask[4];
        if (base::ReadFull(**c, mask).err) break;
        std::string p(len, '\0');
        if (base::ReadFull(**c, {reinterpret_cast<uint8_t*>(p.data()), len}).err) break;
        // Client frames are masked with a repeating four-byte key, so the payload has to be
        // unmasked before it is sent back.
        for (size_t i = 0; i < len; ++i) p[i] ^= mask[i & 3];
        // The first byte is reused, so the reply keeps the message's type and final flag. The
        // second is the bare length without the mask flag, because a server's frames must be
        // unmasked.
        std::string out{static_cast<char>(h[0]), static_cast<char>(len)};
        out += p;
        (*c)->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      }
      // Without echo the thread parks here with the connection open and unread; that is what makes
      // a client's read, or a large enough write, block.
      done_.Wait();
      (*c)->Close();
    });
  }
  ~StillServer() {
    // Fire releases a thread parked after the upgrade and closing the listener releases one still
    // in Accept. Both come before the join, and the join comes before the members the thread uses
    // are destroyed.
    done_.Fire();
    ln_->Close();
    th_.join();
  }
  uint16_t port() const { return ln_->Addr().port; }
  // The head as the server read it.  The server answers the upgrade before it
  // records the head, so a client can get here first: wait for it.
  std::string request() {
    std::unique_lock lk(mu_);
    // After five seconds without a request this returns an empty string, so the caller's search
    // fails instead of hanging the test.
    recorded_.wait_for(lk, std::chrono::seconds(5), [&] { return !request_.empty(); });
    return request_;
  }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
  base::StreamConnPtr conn_;
  base::Signal done_;
  std::mutex mu_;
  base::CondVar recorded_;
  std::string request_;
};

class WebsocketEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base dialers are real TCP and UDP, so a parsed configuration can reach the loopback
    // servers.
    parser_ = NewDefaultTransportProvider(
        [](const base::Context& c, std::string_view a) { return base::DialTCP(c, a); },
        [](const base::Context& c, std::string_view a) { return base::DialUDP(c, a); });
  }
  base::Result<TransportPairPtr> parse(const std::string& yaml) {
    auto node = configyaml::ParseConfigYAML(yaml);
    // An EXPECT is used because gtest's ASSERT macros return without a value and do not compile in
    // a function that returns a result.
    EXPECT_TRUE(node.ok());
    return parser_->Parse(kBg, *node);
  }
  // Places the websocket node where the shadowsocks endpoint goes, inside the TCP half of a tcpudp
  // pair. Errors therefore come up through the outer nodes, and the tests search for a part of the
  // text instead of comparing all of it.
  std::string ssOver(const std::string& ws) {
    return R"({"$type": "tcpudp", "tcp": {"$type": "shadowsocks", "endpoint": )" + ws +
           R"(, "cipher": "aes-128-gcm", "secret": "s"}})";
  }
  TransportParserPtr parser_;
};

// FirstHop shows where the TCP connection would go, so the defaults can be checked on the parsed
// result without dialing. With "wss" and no port it is port 443, with "http" port 80, and an
// explicit endpoint replaces the URL's host and port. "ftp" has no default port, so the derived
// endpoint has an empty one and the parse fails.
TEST_F(WebsocketEndpointTest, URLFixesSchemeAndPortAndTheEndpointDefaultsToIt) {
  struct Case {
    std::string ws;
    std::string firstHop;  // empty = the parse fails
    std::string err;
  };
  const Case cases[] = {
      {R"({"$type": "websocket", "url": "wss://server.test/path"})", "server.test:443", ""},
      {R"({"$type": "websocket", "url": "http://server.test/p"})", "server.test:80", ""},
      {R"({"$type": "websocket", "url": "wss://server.test/path", "endpoint": "192.0.2.1:8443"})", "192.0.2.1:8443", ""},
      {R"({"$type": "websocket", "url": "ftp://server.test/p"})", "",
       "failed to parse websocket endpoint: port must not be empty"},
      {R"({"$type": "websocket", "url": "wss://server.test/p", "bogus": 1})", "", "invalid config format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws);
    auto r = parse(ssOver(c.ws));
    if (c.firstHop.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ((*r)->StreamDialer->FirstHop, c.firstHop);
    }
  }
}

// With an explicit port the "https" scheme is not turned into "wss", so the parse succeeds and
// only the dial reports the URL. The endpoint points at a live local server, so a refused
// connection cannot be what fails.
TEST_F(WebsocketEndpointTest, HttpsWithAPortKeepsItsSchemeAndFailsAtConnect) {
  StillServer srv;
  auto r = parse(ssOver(R"({"$type": "websocket", "url": "https://server.test:8443/p", "endpoint": "127.0.0.1:)" +
                        std::to_string(srv.port()) + "\"}"));
  ASSERT_TRUE(r) << r.error().Text();
  auto c = (*r)->DialStream(kBg, "example.test:80");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("malformed ws or wss URL"), std::string::npos) << c.error().Text();
}

// Straight through the stream endpoint: connect to the still server.
base::StreamConnPtr connectStill(StillServer& srv) {
  // The inner parser ignores its node and returns a plain TCP dialer, so no provider is involved.
  auto ep = NewWebsocketStreamEndpointSubParser([](const base::Context& ctx, const ConfigNode& n) {
    return parseDirectDialerEndpoint<base::StreamConnPtr>(
        ctx, n, [](const base::Context&, const ConfigNode&) -> base::Result<StreamDialerPtr> {
          auto d = std::make_shared<StreamDialer>();
          d->Dial = [](const base::Context& c, std::string_view a) { return base::DialTCP(c, a); };
          return StreamDialerPtr(d);
        });
  });
  // There is no "$type" here because the sub-parser is called directly and nothing has to choose
  // it by type.
  auto node = configyaml::ParseConfigYAML(R"({"url": "ws://server.test/chat", "endpoint": "127.0.0.1:)" +
                                          std::to_string(srv.port()) + "\"}");
  auto e = ep(kBg, *node);
  EXPECT_TRUE(e) << e.error().Text();
  auto c = (*e)->Connect(kBg);
  EXPECT_TRUE(c) << c.error().Text();
  // Null tells the caller's ASSERT_TRUE to stop the test, which this helper cannot do itself.
  return c ? *c : nullptr;
}

TEST_F(WebsocketEndpointTest, CloseWakesABlockedReadAndLaterCallsFail) {
  StillServer srv;
  auto c = connectStill(srv);
  ASSERT_TRUE(c);
  // The checks below are about this wrapper's closing behaviour, so make sure it is what the
  // endpoint returned.
  EXPECT_NE(dynamic_cast<wsCloseSafeConn*>(c.get()), nullptr);
  EXPECT_NE(srv.request().find("GET /chat HTTP/1.1\r\nHost: server.test\r\n"), std::string::npos);
  EXPECT_NE(srv.request().find("User-Agent: "), std::string::npos);
  // Written by the reader thread and looked at only after the join, so it needs no lock.
  base::IoResult got;
  std::thread reader([&] {
    uint8_t b[16];
    got = c->Read(b);
  });
  // Gives the reader time to get into Read, so that Close meets a read in progress and not an idle
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->Close());
  reader.join();
  EXPECT_TRUE(got.err) << "the blocked reader sees an error, not a hang";
  uint8_t b[4] = {};
  // Once closed, both directions report ErrClosed, whereas the interrupted read above may fail
  // with any error.
  EXPECT_TRUE(base::errors::Is(c->Read(b).err, base::ErrClosed()));
  EXPECT_TRUE(base::errors::Is(c->Write(b).err, base::ErrClosed()));
  EXPECT_FALSE(c->Close()) << "a second Close returns no error";
}

TEST_F(WebsocketEndpointTest, CloseDuringABlockedWriteClosesOnlyTheConnectionBelow) {
  StillServer srv;
  auto c = connectStill(srv);
  ASSERT_TRUE(c);
  std::atomic<bool> writing{true};
  base::Error werr;
  std::thread writer([&] {
    // 4096 chunks of 64 KiB make 256 MiB, far more than the socket buffers are expected to hold,
    // so the writer stalls long before the loop ends.
    std::vector<uint8_t> chunk(64 * 1024, 'x');
    for (int i = 0; i < 4096; ++i) {
      auto w = c->Write(chunk);
      if (w.err) {
        werr = w.err;
        break;
      }
    }
    writing = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(writing.load()) << "the server reads nothing, so the writer blocks";
  // The result of Close is not checked; what matters is that the join returns and the writer got
  // an error.
  c->Close();
  writer.join();
  EXPECT_TRUE(werr);
}

// All three messages are written before the first read. If boundaries were lost, the first Read
// could return up to 21 bytes (14 + 6 + 1) in its 64-byte buffer; instead each Read must give back
// exactly one datagram, in order. Each message stays under the echo server's limit of 125 bytes.
TEST_F(WebsocketEndpointTest, PacketFormCarriesOneDatagramPerMessage) {
  StillServer srv(true);
  auto ep = NewWebsocketPacketEndpointSubParser([](const base::Context& ctx, const ConfigNode& n) {
    return parseDirectDialerEndpoint<base::StreamConnPtr>(
        ctx, n, [](const base::Context&, const ConfigNode&) -> base::Result<StreamDialerPtr> {
          auto d = std::make_shared<StreamDialer>();
          d->Dial = [](const base::Context& c, std::string_view a) { return base::DialTCP(c, a); };
          return StreamDialerPtr(d);
        });
  });
  auto node = configyaml::ParseConfigYAML(R"({"url": "ws://server.test/udp", "endpoint": "127.0.0.1:)" +
                                          std::to_string(srv.port()) + "\"}");
  auto e = ep(kBg, *node);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->FirstHop, "127.0.0.1:" + std::to_string(srv.port()));
  auto pc = (*e)->Connect(kBg);
  ASSERT_TRUE(pc) << pc.error().Text();
  for (std::string d : {"first datagram", "second", "x"}) {
    ASSERT_FALSE((*pc)->Write({reinterpret_cast<const uint8_t*>(d.data()), d.size()}).err);
  }
  for (std::string d : {"first datagram", "second", "x"}) {
    uint8_t buf[64];
    auto r = (*pc)->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), d);
  }
  (*pc)->Close();
}

// A dial through a server that takes the connection and then stays silent,
// or sends half an answer and stops, returns no later than its context's
// end (cancelled, or its deadline passed): at once when nothing is awaited
// before the first byte (Shadowsocks), else with the context's error (a
// WebSocket upgrade, a TLS handshake).  Each row has a server of its own and
// two dials, all rows at once.
TEST_F(WebsocketEndpointTest, ADialToAServerThatNeverAnswersEndsWithItsContext) {
  // The explicit length is needed because the data contains a zero byte: built from a plain C
  // string it would stop after three bytes.
  const std::string halfTLS("\x16\x03\x03\x00\x7a\x02\x00", 7);  // a ServerHello's first two bytes
  struct Case {
    const char* name;
    const char* endpoint;  // "{addr}" is the server's address
    bool packets;          // the UDP form
    // Whether the dial itself is expected to succeed although the server has not answered.
    bool connects;
    // What the server sends before it stops; empty for one that stays silent.
    std::string reply = {};
  } cases[] = {
      {"shadowsocks", R"("{addr}")", false, true},
      {"shadowsocks udp", R"("{addr}")", true, true},
      {"websocket", R"({"$type": "websocket", "url": "ws://server.test/p", "endpoint": "{addr}"})", false, false},
      {"websocket, status line only", R"({"$type": "websocket", "url": "ws://server.test/p", "endpoint": "{addr}"})",
       false, false, "HTTP/1.1 101 Switching Protocols\r\n"},
      {"websocket udp", R"({"$type": "websocket", "url": "ws://server.test/p", "endpoint": "{addr}"})", true, false},
      {"secure websocket", R"({"$type": "websocket", "url": "wss://server.test/p", "endpoint": "{addr}"})", false,
       false},
      {"secure websocket, half a record",
       R"({"$type": "websocket", "url": "wss://server.test/p", "endpoint": "{addr}"})", false, false, halfTLS},
  };
  // Rows keep raw pointers to the servers. Holding each server by unique_ptr keeps its address
  // fixed while the vector grows.
  std::vector<std::unique_ptr<testsupport::HalfAnsweringServer>> servers;
  std::vector<testsupport::ContextBoundRow> rows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers.push_back(std::make_unique<testsupport::HalfAnsweringServer>(c.reply));
    ASSERT_TRUE(servers.back()->ok());
    std::string ep = c.endpoint;
    // Six is the length of "{addr}". In the shadowsocks rows the placeholder stands in quotes, so
    // the endpoint becomes a plain address string; in the others it fills the websocket node's own
    // endpoint.
    ep.replace(ep.find("{addr}"), 6, servers.back()->address());
    auto pair = parse(std::string(R"({"$type": "tcpudp", ")") + (c.packets ? "udp" : "tcp") +
                      R"(": {"$type": "shadowsocks", "endpoint": )" + ep + R"(, "cipher": "aes-128-gcm", "secret": "s"}})");
    ASSERT_TRUE(pair) << pair.error().Text();
    // Static, so the lambdas below can use it without a capture and after this iteration has
    // ended.
    static const uint8_t kHi[] = {'h', 'i'};
    testsupport::ContextBoundDial dial;
    if (c.packets) {
      // The pair is captured by value because the dial runs after the loop. On success the dial
      // returns a function that closes the socket, which also keeps the socket alive until then.
      dial = [pair = *pair](const base::Context& ctx) -> base::Result<std::function<void()>> {
        auto sock = pair->ListenPacket(ctx);
        if (!sock) return sock.error();
        (void)(*sock)->WriteTo(kHi, *base::AddrPort::Parse("127.0.0.1:9"));
        return std::function<void()>([sock = *sock] { sock->Close(); });
      };
    } else {
      dial = [pair = *pair](const base::Context& ctx) -> base::Result<std::function<void()>> {
        auto conn = pair->DialStream(ctx, "127.0.0.1:9");
        if (!conn) return conn.error();
        (void)(*conn)->Write(kHi);
        return std::function<void()>([conn = *conn] { conn->Close(); });
      };
    }
    rows.push_back({c.name, servers.back().get(), dial, c.connects});
  }
  // Runs only after every row is built, while the servers are still in scope.
  testsupport::ExpectEachDialEndsWithItsContext(rows);
}

}  // namespace
}  // namespace config
