/*
 * Checks the client against a scripted server on the local machine that answers with raw bytes, so
 * that even broken responses can be sent exactly. Most tests follow one path: mustRequest builds a
 * request, fetch or Do sends it, and the test then compares the result with what the server
 * recorded in Requests(). Errors can show up in two places, in Do while the head is awaited and in
 * ReadBody afterwards, and fetch folds both into one field. Tests that need special options build
 * their client through makeClient and makeTransport.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/http/cookiejar.h"
#include "platform/http/test_server.h"
#include "platform/http/transport.h"

namespace http {
namespace {


// `fill` changes only the options a test cares about; the rest keep their defaults, including the
// transport and the redirect policy that Client puts in for null ones.
template <typename F>
Client makeClient(F&& fill) {
  ClientOptions o;
  fill(o);
  return Client(std::move(o));
}

template <typename F>
std::shared_ptr<Transport> makeTransport(F&& fill) {
  TransportOptions o;
  fill(o);
  return std::make_shared<Transport>(std::move(o));
}

using Reply = std::function<void(const TestServer::Req&, base::StreamConn&)>;

// The text is captured by value because the handler outlives this call; each request gets the same
// bytes.
Reply fixed(std::string raw) {
  return [raw](const TestServer::Req&, base::StreamConn& c) { TestServer::Reply(c, raw); };
}

// A body of nullopt means none at all, which is not the same as an empty string. The request is
// expected to be well formed, so tests of refused URLs call NewRequest themselves.
Request mustRequest(std::string_view method, const std::string& url, std::optional<std::string> body = std::nullopt,
                    base::Context ctx = {}) {
  auto r = NewRequest(ctx, method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(*r);
}

// A status of 0 means that Do failed and there was no response. With a status set, `err` comes
// from reading the body, and `body` holds what arrived before it.
struct Fetched {
  int status = 0;
  std::string body;
  base::Error err;
};

Fetched fetch(const Client& client, Request req, size_t limit = 1 << 20) {
  Fetched out;
  auto resp = client.Do(std::move(req));
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  out.status = (*resp)->statusCode;
  auto all = (*resp)->ReadBody(limit);
  out.body = all.data;
  out.err = all.err;
  return out;
}

TEST(ClientTest, SendsRequestHeadAndBodyAndReadsContentLength) {
  // Content-Length is 5 but ten bytes follow, so a client that read to the end of the connection
  // would return "helloEXTRA".
  TestServer srv(fixed("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-A: 1\r\nX-A: 2\r\n\r\nhelloEXTRA"));
  Client client;
  auto req = mustRequest("POST", srv.URL("/r/a b?q=1"), "payload");
  // Two spellings of one field name: the server must see both values, in the order they were
  // added.
  req.header.Add("x-custom", "v1");
  req.header.Add("X-Custom", "v2");
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)->statusCode, 201);
  EXPECT_EQ((*resp)->status, "201 Created");
  EXPECT_EQ((*resp)->contentLength, 5);
  EXPECT_EQ((*resp)->header.Values("x-a"), (std::vector<std::string>{"1", "2"}));
  auto all = (*resp)->ReadBody(1024);
  EXPECT_TRUE(all.err.ok()) << all.err.Text();
  EXPECT_EQ(all.data, "hello");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The space in the path has to be escaped, as a raw one would end the target in the request
  // line.
  EXPECT_EQ(reqs[0].target, "/r/a%20b?q=1");
  EXPECT_EQ(reqs[0].Get("Host"), srv.Addr());
  EXPECT_EQ(reqs[0].Get("Content-Length"), "7");
  // With default options the client asks the server to close the connection after the response.
  EXPECT_EQ(reqs[0].Get("Connection"), "close");
  EXPECT_EQ(reqs[0].Values("X-Custom"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(reqs[0].body, "payload");
}

TEST(ClientTest, URLUserInformationBecomesBasicCredentials) {
  TestServer srv(fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client;
  std::string hostPort = srv.Addr();
  EXPECT_TRUE(fetch(client, mustRequest("GET", "http://Aladdin:open%20sesame@" + hostPort + "/")).err.ok());
  EXPECT_TRUE(fetch(client, mustRequest("GET", "http://token@" + hostPort + "/")).err.ok());
  // A field set by the caller wins over the user information in the URL, and only that one value
  // is sent.
  auto explicitAuth = mustRequest("GET", "http://u:p@" + hostPort + "/");
  explicitAuth.header.Set("Authorization", "Bearer x");
  EXPECT_TRUE(fetch(client, std::move(explicitAuth)).err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Values("Authorization"), std::vector<std::string>{"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="});
  EXPECT_EQ(reqs[1].Values("Authorization"), std::vector<std::string>{"Basic dG9rZW46"});
  EXPECT_EQ(reqs[2].Values("Authorization"), std::vector<std::string>{"Bearer x"});
  // The user information must not leak into the Host field.
  EXPECT_EQ(reqs[0].Get("Host"), hostPort);
}

TEST(ClientTest, PostWithoutBodySendsZeroLengthGetSendsNone) {
  TestServer srv(fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client;
  EXPECT_TRUE(fetch(client, mustRequest("POST", srv.URL())).err.ok());
  EXPECT_TRUE(fetch(client, mustRequest("GET", srv.URL())).err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Values is used rather than Get because it tells a missing field, an empty list, from one that
  // was sent.
  EXPECT_EQ(reqs[0].Values("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(reqs[1].Values("Content-Length").empty());
}

TEST(ClientTest, ChunkedBodyAcrossWritesWithExtensionsAndTrailers) {
  TestServer srv([](const TestServer::Req&, base::StreamConn& c) {
    // The chunked coding must win over the false Content-Length of 999. The first chunk of 5 bytes
    // is cut after "hel", and the pause makes it likely that "lo" comes in a later read, so the
    // decoder has to keep its place between reads.
    TestServer::Reply(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 999\r\n\r\n5;ext=1\r\nhel");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Chunk sizes are hexadecimal: 1A is 26, the number of "z" sent next.
    TestServer::Reply(c, "lo\r\n1A\r\n");
    // The chunk of size 0 ends the data, the trailer and the empty line end the message, and what
    // follows must not reach the body.
    TestServer::Reply(c, std::string(26, 'z') + "\r\n0\r\nX-Trailer: t\r\n\r\nGARBAGE");
  });
  Client client;
  auto resp = client.Do(mustRequest("GET", srv.URL()));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // -1 stands for a length not known in advance; the 999 of the head is not reported.
  EXPECT_EQ((*resp)->contentLength, -1);
  auto all = (*resp)->ReadBody(1024);
  EXPECT_TRUE(all.err.ok()) << all.err.Text();
  EXPECT_EQ(all.data, "hello" + std::string(26, 'z'));
}

TEST(ClientTest, CloseDelimitedBody) {
  TestServer srv([](const TestServer::Req&, base::StreamConn& c) {
    // With neither a length nor a chunked coding, only the end of the connection marks the end of
    // the body, so a pause between writes must not be taken for it.
    TestServer::Reply(c, "HTTP/1.0 200 OK\r\n\r\nfirst ");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TestServer::Reply(c, "second");
  });
  Client client;
  auto got = fetch(client, mustRequest("GET", srv.URL()));
  EXPECT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.body, "first second");
}

TEST(ClientTest, NoBodyForHeadAnd204And304) {
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    if (r.target == "/204") {
      // A 204 has no body by definition, so the stray bytes must be ignored.
      TestServer::Reply(c, "HTTP/1.1 204 No Content\r\n\r\nstray");
    } else if (r.target == "/304") {
      TestServer::Reply(c, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n");
    } else {
      // Only the HEAD request gets here. Its Content-Length tells what a GET would return, and a
      // client that waited for those 10 bytes would fail with an unexpected EOF; the 304 above is
      // the same case.
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    }
  });
  Client client;
  for (auto [method, path] : {std::pair{"HEAD", "/"}, {"GET", "/204"}, {"GET", "/304"}}) {
    auto got = fetch(client, mustRequest(method, srv.URL(path)));
    EXPECT_TRUE(got.err.ok()) << path << ": " << got.err.Text();
    EXPECT_EQ(got.body, "") << path;
  }
}

TEST(ClientTest, InterimResponsesAreSkipped) {
  // All three heads arrive in one write, so the parser must go on with the bytes left over after
  // each interim response.
  TestServer srv(fixed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Client client;
  auto got = fetch(client, mustRequest("GET", srv.URL()));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
}

TEST(ClientTest, MalformedResponsesFail) {
  // Each row is a raw response, the stage at which it must fail and a part of the error text.
  // Faults in the status line, the fields or the declared framing fail in Do; a wrong chunk or a
  // body cut short can be noticed only while the body is read.
  struct Case {
    const char* name;
    std::string raw;
    bool failsAtHead;  // else the body read fails
    const char* want;  // part of the error text
  } cases[] = {
      {"garbage status", "SPDY/3 200 OK\r\n\r\n", true, "malformed HTTP response"},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", true, "malformed HTTP status code"},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", true, "malformed MIME header line"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", true, "bad Content-Length"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd", true,
       "multiple Content-Length"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true, "unsupported transfer encoding"},
      {"no response", "", true, "EOF"},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", true, "unexpected EOF"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "malformed chunked encoding"},
      {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false,
       "malformed chunked encoding"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", false, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    TestServer srv(fixed(tc.raw));
    Client client;
    auto resp = client.Do(mustRequest("GET", srv.URL()));
    if (tc.failsAtHead) {
      ASSERT_FALSE(resp.ok()) << tc.name;
      EXPECT_NE(resp.error().Text().find(tc.want), std::string::npos) << tc.name << ": " << resp.error().Text();
      // rfind with position 0 matches only at the start, so this checks the prefix that URLError
      // gives to errors of Do.
      EXPECT_EQ(resp.error().Text().rfind("Get \"http://", 0), 0u) << resp.error().Text();
      continue;
    }
    ASSERT_TRUE(resp.ok()) << tc.name << ": " << resp.error().Text();
    auto all = (*resp)->ReadBody(1024);
    ASSERT_FALSE(all.err.ok()) << tc.name;
    EXPECT_NE(all.err.Text().find(tc.want), std::string::npos) << tc.name << ": " << all.err.Text();
  }
}

TEST(ClientTest, OversizedHeadersAndBodiesAreBounded) {
  // The header line of more than 4096 bytes goes past the limit of 1024 set below. The body of
  // 100000 bytes has no declared length, so its limit can only take effect during reading.
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    if (r.target == "/head") {
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
    } else {
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\n\r\n" + std::string(100000, 'b'));
    }
  });
  Client small = makeClient([](ClientOptions& o) {
    o.transport = makeTransport([](TransportOptions& t) { t.maxResponseHeaderBytes = 1024; });
  });
  auto resp = small.Do(mustRequest("GET", srv.URL("/head")));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("exceeded 1024 bytes"), std::string::npos) << resp.error().Text();

  Client client;
  auto got = fetch(client, mustRequest("GET", srv.URL("/body")), 1000);
  ASSERT_FALSE(got.err.ok());
  EXPECT_EQ(got.err.Text(), "http: response body too large");
  // The first 1000 bytes are kept along with the error. Callers must look at the error to know
  // that the data is cut.
  EXPECT_EQ(got.body.size(), 1000u);
}

TEST(ClientTest, UnsafeRequestsAreRefusedBeforeSending) {
  TestServer srv(fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // Each row spoils one part of a valid request with a character that could end a line or split
  // the request. The NUL value is built with an explicit length of 3, as a plain literal would
  // stop at the NUL.
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    const char* want;
  } cases[] = {
      {"CRLF in value", [](Request& r) { r.header.Set("X-A", "ok\r\nX-Injected: 1"); }, "invalid header field value"},
      {"LF in value", [](Request& r) { r.header.Set("X-A", "ok\nX-Injected: 1"); }, "invalid header field value"},
      {"NUL in value", [](Request& r) { r.header.Set("X-A", std::string("a\0b", 3)); }, "invalid header field value"},
      {"DEL in value", [](Request& r) { r.header.Set("X-A", "a\x7f"); }, "invalid header field value"},
      {"CRLF in name", [](Request& r) { r.header.Set("X-A\r\nX-B", "v"); }, "invalid header field name"},
      {"colon in name", [](Request& r) { r.header.Set("X-A: v\r\n", "v"); }, "invalid header field name"},
      {"space in method", [](Request& r) { r.method = "GET / HTTP/1.1\r\nX:"; }, "invalid method"},
      {"CRLF in host", [](Request& r) { r.url.host = "127.0.0.1\r\nX-Injected: 1"; }, "invalid Host"},
      {"CRLF in path", [](Request& r) { r.url.path = "/a\r\nX-Injected: 1"; }, "invalid control character"},
      {"LF in query", [](Request& r) { r.url.rawQuery = "a\nb"; }, "invalid control character"},
  };
  Client client;
  for (const auto& tc : cases) {
    auto req = mustRequest("GET", srv.URL());
    // The request is changed after NewRequest has accepted it, so the refusal has to come from the
    // sending side.
    tc.spoil(req);
    auto resp = client.Do(std::move(req));
    ASSERT_FALSE(resp.ok()) << tc.name;
    EXPECT_NE(resp.error().Text().find(tc.want), std::string::npos) << tc.name << ": " << resp.error().Text();
  }
  // Every case was refused before a connection was made.
  EXPECT_EQ(srv.Connections(), 0);

  // Through the public constructor the URL itself is refused.
  auto bad = NewRequest({}, "GET", srv.URL("/a\r\nX-Injected: 1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("invalid control character in URL"), std::string::npos);
  EXPECT_FALSE(NewRequest({}, "GE T", srv.URL()).ok());
  // A tab inside a value is allowed.
  auto tab = mustRequest("GET", srv.URL());
  tab.header.Set("X-Tab", "a\tb");
  EXPECT_TRUE(fetch(client, std::move(tab)).err.ok());
  auto reqs = srv.Requests();
  // Only the request with the tab arrived; none of the refused ones was recorded.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Get("X-Tab"), "a\tb");
}

TEST(ClientTest, UnsupportedSchemeAndMissingHost) {
  Client client;
  auto r1 = client.Do(mustRequest("GET", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(r1.ok());
  EXPECT_NE(r1.error().Text().find("unsupported protocol scheme \"ftp\""), std::string::npos);
  // NewRequest accepts a URL without a host, so the missing host is reported only by Do.
  auto r2 = client.Do(mustRequest("GET", "http:///x"));
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().Text().find("no Host"), std::string::npos) << r2.error().Text();
}

// A server that sends the head and part of the body, then stalls until the
// client goes away.
TEST(ClientTest, ContextEndsWaitsForHeadAndForBody) {
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    // Only 7 of the 100 announced bytes are sent, so a reader of the body has to wait for more.
    // For "/head" nothing is sent, and the client waits for the status line.
    if (r.target == "/body") TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    uint8_t b[64];
    // Keeps the connection open until the client goes away and Read returns no bytes. If the
    // handler returned early, the client could see an end of stream instead of its own time-out or
    // cancellation.
    while (c.Read(b).n > 0) {
    }
  });
  Client client;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::milliseconds(100));
    auto resp = client.Do(mustRequest("GET", srv.URL("/head"), std::nullopt, ctx));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::IsTimeout(resp.error())) << resp.error().Text();
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto resp = client.Do(mustRequest("GET", srv.URL("/body"), std::nullopt, ctx));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    // The init-capture takes a copy of the function, because a structured binding cannot be
    // captured by its plain name in C++17.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    // The read blocks on this thread until the other one cancels after about 50 ms. What had
    // arrived by then is returned with the error.
    auto all = (*resp)->ReadBody(1024);
    canceller.join();
    EXPECT_EQ(all.data, "partial");
    EXPECT_TRUE(base::errors::Is(all.err, base::ErrCanceled())) << all.err.Text();
  }
  {
    // The time-out belongs to the client here, not to the request. Do succeeds because the head
    // comes at once, and the same deadline then ends the body read.
    Client timed = makeClient([](ClientOptions& o) { o.timeout = base::milliseconds(100); });
    auto resp = timed.Do(mustRequest("GET", srv.URL("/body")));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto all = (*resp)->ReadBody(1024);
    EXPECT_TRUE(base::IsTimeout(all.err)) << all.err.Text();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so Do must report it rather than wait for a head that never
    // comes.
    cancel();
    auto resp = client.Do(mustRequest("GET", srv.URL("/head"), std::nullopt, ctx));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::errors::Is(resp.error(), base::ErrCanceled())) << resp.error().Text();
  }
}

TEST(ClientTest, RedirectsFollowMethodRulesAndPolicy) {
  TestServer other(fixed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother"));
  std::string otherURL = other.URL("/landed");
  // The address of the other server is captured as a copy, and the handler turns each path into
  // one redirect case; other paths, such as "/final", answer "done".
  TestServer srv([otherURL](const TestServer::Req& r, base::StreamConn& c) {
    if (r.target == "/302") {
      TestServer::Reply(c, "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target == "/307") {
      // A relative Location is resolved against the current URL: "final?x=1" seen from "/307"
      // becomes "/final?x=1".
      TestServer::Reply(c, "HTTP/1.1 307 Temporary Redirect\r\nLocation: final?x=1\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target == "/away") {
      TestServer::Reply(c, "HTTP/1.1 301 Moved\r\nLocation: " + otherURL + "\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target == "/loop") {
      TestServer::Reply(c, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target == "/noloc") {
      TestServer::Reply(c, "HTTP/1.1 302 Found\r\nContent-Length: 3\r\n\r\nbye");
    } else {
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    }
  });
  Client client;
  auto got = fetch(client, mustRequest("POST", srv.URL("/302"), "data"));
  EXPECT_EQ(got.body, "done");
  got = fetch(client, mustRequest("POST", srv.URL("/307"), "data"));
  EXPECT_EQ(got.body, "done");
  // A 302 without a Location cannot be followed, so it comes back as the result with its own body.
  got = fetch(client, mustRequest("GET", srv.URL("/noloc")));
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.body, "bye");
  auto reqs = srv.Requests();
  // Two requests for the 302, two for the 307 and one for "/noloc". Indexes 1 and 3 are therefore
  // the second hops, where the POST has become a GET without a body and stayed a POST with "data".
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/final");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/final?x=1");
  EXPECT_EQ(reqs[3].body, "data");

  // Authorization and Cookie stay with the first host.
  auto req = mustRequest("GET", srv.URL("/away"));
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("X-Keep", "yes");
  // The policy writes to this vector through a reference, so it is declared before the client that
  // holds the policy.
  std::vector<std::string> seen;
  Client watching = makeClient([&](ClientOptions& o) {
    o.checkRedirect = [&](const Request& next, const std::vector<std::shared_ptr<const Request>>& via) {
      seen.push_back(next.url.String() + " after " + via.front()->url.String());
      // An empty error lets the hop go ahead. A policy given by the caller replaces the default
      // one, and with it the limit of 10.
      return base::Error();
    };
  });
  got = fetch(watching, std::move(req));
  EXPECT_EQ(got.body, "other");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], otherURL + " after " + srv.URL("/away"));
  auto landed = other.Requests();
  ASSERT_EQ(landed.size(), 1u);
  // Both servers are 127.0.0.1: the same host keeps the credentials.
  EXPECT_EQ(landed[0].Get("Authorization"), "Bearer secret");
  EXPECT_EQ(landed[0].Get("X-Keep"), "yes");

  // The server redirects to itself without end, so only the default policy stops this exchange.
  got = fetch(client, mustRequest("GET", srv.URL("/loop")));
  ASSERT_FALSE(got.err.ok());
  EXPECT_NE(got.err.Text().find("stopped after 10 redirects"), std::string::npos) << got.err.Text();

  Client refusing = makeClient([](ClientOptions& o) {
    o.checkRedirect = [](const Request&, const std::vector<std::shared_ptr<const Request>>&) {
      return base::NewError("refused: no");
    };
  });
  got = fetch(refusing, mustRequest("GET", srv.URL("/302")));
  ASSERT_FALSE(got.err.ok());
  // The URL in the text is the hop that was refused, "/final", although "/302" was the last one
  // requested.
  EXPECT_EQ(got.err.Text(), "Get \"" + srv.URL("/final") + "\": refused: no");
  // As finds the URLError in the chain, and Inner gives back the policy's own error without the
  // method and URL in front.
  const auto* ue = base::errors::As<URLError>(got.err);
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->URL(), srv.URL("/final"));
  EXPECT_EQ(ue->Inner().Text(), "refused: no");

  // A policy that says "use the last response" hands back the redirect itself.
  Client stopping = makeClient([](ClientOptions& o) {
    o.checkRedirect = [](const Request&, const std::vector<std::shared_ptr<const Request>>&) {
      // The sentinel is wrapped on purpose: the client looks for it along the chain, so a policy
      // may add its own text.
      return base::Wrap("not this hop", ErrUseLastResponse());
    };
  });
  got = fetch(stopping, mustRequest("GET", srv.URL("/302")));
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.status, 302);
}

TEST(ClientTest, CrossHostRedirectDropsCredentials) {
  TestServer other(fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // "localhost" and "127.0.0.1" are different hosts to the client.
  std::string target = "http://localhost:" + other.Addr().substr(other.Addr().rfind(':') + 1) + "/x";
  TestServer srv(fixed("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"));
  Client client = makeClient([](ClientOptions& o) {
    o.transport = makeTransport([](TransportOptions& t) {
      t.dial = [](const base::Context& ctx, std::string_view addr) {
        std::string a(addr);
        if (a.rfind("localhost:", 0) == 0) a = "127.0.0.1:" + a.substr(10);
        return base::DialTCP(ctx, a);
      };
    });
  });
  auto req = mustRequest("GET", srv.URL());
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("Cookie", "a=b");
  req.header.Set("X-Keep", "yes");
  EXPECT_TRUE(fetch(client, std::move(req)).err.ok());
  auto landed = other.Requests();
  ASSERT_EQ(landed.size(), 1u);
  // An empty list shows that the field was left out, not sent with an empty value. X-Keep below
  // shows that other fields still cross to the new host.
  EXPECT_TRUE(landed[0].Values("Authorization").empty());
  EXPECT_TRUE(landed[0].Values("Cookie").empty());
  EXPECT_EQ(landed[0].Get("X-Keep"), "yes");
}

TEST(ClientTest, CookiesSetOnARedirectGoWithTheNextHop) {
  // The process id keeps test processes that run at the same time apart, and the removal below
  // clears what an earlier run with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("zhttp-jar-redirect-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    if (r.target == "/login") {
      TestServer::Reply(c, "HTTP/1.1 302 Found\r\nSet-Cookie: s=1; Path=/\r\nLocation: /home\r\nContent-Length: 0\r\n\r\n");
    } else {
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto jar = PersistentCookieJar::Open((dir / "cookies.json").string());
  ASSERT_TRUE(jar.ok());
  Client client = makeClient([&](ClientOptions& o) { o.jar = *jar; });
  EXPECT_TRUE(fetch(client, mustRequest("GET", srv.URL("/login"))).err.ok());
  auto reqs = srv.Requests();
  // One fetch makes both requests, so the cookie must have gone through the jar between the hops
  // of a single Do.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Get("Cookie"), "");
  EXPECT_EQ(reqs[1].Values("Cookie"), std::vector<std::string>{"s=1"});
  std::filesystem::remove_all(dir);
}

TEST(ClientTest, CookiesPersistAcrossJarReloads) {
  auto dir = std::filesystem::temp_directory_path() / ("zhttp-jar-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "cookies.json").string();

  TestServer srv([](const TestServer::Req& r, base::StreamConn& c) {
    if (r.target == "/login") {
      // Three cookies with different fates: `sid` is valid for every path, `scoped` only below
      // "/api", and `gone` has expired on arrival because its Max-Age is 0.
      TestServer::Reply(c,
                        "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc123; Path=/; Max-Age=3600\r\n"
                        "Set-Cookie: scoped=1; Path=/api\r\nSet-Cookie: gone=1; Max-Age=0\r\n"
                        "Content-Length: 0\r\n\r\n");
    } else {
      TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  {
    auto jar = PersistentCookieJar::Open(path);
    ASSERT_TRUE(jar.ok()) << jar.error().Text();
    // This client and its jar end with the block, so the jar opened later can know the cookies
    // only from the file.
    Client client = makeClient([&](ClientOptions& o) { o.jar = *jar; });
    EXPECT_TRUE(fetch(client, mustRequest("GET", srv.URL("/login"))).err.ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write the file, since cookies
  // can hold session secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto jar = PersistentCookieJar::Open(path);
  ASSERT_TRUE(jar.ok()) << jar.error().Text();
  Client client = makeClient([&](ClientOptions& o) { o.jar = *jar; });
  EXPECT_TRUE(fetch(client, mustRequest("GET", srv.URL("/api/x"))).err.ok());
  EXPECT_TRUE(fetch(client, mustRequest("GET", srv.URL("/other"))).err.ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The cookie with the longer path comes first, so "/api" goes before "/". `gone` is missing, and
  // on "/other" below `scoped` no longer matches.
  EXPECT_EQ(reqs[1].Get("Cookie"), "scoped=1; sid=abc123");
  EXPECT_EQ(reqs[2].Get("Cookie"), "sid=abc123");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace http
