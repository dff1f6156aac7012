// Clients built from provider client configs whose transport is a
// Shadowsocks server in each of its written forms, against a real server
// (shadowsocks-libev's ss-server) on loopback: TCP to an echo server and UDP
// to an echo server of the test, for every cipher, with and without a salt
// prefix.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/vestrel/client.h"
#include "platform/http/test_server.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace vestrel {
namespace {

// These tests start a local ss-server, turn its address and password into provider configuration
// text, build a client from that text and push data through the server to an echo server.
// providerConfig writes the text, with base64URL and percentEncode escaping whatever the chosen
// form requires. The parameterised fixture repeats this for each cipher, form and prefix setting,
// while the standalone tests build their own configurations for a wrong secret, two chained
// servers and the usage reporter. A test that cannot find ss-server is skipped.
constexpr const char* kPassword = "it:pass@word/?";  // separators that links must escape

// Encodes with the URL-safe alphabet and adds no "=" padding, so the result can sit inside a link.
// Each full group of three bytes gives four characters; one leftover byte gives two and two
// leftover bytes give three. For example, "a" becomes "YQ" and "ab" becomes "YWI". Empty input
// gives an empty string.
std::string base64URL(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size is unsigned: subtracting 2 from the size of a shorter
  // input would wrap round to a huge value.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Leaves letters, digits and "-_.~" alone and writes any other byte as "%" with two upper-case hex
// digits, so kPassword becomes "it%3Apass%40word%2F%3F". The loop variable is unsigned char
// because isalnum is undefined for negative values other than EOF.
std::string percentEncode(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

enum class Form { kSIP002Base64, kSIP002Plain, kLegacyBase64, kEndpointMapping, kServerMapping };

// The result becomes part of a gtest parameter name, so each string has to be distinct and made
// only of letters, digits and underscores.
const char* formName(Form f) {
  switch (f) {
    case Form::kSIP002Base64: return "sip002_base64";
    case Form::kSIP002Plain: return "sip002_plain";
    case Form::kLegacyBase64: return "legacy_base64";
    case Form::kEndpointMapping: return "endpoint_mapping";
    case Form::kServerMapping: return "server_mapping";
  }
  return "?";
}

// Salt prefix: bytes that look like the start of a TLS record.
constexpr const char* kPrefixURL = "%16%03%01";
constexpr const char* kPrefixJSON = "\\u0016\\u0003\\u0001";

// Writes the same server, cipher and password in the chosen form. The two mapping forms carry
// kPassword raw, since none of its characters needs escaping inside a JSON string, while the link
// forms must encode it.
std::string providerConfig(Form form, const std::string& cipher, const std::string& host, uint16_t port,
                           bool prefix) {
  std::string hostPort = fmt::format("{}:{}", host, port);
  std::string query = prefix ? fmt::format("/?prefix={}", kPrefixURL) : "";
  switch (form) {
    case Form::kSIP002Base64:
      // Only "cipher:password" is base64 here; host, port and query stay readable, and the
      // fragment holds an escaped space.
      return fmt::format("transport: \"ss://{}@{}{}#test%20server\"\n", base64URL(cipher + ":" + kPassword), hostPort,
                         query);
    case Form::kSIP002Plain:
      return fmt::format("transport: \"ss://{}:{}@{}{}\"\n", cipher, percentEncode(kPassword), hostPort, query);
    case Form::kLegacyBase64:
      return fmt::format("transport: \"ss://{}#tag\"\n",
                         base64URL(cipher + ":" + kPassword + "@" + hostPort + query));
    case Form::kEndpointMapping:
      // Doubled braces are fmt's escape for literal ones. The final placeholder receives either a
      // whole extra member with its leading comma or nothing, so the mapping stays well formed
      // both ways.
      return fmt::format(R"({{"transport": {{"endpoint": "{}", "cipher": "{}", "secret": "{}"{}}}}})", hostPort,
                         cipher, kPassword, prefix ? fmt::format(R"(, "prefix": "{}")", kPrefixJSON) : "");
    case Form::kServerMapping:
      return fmt::format(
          R"({{"transport": {{"server": "{}", "server_port": {}, "method": "{}", "password": "{}"{}}}}})", host,
          port, cipher, kPassword, prefix ? fmt::format(R"(, "prefix": "{}")", kPrefixJSON) : "");
  }
  return "";
}

// A view without ownership: the string must outlive its use. A temporary, as in bytes("hello"),
// lasts until the end of the full expression, which covers the Write call it is passed to.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using Param = std::tuple<std::string, Form, bool>;

class ClientIntegration : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can use
    // client_ and ss_ without checking them.
    if (testsupport::FindBinary("ss-server").empty()) {
      GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
    }
    const auto& [cipher, form, prefix] = GetParam();
    ss_ = std::make_unique<testsupport::SsServer>(cipher, kPassword);
    ASSERT_TRUE(ss_->ok()) << "ss-server did not start:\n" << ss_->Log();
    std::string text = providerConfig(form, cipher, "127.0.0.1", ss_->port(), prefix);
    ClientConfig cfg;
    cfg.DataDir = tmp_.path();
    auto r = cfg.New("integration", text);
    ASSERT_FALSE(r.Error) << r.Error->Error() << "\nconfig: " << text;
    client_ = r.Client;
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // data directory last.
  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::SsServer> ss_;
  ClientPtr client_;
};

TEST_P(ClientIntegration, TCPThroughTheServer) {
  // The first hop must be the proxy server, not the destination dialled below.
  EXPECT_EQ(client_->StreamDialer()->FirstHop, ss_->address());
  testsupport::TCPEchoServer echo;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(20));
  auto conn = client_->DialStream(ctx, echo.address());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  std::string payload(200 * 1024, '\0');
  std::mt19937 rng(42);
  for (auto& c : payload) c = static_cast<char>(rng());
  (*conn)->SetDeadline(base::Now() + base::seconds(20));
  // Writing runs beside reading because the echo comes back while the 200 KiB are still going out.
  // Sending it all before reading could fill the buffers in both directions and stall the two
  // ends.
  std::thread writer([&] {
    auto w = (*conn)->Write(bytes(payload));
    EXPECT_TRUE(w.err.ok()) << w.err.Text();
  });
  std::string got;
  std::vector<uint8_t> buf(16 * 1024);
  while (got.size() < payload.size()) {
    auto r = (*conn)->Read(buf);
    if (r.err) {
      ADD_FAILURE() << r.err.Text() << " after " << got.size() << " bytes\n" << ss_->Log();
      break;
    }
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  // Joined before CloseWrite so the sending side is not shut while the writer is still using it.
  writer.join();
  // Our end of the stream reaches the echo server, whose end comes back.
  EXPECT_TRUE((*conn)->CloseWrite().ok());
  auto end = (*conn)->Read(buf);
  EXPECT_TRUE(base::errors::Is(end.err, base::ErrEOF())) << end.err.Text();
  (*conn)->Close();
  cancel();
  EXPECT_EQ(got.size(), payload.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 200 KiB strings.
  EXPECT_TRUE(got == payload);
}

TEST_P(ClientIntegration, UDPThroughTheServer) {
  EXPECT_EQ(client_->PacketListener()->FirstHop, ss_->address());
  testsupport::UDPEchoServer echo;
  auto target = base::AddrPort::Parse(echo.address());
  ASSERT_TRUE(target.has_value());
  auto sock = client_->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();

  // Datagrams may be lost even on loopback while the server sets up its
  // relay; a few tries, each with its own payload.
  bool echoed = false;
  std::vector<uint8_t> buf(2048);
  // Each try waits at most two seconds, so five failed tries take about ten.
  for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
    std::string msg = fmt::format("datagram {} via {}", attempt, formName(std::get<1>(GetParam())));
    auto w = (*sock)->WriteTo(bytes(msg), *target);
    ASSERT_TRUE(w.err.ok()) << w.err.Text();
    (*sock)->SetReadDeadline(base::Now() + base::seconds(2));
    // Reads until this try's own message returns or the deadline passes. A late echo of an earlier
    // try has a different number and is dropped, and since the deadline is a fixed point in time,
    // such strays do not extend the wait.
    for (;;) {
      auto r = (*sock)->ReadFrom(buf);
      if (r.err) break;
      if (std::string(reinterpret_cast<char*>(buf.data()), r.n) == msg) {
        // The sender reported to the caller must be the echo server, not the proxy that relayed
        // the datagram.
        EXPECT_EQ(r.from, *target);
        echoed = true;
        break;
      }
    }
  }
  (*sock)->Close();
  EXPECT_TRUE(echoed) << "no echo came back\n" << ss_->Log();
}

// Four ciphers, five forms and two prefix settings make 40 combinations, each run by both TEST_P
// bodies.
INSTANTIATE_TEST_SUITE_P(
    AllForms, ClientIntegration,
    ::testing::Combine(::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                       ::testing::Values(Form::kSIP002Base64, Form::kSIP002Plain, Form::kLegacyBase64,
                                         Form::kEndpointMapping, Form::kServerMapping),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<Param>& info) {
      std::string cipher = std::get<0>(info.param);
      // gtest does not accept "-" in parameter names, so "aes-128-gcm" becomes "aes_128_gcm",
      // giving names such as "aes_128_gcm_sip002_plain_prefix".
      for (auto& c : cipher) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return fmt::format("{}_{}_{}", cipher, formName(std::get<1>(info.param)),
                         std::get<2>(info.param) ? "prefix" : "noprefix");
    });

// A wrong password builds a client (nothing is checked until traffic flows)
// but no data comes back through the server.
TEST(ClientIntegrationErrors, WrongSecretGetsNoData) {
  if (testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
  }
  testsupport::SsServer ss("aes-256-gcm", kPassword);
  ASSERT_TRUE(ss.ok()) << ss.Log();
  testsupport::TCPEchoServer echo;
  ClientConfig cfg;
  cfg.DataDir = "/nonexistent-test-data";
  auto r = cfg.New("svc", fmt::format("transport: ss://aes-256-gcm:wrong@{}\n", ss.address()));
  // The streamed message is evaluated only when the assertion fails, so r.Error is not
  // dereferenced when a client was built.
  ASSERT_TRUE(r.Client) << r.Error->Error();
  auto conn = r.Client->DialStream(base::Context::Background(), echo.address());
  // Dialling is expected to succeed despite the wrong secret, because Shadowsocks has no handshake
  // in which the server confirms the key.
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  (void)(*conn)->Write(bytes("hello"));
  (*conn)->SetReadDeadline(base::Now() + base::seconds(3));
  uint8_t buf[64];
  auto rd = (*conn)->Read(buf);
  // Either a closed connection or the three-second timeout counts as success; only returned data
  // fails the test.
  EXPECT_TRUE(rd.err) << "data came back through a server that should not accept the key";
  (*conn)->Close();
}

// Shadowsocks through Shadowsocks: the inner server is reached through a
// dial endpoint whose dialer is the outer server, for TCP and for UDP.
TEST(ClientIntegrationChain, TwoServersInARow) {
  if (testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
  }
  testsupport::SsServer outer("aes-128-gcm", kPassword);
  testsupport::SsServer inner("chacha20-ietf-poly1305", kPassword);
  ASSERT_TRUE(outer.ok()) << outer.Log();
  ASSERT_TRUE(inner.ok()) << inner.Log();
  // The password is percent-encoded because this link becomes the "dialer" string inside the inner
  // server's configuration, where its raw separators would split the link wrongly.
  std::string outerLink = fmt::format("ss://aes-128-gcm:{}@{}", percentEncode(kPassword), outer.address());
  std::string hop = fmt::format(
      R"({{"$type": "shadowsocks", "endpoint": {{"$type": "dial", "address": "{}", "dialer": "{}"}},)"
      R"( "cipher": "chacha20-ietf-poly1305", "secret": "{}"}})",
      inner.address(), outerLink, kPassword);
  // The index {0} places the same hop under both "tcp" and "udp". Braces inside hop are safe from
  // fmt because it is an argument, not part of the format string.
  std::string text = fmt::format(R"({{"transport": {{"$type": "tcpudp", "tcp": {0}, "udp": {0}}}}})", hop);
  ClientConfig cfg;
  cfg.DataDir = "/nonexistent-test-data";
  auto r = cfg.New("svc", text);
  ASSERT_TRUE(r.Client) << r.Error->Error();
  // Although the shadowsocks endpoint names the inner server, the first hop must be the outer one,
  // as that is the address actually contacted.
  EXPECT_EQ(r.Client->StreamDialer()->FirstHop, outer.address());
  EXPECT_EQ(r.Client->PacketListener()->FirstHop, outer.address());

  testsupport::TCPEchoServer tcpEcho;
  auto conn = r.Client->DialStream(base::Context::Background(), tcpEcho.address());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  (*conn)->SetDeadline(base::Now() + base::seconds(10));
  ASSERT_TRUE((*conn)->Write(bytes("two hops")).err.ok());
  std::string got(8, '\0');
  // A stream may deliver the eight bytes in several pieces, so ReadFull collects them all before
  // the comparison.
  auto rd = base::ReadFull(**conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  ASSERT_TRUE(rd.err.ok()) << rd.err.Text() << "\nouter:\n" << outer.Log() << "\ninner:\n" << inner.Log();
  EXPECT_EQ(got, "two hops");
  (*conn)->Close();

  testsupport::UDPEchoServer udpEcho;
  auto target = base::AddrPort::Parse(udpEcho.address());
  auto sock = r.Client->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  bool echoed = false;
  std::vector<uint8_t> buf(2048);
  for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
    std::string msg = fmt::format("two hops {}", attempt);
    ASSERT_TRUE((*sock)->WriteTo(bytes(msg), *target).err.ok());
    (*sock)->SetReadDeadline(base::Now() + base::seconds(2));
    for (;;) {
      auto rr = (*sock)->ReadFrom(buf);
      if (rr.err) break;
      if (std::string(reinterpret_cast<char*>(buf.data()), rr.n) == msg) {
        echoed = true;
        break;
      }
    }
  }
  (*sock)->Close();
  EXPECT_TRUE(echoed) << "outer:\n" << outer.Log() << "\ninner:\n" << inner.Log();

  // Without the outer server nothing gets through.
  outer.Stop();
  auto after = r.Client->DialStream(base::Context::Background(), tcpEcho.address());
  // A refused dial already shows that the path is broken. If the dial does succeed, the read must
  // still end in an error within the three-second deadline.
  if (after.ok()) {
    (*after)->SetDeadline(base::Now() + base::seconds(3));
    (void)(*after)->Write(bytes("two hops"));
    auto rr = (*after)->Read(buf);
    EXPECT_TRUE(rr.err) << "data came back without the outer server";
    (*after)->Close();
  }
}

// The usage reporter sends its report through the tunnel when a session
// starts.
TEST(ClientIntegrationReporter, ReportGoesThroughTheTunnel) {
  if (testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
  }
  testsupport::SsServer ss("aes-256-gcm", kPassword);
  ASSERT_TRUE(ss.ok()) << ss.Log();
  // The collector answers each report with an empty 204 and keeps the requests for the checks at
  // the end.
  http::TestServer collector([](const http::TestServer::Req&, base::StreamConn& c) {
    http::TestServer::Reply(c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  testsupport::TempDir tmp;
  ClientConfig cfg;
  cfg.DataDir = tmp.path();
  // The doubled braces around X-Usage come out as single ones, giving a YAML flow mapping with a
  // one-item list.
  std::string text = fmt::format(
      "transport: \"ss://aes-256-gcm:{}@{}\"\n"
      "reporter:\n"
      "  $type: http\n"
      "  request:\n"
      "    url: {}\n"
      "    headers: {{X-Usage: [\"on\"]}}\n"
      "    body: usage\n"
      "  enable_cookies: true\n",
      percentEncode(kPassword), ss.address(), collector.URL("/report"));
  auto r = cfg.New("svc", text);
  ASSERT_TRUE(r.Client) << r.Error->Error();
  ASSERT_TRUE(r.Client->Reporter());
  r.Client->StartSession();
  // Polls every 50 ms for up to 200 rounds, about ten seconds, and stops at the first request. The
  // session is ended only after this wait, so the report has time to arrive.
  for (int i = 0; i < 200 && collector.Requests().empty(); ++i) base::Context().WaitFor(base::milliseconds(50));
  r.Client->EndSession();
  auto reqs = collector.Requests();
  // Exactly one report is expected for the session; being fatal, this check also guards the
  // reqs[0] accesses below.
  ASSERT_EQ(reqs.size(), 1u) << ss.Log();
  // The configuration names no method, so POST has to come from the reporter itself, as does the
  // User-Agent checked last.
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/report");
  EXPECT_EQ(reqs[0].body, "usage");
  EXPECT_EQ(reqs[0].Get("X-Usage"), "on");
  EXPECT_FALSE(reqs[0].Values("User-Agent").empty());
}

}  // namespace
}  // namespace vestrel
