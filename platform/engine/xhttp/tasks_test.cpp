// The tasks of XHTTP and HTTP/2 carriers end before their instance's Close
// returns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/engine/task_set_testing.h"
#include "platform/engine/xhttp/xhttp_test_server.h"
#include "platform/engine/xhttp/xhttp_testing.h"
#include "platform/http/tls_test_server.h"

namespace engine::xhttp {
namespace {

using nlohmann::json;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Reads the uplink to its end and sends nothing back, so a flow stays open until the client side
// closes it.
void drainApp(base::StreamConn& s) {
  uint8_t b[4096];
  while (!s.Read(b).err) {
  }
}

// The additional braces matter: they make "vnext" and "users" arrays holding one object each,
// rather than plain objects.
json vlessTo(int port) {
  return {{"vnext", {{{"address", "127.0.0.1"}, {"port", port}, {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}};
}

// The test's own root certificate is passed for verification, since the front's certificate is
// issued by a TestPKI that no system store knows.
json tlsSettings(const std::string& rootPEM) {
  return {{"serverName", "xhttp.test"}, {"certificates", testing::VerifyCerts(rootPEM)}};
}

// A null rootPEM selects no security, and with it HTTP/1.1. With a root the stream uses TLS and
// sets no ALPN list, which makes the transport choose HTTP/2.
json xhttpStream(const std::string& mode, const std::string* rootPEM) {
  json s = {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}, {"mode", mode}}}};
  if (rootPEM) {
    s["security"] = "tls";
    s["tlsSettings"] = tlsSettings(*rootPEM);
  } else {
    s["security"] = "none";
  }
  return s;
}

// Runs each carrier type inside an instance and names the task kinds it must have started. The
// names are the ones given to SpawnTask, so renaming a task there means changing this table too.
TEST(XHTTPTasksTest, EveryKindOfCarrierTaskEndsBeforeCloseReturns) {
  tasktest::SettingsGuard guard;
  testing::XHTTPTestServer xh(drainApp);
  http::TestPKI pki{{"xhttp.test"}};
  http::TLSTestFront front(pki, "127.0.0.1:" + std::to_string(xh.Port()));
  // A server that never answers a request: the carrier's streams stay open
  // until the instance closes the carrier.
  testing::XHTTPTestServer mute(drainApp);
  mute.SetHoldAll(true);
  http::TLSTestFront muteFront(pki, "127.0.0.1:" + std::to_string(mute.Port()));
  const std::string root = pki.RootPEM();

  // Packet-up adds the upload loop and its posts to the kinds of stream-one. The HTTP/1.1 case
  // dials the bare server's port instead of the TLS front and expects no h2 reader or writer.
  const tasktest::KindCase cases[] = {
      {"xhttp over h2, stream-one",
       {{"protocol", "vless"}, {"settings", vlessTo(front.Port())}, {"streamSettings", xhttpStream("stream-one", &root)}},
       false,
       {"xhttp-h2-read", "xhttp-h2-write", "xhttp-request"}},
      {"xhttp over h2, the server never answers",
       {{"protocol", "vless"},
        {"settings", vlessTo(muteFront.Port())},
        {"streamSettings", xhttpStream("stream-one", &root)}},
       false,
       {"xhttp-h2-read", "xhttp-h2-write", "xhttp-request"}},
      {"xhttp over h2, packet-up",
       {{"protocol", "vless"}, {"settings", vlessTo(front.Port())}, {"streamSettings", xhttpStream("packet-up", &root)}},
       false,
       {"xhttp-h2-read", "xhttp-h2-write", "xhttp-request", "xhttp-packet-up", "xhttp-post"}},
      {"xhttp over http/1.1, stream-up",
       {{"protocol", "vless"}, {"settings", vlessTo(xh.Port())}, {"streamSettings", xhttpStream("stream-up", nullptr)}},
       false,
       {"xhttp-request", "xhttp-h1-up"}},
      {"h2 transport",
       {{"protocol", "vless"},
        {"settings", vlessTo(front.Port())},
        {"streamSettings",
         {{"network", "h2"},
          {"security", "tls"},
          {"httpSettings", {{"path", "/xh/"}, {"host", {"xhttp.test"}}}},
          {"tlsSettings", tlsSettings(root)}}}},
       false,
       {"eng-h2-read"}},
  };
  for (const auto& c : cases) tasktest::ExpectKindsEndBeforeCloseReturns(c);
}

// The h2 transport's connection is read by a task that holds it: the flow
// that dialled it closes it when the flow ends, however it ends, so the task
// does not live on behind the flow until the server hangs up.
TEST(XHTTPTasksTest, AFlowsHTTP2ConnectionClosesWhenTheFlowEnds) {
  tasktest::SettingsGuard guard;
  // Answers the request header, reads the uplink to its end, then ends
  // the response (the HTTP/2 connection stays open).
  testing::XHTTPTestServer xh([](base::StreamConn& s) {
    uint8_t b[4096];
    if (s.Read(b).err) return;
    const uint8_t resp[] = {0, 0};
    if (s.Write(resp).err) return;
    while (!s.Read(b).err) {
    }
  });
  http::TestPKI pki{{"xhttp.test"}};
  http::TLSTestFront front(pki, "127.0.0.1:" + std::to_string(xh.Port()));
  json ob = {{"tag", "out"},
             {"protocol", "vless"},
             {"settings", vlessTo(front.Port())},
             {"streamSettings",
              {{"network", "h2"},
               {"security", "tls"},
               {"httpSettings", {{"path", "/xh/"}, {"host", {"xhttp.test"}}}},
               {"tlsSettings", tlsSettings(pki.RootPEM())}}}};
  // In the second case the host has 300 characters, more than the 255 that the one-byte length of
  // a VLESS domain name can express. The dial succeeds, and the flow then fails while writing its
  // request header.
  struct Case {
    const char* name;
    std::string host;
  } cases[] = {
      {"the flow ends cleanly", "127.0.0.1"},
      {"the request cannot be written after the dial", std::string(300, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = Instance::New(json{{"outbounds", {ob}}}.dump());
    ASSERT_TRUE(inst) << inst.error().Text();
    // The forced tag sends the flow to the outbound above without any routing rule.
    auto conn = (*inst)->DialTCP(base::Context::Background(), {Network::kTCP, c.host, 80}, ForcedTag("out"));
    ASSERT_TRUE(conn) << conn.error().Text();
    // The results of the next two calls are dropped on purpose: in the failing case they may
    // return errors, and only the end of the flow matters here.
    const uint8_t hi[] = {'h', 'i'};
    (void)(*conn)->Write(hi);
    (void)(*conn)->CloseWrite();
    uint8_t b[64];
    while (!(*conn)->Read(b).err) {
    }
    // Waits for the flow first, so that the reader's end is measured against a flow that is really
    // over.
    EXPECT_TRUE(testsupport::Eventually([&] { return (*inst)->dispatcher().Running() == 0; }, base::seconds(5)));
    // Without this check the next one would also pass if no reader had ever been started.
    EXPECT_GT((*inst)->tasks().Started("eng-h2-read"), 0u);
    // Checked before the instance is closed, because Close ends the remaining tasks by itself and
    // would hide a reader left behind.
    EXPECT_TRUE(testsupport::Eventually([&] { return (*inst)->tasks().Running("eng-h2-read") == 0; }, base::seconds(5)))
        << "the connection's reader outlives its flow";
    (*inst)->Close();
  }
}

}  // namespace
}  // namespace engine::xhttp
