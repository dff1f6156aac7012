/*
 * Drives the reporter from config node to received request. A test typically builds a node with
 * httpNode, turns it into a reporter with the fixture's parse and calls Report or Run against a
 * local TestServer, whose stored requests are then checked. Connections go through
 * RecordingDialer, which notes the address and then dials directly, so the tests can also show
 * that reports used the given dialer. Cases that need Interval or Report cast the parsed Reporter
 * to HTTPReporter.
 */
#include "core/reporting/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/useragent/useragent.h"
#include "platform/base/sysnet.h"
#include "platform/http/test_server.h"

namespace reporting {
namespace {

namespace fs = std::filesystem;
using configyaml::ConfigNode;

// A dialer that records the addresses it was asked for, standing in for the
// client that tunnels the reports.
struct RecordingDialer {
  // Shared pointers because fn() hands the dialer out as a closure: the copies inside parsers and
  // reporters must write to the list that count() reads.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> addrs = std::make_shared<std::vector<std::string>>();
  StreamDialFunc fn() const {
    return [mu = mu, addrs = addrs](const base::Context& ctx, std::string_view addr) {
      {
        // The lock covers the list only and is released before the dial, which may block. The
        // address is noted first, so a refused dial counts too.
        std::lock_guard lk(*mu);
        addrs->emplace_back(addr);
      }
      return base::DialTCP(ctx, addr);
    };
  }
  size_t count() const {
    std::lock_guard lk(*mu);
    return addrs->size();
  }
};

// Merges extra into a minimal valid "http" node. The keys under "request" are set one by one,
// because replacing the whole map would lose the url: an extra of {"request": {"method": "GET"}}
// gives a request with both url and method. Other keys go on the top level.
ConfigNode httpNode(const std::string& url, ConfigNode extra = ConfigNode::Map()) {
  ConfigNode request = ConfigNode::Map({{"url", url}});
  ConfigNode n = ConfigNode::Map({{"$type", "http"}, {"request", request}});
  for (const auto& [k, v] : extra.AsMap()) {
    if (k == "request") {
      for (const auto& [rk, rv] : v.AsMap()) n.Find("request")->Set(rk, rv);
    } else {
      n.Set(k, v);
    }
  }
  return n;
}

http::TestServer::Handler status(int code, std::string extraHeaders = "") {
  return [code, extraHeaders](const http::TestServer::Req&, base::StreamConn& c) {
    http::TestServer::Reply(c, fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: 0\r\n\r\n", code, extraHeaders));
  };
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The folder is removed but not created, so
    // a test that needs it must make it, and the cookie test can see the parser do so.
    dir_ = fs::temp_directory_path() / ("zreporting-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<ReporterPtr> parse(const ConfigNode& node, std::string cookieFile = "") {
    return NewReporterParser(std::move(cookieFile), dialer_.fn())->Parse({}, node);
  }

  fs::path dir_;
  RecordingDialer dialer_;
};

TEST_F(ReporterTest, ParseErrors) {
  // Nothing needs to listen on this address, since parsing does not dial.
  std::string url = "http://127.0.0.1:9/r";
  struct Case {
    const char* name;
    ConfigNode node;
    std::string cookieFile;
    // A part of the error text, not all of it. The flag below says whether ErrUnsupported must be
    // found in the chain, which is what decides if "first-supported" goes on to its next option.
    const char* want;
    bool unsupported;
  } cases[] = {
      {"no type", ConfigNode::Map({{"request", ConfigNode::Map({{"url", url}})}}), "", "parser not specified", false},
      {"not a mapping", ConfigNode("http://x"), "", "parser not specified", false},
      {"unknown type", ConfigNode::Map({{"$type", "carrier-pigeon"}}), "",
       "parser \"carrier-pigeon\" for type Reporter is not available: unsupported operation", true},
      {"unknown key", httpNode(url, ConfigNode::Map({{"every", "1h"}})), "",
       "parser \"http\" failed: invalid config format: ", false},
      {"bad header list", httpNode(url, ConfigNode::Map({{"request", ConfigNode::Map({{"headers", "x"}})}})), "",
       "invalid config format: ", false},
      {"bad url", httpNode("http://bad host/"), "", "parser \"http\" failed: failed to parse the report collector URL: ",
       false},
      {"short interval", httpNode(url, ConfigNode::Map({{"interval", "59m"}})), "",
       "parser \"http\" failed: interval must be at least 1h", false},
      {"negative interval", httpNode(url, ConfigNode::Map({{"interval", "-2h"}})), "", "interval must be at least 1h",
       false},
      {"bad interval", httpNode(url, ConfigNode::Map({{"interval", "daily"}})), "",
       "failed to parse interval: time: invalid duration \"daily\"", false},
      {"cookies without file", httpNode(url, ConfigNode::Map({{"enable_cookies", true}})), "",
       "parser \"http\" failed: cookies filename is required for cookies: unsupported operation", true},
  };
  for (const auto& tc : cases) {
    auto r = parse(tc.node, tc.cookieFile);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_NE(r.error().Text().find(tc.want), std::string::npos) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(base::errors::Is(r.error(), base::ErrUnsupported()), tc.unsupported) << tc.name;
  }
  // A file where the service folder should be.
  fs::create_directories(dir_);
  // blocker is a regular file, so mkdirAll finds it when it climbs from "svc" to the parent and
  // fails there with ENOTDIR.
  std::ofstream(dir_ / "blocker") << "x";
  auto r = parse(httpNode(url, ConfigNode::Map({{"enable_cookies", true}})),
                 (dir_ / "blocker" / "svc" / "cookies.json").string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("failed to create service data directory: mkdir "), std::string::npos)
      << r.error().Text();
}

TEST_F(ReporterTest, IntervalsAndFirstSupported) {
  std::string url = "http://127.0.0.1:9/r";
  for (auto [text, want] : {std::pair{"1h", base::Duration(base::hours(1))},
                            {"24h", base::Duration(base::hours(24))},
                            {"90m", base::Duration(base::minutes(90))},
                            {"", base::Duration::zero()}}) {
    ConfigNode extra = ConfigNode::Map();
    if (*text) extra.Set("interval", text);
    auto r = parse(httpNode(url, extra));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Text();
    auto* h = dynamic_cast<HTTPReporter*>(r->get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Interval, want) << text;
  }
  // No parser is registered for "mqtt", which counts as unsupported, so the search moves on to the
  // http node.
  auto fs1 = ConfigNode::Map({{"$type", "first-supported"},
                              {"options", ConfigNode::List({ConfigNode::Map({{"$type", "mqtt"}}), httpNode(url)})}});
  auto r = parse(fs1);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(dynamic_cast<HTTPReporter*>(r->get()), nullptr);
  // A failure that is not "unsupported" ends the search.
  auto fs2 = ConfigNode::Map(
      {{"$type", "first-supported"},
       {"options", ConfigNode::List({httpNode(url, ConfigNode::Map({{"interval", "1m"}})), httpNode(url)})}});
  // The second option is valid, yet it is not reached: the 1m interval of the first fails with an
  // error that does not wrap ErrUnsupported.
  r = parse(fs2);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("interval must be at least 1h"), std::string::npos) << r.error().Text();
}

TEST(ParseDurationTest, Forms) {
  struct Case {
    const char* in;
    int64_t ns;
  } ok[] = {{"0", 0},
            {"1h", 3600'000'000'000},
            {"1h30m", 5400'000'000'000},
            {"1.5h", 5400'000'000'000},
            {"90m", 5400'000'000'000},
            {"+2s", 2'000'000'000},
            {"-1m", -60'000'000'000},
            {"300ms", 300'000'000},
            {"1us", 1000},
            {"1\xC2\xB5s", 1000},
            {".5s", 500'000'000}};
  for (const auto& tc : ok) {
    auto d = ParseDuration(tc.in);
    ASSERT_TRUE(d.ok()) << tc.in << ": " << d.error().Text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(*d).count(), tc.ns) << tc.in;
  }
  // These texts are compared whole. "1h-2m" blames the unit "h-" because a unit runs up to the
  // next digit or point, and "h" is an invalid duration rather than an unknown unit because a pair
  // must start with a digit or a point.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {{"", "time: invalid duration \"\""},
             {"h", "time: invalid duration \"h\""},
             {"1", "time: missing unit in duration \"1\""},
             {"1d", "time: unknown unit \"d\" in duration \"1d\""},
             {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
             {".h", "time: invalid duration \".h\""},
             {"99999999999h", "time: invalid duration \"99999999999h\""}};
  for (const auto& tc : bad) {
    auto d = ParseDuration(tc.in);
    ASSERT_FALSE(d.ok()) << tc.in;
    EXPECT_EQ(d.error().Text(), tc.want);
  }
}

TEST_F(ReporterTest, ReportRequestThroughTheDialer) {
  http::TestServer srv(status(204));
  auto node = httpNode(srv.URL("/collect?id=7"),
                       ConfigNode::Map({{"request", ConfigNode::Map({{"body", "{\"n\":1}"},
                                                                     {"headers", ConfigNode::Map({
                                                                                     {"User-Agent", ConfigNode::List({"Custom/1"})},
                                                                                     {"x-token", ConfigNode::List({"a", "b"})},
                                                                                 })}})}}));
  auto r = parse(node);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto* h = dynamic_cast<HTTPReporter*>(r->get());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Report().ok());
  EXPECT_TRUE(h->Report().ok());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/collect?id=7");
  EXPECT_EQ(reqs[0].body, "{\"n\":1}");
  EXPECT_EQ(reqs[1].body, "{\"n\":1}");  // a fresh body for every report
  // The core's own user agent comes second: configured headers are set while the request is built,
  // and Report adds its value afterwards.
  EXPECT_EQ(reqs[0].Values("User-Agent"),
            (std::vector<std::string>{"Custom/1", useragent::GetVestrelUserAgent()}));
  EXPECT_EQ(reqs[0].Values("X-Token"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reqs[0].Get("Connection"), "close");
  // Closing the connection after a report rules out reuse, so two reports mean two dials.
  ASSERT_EQ(dialer_.count(), 2u);
  EXPECT_EQ((*dialer_.addrs)[0], srv.Addr());
}

TEST_F(ReporterTest, ReportErrors) {
  http::TestServer srv(status(503));
  auto r = parse(httpNode(srv.URL("/"), ConfigNode::Map({{"request", ConfigNode::Map({{"method", "GET"}})}})));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto* h = dynamic_cast<HTTPReporter*>(r->get());
  EXPECT_EQ(h->Report().Text(), "report failed with status code 503");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].method, "GET");

  // Parsing does not look at the method, so the bad one shows up only when Report builds the
  // request. That fails before any dial and so adds nothing to the dialer's count.
  auto bad = parse(httpNode("http://127.0.0.1:1/", ConfigNode::Map({{"request", ConfigNode::Map({{"method", "B A D"}})}})));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(dynamic_cast<HTTPReporter*>(bad->get())->Report().Text(),
            "failed to create request: invalid method \"B A D\"");

  auto refused = parse(httpNode("http://127.0.0.1:1/"));
  ASSERT_TRUE(refused.ok());
  auto err = dynamic_cast<HTTPReporter*>(refused->get())->Report();
  // Nothing is expected to listen on port 1. Only the start of the text is compared (rfind with
  // position 0), as the rest depends on how the dial fails.
  EXPECT_EQ(err.Text().rfind("failed to send report: Post \"http://127.0.0.1:1/\": ", 0), 0u) << err.Text();

  auto netDial = NewReporterDialContext(dialer_.fn());
  auto udp = netDial({}, "udp", "127.0.0.1:53");
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().Text(), "protocol not supported: udp");
  EXPECT_EQ(dialer_.count(), 2u);  // the two TCP reports; the UDP dial never reached it
}

TEST_F(ReporterTest, RunReportsOnceAndWithInterval) {
  http::TestServer srv(status(200));
  {
    auto r = parse(httpNode(srv.URL("/once")));
    ASSERT_TRUE(r.ok());
    // The session has already ended: the first report still goes out.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    (*r)->Run(ctx);
    // The server's list grows over the whole test: one request now, two after the next block.
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
  {
    auto r = parse(httpNode(srv.URL("/never-twice")));
    ASSERT_TRUE(r.ok());
    (*r)->Run(base::Context::Background());  // interval zero: returns after one report
    EXPECT_EQ(srv.Requests().size(), 2u);
  }
  auto r = parse(httpNode(srv.URL("/tick"), ConfigNode::Map({{"interval", "1h"}})));
  ASSERT_TRUE(r.ok());
  auto* h = dynamic_cast<HTTPReporter*>(r->get());
  // Set directly, because the parser refuses anything under an hour.
  h->Interval = base::milliseconds(20);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // ctx = ctx makes a copy: a lambda in C++17 cannot capture a structured binding by name.
  std::thread runner([&, ctx = ctx] { h->Run(ctx); });
  auto ticks = [&] {
    size_t n = 0;
    for (const auto& q : srv.Requests()) n += q.target == "/tick";
    return n;
  };
  // Polls for about 500 * 10 ms = 5 s at most, which gives a slow machine time without waiting for
  // ever on reports that do not come.
  for (int i = 0; i < 500 && ticks() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // EXPECT and not ASSERT: an early return would skip cancel and join, and destroying a joinable
  // std::thread ends the process.
  EXPECT_GE(ticks(), 3u);
  cancel();
  runner.join();  // the end of the session ends the loop
}

TEST_F(ReporterTest, CookiesPersistAcrossReporters) {
  std::string cookieFile = (dir_ / "services" / "svc-1" / "cookies.json").string();
  http::TestServer srv([](const http::TestServer::Req& r, base::StreamConn& c) {
    // The cookie is handed out only to a request that brings none, so a later "device=d42" must
    // come from the reporter's store.
    std::string set = r.Get("Cookie").empty() ? "Set-Cookie: device=d42; Max-Age=86400\r\n" : "";
    http::TestServer::Reply(c, "HTTP/1.1 200 OK\r\n" + set + "Content-Length: 0\r\n\r\n");
  });
  auto node = httpNode(srv.URL("/c"), ConfigNode::Map({{"enable_cookies", true}}));
  {
    auto r = parse(node, cookieFile);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto* h = dynamic_cast<HTTPReporter*>(r->get());
    EXPECT_TRUE(h->Report().ok());
    EXPECT_TRUE(h->Report().ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "services" / "svc-1").c_str(), &st), 0);
  // The mask keeps the permission bits alone. 0700 is the mode given to mkdirAll; the 0600 of the
  // file below comes from the cookie jar.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cookieFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new reporter (as after a restart) reads the same file.
  auto r = parse(node, cookieFile);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(dynamic_cast<HTTPReporter*>(r->get())->Report().ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first request has no cookie, the second shows the jar at work within one reporter, and the
  // third that a new reporter loaded it from the file.
  EXPECT_EQ(reqs[0].Get("Cookie"), "");
  EXPECT_EQ(reqs[1].Get("Cookie"), "device=d42");
  EXPECT_EQ(reqs[2].Get("Cookie"), "device=d42");

  // Without enable_cookies nothing is stored or sent.
  auto plain = parse(httpNode(srv.URL("/c")), cookieFile);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(dynamic_cast<HTTPReporter*>(plain->get())->Report().ok());
  // No cookie is sent although the path is given and the file holds one: without the option the
  // jar is not opened.
  EXPECT_EQ(srv.Requests().back().Get("Cookie"), "");
}

}  // namespace
}  // namespace reporting
