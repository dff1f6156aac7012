/*
 * Runs the transport against a real local server, over TLS and bare, and checks both the data and
 * what the server saw. Bed supplies the server, the certificates and the TLS front, and turns a
 * security and mode into stream settings and a matching destination. The pool tests compare the
 * front's accepted connections, the server's open ones and the size of the dialer cache. That
 * cache and the timeout and window settings are shared by the process, so tests compare cache
 * sizes with an earlier reading and put changed settings back.
 */
#include "platform/engine/xhttp/transport.h"

#include <gtest/gtest.h>

#include "platform/base/log_testing.h"
#include "platform/engine/flow.h"
#include "platform/engine/xhttp/h2_transport.h"
#include "platform/engine/xhttp/xhttp_testing.h"
#include "platform/engine/xhttp/xmux.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/support.h"

namespace engine::xhttp {
namespace {

using nlohmann::json;
using namespace testing;

// The XHTTP server behind a TLS front (HTTP/2 or HTTP/1.1 by ALPN of the
// client) or bare (HTTP/1.1 without security).
struct Bed {
  explicit Bed(XHTTPTestServer::Options o = {}) : server(PatternApp, o), front(pki, "127.0.0.1:" + std::to_string(server.Port())) {}

  // Keys in extra are written last, so they replace the path and mode set here as well as adding
  // new ones.
  json Stream(const std::string& security, const std::string& mode, json extra = json::object()) const {
    json x = {{"path", "/xh"}, {"mode", mode}};
    for (auto& [k, v] : extra.items()) x[k] = v;
    json s = {{"network", "xhttp"}, {"security", security}, {"xhttpSettings", x}};
    if (security == "tls") {
      s["tlsSettings"] = {{"serverName", "xhttp.test"}, {"certificates", VerifyCerts(pki.RootPEM())}};
    }
    return s;
  }
  // TLS goes to the front, which passes traffic on to the server; without security the server is
  // dialled directly. The security given here must match the one given to Stream.
  Destination Dest(const std::string& security) const {
    return {Network::kTCP, "127.0.0.1", static_cast<uint16_t>(security == "tls" ? front.Port() : server.Port())};
  }

  // The order of these members matters: the front is built from the certificates and the server's
  // port, so both must exist before it, and it is destroyed first.
  XHTTPTestServer server;
  http::TestPKI pki{{"xhttp.test"}};
  http::TLSTestFront front;
};

// Each case checks the data in both directions and then the form of the requests, since a wrong
// path or header might still carry data to a lenient server.
TEST(XHTTPTransportTest, EveryModeCarriesBothDirections) {
  struct Case {
    std::string security, mode;
    json tls;  // extra tlsSettings
    std::string proto;
  };
  const std::vector<Case> cases = {
      {"tls", "packet-up", {}, "h2"},          {"tls", "stream-up", {}, "h2"},
      {"tls", "stream-one", {}, "h2"},         {"none", "packet-up", {}, "http/1.1"},
      {"none", "stream-up", {}, "http/1.1"},   {"none", "stream-one", {}, "http/1.1"},
      {"tls", "stream-up", {{"alpn", {"http/1.1"}}}, "http/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + " " + c.mode + " " + c.proto);
    Bed bed;
    // The default interval between posts is 30 ms; 1 ms keeps the packet-up cases short.
    json st = bed.Stream(c.security, c.mode, {{"scMinPostsIntervalMs", 1}});
    for (auto& [k, v] : c.tls.items()) st["tlsSettings"][k] = v;
    auto s = BuildStream(st);
    ASSERT_TRUE(s);
    // The second round dials again on the same stream settings, so it also covers carriers that
    // have served connections before.
    for (int i = 0; i < 2; ++i) {
      auto conn = s->Dial(base::Context::Background(), bed.Dest(c.security));
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ(DownloadAndCheck(**conn, 3 << 20), "");
      (*conn)->Close();
      conn = s->Dial(base::Context::Background(), bed.Dest(c.security));
      ASSERT_TRUE(conn) << conn.error().Text();
      // 3 << 20 is 3145728 bytes. At the default of 1000000 bytes for a post, packet-up needs at
      // least four posts, so their numbering and order are tested too.
      EXPECT_EQ(UploadAndCheck(**conn, 3 << 20), "");
      (*conn)->Close();
    }
    auto seen = bed.server.Requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      EXPECT_EQ(r.proto, c.proto);
      // The configured path "/xh" is expected with a slash at its end, followed by anything placed
      // in the path.
      EXPECT_EQ(r.path.rfind("/xh/", 0), 0u) << r.path;
      EXPECT_NE(r.header.Get("Referer").find("x_padding=XXX"), std::string::npos);
      // The gRPC content type belongs to streamed uploads. Downloads by GET and numbered posts go
      // without it.
      if (r.method != "GET" && c.mode != "packet-up") {
        EXPECT_EQ(r.header.Get("Content-Type"), "application/grpc");
      }
    }
    ReleaseStreamSettings(s, true);
  }
}

TEST(XHTTPTransportTest, ClosedOutboundDialsNothing) {
  Bed bed;
  auto s = BuildStream(bed.Stream("tls", "stream-up"));
  ASSERT_TRUE(s);
  // Read before the release. The settings were never dialled, so neither the release nor the
  // refused dial may change the count.
  const size_t before = xhttpDialerCacheSize();
  ReleaseStreamSettings(s, true);
  auto conn = s->Dial(base::Context::Background(), bed.Dest("tls"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "XHTTP: the outbound was closed");
  EXPECT_EQ(xhttpDialerCacheSize(), before);
  EXPECT_EQ(bed.front.Accepted(), 0);
}

// Six connections stay open together under the default xmux settings. The first three dials bring
// a carrier each, and the other three share those over HTTP/2.
TEST(XHTTPTransportTest, DefaultPoolMakesThreeCarriersThenShares) {
  Bed bed;
  auto s = BuildStream(bed.Stream("tls", "stream-one"));
  std::vector<base::StreamConnPtr> conns;
  for (int i = 0; i < 6; ++i) {
    auto c = s->Dial(base::Context::Background(), bed.Dest("tls"));
    ASSERT_TRUE(c) << c.error().Text();
    // Moving data before the next dial makes sure this carrier has connected, as Dial may return
    // earlier; the count below would otherwise be uncertain.
    EXPECT_EQ(DownloadAndCheck(**c, 1000), "");
    conns.push_back(*c);
  }
  EXPECT_EQ(bed.front.Accepted(), 3) << "one HTTP/2 connection per carrier, three carriers";
  for (auto& c : conns) c->Close();
  ReleaseStreamSettings(s, true);
}

TEST(XHTTPTransportTest, OwnCarriersAreNotPooledAndCloseWhenIdle) {
  Bed bed;
  auto s = BuildStream(bed.Stream("tls", "stream-one"));
  const size_t cacheBefore = xhttpDialerCacheSize();
  // The value in the context asks for a carrier of the dial's own, so two dials give two
  // connections where a pool could have shared one.
  base::Context own = base::WithValue(base::Context::Background(), &ownCarrierKey, true);
  auto a = s->Dial(own, bed.Dest("tls"));
  auto b = s->Dial(own, bed.Dest("tls"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(DownloadAndCheck(**a, 100), "");
  EXPECT_EQ(DownloadAndCheck(**b, 100), "");
  EXPECT_EQ(bed.front.Accepted(), 2);
  EXPECT_EQ(xhttpDialerCacheSize(), cacheBefore + 1) << "the manager is kept, the carriers are not in it";
  (*a)->Close();
  // Closing one connection brings the open count from 2 to 1: its carrier has no other user and
  // goes at once, while the other stays.
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.server.Open() == 1; }, base::seconds(3)));
  (*b)->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.server.Open() == 0; }, base::seconds(3)));
  // A pooled dial afterwards makes a carrier of its own kind.
  auto c = s->Dial(base::Context::Background(), bed.Dest("tls"));
  ASSERT_TRUE(c);
  EXPECT_EQ(DownloadAndCheck(**c, 100), "");
  EXPECT_EQ(bed.front.Accepted(), 3);
  (*c)->Close();
  ReleaseStreamSettings(s, true);
}

TEST(XHTTPTransportTest, ReleaseRetiresCarriersAndFinalReleaseForgets) {
  Bed bed;
  // With a limit of one connection the three dials share a single carrier, so its usage count
  // reaches 3.
  auto s = BuildStream(bed.Stream("tls", "stream-one", {{"xmux", {{"maxConnections", 1}}}}));
  std::vector<base::StreamConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = s->Dial(base::Context::Background(), bed.Dest("tls"));
    ASSERT_TRUE(c);
    EXPECT_EQ(DownloadAndCheck(**c, 100), "");
    conns.push_back(*c);
  }
  EXPECT_EQ(bed.front.Accepted(), 1);
  const size_t cache = xhttpDialerCacheSize();
  // A non-final release retires the present carriers without closing them: their users go on, and
  // new dials get a new carrier.
  ReleaseStreamSettings(s, false);
  EXPECT_EQ(xhttpDialerCacheSize(), cache) << "a non-final release keeps the entry";
  auto fresh = s->Dial(base::Context::Background(), bed.Dest("tls"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(DownloadAndCheck(**fresh, 100), "");
  EXPECT_EQ(bed.front.Accepted(), 2) << "the next dial makes a new carrier";
  conns[0]->Close();
  // Three users less two closes leaves one. If the repeated close counted as well, the number
  // would reach 0 here and the carrier would be closed under conns[2].
  conns[0]->Close();  // twice: counted once
  conns[1]->Close();
  // Gives a wrong early close time to show. The two open connections are the retired carrier's and
  // the fresh one's.
  base::Context::Background().WaitFor(base::milliseconds(100));
  EXPECT_EQ(bed.server.Open(), 2) << "the retired carrier is still in use";
  conns[2]->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.server.Open() == 1; }, base::seconds(3)))
      << "the last user closed the retired carrier's idle connection";
  // The final release drops the cache entry and refuses new dials, yet the connection in fresh is
  // left open until its user closes it.
  ReleaseStreamSettings(s, true);
  EXPECT_EQ(xhttpDialerCacheSize(), cache - 1);
  auto after = s->Dial(base::Context::Background(), bed.Dest("tls"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "XHTTP: the outbound was closed");
  (*fresh)->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.server.Open() == 0; }, base::seconds(3)));
}

TEST(XHTTPTransportTest, HandshakeIsBounded) {
  // The server takes the TCP connection and never finishes TLS: the carrier
  // dial gives up after the handshake limit, closes the connection, and the
  // proxied connection fails on its first read.
  Bed bed;
  // The limit is shared by the whole process. It is put back before the expectations are checked,
  // and nothing in between leaves the test early.
  const base::Duration saved = xhttpHandshakeTimeout.load();
  xhttpHandshakeTimeout.store(base::milliseconds(300));
  bed.front.SetStall(true);
  auto s = BuildStream(bed.Stream("tls", "stream-one"));
  const base::TimePoint t0 = base::Now();
  auto c = s->Dial(base::Context::Background(), bed.Dest("tls"));
  std::string err;
  // The handshake's failure may come from Dial itself or from the first read, depending on when
  // the carrier connects; both are accepted.
  if (c) {
    uint8_t b[16];
    auto r = (*c)->Read(b);
    err = r.err.Text();
    (*c)->Close();
  } else {
    err = c.error().Text();
  }
  const base::Duration took = base::Now() - t0;
  xhttpHandshakeTimeout.store(saved);
  // "<nil>" is the text of an empty error, so this fails if the read ended without one.
  EXPECT_NE(err, "<nil>");
  // The lower bound sits a little below the 300 ms limit to allow for timer tolerance, and shows
  // that the wait really happened. The upper one shows that the stalled handshake was cut off.
  EXPECT_GE(took, base::milliseconds(250));
  EXPECT_LT(took, base::seconds(5));
  ReleaseStreamSettings(s, true);
}

TEST(XHTTPTransportTest, NewHTTP2CarriersAnnounceTheProcessStreamWindow) {
  // The setting is read when an outbound's carrier is made; the server sees
  // it as the SETTINGS_INITIAL_WINDOW_SIZE of the client's first SETTINGS.
  const int32_t saved = xhttpH2StreamWindow.load();
  // Each pair is the setting and the window the server should see. Zero and negative values fall
  // back to the default; 1048593, which is no round number, shows that a value is passed on
  // exactly.
  const std::vector<std::pair<int32_t, int64_t>> cases = {
      {0, kDefaultH2StreamWindow}, {-5, kDefaultH2StreamWindow}, {262144, 262144}, {(1 << 20) + 17, (1 << 20) + 17}};
  for (const auto& [setting, seen] : cases) {
    SCOPED_TRACE(setting);
    // A new server for each case, so the window it reports comes from this case's client.
    Bed bed;
    xhttpH2StreamWindow.store(setting);
    auto s = BuildStream(bed.Stream("tls", "stream-one"));
    ASSERT_TRUE(s);
    auto conn = s->Dial(base::Context::Background(), bed.Dest("tls"));
    ASSERT_TRUE(conn) << conn.error().Text();
    // The download is 1048576 bytes, four times the window of 262144, so it can finish only if the
    // client keeps giving the window back as it reads.
    EXPECT_EQ(DownloadAndCheck(**conn, 1 << 20), "") << "a window of any size carries the data";
    EXPECT_EQ(bed.server.ClientStreamWindow(), seen);
    (*conn)->Close();
    ReleaseStreamSettings(s, true);
  }
  xhttpH2StreamWindow.store(saved);
}

// Nothing is dialled: each case has to fail while the stream is being built, and its error has to
// name the offending key.
TEST(XHTTPTransportTest, BuildRefusesWhatItCannotRunOrSendSafely) {
  struct Case {
    json xhttp;
    json tls;
    std::string want;
  };
  // A line break in a host or header value would begin another header line in HTTP/1.1, and a
  // space would cut the request line's path short. "-5--1" reads as a range from -5 to -1, which
  // is no usable post size.
  const std::vector<Case> cases = {
      {{{"host", "a.test\r\nX-Evil: 1"}}, {}, "xhttpSettings.host"},
      {{{"headers", {{"X-A", "b\r\nc"}}}}, {}, "xhttpSettings.headers"},
      {{{"path", "/a b"}}, {}, "xhttpSettings.path"},
      {{{"mode", "stream-sideways"}}, {}, "xhttpSettings.mode"},
      {{{"scMaxEachPostBytes", "-5--1"}}, {}, "scMaxEachPostBytes"},
      {{{"downloadSettings", {{"network", "xhttp"}}}}, {}, "downloadSettings.address"},
      {{}, {{"alpn", {"h3"}}}, "tlsSettings.alpn"},
  };
  for (const auto& c : cases) {
    json s = {{"network", "xhttp"}, {"security", "tls"}, {"xhttpSettings", c.xhttp}, {"tlsSettings", c.tls}};
    auto r = BuildStreamSettings(BuildScope{"x"}, &s, std::make_shared<SystemDialer>());
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace engine::xhttp
