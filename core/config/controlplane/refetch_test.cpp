/*
 * Exercises the refetch from the text of its URL to the verdict on its reply. The first tests call
 * the URL builder, the redirect policy, the judge and the text classifiers directly; the later
 * ones send real requests to a local test backend. Policy, leg query, sealing key and trusted
 * roots are process-wide settings, so the fixtures set them before each test and reset them
 * afterwards. Many checks read the outcome from the log sink, whose line must be compared before
 * the next judgement replaces it.
 */
#include "core/config/controlplane/refetch.h"

#include <gtest/gtest.h>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/backend_testing.h"
#include "core/config/controlplane/doh_testing.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/supervision_testing.h"
#include "core/configyaml/yaml.h"

namespace config {
namespace {


// Starts each test with an empty reconnect policy and blank leg values, so that a URL holds only
// what the test itself sets. TearDown undoes this in reverse order, before the base fixture's own.
class RefetchTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(SetReconnectPolicy("{}").ok());
    setLegRefetchQuery([] { return legRefetchValues{}; });
  }
  void TearDown() override {
    setLegRefetchQuery(nullptr);
    (void)SetReconnectPolicy("{}");
    StateDirTest::TearDown();
  }
};

TEST_F(RefetchTest, URLs) {
  // A location selects the change endpoint, with the token as an escaped query value. Without one,
  // the brand becomes the path, trimmed and in lower case, and the token follows it unescaped; an
  // empty brand gives "roska".
  EXPECT_EQ(reconnectBuildURL("m.test", "tok en", "QUOLT", "New York", "recovery"),
            "https://m.test/app/v1/user/location/change/and/get?token=tok+en&location=New+York&type=recovery");
  EXPECT_EQ(reconnectBuildURL("m.test", "tok en", " QUOLT ", "", ""), "https://m.test/quolt/tok en");
  EXPECT_EQ(reconnectBuildURL("m.test", "t", "", "", "warm"), "https://m.test/roska/t?type=warm");

  ASSERT_TRUE(SetReconnectPolicy(R"({"ver":"1.2","cid":"c/1","deviceUuid":"dev","proof":"P","proofError":"E",
                                     "sessionId":"11111111-2222-4333-8444-555555555555"})")
                  .ok());
  // The empty "dead" value is left out of the URL, and the policy's proofError is not sent because
  // a proof is present.
  setLegRefetchQuery([] { return legRefetchValues{"xray", "a b", "", "1"}; });
  EXPECT_EQ(reconnectBuildURL("m.test", "t", "QUOLT", "", "recovery"),
            "https://m.test/quolt/t?ver=1.2&cid=c%2F1&uuid=dev&proof=P&type=recovery&core=xray&sel=a+b&req=1"
            "&sessionId=11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(SetReconnectPolicy(R"({"proofError":"E"})").ok());
  // With no proof, proof_error is sent. Core and type are both empty here, and none of the other
  // leg values reach the URL although they are set.
  setLegRefetchQuery([] { return legRefetchValues{"", "x", "y", "1"}; });
  EXPECT_EQ(reconnectBuildURL("m.test", "t", "QUOLT", "", ""), "https://m.test/quolt/t?proof_error=E");
}

TEST_F(RefetchTest, RedirectPolicy) {
  auto req = [](const char* url) {
    auto r = std::make_shared<http::Request>();
    r->url = *http::ParseURL(url);
    return r;
  };
  struct {
    const char* first;
    const char* next;
    bool follow;
  } cases[] = {
      {"http://m.test/a", "https://m.test/a", true},
      {"http://m.test:8080/a", "https://m.test:8080/a", true},
      {"https://m.test/a", "https://M.test:443/b", true},
      {"https://m.test/a", "http://m.test:443/a", false},
      {"https://m.test/a", "https://other.test/a", false},
      {"https://m.test/a", "https://m.test:8443/a", false},
  };
  for (const auto& c : cases) {
    auto err = reconnectNoCrossHostRedirect(*req(c.next), {req(c.first)});
    EXPECT_EQ(!err, c.follow) << c.first << " -> " << c.next;
    if (err) {
      EXPECT_TRUE(base::errors::Is(err, http::ErrUseLastResponse()));
    }
  }
  // Five earlier requests end the chain even though the next one stays on the same host.
  std::vector<std::shared_ptr<const http::Request>> five(5, req("https://m.test/a"));
  EXPECT_TRUE(reconnectNoCrossHostRedirect(*req("https://m.test/b"), five));
  // This line comes from the other.test case above; host names are cut to four characters in the
  // log.
  EXPECT_NE(routeLog().find("mirror redirected off-host (m.te… -> othe…) — REFUSED"), std::string::npos);
}

TEST_F(RefetchTest, Verdicts) {
  auto sink = std::make_shared<fetchLogSink>();
  refetchCtx rc{base::Context::Background(), sink};
  // The judge is called with answered false, so a true result comes from the reply itself. An
  // error object counts as an answer under any status listed here, but sets the account verdict to
  // 402 only for 402 and 200, not for 500. Without an error object, 401 still counts as an answer
  // and 500 does not.
  struct {
    int status;
    const char* body;
    bool answered;
    int acct;
  } cases[] = {
      {402, R"({"error":{"message":"x"}})", true, 402},
      {200, R"({"error":{"message":"x"}})", true, 402},
      {500, R"({"error":{"message":"x"}})", true, 0},
      {500, R"({"other":1})", false, 0},
      {401, R"({"other":1})", true, 0},
  };
  for (const auto& c : cases) {
    auto r = reconnectJudgeReply(rc, c.status, c.body, false, "xray");
    EXPECT_EQ(r.answered, c.answered) << c.status << c.body;
    EXPECT_EQ(r.acct, c.acct) << c.status << c.body;
    EXPECT_TRUE(r.cfg.empty());
  }

  // A known type of another core is not converted: cfg stays empty, and the node is handed over
  // with its kind for the caller to use.
  auto cross = reconnectJudgeReply(rc, 200, R"({"transport":{"$type":"awg","x":1}})", false, "xray");
  EXPECT_TRUE(cross.otherCore);
  EXPECT_EQ(cross.otherKind, "awg");
  EXPECT_TRUE(cross.cfg.empty());
  ASSERT_TRUE(cross.otherNode.has_value());
  EXPECT_EQ((*cross.otherNode)["x"].AsInt(), 1);

  // The code is matched after trimming. The tag is returned as served, "a b", while the log line
  // shows it without the space.
  auto req = reconnectJudgeReply(rc, 200, R"({"error":{"code":" required_leg_unavailable ","tag":"a b"}})", false,
                                 "xray");
  EXPECT_TRUE(req.reqUnavailable);
  EXPECT_EQ(req.reqTag, "a b");
  EXPECT_EQ(sink->why(""), "fresh config: the control plane says the required leg \"ab\" of this location is "
                           "unavailable (HTTP 200)");

  // The node may also be the document itself, with no "transport" around it.
  auto ok = reconnectJudgeReply(rc, 200, R"({"$type":"xray","outbounds":[]})", false, "xray");
  EXPECT_FALSE(ok.cfg.empty());
  EXPECT_TRUE(ok.answered);

  // An answered flag passed in as true survives the parse failure. The body is 1 + 6 + 1 = 8
  // bytes, and its control bytes appear as spaces in the logged head.
  auto bad = reconnectJudgeReply(rc, 200, "\x01<html>\n", true, "xray");
  EXPECT_TRUE(bad.answered);
  EXPECT_EQ(sink->why(""), "fresh config parse failed (HTTP 200, 8B, head=\" <html> \")");

  // "ss" is no known core kind, so the reply is no answer, and the line lists the keys found at
  // both levels.
  auto other = reconnectJudgeReply(rc, 200, R"({"transport":{"$type":"ss"},"k":1})", false, "xray");
  EXPECT_FALSE(other.answered);
  EXPECT_EQ(sink->why(""),
            "fresh config not $type:xray (HTTP 200, docKeys=[transport,k] tmKeys=[$type] tm.$type=\"ss\" err=<nil>)");

  // Aliases that blow up are refused by the YAML reader.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b]\n"
                     "d: &d [*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d]\nf: [*e,*e,*e,*e,*e,*e,*e,*e]\n";
  // Fully expanded, f would hold 9 × 9 × 8 × 8 × 8 × 8 = 331776 scalars from a text of a few
  // hundred bytes.
  EXPECT_FALSE(reconnectJudgeReply(rc, 200, bomb, false, "xray").answered);
}

TEST(RefetchTextTest, Classes) {
  // An announced length of -1 means unknown, and the total is shown only when it differs from what
  // was read.
  EXPECT_EQ(refetchBodySize(10, -1), "10B");
  EXPECT_EQ(refetchBodySize(10, 10), "10B");
  EXPECT_EQ(refetchBodySize(10, 20), "10B of 20B");
  // The cap flag decides even when there is no error; the next line has the same empty error
  // without it.
  EXPECT_EQ(refetchReadErrClass({}, true), "over the 1024 KiB cap");
  EXPECT_EQ(refetchReadErrClass({}, false), "no error");
  EXPECT_EQ(refetchReadErrClass(base::ErrUnexpectedEOF(), false), "the connection ended before the body did");
  EXPECT_EQ(refetchReadErrClass(base::ErrCanceled(), false), "cancelled");
  EXPECT_EQ(refetchReadErrClass(base::ErrDeadlineExceeded(), false), "timed out while reading the body");
  EXPECT_EQ(refetchBodyClass("  <html>"), "an HTML / XML page");
  EXPECT_EQ(refetchBodyClass("[1]"), "JSON");
  EXPECT_EQ(refetchBodyClass("plain words"), "text");
  EXPECT_EQ(refetchBodyClass(std::string("a\x01", 2)), "binary");
  EXPECT_EQ(refetchBodyClass("\xff\xfe"), "binary");
  // Both strings are 42 bytes and differ only in the byte's value, so length alone does not make
  // an envelope.
  std::string env(42, '\x01');
  EXPECT_EQ(refetchBodyClass(apiEncB64Enc(env)), "an envelope that does not open");
  EXPECT_EQ(refetchBodyClass(apiEncB64Enc(std::string(42, '\x02'))), "base64, not an envelope");
}

// A refetch against the test backend: sealing, the reply cap and the
// classes of replies that do not open.
class RefetchBackendTest : public RefetchTest {
 protected:
  void SetUp() override {
    RefetchTest::SetUp();
    apiEncSetupKey(keys.pubText());
    setControlPlaneRootsPEM(be.pki().RootPEM());
  }
  void TearDown() override {
    apiEncSetupKey("");
    setControlPlaneRootsPEM("");
    RefetchTest::TearDown();
  }
  // Sends one refetch to the local backend and returns the judged result; the log line stays in
  // sink for the test to read.
  freshFetchResult fetch(std::string_view kind = "xray", std::string location = "Berlin") {
    std::string url = reconnectBuildURL("127.0.0.1:" + std::to_string(be.port()),
                                        "0123abcd-0000-4000-8000-00000000cdef", "QUOLT", location, "recovery");
    return reconnectFetchResultWith({base::Context::Background(), sink}, url, "QUOLT", *refetchHTTPClient(), kind,
                                    false);
  }
  // The backend takes a pointer to keys, so keys must be declared before it: members are built in
  // this order and destroyed in reverse.
  testing::backendKeys keys;
  testing::testBackend be{"backend.test", &keys};
  fetchLogSinkPtr sink = std::make_shared<fetchLogSink>();
};

TEST_F(RefetchBackendTest, SealedRoundTrip) {
  be.setConfig(R"({"$type":"singbox","outbounds":[]})");
  auto r = fetch("singbox");
  EXPECT_TRUE(r.answered);
  EXPECT_FALSE(r.cfg.empty());
  auto seen = be.requests().back();
  EXPECT_TRUE(seen.sealed);
  EXPECT_EQ(seen.path, "/app/v1/user/location/change/and/get");
  // The token must be missing from the request target and appear only in the query that the
  // backend unsealed.
  EXPECT_EQ(seen.target.find("0123abcd"), std::string::npos) << "the token travels sealed";
  auto q = nlohmann::json::parse(seen.query);
  EXPECT_EQ(q["token"], "0123abcd-0000-4000-8000-00000000cdef");
  EXPECT_EQ(q["location"], "Berlin");
  // The format and the feature header go with the live kind "singbox" here, although fetch passes
  // singboxForm as false.
  EXPECT_EQ(q["format"], "singbox");
  EXPECT_EQ(seen.header("X-Client-Features"), "no-xray");
  EXPECT_FALSE(seen.header("Product-Code").empty());
  EXPECT_FALSE(seen.header("User-Agent").empty());
  EXPECT_EQ(sink->why(""), "fresh config fetched OK (34 bytes)");
}

TEST_F(RefetchBackendTest, RepliesThatDoNotOpen) {
  // With a sealing key set, a plain body is not accepted even under HTTP 200; the 20 bytes are
  // only classified for the log.
  be.setRaw("<html>blocked</html>");
  EXPECT_FALSE(fetch().answered);
  EXPECT_EQ(sink->why(""), "fresh config could not be unsealed (HTTP 200, 20B, an HTML / XML page)");
  // A 401 with an empty body is no answer, unlike the 401 with a JSON document in the Verdicts
  // test.
  be.setRaw("", 401);
  auto r = fetch();
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(sink->why(""), "fresh config empty (HTTP 401)");
}

TEST_F(RefetchBackendTest, TheCapIsOneMebibyte) {
  apiEncSetupKey("");  // unsealed replies, read as they come
  // The text around the padding takes 23 bytes before it and 2 after it, hence 25, so the body
  // lands exactly on the cap.
  std::string exact = "{\"$type\":\"xray\",\"pad\":\"" + std::string(1048576 - 25, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  be.setRaw(exact);
  EXPECT_FALSE(fetch().cfg.empty());
  // One byte more and the body is given up, but the status 402 alone still yields an answer and an
  // account verdict.
  be.setRaw(exact + " ", 402);
  auto r = fetch();
  EXPECT_TRUE(r.cfg.empty());
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.acct, 402);
  EXPECT_EQ(sink->why(""), "fresh config body read FAILED after 1048576B of 1048577B (HTTP 402: over the 1024 KiB cap)");
}

TEST_F(RefetchBackendTest, ABadKeyNeverSendsInTheClear) {
  // A key that cannot be used still counts as configured, so the request stops before the backend
  // sees anything.
  apiEncSetupKey("bad");
  EXPECT_FALSE(fetch().answered);
  EXPECT_EQ(be.count(), 0);
  EXPECT_EQ(sink->why(""), "fresh config fetch: sealing failed - not sent in the clear");
}

TEST_F(RefetchBackendTest, TransportErrorsAreRedacted) {
  be.setDrop(true);
  EXPECT_FALSE(fetch().answered);
  std::string why = sink->why("");
  EXPECT_EQ(why.rfind("fresh config fetch FAILED (", 0), 0u) << why;
  // These are the first characters of the token that fetch puts into the URL, so an error text
  // quoting that URL would fail here.
  EXPECT_EQ(why.find("0123abcd"), std::string::npos);
}

}  // namespace
}  // namespace config
