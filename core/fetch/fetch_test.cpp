/*
 * Exercises the resource fetch end to end against local scripted HTTP servers, and the redirect
 * policy, the host-and-port helper and the control-plane defaults directly. Handlers return raw
 * HTTP text, so a test controls the exact status, headers and body length the client sees, and the
 * server's record of requests shows what was really sent. Tests that need sealing or a custom
 * transport replace the global hooks, and the fixture puts the defaults back afterwards. Shared
 * helpers unwrap failures and check their error code.
 */
#include "core/fetch/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fetch/controlplane.h"
#include "core/platerrors/platform_error.h"
#include "platform/base/sync.h"
#include "platform/http/test_server.h"

namespace vestrel {
namespace {

using http::TestServer;

TestServer::Handler reply(std::string raw) {
  return [raw](const TestServer::Req&, base::StreamConn& c) { TestServer::Reply(c, raw); };
}

// headers must be whole lines ending in CRLF, since the Content-Length line follows them directly.
// The length comes from body, so the reply is complete.
std::string ok(std::string body, std::string headers = "") {
  return fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", headers, body.size(), body);
}

// Uses EXPECT because gtest's ASSERT macros don't work in a function that returns a value. On an
// unexpected success it hands back a blank error, so the caller's further checks have an object to
// look at.
platerrors::PlatformErrorPtr failure(const base::Result<std::string>& r) {
  EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
  if (r.ok()) return platerrors::NewPlatformError("", "");
  auto e = platerrors::ToPlatformError(r.error());
  EXPECT_EQ(e->Code, platerrors::FetchConfigFailed) << e->Error();
  return e;
}

std::string detail(const platerrors::PlatformErrorPtr& e, const std::string& key) {
  auto it = e->Details.find(key);
  if (it == e->Details.end() || !it->second.IsString()) return "<none>";
  return it->second.AsString();
}

class FetchTest : public ::testing::Test {
 protected:
  // The hooks are process-wide variables, and one test installs a lambda that holds a reference to
  // its own local; left in place, it would break the tests that follow.
  void TearDown() override { resetControlPlaneHooks(); }
};

TEST_F(FetchTest, SendsIdentityHeadersAndAnswersBody) {
  TestServer srv(reply(ok("{\"config\":1}")));
  auto r = fetchResource(srv.URL("/cfg?token=t"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "{\"config\":1}");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/cfg?token=t");
  EXPECT_EQ(reqs[0].Values("User-Agent"), std::vector<std::string>{"TavoKesh/QUOLT/macos/1.21.1"});
  EXPECT_EQ(reqs[0].Get("Product-Code"), "QUOLT");
  EXPECT_EQ(reqs[0].Get("X-Client-Features"), "proof");
  EXPECT_EQ(reqs[0].Get("Connection"), "close");
  EXPECT_EQ(reqs[0].Get("Cookie"), "");
}

// The cases vary a valid id. In the version-3 case index 14 holds 3, in the variant case index 19
// holds c, the short one has 35 characters and the one without hyphens 32. The padded upper-case
// id passes, with blanks trimmed and letter case kept.
TEST_F(FetchTest, SessionIDAnswer) {
  struct Case {
    const char* header;  // X-Session-Id sent by the server ("" = none)
    bool ask;
    std::string want;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, "__sid__:0f8fad5b-d9cb-469f-a165-70867728950e\nbody"},
      {"  0F8FAD5B-D9CB-469F-B165-70867728950E ", true, "__sid__:0F8FAD5B-D9CB-469F-B165-70867728950E\nbody"},
      {"0f8fad5b-d9cb-369f-a165-70867728950e", true, "body"},  // version 3
      {"0f8fad5b-d9cb-469f-c165-70867728950e", true, "body"},  // variant c
      {"0f8fad5b-d9cb-469f-a165-70867728950", true, "body"},   // short
      {"0f8fad5bd9cb469fa16570867728950e", true, "body"},
      {"", true, "body"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", false, "body"},
  };
  for (const auto& tc : cases) {
    std::string headers = *tc.header ? fmt::format("X-Session-Id: {}\r\n", tc.header) : "";
    TestServer srv(reply(ok("body", headers)));
    auto r = fetchResource((tc.ask ? "__sid__\n" : "") + srv.URL("/"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, tc.want) << tc.header;
  }
}

TEST_F(FetchTest, PrefixParsing) {
  TestServer srv(reply(ok("fine")));
  // A request id followed directly by a line feed: no cancel entry, the
  // fetch runs.
  auto r = fetchResource("__rid__:\n" + srv.URL("/"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  r = fetchResource("__rid__:abc\n__sid__\n" + srv.URL("/"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "fine");
  EXPECT_EQ(fetchCancelsPending(), 0u);

  // Without its line feed the prefix is part of the URL.
  for (std::string input : {"__rid__:abc" + srv.URL("/"), "__sid__" + srv.URL("/")}) {
    auto e = failure(fetchResource(input));
    // Either message is accepted because the text may be rejected when the request is built or
    // when it is sent.
    EXPECT_TRUE(e->Message == "failed to create request" || e->Message == "failed to fetch the URL") << e->Error();
    EXPECT_EQ(detail(e, "url"), input);
    ASSERT_NE(e->Cause, nullptr);
    EXPECT_EQ(e->Cause->Code, platerrors::InternalError);
  }
  // The two well-formed fetches above make up the whole tally: the malformed inputs did not reach
  // the server.
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST_F(FetchTest, HTTPAndTransportFailures) {
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    if (r.target == "/missing") {
      TestServer::Reply(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
    } else {
      // Promises 10 bytes and sends 3, so the client meets the end of the stream 7 bytes early.
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    }
  });
  auto e = failure(fetchResource(srv.URL("/missing")));
  EXPECT_EQ(e->Message, "non-successful HTTP status");
  EXPECT_EQ(detail(e, "status"), "404 Not Found");
  EXPECT_EQ(detail(e, "body"), "nope");
  EXPECT_EQ(e->Cause, nullptr);

  e = failure(fetchResource(srv.URL("/short")));
  EXPECT_EQ(e->Message, "failed to read the body");
  EXPECT_EQ(detail(e, "url"), srv.URL("/short"));
  ASSERT_NE(e->Cause, nullptr);
  EXPECT_NE(e->Cause->Message.find("unexpected EOF"), std::string::npos);

  // Nothing listens on port 1.
  e = failure(fetchResource("http://127.0.0.1:1/"));
  EXPECT_EQ(e->Message, "failed to fetch the URL");
  EXPECT_EQ(detail(e, "url"), "http://127.0.0.1:1/");
  ASSERT_NE(e->Cause, nullptr);

  e = failure(fetchResource("ftp://127.0.0.1/x"));
  EXPECT_EQ(e->Message, "failed to fetch the URL");
  EXPECT_NE(e->Cause->Message.find("unsupported protocol scheme"), std::string::npos);
}

// Calls the policy directly, so no server is needed. Going from http on h.test:8080 to https on
// h.test is refused because the upgrade rule drops an explicit port 80 but leaves 8080 alone, and
// h.test:8080 is not h.test:443. Four earlier requests are within the limit, five are not.
TEST_F(FetchTest, RedirectPolicy) {
  struct Case {
    std::vector<const char*> chain;  // the requests made so far, oldest first
    const char* target;
    const char* want;  // "" = allowed
  } cases[] = {
      {{}, "http://other.test/", ""},
      {{"http://h.test/a"}, "http://H.test:80/b", ""},
      {{"http://h.test/a"}, "https://h.test/b", ""},
      {{"http://h.test:80/a"}, "https://h.test/b", ""},
      {{"http://h.test:8080/a"}, "https://h.test:8080/b", ""},
      {{"http://h.test:8080/a"}, "https://h.test/b",
       "refused: redirect to another host (the config URL carries the access token)"},
      // The default ports differ, so this is judged as another host first.
      {{"https://h.test/a"}, "http://h.test/b",
       "refused: redirect to another host (the config URL carries the access token)"},
      {{"https://h.test/a"}, "http://h.test:443/b",
       "refused: https -> http redirect (the config URL carries the access token)"},
      {{"https://h.test/a"}, "https://other.test/", "refused: redirect to another host (the config URL carries the access token)"},
      // Every hop is judged against the first request, not the previous one.
      {{"https://h.test/a", "https://h.test/b"}, "https://h.test/c", ""},
      {{"http://a", "http://a", "http://a", "http://a"}, "http://a/", ""},
      {{"http://a", "http://a", "http://a", "http://a", "http://a"}, "http://a/", "refused: redirect chain too long"},
      {{"http://[::1]:80/"}, "https://[::1]/", ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::shared_ptr<const http::Request>> via;
    for (const char* u : tc.chain) {
      auto req = http::NewRequest({}, "GET", u);
      ASSERT_TRUE(req.ok()) << u;
      via.push_back(std::make_shared<http::Request>(std::move(*req)));
    }
    auto target = http::NewRequest({}, "GET", tc.target);
    ASSERT_TRUE(target.ok());
    auto err = fetchNoCrossHostRedirect(*target, via);
    EXPECT_EQ(err ? err.Text() : "", tc.want) << tc.target;
  }

  // Covers explicit ports, both defaults, a scheme without a default, which leaves nothing after
  // the colon, and an IPv6 host in brackets. The lower-cased hosts come from http::URL, as
  // fetchEffectiveHostPort changes no case itself.
  struct HostPort {
    const char* url;
    const char* want;
  } hp[] = {{"http://Example.TEST/x", "example.test:80"}, {"HTTPS://a.test", "a.test:443"},
            {"http://a.test:8080", "a.test:8080"},        {"ftp://a.test/", "a.test:"},
            {"https://[2001:DB8::1]/", "[2001:db8::1]:443"}};
  for (const auto& tc : hp) EXPECT_EQ(fetchEffectiveHostPort(*http::ParseURL(tc.url)), tc.want) << tc.url;
}

TEST_F(FetchTest, RedirectsThroughTheServer) {
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    if (r.target.rfind("/hop/", 0) == 0) {
      int n = std::stoi(r.target.substr(5));
      if (n > 0) {
        TestServer::Reply(c, fmt::format("HTTP/1.1 302 Found\r\nLocation: /hop/{}\r\nContent-Length: 0\r\n\r\n", n - 1));
        return;
      }
      TestServer::Reply(c, ok("landed"));
    } else if (r.target == "/away") {
      // Nothing has to listen at that address, since the policy refuses the redirect before a
      // connection is tried.
      TestServer::Reply(c, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:1/steal\r\nContent-Length: 0\r\n\r\n");
    }
  });
  // Four redirects make five requests, and the last is judged with four in via. Starting at 5
  // needs a fifth redirect, which is judged with five in via and refused.
  auto r = fetchResource(srv.URL("/hop/4"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "landed");

  auto e = failure(fetchResource(srv.URL("/hop/5")));
  EXPECT_EQ(e->Message, "failed to fetch the URL");
  ASSERT_NE(e->Cause, nullptr);
  EXPECT_NE(e->Cause->Message.find("refused: redirect chain too long"), std::string::npos) << e->Cause->Message;

  e = failure(fetchResource(srv.URL("/away")));
  ASSERT_NE(e->Cause, nullptr);
  EXPECT_NE(e->Cause->Message.find("refused: redirect to another host"), std::string::npos) << e->Cause->Message;
}

// A server that holds every request until the client gives up.
class StallingServer {
 public:
  explicit StallingServer(bool sendHead)
      : srv_([this, sendHead](const TestServer::Req&, base::StreamConn& c) {
          // The head announces 100 bytes and 4 follow, which leaves the client waiting in the body
          // read for the other 96.
          if (sendHead) TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
          arrived_->Fire();
          uint8_t b[64];
          // Keeps the connection open until a read yields nothing, which happens when the
          // cancelled client closes its end.
          while (c.Read(b).n > 0) {
          }
        }) {}
  std::string URL() const { return srv_.URL("/slow"); }
  bool WaitArrived() { return arrived_->WaitFor(base::seconds(10)); }

 private:
  // Declared before srv_ because the handler uses it: members are built in this order and
  // destroyed in reverse, so the signal exists for as long as the server does.
  base::SignalPtr arrived_ = base::Signal::Make();
  TestServer srv_;
};

// Runs twice: first the server withholds the head, so the cancel interrupts sending; then it
// stalls partway through the body, so the cancel interrupts ReadBody. The two rounds end in
// different messages with the same cause.
TEST_F(FetchTest, CancelFetchResource) {
  for (bool inBody : {false, true}) {
    StallingServer srv(inBody);
    // Signals once the response head has been read, so that the cancel
    // lands while the body is being read.
    auto headRead = base::Signal::Make();
    controlPlaneTransport = [headRead](http::DialFunc, std::shared_ptr<http::RoundTripper> plain) {
      // Hands the work to the plain transport and fires once that returns a response. In the round
      // without a head there is no response to fire on before the cancel, which is why the wait on
      // headRead is conditional.
      struct Watching : http::RoundTripper {
        std::shared_ptr<http::RoundTripper> inner;
        base::SignalPtr headRead;
        base::Result<http::ResponsePtr> RoundTrip(const http::Request& req) override {
          auto r = inner->RoundTrip(req);
          if (r.ok()) headRead->Fire();
          return r;
        }
      };
      auto t = std::make_shared<Watching>();
      t->inner = plain;
      t->headRead = headRead;
      return std::shared_ptr<http::RoundTripper>(t);
    };
    base::Result<std::string> result = base::NewError("not run");
    std::thread fetcher([&] { result = fetchResource("__rid__:req-7\n" + srv.URL()); });
    ASSERT_TRUE(srv.WaitArrived());
    if (inBody) {
      ASSERT_TRUE(headRead->WaitFor(base::seconds(10)));
    }
    // Once the server has the request, the fetch is registered.
    for (int i = 0; i < 100 && fetchCancelsPending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fetchCancelsPending(), 1u);
    cancelFetchResource("other-id");  // not this fetch
    cancelFetchResource("");
    cancelFetchResource("req-7");
    fetcher.join();
    auto e = failure(result);
    EXPECT_EQ(e->Message, inBody ? "failed to read the body" : "failed to fetch the URL");
    EXPECT_EQ(detail(e, "url"), srv.URL());
    ASSERT_NE(e->Cause, nullptr);
    EXPECT_NE(e->Cause->Message.find("context canceled"), std::string::npos) << e->Cause->Message;
    EXPECT_EQ(fetchCancelsPending(), 0u);
  }
  // A cancel for a finished fetch's id does nothing.
  cancelFetchResource("req-7");
  EXPECT_EQ(fetchCancelsPending(), 0u);
}

// A stand-in for the control plane's sealing: the sealed URL gains
// "?sealed=1", and a reply opens when its body starts with "SEALED:".
void installSealing(bool keyPresent) {
  apiEncKeyPresent = [keyPresent] { return keyPresent; };
  // Declines by returning the URL unchanged with sealed left false. It does so for the health
  // path, which the default APIEncIsOurAPI rules still count as ours; that combination is what
  // leads fetchResource into its refusal branch.
  apiEncSealGETMode = [keyPresent](std::string_view url, int mode) {
    SealedGET out;
    out.url = std::string(url);
    if (!keyPresent || mode != kSealModeDefault || url.find("/app/v1/") == std::string_view::npos ||
        url.find("/app/v1/health") != std::string_view::npos) {
      return out;
    }
    out.url += "?sealed=1";
    // A marker the reader compares below, which shows that the state made at sealing is the one
    // handed back with the reply.
    out.state = std::make_shared<int>(42);
    out.sealed = true;
    return out;
  };
  APIEncReadReply = [](const ReplyState& state, int status, const std::string& raw, const base::Error& readErr) {
    OpenedReply out;
    if (!state || *static_cast<const int*>(state.get()) != 42) return out;
    if (raw.empty()) {
      // An empty body is acceptable with a failed status and no read error. An empty 401 therefore
      // opens here, and it is fetchResource that refuses it.
      out.ok = !readErr && (status < 200 || status > 299);
      return out;
    }
    if (raw.rfind("SEALED:", 0) == 0) {
      out.body = raw.substr(7);
      out.ok = true;
    }
    return out;
  };
}

TEST_F(FetchTest, SealedRequests) {
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    // Paths are matched by their start because a sealed request arrives with ?sealed=1 at the end.
    if (r.target.rfind("/app/v1/ok", 0) == 0) {
      TestServer::Reply(c, ok("SEALED:plain text"));
    } else if (r.target.rfind("/app/v1/unauth", 0) == 0) {
      TestServer::Reply(c, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target.rfind("/app/v1/gone", 0) == 0) {
      TestServer::Reply(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target.rfind("/app/v1/garbled", 0) == 0) {
      TestServer::Reply(c, ok("not an envelope"));
    } else if (r.target.rfind("/app/v1/sealed-error", 0) == 0) {
      TestServer::Reply(c, "HTTP/1.1 500 Oops\r\nContent-Length: 13\r\n\r\nSEALED:broken");
    } else {
      TestServer::Reply(c, ok("open"));
    }
  });
  installSealing(true);

  auto r = fetchResource(srv.URL("/app/v1/ok"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "plain text");
  EXPECT_EQ(srv.Requests().back().target, "/app/v1/ok?sealed=1");

  auto e = failure(fetchResource(srv.URL("/app/v1/unauth")));
  EXPECT_EQ(e->Message, "empty response to a sealed request");
  EXPECT_EQ(detail(e, "httpStatus"), "401 Unauthorized");
  EXPECT_EQ(e->Cause, nullptr);

  // An empty 404 opens as well, but it isn't one of the two statuses fetchResource singles out, so
  // it gets as far as the status check.
  e = failure(fetchResource(srv.URL("/app/v1/gone")));
  EXPECT_EQ(e->Message, "non-successful HTTP status");
  EXPECT_EQ(detail(e, "status"), "404 Not Found");

  e = failure(fetchResource(srv.URL("/app/v1/garbled")));
  EXPECT_EQ(e->Message, "failed to unseal the response");
  EXPECT_EQ(detail(e, "httpStatus"), "200 OK");

  // The opened body is what a failed status reports.
  e = failure(fetchResource(srv.URL("/app/v1/sealed-error")));
  EXPECT_EQ(e->Message, "non-successful HTTP status");
  EXPECT_EQ(detail(e, "body"), "broken");

  // Our API, but the sealing declined: refused without sending.
  size_t before = srv.Requests().size();
  e = failure(fetchResource(srv.URL("/app/v1/health")));
  EXPECT_EQ(e->Message, "refused: the request to our API could not be sealed");
  // An unchanged count proves that the refusal came before sending.
  EXPECT_EQ(srv.Requests().size(), before);

  // Not our API: sent unchanged.
  r = fetchResource(srv.URL("/ping"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "open");

  // Without a key nothing is sealed and nothing refused.
  installSealing(false);
  r = fetchResource(srv.URL("/app/v1/health"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The same path that was refused above now goes out, and without ?sealed=1, because the missing
  // key switches off the refusal as well as the sealing.
  EXPECT_EQ(srv.Requests().back().target, "/app/v1/health");
}

TEST_F(FetchTest, ControlPlaneTransportCarriesTheFetch) {
  TestServer srv(reply(ok("via plane")));
  std::atomic<int> planeCalls{0};
  controlPlaneTransport = [&](http::DialFunc, std::shared_ptr<http::RoundTripper> plain) {
    struct Counting : http::RoundTripper {
      std::shared_ptr<http::RoundTripper> inner;
      std::atomic<int>* calls;
      base::Result<http::ResponsePtr> RoundTrip(const http::Request& req) override {
        ++*calls;
        return inner->RoundTrip(req);
      }
    };
    auto t = std::make_shared<Counting>();
    t->inner = plain;
    t->calls = &planeCalls;
    return std::shared_ptr<http::RoundTripper>(t);
  };
  auto r = fetchResource(srv.URL("/"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "via plane");
  EXPECT_EQ(planeCalls.load(), 1);
}

// Uses no fixture and installs nothing, so it sees the hooks at their defaults. The segment
// 0123456789abcdef has 16 characters, one more than the limit of 15, and makes the path ours as
// the second of two segments but not as the third of three.
TEST(ControlPlaneDefaultsTest, OurAPIPaths) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://api.test/app/v1/user/location", true},
      {"https://api.test/app/v1/server/16kb", false},
      {"https://api.test/app/v1/server/16kb/x", false},
      {"https://api.test/app/v1/qr/abc", false},
      {"https://api.test/ping", false},
      {"https://api.test/brand/0123456789abcdef", true},
      {"https://api.test/brand/short", false},
      {"https://api.test/a/b/0123456789abcdef", false},
      {"https://api.test/", false},
      {"http://bad host/app/v1/x", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(defaultAPIEncIsOurAPI(tc.url), tc.want) << tc.url;

  // The default transport refuses a request without a URL and sends other
  // schemes through the plain transport.
  struct Plain : http::RoundTripper {
    int calls = 0;
    base::Result<http::ResponsePtr> RoundTrip(const http::Request&) override {
      ++calls;
      return base::NewError("plain");
    }
  };
  auto plain = std::make_shared<Plain>();
  // The dial function may be null here, since neither request below gets as far as the default
  // transport's own https connection.
  auto t = controlPlaneTransport(nullptr, plain);
  http::Request empty;
  auto r = t->RoundTrip(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "control-plane transport: request has no URL");
  auto req = http::NewRequest({}, "GET", "http://127.0.0.1:1/");
  EXPECT_EQ(t->RoundTrip(*req).error().Text(), "plain");
  // One call and not two: the request without a URL was turned down before it reached the plain
  // transport.
  EXPECT_EQ(plain->calls, 1);
}

}  // namespace
}  // namespace vestrel
